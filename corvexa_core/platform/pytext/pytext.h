// Text forms of values as Python prints them, and Unicode-aware text helpers.
// Every function is pure and safe to call from any thread.
#ifndef CORVEXA_CORE_PLATFORM_PYTEXT_PYTEXT_H_
#define CORVEXA_CORE_PLATFORM_PYTEXT_PYTEXT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvexa_core::py {

// A number that remembers whether it is an integer or a float, for results
// whose text form differs between the two (0 versus 2.0).
class Number {
 public:
  constexpr Number() = default;
  static constexpr Number integer(int64_t v) { return Number(true, v, 0.0); }
  static constexpr Number real(double v) { return Number(false, 0, v); }

  constexpr bool is_integer() const { return is_integer_; }
  constexpr double value() const { return is_integer_ ? static_cast<double>(int_) : real_; }
  // The integer itself, exact beyond 2^53; only meaningful when is_integer().
  constexpr int64_t integer_value() const { return int_; }

  // Python addition: int + int stays int, anything + float is float.
  friend constexpr Number operator+(Number a, Number b) {
    if (a.is_integer_ && b.is_integer_) return integer(a.int_ + b.int_);
    return real(a.value() + b.value());
  }
  friend constexpr bool operator==(Number a, Number b) {
    return a.is_integer_ == b.is_integer_ && a.value() == b.value();
  }

 private:
  constexpr Number(bool is_int, int64_t i, double d) : is_integer_(is_int), int_(i), real_(d) {}
  bool is_integer_ = true;
  int64_t int_ = 0;
  double real_ = 0.0;
};

// repr()/str() of a float: shortest round-trip digits, ".0" on whole values,
// exponent form at magnitude >= 1e16 or < 1e-4; "inf", "-inf", "nan".
std::string repr(double value);
// Decimal digits of an integer.
std::string repr(int64_t value);
inline std::string repr(int value) { return repr(static_cast<int64_t>(value)); }
std::string repr(Number value);
// repr() of a text: single quotes unless the text holds ' and no ", escapes as
// Python (\\, the quote, \n \r \t, other unprintable code points as \xNN,
// \uNNNN or \UNNNNNNNN). A malformed UTF-8 byte shows as \xNN.
std::string repr(std::string_view text);
inline std::string repr(const char* text) { return repr(std::string_view(text)); }
inline std::string repr(const std::string& text) { return repr(std::string_view(text)); }
// repr() of a path as Python holds it (os.fsdecode): as repr(text), except
// that a malformed UTF-8 byte shows as the surrogate \udcNN.
std::string path_repr(std::string_view path);

// str() of a value: a text unchanged, every other value as repr().
inline std::string str(std::string_view text) { return std::string(text); }
inline std::string str(double value) { return repr(value); }
inline std::string str(int64_t value) { return repr(value); }
inline std::string str(int value) { return repr(value); }
inline std::string str(Number value) { return repr(value); }

// A list as Python prints it: "[" + repr of each element joined by ", " + "]".
template <class T>
std::string repr(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr(items[i]);
  }
  return out + "]";
}
template <class T>
std::string str(const std::vector<T>& items) {
  return repr(items);
}

// An optional value: none as "None", anything else as the value's own form.
template <class T>
std::string repr(const std::optional<T>& value) {
  return value ? repr(*value) : "None";
}
template <class T>
std::string str(const std::optional<T>& value) {
  return value ? str(*value) : "None";
}

// Fixed-point with `decimals` digits after the point ("%.6f").
std::string fixed(double value, int decimals);

// str.isspace() of one code point: U+0009-000D, U+001C-0020, U+0085, U+00A0,
// U+1680, U+2000-200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_space(char32_t code_point);

// str.strip(): removes leading and trailing Unicode white space (no-break
// spaces included). Invalid UTF-8 bytes are kept.
std::string strip(std::string_view text);
// str.rstrip(): removes trailing Unicode white space only.
std::string rstrip(std::string_view text);
// len(): the number of code points of UTF-8 text; a malformed byte counts as one.
size_t length(std::string_view text);
// text[:n]: the first n code points.
std::string prefix(std::string_view text, size_t n);
// text.lower() for ASCII, Latin-1, Latin Extended-A, Greek (final sigma
// included) and Cyrillic; other code points are kept.
std::string lower(std::string_view text);
// text.upper() for the same blocks ("ß" becomes "SS").
std::string upper(std::string_view text);

}  // namespace corvexa_core::py

#endif  // CORVEXA_CORE_PLATFORM_PYTEXT_PYTEXT_H_
