/*
 * Builds a status error's message from the code and the reply's body, and keeps the body itself
 * unstripped.
 */
#include "corvexa_core/platform/openai/errors.h"

#include <utility>

#include "corvexa_core/platform/openai/internal/bounded_json.h"
#include "corvexa_core/platform/openai/internal/python_text.h"
#include "corvexa_core/platform/pytext/json_text.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::openai {
namespace internal {

std::string status_error_text(int status_code, std::string_view body) {
  const std::string text = py::strip(body);
  const std::string prefix = "Error code: " + std::to_string(status_code);
  // Ordered, so an object's keys print in the order received, as in a Python dict.
  const nlohmann::ordered_json decoded = parse_bounded_ordered(text, kMaxBodyDepth);
  if (!decoded.is_discarded()) return prefix + " - " + py::json_str(decoded);
  // Empty text is not JSON, so it ends here too; 502 with " Bad gateway\n" gives "Bad gateway",
  // without the code.
  return text.empty() ? prefix : text;
}

}  // namespace internal

// The base is initialised first, so the message reads `body` before it is moved from.
APIStatusError::APIStatusError(int status_code, std::string body)
    : OpenAIError(internal::status_error_text(status_code, body)),
      status_code_(status_code),
      body_(std::move(body)) {}

APIStatusError::APIStatusError(int status_code, std::string body, const std::string& message)
    : OpenAIError(message), status_code_(status_code), body_(std::move(body)) {}

}  // namespace corvexa_core::openai
