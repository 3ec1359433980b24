// Python's text forms of a JSON value as json.loads gives it: objects as
// dicts, arrays as lists, true/false as True/False, null as None.
#ifndef CORVEXA_CORE_PLATFORM_PYTEXT_JSON_TEXT_H_
#define CORVEXA_CORE_PLATFORM_PYTEXT_JSON_TEXT_H_

#include <string>

#include <nlohmann/json.hpp>

namespace corvexa_core::py {

// repr(): {'k': [1, 2.0, 'x', True, None]}. Recurses as deep as the value
// nests: for values whose depth is bounded (built here, or parsed with a
// depth limit).
std::string json_repr(const nlohmann::ordered_json& value);
// str(): a text unquoted, anything else as json_repr().
std::string json_str(const nlohmann::ordered_json& value);

}  // namespace corvexa_core::py

#endif  // CORVEXA_CORE_PLATFORM_PYTEXT_JSON_TEXT_H_
