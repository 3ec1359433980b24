/*
 * Checks how piece_end cuts text under the two split rules, and which class char_class gives to
 * selected code points. The pieces helper calls piece_end again and again, each time from the end
 * of the last piece, so the table tests compare whole lists of pieces. Other tests call piece_end
 * directly, to check start offsets and very long runs.
 */
#include "corvexa_core/platform/tiktoken/internal/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvexa_core/platform/tiktoken/internal/unicode_class.h"

namespace corvexa_core::tiktoken {
namespace {

std::vector<std::string> pieces(SplitRule rule, std::string_view text) {
  std::vector<std::string> out;
  for (size_t from = 0; from < text.size();) {
    const size_t end = piece_end(rule, text, from);
    EXPECT_GT(end, from);
    // EXPECT_GT records a failure but does not stop the function, so without this break a piece of
    // no length would loop forever.
    if (end <= from) break;
    out.emplace_back(text.substr(from, end - from));
    from = end;
  }
  return out;
}

struct Case {
  const char* text;
  std::vector<std::string> pieces;
};

TEST(SplitTest, Cl100kCutsTextIntoPieces) {
  // In "a   b" the run of three spaces gives up its last one to the next word, which makes "  "
  // and " b". In "\n\n  c" the white-space piece ends after the last newline, then the two spaces
  // split into " " and " c". At the end of a text, as in "end  ", the run stays whole.
  const Case cases[] = {
      {"", {}},
      {"Hello world", {"Hello", " world"}},
      {"I'm DON'T", {"I", "'m", " DON", "'T"}},
      {"'sand 'Ll 're'VE", {"'s", "and", " '", "Ll", " '", "re", "'VE"}},
      {"it'\u017f", {"it", "'\u017f"}},
      {"1234567 3.14", {"123", "456", "7", " ", "3", ".", "14"}},
      {"a   b\n\n  c", {"a", "  ", " b", "\n\n", " ", " c"}},
      {"end  ", {"end", "  "}},
      {"  \n  x", {"  \n", " ", " x"}},
      {"\t\tx \ny", {"\t", "\tx", " \n", "y"}},
      {"!!\r\n\r\nx ?!\n", {"!!\r\n\r\n", "x", " ?!\n"}},
      {"a/b\n/", {"a", "/b", "\n", "/"}},
      // White space is Unicode White_Space: U+00A0, U+3000 and U+0085 are in
      // it, U+180E is not.
      {"a\u00a0\u00a0b", {"a", "\u00a0", "\u00a0b"}},
      {"x\u3000\u3000", {"x", "\u3000\u3000"}},
      {"x\u0085\u0085y", {"x", "\u0085", "\u0085y"}},
      {"!!\u180e x", {"!!\u180e", " x"}},
      {"\u180e\u180e  ", {"\u180e\u180e", "  "}},
      {"\u4f60\u597d\uff01", {"\u4f60\u597d", "\uff01"}},
      // Marks are no letters: a combining accent ends a letter run.
      {"e\u0301t\u00e9", {"e", "\u0301t\u00e9"}},
      // Letters, marks and digits assigned in Unicode 15.0, 15.1 and 16.0.
      {"\ua7dc's \U0001e030\U00011f00x", {"\ua7dc", "'s", " \U0001e030", "\U00011f00x"}},
      {"\U00010d40\U00010d41\U00010d42\U00010d43 \U0002ebf0\u2ffc",
       {"\U00010d40\U00010d41\U00010d42", "\U00010d43", " \U0002ebf0", "\u2ffc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces(SplitRule::kCl100k, c.text), c.pieces);
  }
}

TEST(SplitTest, O200kCutsTextIntoPieces) {
  const Case cases[] = {
      {"", {}},
      {"Hello world", {"Hello", " world"}},
      {"HelloWorld JSONParser iPhone", {"Hello", "World", " JSONParser", " i", "Phone"}},
      {"I'm DON'T they'll", {"I'm", " DON'T", " they'll"}},
      {"'s 's's", {"'s", " '", "s's"}},
      {"1234567 3.14", {"123", "456", "7", " ", "3", ".", "14"}},
      {"!\n/x a//b\n", {"!\n/", "x", " a", "//", "b", "\n"}},
      {"  \n  x", {"  \n", " ", " x"}},
      // An upper-case run keeps its last letter that is also lower-side
      // (Lo, Lm, marks); a lone mark can be the optional prefix.
      {"A\u00aaBC!", {"A\u00aa", "BC", "!"}},
      {"\u0301AB\u0301C!", {"\u0301AB\u0301", "C", "!"}},
      {"\u0301'sx", {"\u0301's", "x"}},
      {"\u0301A'", {"\u0301", "A", "'"}},
      {"a\u00a0\u00a0b", {"a", "\u00a0", "\u00a0b"}},
      {"x\u0085\u0085y", {"x", "\u0085", "\u0085y"}},
      {"\ua7dc's \u1c89\u1c8a \U00010d50\U00010d70",
       {"\ua7dc's", " \u1c89\u1c8a", " \U00010d50\U00010d70"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces(SplitRule::kO200k, c.text), c.pieces);
  }
}

TEST(SplitTest, StartsAtTheGivenOffset) {
  // The result is an offset in the whole text, not a length: " world" starts at 5 and ends at 11.
  EXPECT_EQ(piece_end(SplitRule::kCl100k, "Hello world", 5), 11u);
  EXPECT_EQ(piece_end(SplitRule::kO200k, "Hello world", 5), 11u);
  EXPECT_EQ(piece_end(SplitRule::kCl100k, "ab  ", 2), 4u);
}

TEST(SplitTest, LongRunsAreOnePiece) {
  for (const SplitRule rule : {SplitRule::kCl100k, SplitRule::kO200k}) {
    EXPECT_EQ(piece_end(rule, std::string(100'000, 'a'), 0), 100'000u);
    EXPECT_EQ(piece_end(rule, std::string(100'000, ' '), 0), 100'000u);
    // With a letter after the run, the last space is left to go with it, so 100,000 spaces give
    // 99,999.
    EXPECT_EQ(piece_end(rule, std::string(100'000, ' ') + "x", 0), 99'999u);
    // The white-space piece stops after the run's last newline, here the first byte, though the
    // whole run is scanned to find that out.
    EXPECT_EQ(piece_end(rule, "\n" + std::string(100'000, ' ') + "x", 0), 1u);
    EXPECT_EQ(piece_end(rule, std::string(100'000, '!'), 0), 100'000u);
  }
}

TEST(UnicodeClassTest, FollowsUnicode16) {
  using namespace internal;
  // The class tests below depend on this version: the later rows hold code points that older
  // tables do not assign.
  EXPECT_STREQ(kUnicodeVersion, "16.0.0");
  const struct {
    char32_t c;
    CharClass cls;
  } cases[] = {
      {U'A', kUpper},
      {U'\u01c5', kUpper},
      {U'z', kLower},
      {U'\u02b0', kLetterOther},
      {U'\u4e2d', kLetterOther},
      {U'\u0301', kMark},
      {U'7', kNumber},
      {U'\u2167', kNumber},
      {U'\u00bd', kNumber},
      {U'\u0085', kSpace},
      {U'\u3000', kSpace},
      {U'\u180e', kOther},
      {U'!', kOther},
      {U'\U0010ffff', kOther},
      // Unicode 15.0
      {U'\U0001e030', kLetterOther},
      {U'\U00011f00', kMark},
      {U'\U00011f50', kNumber},
      {U'\U0001df25', kLower},
      // Unicode 15.1
      {U'\U0002ebf0', kLetterOther},
      {U'\u2ffc', kOther},
      // Unicode 16.0
      {U'\ua7dc', kUpper},
      {U'\u1c8a', kLower},
      {U'\U00010d40', kNumber},
      {U'\U00010d69', kMark},
      {U'\U00016d40', kLetterOther},
  };
  for (const auto& c : cases) {
    // Prints the failing code point in hex, since the value alone would not show which row failed.
    EXPECT_EQ(char_class(c.c), c.cls) << std::hex << static_cast<uint32_t>(c.c);
  }
}

}  // namespace
}  // namespace corvexa_core::tiktoken
