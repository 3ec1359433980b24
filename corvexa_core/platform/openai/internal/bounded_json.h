// JSON from the server read without recursion over its nesting: a text nested
// deeper than a bound is treated as not JSON, so nothing that walks the value
// recursively afterwards (copies, text forms) can exhaust the stack.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_BOUNDED_JSON_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_BOUNDED_JSON_H_

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvexa_core::openai::internal {

// Nesting past which a reply or an error body counts as not JSON.
inline constexpr std::size_t kMaxBodyDepth = 512;
// Nesting past which message content is refused, as pydantic's JSON reader does.
inline constexpr std::size_t kMaxContentDepth = 200;

// Offset of the bracket that opens nesting level `max_depth` + 1 of `text`, if
// any. Brackets inside strings do not count. Linear in the text.
std::optional<std::size_t> nesting_overflow_at(std::string_view text, std::size_t max_depth);

// `text` parsed, or a discarded value when it is not JSON or is nested deeper
// than `max_depth`.
nlohmann::json parse_bounded(std::string_view text, std::size_t max_depth);
nlohmann::ordered_json parse_bounded_ordered(std::string_view text, std::size_t max_depth);

}  // namespace corvexa_core::openai::internal

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_BOUNDED_JSON_H_
