// Python's text forms of decoded JSON values, for error texts that quote a
// reply as the official Python client does.
#ifndef PLATFORM_OPENAI_INTERNAL_PYTHON_TEXT_H_
#define PLATFORM_OPENAI_INTERNAL_PYTHON_TEXT_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace openai::internal {

// repr() of what json.loads gives: {'k': [1, 2.0, 'x', True, None]}.
std::string python_repr(const nlohmann::ordered_json& value);
// str() of the same: a text unquoted, anything else as repr().
std::string python_str(const nlohmann::ordered_json& value);

// The message of a status error: "Error code: N - {body as Python prints
// it}" when the stripped body is JSON, else the stripped body itself, else
// "Error code: N".
std::string status_error_text(int status_code, std::string_view body);

}  // namespace openai::internal

#endif  // PLATFORM_OPENAI_INTERNAL_PYTHON_TEXT_H_
