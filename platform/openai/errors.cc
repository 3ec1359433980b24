/*
 * Builds the message of an HTTP status error. The stripped body is parsed as JSON and, if that
 * works, printed in Python's notation after the status code; otherwise the plain text is used. The
 * exception keeps the raw body and the code beside the message.
 */
#include "platform/openai/errors.h"

#include <utility>

#include "platform/openai/internal/bounded_json.h"
#include "platform/openai/internal/python_text.h"
#include "platform/pytext/pytext.h"

namespace openai {
namespace internal {

// Recurses once for each nesting level, which is why the body is parsed with a depth limit. An
// object holding true and null under two keys comes out with True and None, its members in their
// original order.
std::string python_repr(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py::repr(key) + ": " + python_repr(member);
      }
      return out + "}";
    }
    case nlohmann::ordered_json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += python_repr(value[i]);
      }
      return out + "]";
    }
    case nlohmann::ordered_json::value_t::string:
      return py::repr(value.get_ref<const std::string&>());
    case nlohmann::ordered_json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case nlohmann::ordered_json::value_t::number_integer:
      return py::repr(value.get<int64_t>());
    // Kept apart from signed integers because values above the int64 maximum would not fit there.
    case nlohmann::ordered_json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return py::repr(value.get<double>());
    default:
      return "None";
  }
}

std::string python_str(const nlohmann::ordered_json& value) {
  // Only a top-level string loses its quotes; strings inside arrays or objects go through
  // py::repr.
  if (value.is_string()) return value.get<std::string>();
  return python_repr(value);
}

std::string status_error_text(int status_code, std::string_view body) {
  const std::string text = py::strip(body);
  const std::string prefix = "Error code: " + std::to_string(status_code);
  const nlohmann::ordered_json decoded = parse_bounded_ordered(text, kMaxBodyDepth);
  if (!decoded.is_discarded()) return prefix + " - " + python_str(decoded);
  // A body that is not JSON replaces the prefix: 502 with "Bad gateway" gives just "Bad gateway",
  // and an empty body gives "Error code: 502".
  return text.empty() ? prefix : text;
}

}  // namespace internal

APIStatusError::APIStatusError(int status_code, std::string body)
    : OpenAIError(internal::status_error_text(status_code, body)),
      status_code_(status_code),
      body_(std::move(body)) {}

APIStatusError::APIStatusError(int status_code, std::string body, const std::string& message)
    : OpenAIError(message), status_code_(status_code), body_(std::move(body)) {}

}  // namespace openai
