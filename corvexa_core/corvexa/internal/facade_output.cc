#include "corvexa_core/corvexa/internal/facade_output.h"

#include <cstdint>
#include <iostream>
#include <mutex>

#include "platform/dotenv/dotenv.h"
#include "platform/pytext/pytext.h"

namespace corvexa_core::facade_detail {
namespace {

using Json = nlohmann::ordered_json;

// Python's repr of a value inside a list or an object: texts quoted.
std::string nested_form(const Json& value) {
  if (value.is_string()) return py::repr(value.get_ref<const std::string&>());
  return text_form(value);
}

}  // namespace

void print_line(const std::string& line) { std::cout << line << '\n'; }

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return py::repr(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return py::repr(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
      return "None";
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        out += nested_form(value[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py::repr(key) + ": " + nested_form(item);
      }
      return out + "}";
    }
    default:
      return value.dump();
  }
}

std::string python_type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::object:
      return "dict";
    case Json::value_t::array:
      return "list";
    case Json::value_t::string:
      return "str";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::null:
      return "NoneType";
    default:
      return "bytes";
  }
}

Json error_entry(const std::string& message) {
  Json entry = Json::object();
  entry["status"] = "error";
  entry["error"] = message;
  return entry;
}

void load_dotenv_once() {
  static std::once_flag loaded;
  std::call_once(loaded, [] { dotenv::load_dotenv(); });
}

}  // namespace corvexa_core::facade_detail
