/*
 * Pins the text helpers to what Python prints, mostly through tables of input and expected literal
 * that a loop runs through, so a new case is usually one more row. Beyond the printed forms of
 * numbers, lists, optionals and texts it covers trimming, counting, case mapping, the UTF-8 scan,
 * and the error types whose messages quote a key or path. Malformed bytes recur in the inputs,
 * since the helpers must keep, count or escape them and not fail.
 */
#include "corvexa_core/platform/pytext/pytext.h"

#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/utf8.h"

namespace corvexa_core::py {
namespace {

struct FloatCase {
  double value;
  const char* text;
};

// Rows sit on both sides of each switch of form: 1e15 and 9999999999999998.0 stay positional while
// 1e16 takes an exponent, and 0.0001 stays positional while 1e-5 does not. 5e-324 and
// 1.7976931348623157e308 are the smallest and largest positive finite doubles, and -0.0 checks
// that the sign of zero survives.
TEST(ReprTest, FloatsReadAsPythonWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const FloatCase cases[] = {
      {5.0, "5.0"},
      {2.5, "2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e16, "1e+16"},
      {-1e16, "-1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e16, "1.5e+16"},
      {1e-5, "1e-05"},
      {1.2345e-5, "1.2345e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {200.0 / 3.0, "66.66666666666667"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456.789, "123456.789"},
      {-2.0, "-2.0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {std::nan(""), "nan"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(repr(c.value), c.text) << c.text;
    EXPECT_EQ(str(c.value), c.text) << c.text;
  }
}

TEST(ReprTest, IntegersAndNumbers) {
  EXPECT_EQ(repr(0), "0");
  EXPECT_EQ(repr(-42), "-42");
  // The lowest int64_t has no positive counterpart, so printing by negating first would overflow
  // on it.
  EXPECT_EQ(repr(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  // A default Number is the integer 0, not 0.0.
  EXPECT_EQ(repr(Number()), "0");
  EXPECT_EQ(repr(Number::integer(7)), "7");
  EXPECT_EQ(repr(Number::real(2.0)), "2.0");
  // Beyond 2^53 the integer must not pass through a double.
  EXPECT_EQ(repr(Number::integer(9007199254740993)), "9007199254740993");
  // The kind of a sum shows only in its text: 5 without a point, then 2.0 with one.
  EXPECT_EQ(repr(Number::integer(2) + Number::integer(3)), "5");
  EXPECT_EQ(repr(Number::integer(0) + Number::real(2.0)), "2.0");
  EXPECT_EQ(str(Number::real(0.5)), "0.5");
}

TEST(ReprTest, Lists) {
  EXPECT_EQ(repr(std::vector<std::string>{"Q3", "Q7"}), "['Q3', 'Q7']");
  // str() of a list still uses repr() for the elements, so the text inside keeps its quotes.
  EXPECT_EQ(str(std::vector<std::string>{"it's"}), "[\"it's\"]");
  EXPECT_EQ(repr(std::vector<int>{1, 3}), "[1, 3]");
  EXPECT_EQ(repr(std::vector<double>{5.0, 1e16}), "[5.0, 1e+16]");
  EXPECT_EQ(repr(std::vector<std::string>{}), "[]");
}

// Shared by several tables below: `text` is the input, except in the OSError table, where it is
// the finished message.
struct TextCase {
  std::string text;
  std::string expected;
};

TEST(ReprTest, TextsQuoteAndEscapeAsPython) {
  const TextCase cases[] = {
      {"", "''"},
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"a\\b", "'a\\\\b'"},
      {"tab\tnl\nret\r", "'tab\\tnl\\nret\\r'"},
      {std::string("\x00\x1f\x7f", 3), "'\\x00\\x1f\\x7f'"},
      {"\u0085\u00a0\u00ad", "'\\x85\\xa0\\xad'"},
      {"\u200b\u2028\ufeff", "'\\u200b\\u2028\\ufeff'"},
      {"\U000E0001\uE000", "'\\U000e0001\\ue000'"},
      {"héllo ✓ 日本 😀", "'héllo ✓ 日本 😀'"},
      {"\xff", "'\\xff'"},  // a malformed byte
  };
  for (const TextCase& c : cases) EXPECT_EQ(repr(c.text), c.expected) << c.expected;
  EXPECT_EQ(str("as is\n"), "as is\n");
}

TEST(FixedTest, FormatsLikePrintf) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(fixed(2.5, 6), "2.500000");
  // 0.125 is exact in binary, so this is a true tie and goes to the even digit 2; 2.5 with no
  // decimals goes to 2 likewise.
  EXPECT_EQ(fixed(0.125, 2), "0.12");
  EXPECT_EQ(fixed(2.5, 0), "2");
  EXPECT_EQ(fixed(-0.0, 6), "-0.000000");
  EXPECT_EQ(fixed(1e20, 3), "100000000000000000000.000");
  EXPECT_EQ(fixed(0.000123, 6), "0.000123");
  EXPECT_EQ(fixed(inf, 6), "inf");
  EXPECT_EQ(fixed(-inf, 6), "-inf");
  // The sign of a nan is dropped, while -inf and -0.0 keep theirs.
  EXPECT_EQ(fixed(-std::nan(""), 6), "nan");
}

// A malformed byte counts as content, so \xff survives while the spaces around it are cut.
TEST(StripTest, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const TextCase cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\r\v\f x \t", "x"},
      {"\u00a0\u3000x y\u2029\n", "x y"},
      {"\u0085\u1680\u2000\u200a\u2028\u202f\u205f\x1c\x1f"
       "a",
       "a"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is no white space
      {" \xff ", "\xff"},
      {"inner  spaces stay", "inner  spaces stay"},
  };
  // repr() in the label makes the white space of a failing row visible.
  for (const TextCase& c : cases) EXPECT_EQ(strip(c.text), c.expected) << repr(c.text);
  // The leading spaces stay, and the blank text after it still comes out empty.
  EXPECT_EQ(rstrip("  a b \u00a0\n"), "  a b");
  EXPECT_EQ(rstrip(" \n "), "");
  EXPECT_TRUE(is_space(U'\u3000'));
  EXPECT_FALSE(is_space(U'\u200b'));
}

// Results are code points, not bytes: "😀!" has five bytes and counts 2.
TEST(LengthTest, CountsCodePoints) {
  EXPECT_EQ(length(""), 0u);
  EXPECT_EQ(length("abc"), 3u);
  EXPECT_EQ(length("héllo"), 5u);
  EXPECT_EQ(length("日本語"), 3u);
  EXPECT_EQ(length("😀!"), 2u);
  // A stray byte, then a cut-off sequence: each malformed byte counts once.
  EXPECT_EQ(length("a\xff\xe6\x97"), 4u);
  EXPECT_EQ(prefix("日本語テキスト", 3), "日本語");
  EXPECT_EQ(prefix("héllo", 2), "hé");
  // Asking for more than the text holds gives all of it.
  EXPECT_EQ(prefix("ab", 10), "ab");
  EXPECT_EQ(prefix("ab", 0), "");
  EXPECT_EQ(prefix("😀😀", 1), "😀");
}

// A valid text gives its own size, so 20 for the plain run. Those 20 ASCII bytes let the scan take
// two 8-byte steps before it decodes singly, which tests the hand-over between the two ways of
// reading.
TEST(Utf8Test, FindInvalidGivesTheOffsetOfTheFirstBadByte) {
  struct Case {
    std::string text;
    size_t offset;
  };
  const std::string ascii(20, 'a');
  const Case cases[] = {
      {"", 0},
      {ascii, 20},
      {ascii + "caf\xc3\xa9", 25},
      {ascii + "\xc3", 20},                   // cut off at the end
      {"ab\xc0\xaf", 2},                      // overlong
      {"\xed\xa0\x80", 0},                    // surrogate
      {"\xf4\x90\x80\x80", 0},                // above U+10FFFF
      {ascii + "\xe2\x80\x9c" + "\x80", 23},  // stray continuation after a valid sequence
      {"\xf0\x9f\x98\x80", 4},                // emoji
  };
  for (const Case& c : cases) {
    EXPECT_EQ(py::utf8::find_invalid(c.text), c.offset) << py::repr(c.text);
  }
}

// An empty key must still show, as ''.
TEST(KeyErrorTest, MessageIsTheReprOfTheKey) {
  const TextCase cases[] = {
      {"Q9", "'Q9'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"a\nb\\", "'a\\nb\\\\'"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(KeyError(c.text).what(), c.expected) << c.expected;
}

// str() leaves a present text bare while repr() quotes it; None has no quotes in either form.
TEST(ReprTest, OptionalValuesShowNoneAsPython) {
  EXPECT_EQ(str(std::optional<std::string>()), "None");
  EXPECT_EQ(str(std::optional<std::string>("Physics")), "Physics");
  EXPECT_EQ(repr(std::optional<std::string>("it's")), "\"it's\"");
  EXPECT_EQ(repr(std::optional<double>()), "None");
  EXPECT_EQ(repr(std::optional<double>(5.0)), "5.0");
}

// Numbers and words are the platform's own, here those of Linux with glibc, down to the wording
// for the unknown 9999. A path is quoted as by path_repr(), and is left out along with its colon
// when none is given.
TEST(OSErrorTest, WordedAsPythonsOSError) {
  const TextCase cases[] = {
      {os_error_text(EISDIR, "adir"), "[Errno 21] Is a directory: 'adir'"},
      {os_error_text(ENOENT, "missing/x.json"),
       "[Errno 2] No such file or directory: 'missing/x.json'"},
      {os_error_text(EACCES, "it's/x"), "[Errno 13] Permission denied: \"it's/x\""},
      {os_error_text(ENOTDIR, "tab\there"), "[Errno 20] Not a directory: 'tab\\there'"},
      // A byte that is no UTF-8 shows as the surrogate that os.fsdecode() makes.
      {os_error_text(ENOENT, "a\xff"), "[Errno 2] No such file or directory: 'a\\udcff'"},
      {os_error_text(ENOSPC), "[Errno 28] No space left on device"},
      {os_error_text(9999), "[Errno 9999] Unknown error 9999"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(c.text, c.expected);
  const OSError error(EROFS, "ro/x.json");
  EXPECT_STREQ(error.what(), "[Errno 30] Read-only file system: 'ro/x.json'");
  EXPECT_EQ(error.code(), std::errc::read_only_file_system);
  // A copy must carry the message too.
  const OSError copy = error;
  EXPECT_STREQ(copy.what(), error.what());
  // The two functions part only at malformed bytes, so a plain path reads the same.
  EXPECT_EQ(path_repr("plain"), repr("plain"));
}

struct CaseCase {
  std::string text;
  std::string lower;
  std::string upper;
};

// Lengths may change: "Straße" becomes "STRASSE", and İ lower-cases to i plus U+0307. The sigma
// rows vary what surrounds it: the end of a word, a following letter, nothing at all, a full stop,
// apostrophes and a space. The last row shows that caseless and malformed input passes through.
TEST(CaseTest, LowerAndUpperAsPython) {
  const CaseCase cases[] = {
      {"JSON", "json", "JSON"},
      {"Json 123 _-", "json 123 _-", "JSON 123 _-"},
      {"Straße", "straße", "STRASSE"},
      {"ÀÉÎõü", "àéîõü", "ÀÉÎÕÜ"},
      {"ÿµ", "ÿµ", "ŸΜ"},
      {"İx", "i\u0307x", "İX"},
      {"ŉ", "ŉ", "\u02bcN"},
      {"Привет ЁЖ", "привет ёж", "ПРИВЕТ ЁЖ"},
      {"ΟΔΟΣ", "οδος", "ΟΔΟΣ"},  // final sigma
      {"ΣΑ", "σα", "ΣΑ"},
      {"Σ", "σ", "Σ"},
      {"ΑΣ.", "ας.", "ΑΣ."},
      {"Α'Σ'Β", "α'σ'β", "Α'Σ'Β"},
      {"ΑΣ Β", "ας β", "ΑΣ Β"},
      {"日本 \xff", "日本 \xff", "日本 \xff"},
  };
  for (const CaseCase& c : cases) {
    EXPECT_EQ(lower(c.text), c.lower) << c.text;
    EXPECT_EQ(upper(c.text), c.upper) << c.text;
  }
}

}  // namespace
}  // namespace corvexa_core::py
