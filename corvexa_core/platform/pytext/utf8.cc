/*
 * Decodes, encodes and checks UTF-8 without any state. find_invalid() leaves the verdict on
 * non-ASCII bytes to decode(), so the two follow the same rules. append() is the inverse of
 * decode() for valid code points and makes no check of its own.
 */
#include "corvexa_core/platform/pytext/utf8.h"

#include <cstdint>
#include <cstring>

namespace corvexa_core::py::utf8 {

Decoded decode(std::string_view text, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1};

  size_t size;
  char32_t cp;
  char32_t min;
  // The lead byte's high bits give the length; `min` is the smallest code point that needs that
  // length, which exposes overlong forms.
  if ((lead & 0xE0) == 0xC0) {
    size = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (pos + size > text.size()) return {kInvalid, 1};
  for (size_t i = 1; i < size; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (next & 0x3F);
  }
  // C0 AF decodes to 0x2F, below the minimum of 0x80 for two bytes, and is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, size};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: its top bits are 3, its low six 0x29.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

size_t find_invalid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      // ASCII bytes have the high bit clear; the mask tests eight at once, whatever the byte
      // order.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const Decoded d = decode(text, i);
    if (d.code_point == kInvalid) return i;
    i += d.size;
  }
  return i;
}

}  // namespace corvexa_core::py::utf8
