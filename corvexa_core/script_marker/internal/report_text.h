// Helpers of the script marker's printed lines and reports: the line tag, the
// default text forms of report values, and numbers that keep their kind.
#ifndef CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_REPORT_TEXT_H_
#define CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_REPORT_TEXT_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::script_marker_internal {

// The start of every printed line.
inline constexpr std::string_view kTag = "[ScriptMarker]: ";

// Prints `line` and a line break as one write to standard output.
void print_line(const std::string& line);
// print_line(kTag + text).
void print_tagged(const std::string& text);

// Python's truth test of a report value: null, false, 0, 0.0 and empty texts,
// lists and mappings are false.
bool truthy(const nlohmann::ordered_json& value);

// An integer stays an integer in JSON, a float a float.
nlohmann::ordered_json to_json(py::Number value);

// Python's str.title() for ASCII: a letter after a non-letter upper case,
// every other letter lower case.
std::string title_case(std::string_view text);

}  // namespace corvexa_core::script_marker_internal

#endif  // CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_REPORT_TEXT_H_
