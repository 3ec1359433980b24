// The text of a status error, quoting the reply's body as the official
// Python client does.
#ifndef PLATFORM_OPENAI_INTERNAL_PYTHON_TEXT_H_
#define PLATFORM_OPENAI_INTERNAL_PYTHON_TEXT_H_

#include <string>
#include <string_view>

namespace openai::internal {

// The message of a status error: "Error code: N - {body as Python prints
// it}" when the stripped body is JSON, else the stripped body itself, else
// "Error code: N".
std::string status_error_text(int status_code, std::string_view body);

}  // namespace openai::internal

#endif  // PLATFORM_OPENAI_INTERNAL_PYTHON_TEXT_H_
