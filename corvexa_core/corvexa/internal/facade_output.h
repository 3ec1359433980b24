// Helpers of the facade's operations: printed lines, the text forms of
// values inserted into lines and messages, and summary entries.
#ifndef CORVEXA_CORE_CORVEXA_INTERNAL_FACADE_OUTPUT_H_
#define CORVEXA_CORE_CORVEXA_INTERNAL_FACADE_OUTPUT_H_

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace corvexa_core::facade_detail {

// One line on std::cout, as one write so that lines of several threads stay
// whole.
void print_line(const std::string& line);

// Python's name of the kind of a JSON value: dict, list, str, int, float,
// bool or NoneType.
std::string python_type_name(const nlohmann::ordered_json& value);

// A count in decimal.
inline std::string count_text(std::size_t n) { return std::to_string(n); }

// {"status": "error", "error": message}.
nlohmann::ordered_json error_entry(const std::string& message);

// Reads .env into the environment once per process (variables already set
// win). A file that exists but cannot be read throws; a later call tries again.
void load_dotenv_once();

}  // namespace corvexa_core::facade_detail

#endif  // CORVEXA_CORE_CORVEXA_INTERNAL_FACADE_OUTPUT_H_
