#include "corvexa_core/ocr_extractor/internal/text_layout.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace corvexa_core::text_layout {
namespace {

// Adds a word of `text` (code points) starting at `x` on baseline `base`,
// in a font whose characters are half an em wide.
void AddWord(PageWords& page, const std::u32string& text, double x, double base, double size = 12) {
  Word w;
  w.font_size = size;
  w.base = base;
  w.x_min = x;
  w.y_min = base - 0.8 * size;
  w.y_max = base + 0.2 * size;
  w.first = static_cast<uint32_t>(page.chars.size());
  w.length = static_cast<uint32_t>(text.size());
  for (char32_t c : text) {
    page.chars.push_back(Char{static_cast<uint32_t>(c), 0, x});
    x += 0.5 * size;
  }
  w.x_max = w.edge_end = x;
  // Not adjacent in the content stream, so never merged with a neighbour.
  w.pos_begin = 10 * static_cast<int64_t>(page.words.size());
  w.pos_end = w.pos_begin + w.length;
  page.words.push_back(w);
}

TEST(TextLayoutTest, LinesComeInReadingOrderWhateverTheDrawingOrder) {
  PageWords page;
  AddWord(page, U"fourth", 108, 114);
  AddWord(page, U"third", 72, 114);
  AddWord(page, U"second", 108, 100);
  AddWord(page, U"first", 72, 100);
  EXPECT_EQ(LayOutPage(page), "first second\nthird fourth");
  EXPECT_EQ(LayOutRows(page), "first second\nthird fourth");
}

TEST(TextLayoutTest, DuplicatedTextIsKeptOnce) {
  PageWords page;
  AddWord(page, U"Bold", 72, 100);
  AddWord(page, U"Bold", 72.3, 100);  // fake boldface: drawn again, a little to the right
  AddWord(page, U"text", 100, 100);
  EXPECT_EQ(LayOutPage(page), "Bold text");
}

TEST(TextLayoutTest, RightToLeftRunsAreReversed) {
  PageWords page;
  AddWord(page, U"abcde", 72, 100);
  AddWord(page, U"\u05d0\u05d1\u05d2", 108, 100);  // Hebrew alef, bet, gimel
  EXPECT_EQ(LayOutPage(page), "abcde \u202b\u05d2\u05d1\u05d0\u202c");
  EXPECT_EQ(CharClass('a'), 'L');
  EXPECT_EQ(CharClass('7'), '#');
  EXPECT_EQ(CharClass(0x05d0), 'R');
  EXPECT_EQ(CharClass('!'), 'N');
}

// A staircase of words, each a line of its own, would have the physical
// layout pad every line further: quadratic output, here about 100 MB. Such
// a page is laid out by rows, in linear space.
TEST(TextLayoutTest, CostlyPagesAreLaidOutByRows) {
  PageWords page;
  for (int i = 0; i < 20000; ++i) AddWord(page, U"ab", 72 + 2 * i, 72 + 2 * i);
  const std::string text = LayOutPage(page);
  EXPECT_EQ(text, LayOutRows(page));
  EXPECT_LT(text.size(), 4 * page.chars.size());
}

// Twelve thousand words set far apart, each a block of its own: poppler
// compares every pair of blocks several times, more than a second's work.
// Such a page is laid out by rows too.
TEST(TextLayoutTest, PagesWithTooManyBlocksAreLaidOutByRows) {
  PageWords page;
  for (int i = 0; i < 12000; ++i) AddWord(page, U"ab", 72 + 40 * (i % 100), 72 + 40 * (i / 100));
  EXPECT_EQ(LayOutPage(page), LayOutRows(page));
}

}  // namespace
}  // namespace corvexa_core::text_layout
