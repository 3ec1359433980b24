// The text of a status error, quoting the reply's body as the official
// Python client does.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_PYTHON_TEXT_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_PYTHON_TEXT_H_

#include <string>
#include <string_view>

namespace corvexa_core::openai::internal {

// The message of a status error: "Error code: N - {body as Python prints
// it}" when the stripped body is JSON, else the stripped body itself, else
// "Error code: N".
std::string status_error_text(int status_code, std::string_view body);

}  // namespace corvexa_core::openai::internal

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_PYTHON_TEXT_H_
