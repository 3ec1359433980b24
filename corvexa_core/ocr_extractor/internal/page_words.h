// Reads the words of one page of a PDF from its text layer, as poppler's
// text extraction groups the glyphs it draws into words, with bounds on the
// characters kept and on the work that drawing the page takes.
//
// The work is counted in steps: an operator of a content stream, a glyph, a
// shift inside a text array and a saved graphics state are a step each;
// drawing a form, a transparency group or soft mask, or an annotation is
// kFormSteps, as it costs about as much as that many operators, and
// kFontSteps more for every font in the resources of the form or the
// annotation's appearance (poppler makes them all again each time); a soft
// mask costs the fonts of the largest resources among the soft masks that
// may be set where it is drawn. Memory
// follows the steps: what is kept per font is kept once per font, not per
// draw, and the saved graphics states nested at once are bounded too.
#ifndef CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_PAGE_WORDS_H_
#define CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_PAGE_WORDS_H_

#include <cstddef>
#include <cstdint>

#include "corvexa_core/ocr_extractor/internal/text_layout.h"

class PDFDoc;  // poppler

namespace corvexa_core::text_layout {

// The steps of drawing one form, transparency group, soft mask or annotation.
inline constexpr uint64_t kFormSteps = 1000;
// The steps of making one font of a form's resources (about as costly as
// drawing a form).
inline constexpr uint64_t kFontSteps = 1000;

struct PageBudget {
  size_t max_chars = 0;    // characters drawn
  uint64_t max_steps = 0;  // steps of work
  size_t max_saved = 0;    // graphics states saved at once
};

// How the reading of a page ended.
enum class PageRead {
  kDone,
  kTooMuchText,  // more than max_chars characters
  kTooMuchWork,  // more than max_steps steps
  kTooDeep,      // more than max_saved graphics states saved at once
};

// What drawing a page took.
struct PageWork {
  uint64_t steps = 0;
  size_t deepest = 0;  // the most graphics states saved at once
};

// Draws page `page` (1-based) of `doc` and puts its words into `*out`;
// `*out` is incomplete unless the result is kDone. Drawing stops soon after
// a bound is passed. When `work` is not null, it is set to what the drawing
// took (up to where it stopped).
PageRead ReadPage(PDFDoc& doc, int page, const PageBudget& budget, PageWords* out,
                  PageWork* work = nullptr);

// ReadPage with `max_chars` and the extraction client's other bounds; true
// when the page was read.
bool ReadPageWords(PDFDoc& doc, int page, size_t max_chars, PageWords* out);

}  // namespace corvexa_core::text_layout

#endif  // CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_PAGE_WORDS_H_
