#include "corvexa_core/platform/tiktoken/internal/split.h"

#include <cstdint>

#include "corvexa_core/platform/tiktoken/internal/unicode_class.h"

namespace corvexa_core::tiktoken {

namespace {

using internal::char_class;
using internal::CharClass;

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr uint8_t kEnd = 7;  // past the end of the text

struct Char {
  char32_t code_point;
  uint32_t size;  // bytes; 0 at the end
  uint8_t cls;    // a CharClass, or kEnd
};

// Reads pieces of one valid UTF-8 text.
class Scanner {
 public:
  explicit Scanner(std::string_view text)
      : s_(reinterpret_cast<const unsigned char*>(text.data())), n_(text.size()) {}

  size_t size() const { return n_; }

  Char at(size_t i) const {
    if (i >= n_) return {0, 0, kEnd};
    const uint32_t b = s_[i];
    if (b < 0x80) return {b, 1, ascii_class(b)};
    char32_t c;
    uint32_t size;
    if (b < 0xE0) {
      c = (b & 0x1F) << 6 | (s_[i + 1] & 0x3F);
      size = 2;
    } else if (b < 0xF0) {
      c = (b & 0x0F) << 12 | (s_[i + 1] & 0x3F) << 6 | (s_[i + 2] & 0x3F);
      size = 3;
    } else {
      c = (b & 0x07) << 18 | (s_[i + 1] & 0x3F) << 12 | (s_[i + 2] & 0x3F) << 6 |
          (s_[i + 3] & 0x3F);
      size = 4;
    }
    return {c, size, char_class(c)};
  }

  // (?i:'s|'t|'re|'ve|'m|'ll|'d) at byte i: its length in bytes, or 0. Under
  // simple case folding only 's' has a third form, U+017F.
  size_t contraction(size_t i) const {
    if (i + 1 >= n_ || s_[i] != '\'') return 0;
    const unsigned char a = s_[i + 1] | 0x20;
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    if (s_[i + 1] == 0xC5 && i + 2 < n_ && s_[i + 2] == 0xBF) return 3;  // U+017F
    if (i + 2 >= n_) return 0;
    const unsigned char b = s_[i + 2] | 0x20;
    if ((a == 'r' || a == 'v') && b == 'e') return 3;
    if (a == 'l' && b == 'l') return 3;
    return 0;
  }

  // The end of the run from i of code points whose class passes `in`.
  template <typename In>
  size_t run(size_t i, In in) const {
    for (;;) {
      const Char c = at(i);
      if (!in(c)) return i;
      i += c.size;
    }
  }

 private:
  static uint8_t ascii_class(uint32_t b) {
    static constexpr auto kTable = [] {
      struct Table {
        uint8_t cls[128];
      } t{};
      for (int c = 0; c < 128; ++c) {
        if (c >= 'A' && c <= 'Z') {
          t.cls[c] = internal::kUpper;
        } else if (c >= 'a' && c <= 'z') {
          t.cls[c] = internal::kLower;
        } else if (c >= '0' && c <= '9') {
          t.cls[c] = internal::kNumber;
        } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
          t.cls[c] = internal::kSpace;
        } else {
          t.cls[c] = internal::kOther;
        }
      }
      return t;
    }();
    return kTable.cls[b];
  }

  const unsigned char* s_;
  size_t n_;
};

bool is_letter(const Char& c) {
  return c.cls == internal::kUpper || c.cls == internal::kLower || c.cls == internal::kLetterOther;
}
bool is_newline(const Char& c) { return c.code_point == '\r' || c.code_point == '\n'; }
// [^\r\n\p{L}\p{N}]
bool is_prefix(const Char& c) {
  return c.cls != kEnd && c.cls != internal::kNumber && !is_letter(c) && !is_newline(c);
}
// [^\s\p{L}\p{N}]
bool is_symbol(const Char& c) { return c.cls == internal::kOther || c.cls == internal::kMark; }
// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]
bool is_upper_side(const Char& c) {
  return c.cls == internal::kUpper || c.cls == internal::kLetterOther || c.cls == internal::kMark;
}
// [\p{Ll}\p{Lm}\p{Lo}\p{M}]
bool is_lower_side(const Char& c) {
  return c.cls == internal::kLower || c.cls == internal::kLetterOther || c.cls == internal::kMark;
}

// \p{N}{1,3}
size_t digits_end(const Scanner& s, size_t i) {
  for (int k = 0; k < 3; ++k) {
    const Char c = s.at(i);
    if (c.cls != internal::kNumber) break;
    i += c.size;
  }
  return i;
}

// \s*[\r\n]+|\s+(?!\S)|\s+ at a white-space code point.
size_t space_end(const Scanner& s, size_t from) {
  size_t i = from, last = from, newline_end = kNone;
  for (;;) {
    const Char c = s.at(i);
    if (c.cls != internal::kSpace) break;
    last = i;
    i += c.size;
    if (is_newline(c)) newline_end = i;
  }
  // The first alternative ends after the run's last newline.
  if (newline_end != kNone) return newline_end;
  // The second takes the whole run at the end of the text, else all of it
  // but its last code point, when that leaves one.
  if (i == s.size()) return i;
  return last > from ? last : i;
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+ at i, as a
// backtracking matcher finds it: the longest upper-side run when a Ll
// follows it, else the run up to its last code point that is on both sides.
size_t upper_then_lower_end(const Scanner& s, size_t i) {
  size_t both_end = kNone;
  Char c;
  for (;;) {
    c = s.at(i);
    if (!is_upper_side(c)) break;
    i += c.size;
    if (c.cls != internal::kUpper) both_end = i;
  }
  if (c.cls == internal::kLower) return s.run(i, is_lower_side);
  return both_end;
}

// [\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]* at i.
size_t upper_and_lower_end(const Scanner& s, size_t i) {
  const size_t upper = s.run(i, is_upper_side);
  if (upper == i) return kNone;
  return s.run(upper, is_lower_side);
}

size_t cl100k_end(const Scanner& s, size_t p) {
  const Char c0 = s.at(p);
  if (c0.code_point == '\'') {
    if (const size_t n = s.contraction(p); n != 0) return p + n;
  }
  if (is_letter(c0)) return s.run(p, is_letter);
  const Char c1 = s.at(p + c0.size);
  if (is_prefix(c0) && is_letter(c1)) return s.run(p + c0.size, is_letter);
  if (c0.cls == internal::kNumber) return digits_end(s, p);
  size_t symbols = kNone;
  if (c0.code_point == ' ' && is_symbol(c1)) {
    symbols = s.run(p + 1, is_symbol);
  } else if (is_symbol(c0)) {
    symbols = s.run(p, is_symbol);
  }
  if (symbols != kNone) return s.run(symbols, is_newline);
  return space_end(s, p);
}

size_t o200k_end(const Scanner& s, size_t p) {
  const Char c0 = s.at(p);
  const bool prefix = is_prefix(c0);
  // The two letter alternatives, each first with the optional prefix taken;
  // both end with an optional contraction.
  size_t end = kNone;
  if (prefix) end = upper_then_lower_end(s, p + c0.size);
  if (end == kNone) end = upper_then_lower_end(s, p);
  if (end == kNone && prefix) end = upper_and_lower_end(s, p + c0.size);
  if (end == kNone) end = upper_and_lower_end(s, p);
  if (end != kNone) return end + s.contraction(end);
  if (c0.cls == internal::kNumber) return digits_end(s, p);
  const Char c1 = s.at(p + c0.size);
  size_t symbols = kNone;
  if (c0.code_point == ' ' && is_symbol(c1)) {
    symbols = s.run(p + 1, is_symbol);
  } else if (is_symbol(c0)) {
    symbols = s.run(p, is_symbol);
  }
  if (symbols != kNone) {
    return s.run(symbols, [](const Char& c) { return is_newline(c) || c.code_point == '/'; });
  }
  return space_end(s, p);
}

}  // namespace

size_t piece_end(SplitRule rule, std::string_view text, size_t from) {
  const Scanner scanner(text);
  return rule == SplitRule::kCl100k ? cl100k_end(scanner, from) : o200k_end(scanner, from);
}

}  // namespace corvexa_core::tiktoken
