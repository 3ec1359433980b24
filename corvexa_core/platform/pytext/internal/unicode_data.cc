/*
 * Classifies single code points and maps their case by binary search in constant tables. The
 * property tests go through in_ranges() and the case changes through map_case(). The two append
 * functions first handle characters whose mapping is several code points long, then append the
 * table's answer as UTF-8. No state is kept; the lookups rely on each table staying sorted by
 * `first` with no overlaps.
 */
#include "corvexa_core/platform/pytext/internal/unicode_data.h"

#include <algorithm>
#include <iterator>

#include "corvexa_core/platform/pytext/utf8.h"

namespace corvexa_core::py::internal {
namespace {

// Both ends are inclusive, so a single code point is written with `first` equal to `last`.
struct Range {
  char32_t first;
  char32_t last;
};

// Code points first..last, every `stride`-th, map to themselves plus `delta`.
struct CaseRun {
  char32_t first;
  char32_t last;
  // A stride of 2 fits blocks where capitals and small letters alternate: from 0x0100 to 0x012E
  // only the even code points are mapped.
  int stride;
  int delta;
};

// Sorted, non-overlapping; true when some range holds `c`.
template <size_t N>
bool in_ranges(const Range (&ranges)[N], char32_t c) {
  // Finds the first range that starts after `c`; the one before it is the only range that can hold
  // `c`. For 0xB0 in kCased the search stops at 0xB5, and the range before it ends at 0xAA, so the
  // answer is false.
  const Range* it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                                     [](char32_t v, const Range& r) { return v < r.first; });
  // The test against begin must come first, as std::prev() has nothing to step back to when `c`
  // lies below the first range.
  return it != std::begin(ranges) && c <= std::prev(it)->last;
}

template <size_t N>
char32_t map_case(const CaseRun (&runs)[N], char32_t c) {
  const CaseRun* it = std::upper_bound(std::begin(runs), std::end(runs), c,
                                       [](char32_t v, const CaseRun& r) { return v < r.first; });
  if (it == std::begin(runs)) return c;
  const CaseRun& run = *std::prev(it);
  // Inside a run, code points off the stride stay as they are. In {0x0139, 0x0147, 2, 1}, 0x0139
  // becomes 0x013A, while 0x013A is at offset 1 and is returned unchanged.
  if (c > run.last || (c - run.first) % run.stride != 0) return c;
  // The sum is done in int because `delta` may be negative: 0x0178 with -121 gives 0x00FF.
  return static_cast<char32_t>(static_cast<int>(c) + run.delta);
}

// Categories Cc, Cf, Cs, Co, Zl, Zp and Zs above U+007F.
constexpr Range kNotPrintable[] = {
    {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
    {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x13438}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
};

// The last range ends at U+04FF, so code points above it count as uncased.
constexpr Range kCased[] = {
    {0x41, 0x5A},   {0x61, 0x7A},   {0xAA, 0xAA},   {0xB5, 0xB5},   {0xBA, 0xBA},
    {0xC0, 0xD6},   {0xD8, 0xF6},   {0xF8, 0x1BA},  {0x1BC, 0x1BF}, {0x1C4, 0x293},
    {0x295, 0x2B8}, {0x2C0, 0x2C1}, {0x2E0, 0x2E4}, {0x345, 0x345}, {0x370, 0x373},
    {0x376, 0x377}, {0x37A, 0x37D}, {0x37F, 0x37F}, {0x386, 0x386}, {0x388, 0x38A},
    {0x38C, 0x38C}, {0x38E, 0x3A1}, {0x3A3, 0x3F5}, {0x3F7, 0x481}, {0x48A, 0x4FF},
};

constexpr Range kCaseIgnorable[] = {
    {0x27, 0x27},   {0x2E, 0x2E},     {0x3A, 0x3A},     {0x5E, 0x5E},     {0x60, 0x60},
    {0xA8, 0xA8},   {0xAD, 0xAD},     {0xAF, 0xAF},     {0xB4, 0xB4},     {0xB7, 0xB8},
    {0x2B0, 0x36F}, {0x374, 0x375},   {0x37A, 0x37A},   {0x384, 0x385},   {0x387, 0x387},
    {0x483, 0x489}, {0x200B, 0x200F}, {0x2018, 0x2019}, {0x2024, 0x2024}, {0x2027, 0x2027},
};

// One-to-one lower-case mappings of the covered blocks.
constexpr CaseRun kToLower[] = {
    {0x0041, 0x005A, 1, 32},   {0x00C0, 0x00D6, 1, 32},   {0x00D8, 0x00DE, 1, 32},
    {0x0100, 0x012E, 2, 1},    {0x0132, 0x0136, 2, 1},    {0x0139, 0x0147, 2, 1},
    {0x014A, 0x0176, 2, 1},    {0x0178, 0x0178, 1, -121}, {0x0179, 0x017D, 2, 1},
    {0x0370, 0x0372, 2, 1},    {0x0376, 0x0376, 1, 1},    {0x037F, 0x037F, 1, 116},
    {0x0386, 0x0386, 1, 38},   {0x0388, 0x038A, 1, 37},   {0x038C, 0x038C, 1, 64},
    {0x038E, 0x038F, 1, 63},   {0x0391, 0x03A1, 1, 32},   {0x03A3, 0x03AB, 1, 32},
    {0x03CF, 0x03CF, 1, 8},    {0x03D8, 0x03EE, 2, 1},    {0x03F4, 0x03F4, 1, -60},
    {0x03F7, 0x03F7, 1, 1},    {0x03F9, 0x03F9, 1, -7},   {0x03FA, 0x03FA, 1, 1},
    {0x03FD, 0x03FF, 1, -130}, {0x0400, 0x040F, 1, 80},   {0x0410, 0x042F, 1, 32},
    {0x0460, 0x0480, 2, 1},    {0x048A, 0x04BE, 2, 1},    {0x04C0, 0x04C0, 1, 15},
    {0x04C1, 0x04CD, 2, 1},    {0x04D0, 0x04FE, 2, 1},
};

// One-to-one upper-case mappings of the covered blocks.
constexpr CaseRun kToUpper[] = {
    {0x0061, 0x007A, 1, -32},  {0x00B5, 0x00B5, 1, 743},  {0x00E0, 0x00F6, 1, -32},
    {0x00F8, 0x00FE, 1, -32},  {0x00FF, 0x00FF, 1, 121},  {0x0101, 0x012F, 2, -1},
    {0x0131, 0x0131, 1, -232}, {0x0133, 0x0137, 2, -1},   {0x013A, 0x0148, 2, -1},
    {0x014B, 0x0177, 2, -1},   {0x017A, 0x017E, 2, -1},   {0x017F, 0x017F, 1, -300},
    {0x0371, 0x0373, 2, -1},   {0x0377, 0x0377, 1, -1},   {0x037B, 0x037D, 1, 130},
    {0x03AC, 0x03AC, 1, -38},  {0x03AD, 0x03AF, 1, -37},  {0x03B1, 0x03C1, 1, -32},
    {0x03C2, 0x03C2, 1, -31},  {0x03C3, 0x03CB, 1, -32},  {0x03CC, 0x03CC, 1, -64},
    {0x03CD, 0x03CE, 1, -63},  {0x03D0, 0x03D0, 1, -62},  {0x03D1, 0x03D1, 1, -57},
    {0x03D5, 0x03D5, 1, -47},  {0x03D6, 0x03D6, 1, -54},  {0x03D7, 0x03D7, 1, -8},
    {0x03D9, 0x03EF, 2, -1},   {0x03F0, 0x03F0, 1, -86},  {0x03F1, 0x03F1, 1, -80},
    {0x03F2, 0x03F2, 1, 7},    {0x03F3, 0x03F3, 1, -116}, {0x03F5, 0x03F5, 1, -96},
    {0x03F8, 0x03F8, 1, -1},   {0x03FB, 0x03FB, 1, -1},   {0x0430, 0x044F, 1, -32},
    {0x0450, 0x045F, 1, -80},  {0x0461, 0x0481, 2, -1},   {0x048B, 0x04BF, 2, -1},
    {0x04C2, 0x04CE, 2, -1},   {0x04CF, 0x04CF, 1, -15},  {0x04D1, 0x04FF, 2, -1},
};

}  // namespace

// Takes in the separators 0x1C to 0x1F, which C's isspace() rejects in the default locale. The
// zero-width space U+200B is not included.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_printable(char32_t c) {
  // ASCII is decided here because kNotPrintable starts at 0x80.
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  // The mask drops the plane and the lowest bit, so one test serves all planes: 0x1FFFF & 0xFFFE
  // is 0xFFFE.
  if ((c & 0xFFFE) == 0xFFFE) return false;  // the non-characters U+xFFFE and U+xFFFF
  return !in_ranges(kNotPrintable, c);
}

void append_lower(std::string& out, char32_t c) {
  // kToLower has no run for U+0130, since the result is two code points: "i" and the combining dot
  // above.
  if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
    out += 'i';
    utf8::append(out, 0x0307);
    return;
  }
  // U+03A3 becomes the ordinary small sigma U+03C3 here, so a caller must handle the final form
  // before calling.
  utf8::append(out, map_case(kToLower, c));
}

void append_upper(std::string& out, char32_t c) {
  switch (c) {
    case 0x00DF:  // LATIN SMALL LETTER SHARP S
      out += "SS";
      return;
    case 0x0149:  // LATIN SMALL LETTER N PRECEDED BY APOSTROPHE
      utf8::append(out, 0x02BC);
      out += 'N';
      return;
    case 0x0390:  // GREEK SMALL LETTER IOTA WITH DIALYTIKA AND TONOS
    case 0x03B0:  // GREEK SMALL LETTER UPSILON WITH DIALYTIKA AND TONOS
      // Neither letter has a single-code-point capital, so the plain capital is followed by the
      // combining diaeresis and then the acute accent, in that order.
      utf8::append(out, c == 0x0390 ? 0x0399 : 0x03A5);
      utf8::append(out, 0x0308);
      utf8::append(out, 0x0301);
      return;
    default:
      utf8::append(out, map_case(kToUpper, c));
  }
}

bool is_cased(char32_t c) { return in_ranges(kCased, c); }

// A code point can pass both this test and is_cased(), as U+0345 does, so the order in which a
// caller asks can matter.
bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

}  // namespace corvexa_core::py::internal
