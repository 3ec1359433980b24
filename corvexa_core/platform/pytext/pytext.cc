/*
 * Builds Python's printed forms of floats, integers and texts, and does trimming, counting,
 * cutting and case mapping by code point. The text functions share one pattern: utf8::decode()
 * reads at a byte offset, and the offset moves on by the size it reports. A malformed byte is a
 * unit of size 1 that is kept, counted or escaped, so the loops advance on any input. What is
 * printable, white space or cased is answered by internal::. Nothing is kept between calls.
 */
#include "corvexa_core/platform/pytext/pytext.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "corvexa_core/platform/pytext/internal/unicode_data.h"
#include "corvexa_core/platform/pytext/utf8.h"

namespace corvexa_core::py {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Appends "\x", "\u" or "\U" and the code point in 2, 4 or 8 lower-case hex digits.
void append_escape(std::string& out, char32_t c) {
  int digits;
  if (c < 0x100) {
    out += "\\x", digits = 2;
  } else if (c < 0x10000) {
    out += "\\u", digits = 4;
  } else {
    out += "\\U", digits = 8;
  }
  // Highest digit first: U+00AD has 2 digits, so shift is 4, then 0, giving 'a' and 'd'.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

}  // namespace

std::string repr(double value) {
  // Handled before the digits are parsed, since to_chars writes no exponent for nan or infinity.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip digits in the form [-]d[.ddd]e(+|-)dd.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(result.ptr - buf));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find('e');
  std::string digits(1, text[0]);
  // Position 1 is the point when more digits follow, so 6.5e+01 gives 65 and 5e+00 gives 5.
  if (e > 1) digits.append(text.substr(2, e - 2));
  int exponent = 0;
  // from_chars accepts no plus sign, so parsing starts past the sign, which is applied afterwards.
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;

  // The value is 0.<digits> times 10 to the power point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // 1e16 has exponent 16 and point 17, so it takes the exponent form; 0.0001 has point -3 and
  // stays positional, while 1e-5 has point -4 and does not.
  if (point > 16 || point < -3) {
    out += digits[0];
    if (count > 1) out += '.', out.append(digits, 1);
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = std::abs(exponent);
    // Python pads the exponent to two digits: 1e-05, but 1e+100.
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
  } else if (point <= 0) {
    // 0.00012 has digits 12 and point -3: three zeros go between the point and the digits.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    // 200.0 has digits 2 and point 3, so two zeros are added; the ".0" marks it as a float.
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

std::string repr(int64_t value) { return std::to_string(value); }

std::string repr(Number value) {
  return value.is_integer() ? repr(value.integer_value()) : repr(value.value());
}

namespace {

// repr() of a text; a malformed byte shows as \xNN, or with `surrogate_escape`
// as the lone surrogate \udcNN that os.fsdecode() makes of it.
std::string quoted(std::string_view text, bool surrogate_escape) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';

  std::string out(1, quote);
  for (size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    const char32_t c = d.code_point;
    if (c == utf8::kInvalid) {
      const auto byte = static_cast<unsigned char>(text[pos]);
      append_escape(out, surrogate_escape && byte >= 0x80 ? 0xDC00 + byte : byte);
    } else if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (internal::is_printable(c)) {
      out.append(text, pos, d.size);
    } else {
      append_escape(out, c);
    }
    pos += d.size;
  }
  out += quote;
  return out;
}

}  // namespace

std::string repr(std::string_view text) { return quoted(text, /*surrogate_escape=*/false); }

std::string path_repr(std::string_view path) { return quoted(path, /*surrogate_escape=*/true); }

std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";  // never "-nan"
  if (decimals < 0) decimals = 0;
  // Room for the 309 integer digits of the largest double, sign, point and fraction.
  std::string out(320 + static_cast<size_t>(decimals), '\0');
  // An exact tie rounds to the even digit, so 0.125 with 2 decimals gives 0.12.
  const auto result =
      std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(result.ptr - out.data()));
  return out;
}

bool is_space(char32_t code_point) { return internal::is_space(code_point); }

namespace {

// The byte range [begin, end) left once leading (if `left`) and trailing
// white space is cut off.
std::string_view trim(std::string_view text, bool left) {
  // `begin` at text.size() stands for no kept code point yet. In " x " the x sets begin to 1 and
  // end to 2; in blank text end stays 0, so the result is empty with either value of `left`.
  size_t begin = text.size();
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    if (d.code_point == utf8::kInvalid || !internal::is_space(d.code_point)) {
      if (begin == text.size()) begin = pos;
      end = pos + d.size;
    }
    pos += d.size;
  }
  if (!left) begin = 0;
  return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

}  // namespace

std::string strip(std::string_view text) { return std::string(trim(text, true)); }

std::string rstrip(std::string_view text) { return std::string(trim(text, false)); }

size_t length(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) pos += utf8::decode(text, pos).size;
  return count;
}

std::string prefix(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) pos += utf8::decode(text, pos).size;
  // pos rests on a code point boundary, so the cut splits no sequence.
  return std::string(text.substr(0, pos));
}

namespace {

// Decodes `text` whole; a malformed byte stays as kInvalid.
std::vector<utf8::Decoded> decode_all(std::string_view text) {
  std::vector<utf8::Decoded> out;
  for (size_t pos = 0; pos < text.size();) {
    out.push_back(utf8::decode(text, pos));
    pos += out.back().size;
  }
  return out;
}

// U+03A3 lower-cases to final sigma when a cased letter comes before it and
// none after it, case-ignorable code points between them skipped.
bool is_final_sigma(const std::vector<utf8::Decoded>& cps, size_t i) {
  // kInvalid is kept away from the class lookups, so a malformed byte is neither cased nor
  // ignorable and ends the scan on its side.
  const auto cased = [&](size_t k) {
    return cps[k].code_point != utf8::kInvalid && internal::is_cased(cps[k].code_point);
  };
  const auto ignorable = [&](size_t k) {
    return cps[k].code_point != utf8::kInvalid && internal::is_case_ignorable(cps[k].code_point);
  };
  size_t j = i;
  while (j > 0 && ignorable(j - 1)) --j;
  if (j == 0 || !cased(j - 1)) return false;
  j = i + 1;
  while (j < cps.size() && ignorable(j)) ++j;
  // In "ΑΣ Β" the space is neither ignorable nor cased, so the sigma before it is final.
  return j == cps.size() || !cased(j);
}

}  // namespace

std::string lower(std::string_view text) {
  // Sigma needs its neighbours on both sides, so the text is decoded in full first, unlike in
  // upper().
  const std::vector<utf8::Decoded> cps = decode_all(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // pos is the byte offset of cps[i], so it must move by that entry's size before i does.
  for (size_t i = 0; i < cps.size(); pos += cps[i].size, ++i) {
    const char32_t c = cps[i].code_point;
    if (c == utf8::kInvalid) {
      out += text[pos];
    } else if (c == 0x03A3) {
      utf8::append(out, is_final_sigma(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      internal::append_lower(out, c);
    }
  }
  return out;
}

std::string upper(std::string_view text) {
  std::string out;
  // Only a first guess: U+0149 takes two bytes and its upper form, U+02BC and N, three.
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const utf8::Decoded d = utf8::decode(text, pos);
    if (d.code_point == utf8::kInvalid) {
      out += text[pos];
    } else {
      internal::append_upper(out, d.code_point);
    }
    pos += d.size;
  }
  return out;
}

}  // namespace corvexa_core::py
