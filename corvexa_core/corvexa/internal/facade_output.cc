/*
 * Implements the facade's shared output helpers and the one-time loading of .env, whose once flag
 * is the only state kept here.
 */
#include "corvexa_core/corvexa/internal/facade_output.h"

#include <cstdint>
#include <iostream>
#include <mutex>

#include "corvexa_core/platform/dotenv/dotenv.h"
#include "corvexa_core/platform/pytext/json_text.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::facade_detail {

using Json = nlohmann::ordered_json;

// The parentheses join text and newline first, so the stream receives a single insertion. Nothing
// is flushed.
void print_line(const std::string& line) { std::cout << (line + '\n'); }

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
      // Reached by binary values, and by discarded ones too.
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
  // call_once marks the flag only when the lambda returns normally, so a throw leaves it open for
  // the next caller. Concurrent callers wait for the running load.
  std::call_once(loaded, [] { dotenv::load_dotenv(); });
}

}  // namespace corvexa_core::facade_detail
