// Reads the words of one page of a PDF from its text layer, as poppler's
// text extraction groups the glyphs it draws into words, with a bound on
// the characters kept.
#ifndef CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_PAGE_WORDS_H_
#define CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_PAGE_WORDS_H_

#include <cstddef>

#include "corvexa_core/ocr_extractor/internal/text_layout.h"

class PDFDoc;  // poppler

namespace corvexa_core::text_layout {

// Draws page `page` (1-based) of `doc` and puts its words into `*out`.
// Returns false, with `*out` incomplete, as soon as the page draws more than
// `max_chars` characters.
bool ReadPageWords(PDFDoc& doc, int page, size_t max_chars, PageWords* out);

}  // namespace corvexa_core::text_layout

#endif  // CORVEXA_CORE_OCR_EXTRACTOR_INTERNAL_PAGE_WORDS_H_
