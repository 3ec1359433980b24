/*
 * Scans JSON text for its bracket depth before the parser sees it, so input nested past the
 * caller's limit is never parsed. Such input and malformed text both come back as a discarded
 * value, not an exception, and the caller has to test for it.
 */
#include "corvexa_core/platform/openai/internal/bounded_json.h"

namespace corvexa_core::openai::internal {
namespace {

template <class Json>
Json parse_within(std::string_view text, std::size_t max_depth) {
  if (nesting_overflow_at(text, max_depth)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

std::optional<std::size_t> nesting_overflow_at(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // A depth equal to the limit passes: with max_depth 1, "[1]" gets through and "[[1]]"
      // returns 1, the offset of the second bracket.
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

nlohmann::json parse_bounded(std::string_view text, std::size_t max_depth) {
  return parse_within<nlohmann::json>(text, max_depth);
}

nlohmann::ordered_json parse_bounded_ordered(std::string_view text, std::size_t max_depth) {
  return parse_within<nlohmann::ordered_json>(text, max_depth);
}

}  // namespace corvexa_core::openai::internal
