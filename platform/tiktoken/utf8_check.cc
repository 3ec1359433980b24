/*
 * Scans from the front, skipping ASCII in blocks of eight bytes and checking other sequences one
 * at a time. The lead byte sets the length and the range of the second byte; later bytes need only
 * be continuations.
 */
#include "platform/tiktoken/utf8_check.h"

#include <cstdint>
#include <cstring>

namespace tiktoken {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

size_t find_invalid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      // No high bit set means eight ASCII bytes, whatever the byte order.
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t size;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      size = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      size = 3;
      if (c == 0xE0) low = 0xA0;   // overlong
      if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      size = 4;
      if (c == 0xF0) low = 0x90;   // overlong
      if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return i;
    }
    // The length test comes first, keeping the reads in bounds: E2 82 at the end needs three
    // bytes, so the offset of E2 is returned.
    if (i + size > n || p[i + 1] < low || p[i + 1] > high) return i;
    for (size_t k = 2; k < size; ++k) {
      if (!is_continuation(p[i + k])) return i;
    }
    i += size;
  }
  return n;
}

}  // namespace tiktoken
