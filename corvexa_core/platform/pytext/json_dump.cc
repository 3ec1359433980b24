/*
 * Turns a JSON tree into indented text by recursion, with each function appending to one string
 * owned by json_dumps(). The nesting level travels as an argument, so a container can indent its
 * items one step deeper and its closing bracket at its own level. A value without a JSON form
 * raises TypeError, and the partial text is lost with it.
 */
#include "corvexa_core/platform/pytext/json_dump.h"

#include <cmath>
#include <string_view>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::py {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A JSON string: only '"', '\\' and control characters below U+0020 escaped.
void write_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the `< 0x20` test
    // below; unsigned, they are copied through unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void write_float(std::string& out, double value) {
  // These spellings are not standard JSON, but they are what Python writes by default.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    out += repr(value);
  }
}

void new_line(std::string& out, size_t indent, size_t level) {
  out += '\n';
  out.append(indent * level, ' ');
}

void write_value(std::string& out, const nlohmann::ordered_json& value, size_t indent,
                 size_t level) {
  using Type = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Type::number_unsigned:
      // Kept apart from the signed case because values above the int64_t maximum, such as
      // 18446744073709551615, would not survive it.
      out += std::to_string(value.get<uint64_t>());
      return;
    case Type::number_float:
      write_float(out, value.get<double>());
      return;
    case Type::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Type::array: {
      // Without this early return, an empty array would be split over two lines.
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        // Writing the comma before every item but the first leaves none trailing.
        if (!first) out += ',';
        first = false;
        new_line(out, indent, level + 1);
        write_value(out, item, indent, level + 1);
      }
      new_line(out, indent, level);
      out += ']';
      return;
    }
    case Type::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        new_line(out, indent, level + 1);
        write_string(out, key);
        out += ": ";
        write_value(out, item, indent, level + 1);
      }
      new_line(out, indent, level);
      out += '}';
      return;
    }
    case Type::binary:
      throw TypeError("Object of type bytes is not JSON serializable");
    case Type::discarded:
      break;
  }
  throw TypeError("Object of type discarded is not JSON serializable");
}

}  // namespace

std::string json_dumps(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  // A negative indent counts as 0; cast directly, it would become a huge size_t.
  write_value(out, value, indent > 0 ? static_cast<size_t>(indent) : 0, 0);
  return out;
}

}  // namespace corvexa_core::py
