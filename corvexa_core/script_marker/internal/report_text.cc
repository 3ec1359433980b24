/*
 * Supplies the tagged console lines and the conversions that give report values Python's forms.
 */
#include "corvexa_core/script_marker/internal/report_text.h"

#include <cstdint>
#include <iostream>

namespace corvexa_core::script_marker_internal {

void print_line(const std::string& line) { std::cout << (line + "\n"); }

void print_tagged(const std::string& text) { print_line(std::string(kTag) + text); }

bool truthy(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
      return false;
    case Type::boolean:
      return value.get<bool>();
    case Type::number_integer:
      return value.get<int64_t>() != 0;
    case Type::number_unsigned:
      return value.get<uint64_t>() != 0;
    case Type::number_float:
      return value.get<double>() != 0.0;
    case Type::string:
    case Type::array:
    case Type::object:
      return !value.empty();
    // Binary and discarded values end up here and count as false.
    default:
      return false;
  }
}

nlohmann::ordered_json to_json(py::Number value) {
  // Taking the integer branch first keeps 3 from being written as 3.0.
  if (value.is_integer()) return value.integer_value();
  return value.value();
}

std::string title_case(std::string_view text) {
  std::string out(text);
  bool after_letter = false;
  for (char& c : out) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    // Only ASCII letters count, so digits, apostrophes and the bytes of other characters all start
    // a new word: "grade 10b" becomes "Grade 10B" and "it's" becomes "It'S".
    if (upper || lower) {
      if (after_letter && upper) c = static_cast<char>(c - 'A' + 'a');
      if (!after_letter && lower) c = static_cast<char>(c - 'a' + 'A');
      after_letter = true;
    } else {
      after_letter = false;
    }
  }
  return out;
}

}  // namespace corvexa_core::script_marker_internal
