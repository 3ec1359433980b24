// Turns the pages of a PDF into text. Four back ends can be chosen; on this
// platform every one reads the PDF's own text layer, so pages that hold only
// images come back as empty texts. A page's text is laid out as the
// installed poppler's `pdftotext -layout` lays it out (row by row where that
// would take more than about a second of work or a few MiB of text). A page
// may draw at most kMaxPageCharacters characters, take at most kMaxPageSteps
// steps of work to draw and nest at most kMaxSavedStates saved graphics
// states, so that a small hostile file cannot take long or much memory.
//
// A client is not thread-safe; one caller uses it at a time. Clients of
// several threads may read PDFs at once; the drawing of pages takes turns,
// a page at a time.
#ifndef CORVEXA_CORE_OCR_EXTRACTOR_EXTRACTOR_CLIENT_H_
#define CORVEXA_CORE_OCR_EXTRACTOR_EXTRACTOR_CLIENT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvexa_core/datastructures/page_texts.h"  // IWYU pragma: export

namespace corvexa_core {

class ExtractorClient {
 public:
  // The most characters one page may draw; a dense A4 page holds a few
  // tens of thousands.
  static constexpr size_t kMaxPageCharacters = 500000;
  // The most work drawing one page may take, in steps: an operator, a glyph
  // or a saved graphics state is a step; drawing a form, a soft mask or an
  // annotation is a thousand, and a thousand more for each font of its
  // resources. The heaviest pages of ordinary documents take under two
  // hundred thousand; the whole budget well under a second.
  static constexpr uint64_t kMaxPageSteps = 10000000;
  // The most graphics states (`q`) one page may have saved at once.
  static constexpr size_t kMaxSavedStates = 10000;

  // `extractor_type`: "aws", "openai", "gemini" or "mathpix" (exact spelling);
  // anything else throws py::ValueError. The credentials are kept for the
  // back ends and never shown.
  explicit ExtractorClient(std::string extractor_type = "aws", std::string region = "us-east-1",
                           std::optional<std::string> api_key = std::nullopt,
                           std::optional<std::string> app_id = std::nullopt,
                           std::optional<std::string> app_key = std::nullopt);

  // Resolution for rendering pages; must be positive (else py::ValueError).
  void set_dpi(int dpi);
  int dpi() const { return dpi_; }
  const std::string& extractor_type() const { return extractor_type_; }
  const std::string& region() const { return region_; }

  // The back end that suits a subject: "mathpix" when the subject, ignoring
  // case, names mathematics ("math"), physics, chemistry, algebra, geometry,
  // calculus or statistics; "aws" otherwise.
  static std::string get_recommended_extractor_for_subject(const std::string& subject);
  // Switches the back end; an unknown name throws py::ValueError.
  void change_extractor(const std::string& extractor);

  // The texts of `page_numbers` (1-based; empty means every page, a repeated
  // page is read once). A text is the page's lines joined by '\n'. Throws
  // py::FileNotFoundError ("PDF file not found: <path>") for a missing file
  // and py::ValueError for a path that cannot be read or is not a regular
  // file (refused before it is opened), a file that is not a PDF, a damaged
  // or encrypted PDF, a page outside 1..page count, a page that draws
  // more than kMaxPageCharacters characters ("Page 3 of the PDF has too much
  // text (over 500000 characters): <path>"), takes more than kMaxPageSteps
  // ("Page 3 of the PDF takes too much work to draw (over 10000000 steps):
  // <path>") or nests more than kMaxSavedStates ("Page 3 of the PDF nests
  // its graphics states too deeply (over 10000 levels): <path>"), and for
  // a read that fails otherwise, out of memory included ("Cannot read PDF
  // file (Cannot allocate memory): <path>"). Nothing is returned on failure.
  PageTexts process_pdf(const std::string& pdf_path, const std::vector<int>& page_numbers = {});

 private:
  std::string extractor_type_;  // always one of the four back ends
  std::string region_;
  std::optional<std::string> api_key_;
  std::optional<std::string> app_id_;
  std::optional<std::string> app_key_;
  int dpi_ = 150;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_OCR_EXTRACTOR_EXTRACTOR_CLIENT_H_
