// Decoding and encoding of UTF-8, one code point at a time.
// Every function is pure and safe to call from any thread.
#ifndef CORVEXA_CORE_PLATFORM_PYTEXT_UTF8_H_
#define CORVEXA_CORE_PLATFORM_PYTEXT_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace corvexa_core::py::utf8 {

// The code point reported for a byte that starts no valid sequence.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;

struct Decoded {
  char32_t code_point;  // kInvalid for a stray or malformed byte
  size_t size;          // bytes taken: 1 to 4, and 1 for a malformed byte
};

// The code point that starts at byte `pos` (pos < text.size()). Overlong
// forms, surrogates, values above U+10FFFF and cut-off sequences are
// malformed: they yield kInvalid and advance by one byte.
Decoded decode(std::string_view text, size_t pos);

// The offset of the first byte of `text` that does not start a well-formed
// sequence (the same rules as decode), or text.size() when all of it is valid.
// Skips ASCII runs a word at a time.
size_t find_invalid(std::string_view text);

// Appends the UTF-8 form of `code_point` (at most U+10FFFF) to `out`.
void append(std::string& out, char32_t code_point);

}  // namespace corvexa_core::py::utf8

#endif  // CORVEXA_CORE_PLATFORM_PYTEXT_UTF8_H_
