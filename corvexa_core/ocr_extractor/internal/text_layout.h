// Lays out the words of one PDF page as plain text the way poppler's
// physical layout (`pdftotext -layout`) does: text lines in reading position,
// text blocks side by side kept apart by spaces, blank lines for wide
// vertical gaps. The words come from page_words.h.
//
// It follows the poppler release it is built against (poppler_compat.h),
// down to the order of words drawn at one place. Poppler's own layout is
// quadratic on some pages (thousands of lines in one block, of words on one
// line, of blocks); this one gives the same text with fewer comparisons
// where that is simple, and lays out row by row (LayOutRows) a page whose
// layout would take more than a fixed amount of work (about a second) or
// output (a few MiB).
#ifndef CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_TEXT_LAYOUT_H_
#define CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_TEXT_LAYOUT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace corvexa_core::text_layout {

// One character of a word: its Unicode code point, the font it was drawn in
// (an index, equal for equal fonts) and its near edge along the writing
// direction.
struct Char {
  uint32_t code_point = 0;
  int32_t font = 0;
  double edge = 0;
};

// Characters drawn next to each other on one baseline in one font size.
// Coordinates are in points on the page, y growing downwards.
struct Word {
  int rot = 0;  // writing direction in quarter turns: 0 left to right, 1 downwards, ...
  double x_min = 0, x_max = 0, y_min = 0, y_max = 0;
  double base = 0;  // the baseline: y for rot 0 and 2, x for 1 and 3
  double font_size = 0;
  double edge_end = 0;                 // far edge of the last character
  uint32_t first = 0, length = 0;      // PageWords::chars[first, first + length), length > 0
  int64_t pos_begin = 0, pos_end = 0;  // byte positions in the content stream
};

struct PageWords {
  std::vector<Char> chars;
  std::vector<Word> words;  // in drawing order
};

// The page's text: its lines joined by '\n' (two to five of them for a
// vertical gap), without a line break at the end. Words must have finite
// coordinates.
std::string LayOutPage(const PageWords& page);

// Poppler's class of a character for reordering right-to-left text: 'L' a
// left-to-right letter, 'R' a right-to-left one, '#' a number or number
// punctuation, 'N' anything else (so everything beyond U+FFFF).
char CharClass(uint32_t code_point);

// The simple layout: words grouped into rows by baseline, rows from top to
// bottom, words from left to right with one space between them where they
// stand apart.
std::string LayOutRows(const PageWords& page);

}  // namespace corvexa_core::text_layout

#endif  // CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_TEXT_LAYOUT_H_
