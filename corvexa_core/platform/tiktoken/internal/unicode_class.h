// The character classes that the split of text into pieces distinguishes,
// from the Unicode Character Database (version kUnicodeVersion).
#ifndef CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_UNICODE_CLASS_H_
#define CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_UNICODE_CLASS_H_

#include <cstdint>

namespace corvexa_core::tiktoken::internal {

enum CharClass : uint8_t {
  kOther = 0,        // none of the below: punctuation, symbols, controls, unassigned
  kUpper = 1,        // Lu, Lt
  kLower = 2,        // Ll
  kLetterOther = 3,  // Lm, Lo
  kMark = 4,         // M
  kNumber = 5,       // N
  kSpace = 6,        // White_Space
};

// The Unicode version the tables follow, e.g. "16.0.0".
extern const char kUnicodeVersion[];

// Generated tables (unicode_tables.cc): the class of code point c is
// kClassBlocks[kClassBlockIndex[c >> 8]][c & 0xFF].
extern const uint8_t kClassBlockIndex[0x1100];
extern const uint8_t kClassBlocks[][256];

// The class of `c` (at most U+10FFFF).
inline CharClass char_class(char32_t c) {
  return static_cast<CharClass>(kClassBlocks[kClassBlockIndex[c >> 8]][c & 0xFF]);
}

}  // namespace corvexa_core::tiktoken::internal

#endif  // CORVEXA_CORE_PLATFORM_TIKTOKEN_INTERNAL_UNICODE_CLASS_H_
