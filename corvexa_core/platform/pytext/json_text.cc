/*
 * Writes a JSON value the way Python prints the decoded object, recursing through containers and
 * handing strings, keys, signed integers and floats to the repr() overloads of pytext, so that
 * quoting and float form follow one set of rules.
 */
#include "corvexa_core/platform/pytext/json_text.h"

#include <cstdint>

#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::py {

std::string json_repr(const nlohmann::ordered_json& value) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += repr(key) + ": " + json_repr(member);
      }
      return out + "}";
    }
    case Type::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += json_repr(value[i]);
      }
      return out + "]";
    }
    case Type::string:
      return repr(value.get_ref<const std::string&>());
    case Type::boolean:
      return value.get<bool>() ? "True" : "False";
    case Type::number_integer:
      return repr(value.get<int64_t>());
    // A cast to int64_t for repr() would turn 18446744073709551615 into -1, so values stored as
    // unsigned are printed directly.
    case Type::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Type::number_float:
      return repr(value.get<double>());
    default:
      // Takes null and also the types that have no case above, binary and discarded.
      return "None";
  }
}

std::string json_str(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json_repr(value);
}

}  // namespace corvexa_core::py
