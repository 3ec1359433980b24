/*
 * Checks the splitter on a full pattern and on a small one made to exercise the escape rewriting.
 * Most cases go through pieces(), which walks a text by starting each search where the last piece
 * ended.
 */
#include "platform/tiktoken/split_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tiktoken {
namespace {

// Alternatives are tried in order. `\s+(?!\S)` comes before `\s+` so that a run of spaces leaves
// its last one to the word after it.
constexpr const char* kCl100kPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

std::vector<std::string> pieces(const SplitPattern& pattern, std::string_view text) {
  std::vector<std::string> out;
  size_t from = 0, begin = 0, end = 0;
  while (pattern.next(text, from, &begin, &end)) {
    out.emplace_back(text.substr(begin, end - begin));
    // Progress relies on matches never being empty; each alternative in the patterns used here
    // takes at least one character.
    from = end;
  }
  return out;
}

// In "a   b", `\s+(?!\S)` first takes three spaces, sees b, and backs off to two; the third then
// joins " b". Digits go in threes from the left, so 1234567 gives 123, 456, 7.
TEST(SplitPatternTest, CutsTextIntoPieces) {
  const SplitPattern pattern(kCl100kPattern);
  const struct {
    const char* text;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {"Hello world", {"Hello", " world"}},
      {"I'm DON'T", {"I", "'m", " DON", "'T"}},
      {"1234567 3.14", {"123", "456", "7", " ", "3", ".", "14"}},
      {"a   b\n\n  c", {"a", "  ", " b", "\n\n", " ", " c"}},
      {"end  ", {"end", "  "}},
      // White space is Unicode White_Space, as in the reference: U+00A0,
      // U+3000 and U+0085 are in it, U+180E is not.
      {"a\u00a0\u00a0b", {"a", "\u00a0", "\u00a0b"}},
      {"x\u3000\u3000", {"x", "\u3000\u3000"}},
      {"x\u0085\u0085y", {"x", "\u0085", "\u0085y"}},
      {"!!\u180e x", {"!!\u180e", " x"}},
      {"\u180e\u180e  ", {"\u180e\u180e", "  "}},
      {"\u4f60\u597d\uff01", {"\u4f60\u597d", "\uff01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces(pattern, c.text), c.pieces);
  }
}

TEST(SplitPatternTest, StartsAtTheGivenOffset) {
  const SplitPattern pattern(kCl100kPattern);
  size_t begin = 0, end = 0;
  // Byte 5 is the space, and the range found is in offsets of the whole text.
  ASSERT_TRUE(pattern.next("Hello world", 5, &begin, &end));
  EXPECT_EQ(begin, 5u);
  EXPECT_EQ(end, 11u);
  EXPECT_FALSE(pattern.next("Hello world", 11, &begin, &end));
}

TEST(SplitPatternTest, SpellsOutWhiteSpaceInAndOutOfClasses) {
  // An escaped backslash before 's' stays; every \s and \S is replaced.
  const std::string translated = SplitPattern::translate(R"(\\s|[^\s\p{L}]|\s+(?!\S)|[\]\s])");
  EXPECT_EQ(translated.substr(0, 4), R"(\\s|)");
  // The search skips the first four characters, because the kept `\\s` itself contains `\s` at
  // index 1.
  EXPECT_EQ(translated.find(R"(\s)", 4), std::string::npos);
  EXPECT_EQ(translated.find(R"(\S)"), std::string::npos);
  const SplitPattern pattern(R"(\\s|[^\s\p{L}]|\s+(?!\S)|[\]\s])");
  EXPECT_EQ(pieces(pattern, "\\s"), std::vector<std::string>{"\\s"});
  // U+0085 stands alone because the run backs off before "]"; the space then falls to the last
  // class.
  EXPECT_EQ(pieces(pattern, "\u0085 ]"), (std::vector<std::string>{"\u0085", " ", "]"}));
}

TEST(SplitPatternTest, RefusesABadPattern) {
  EXPECT_THROW(SplitPattern("(unclosed"), std::runtime_error);
}

}  // namespace
}  // namespace tiktoken
