// json.dump(value, indent=4, ensure_ascii=False) of an ordered JSON value,
// byte for byte as Python writes it.
#ifndef CORVEXA_CORE_PLATFORM_PYTEXT_JSON_DUMP_H_
#define CORVEXA_CORE_PLATFORM_PYTEXT_JSON_DUMP_H_

#include <string>

#include <nlohmann/json.hpp>

namespace corvexa_core::py {

// The JSON text of `value` with 4-space indentation; no trailing line break.
std::string json_dumps(const nlohmann::ordered_json& value, int indent = 4);

}  // namespace corvexa_core::py

#endif  // CORVEXA_CORE_PLATFORM_PYTEXT_JSON_DUMP_H_
