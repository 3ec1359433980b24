// Writes small PDF files for tests: one page per text, Latin-1 text in a
// standard font, with a text layer that PDF readers extract; or pages that
// draw what their content streams say.
#ifndef TESTS_SUPPORT_PDF_WRITER_H_
#define TESTS_SUPPORT_PDF_WRITER_H_

#include <string>
#include <vector>

namespace testing_support {

// Writes a PDF at `path` with one page per element of `pages` (line breaks
// inside a text start new lines). Texts are UTF-8; a character outside
// Latin-1 is written as '?'. A page grows to fit its lines. Throws
// std::runtime_error when the file cannot be written.
void write_pdf(const std::string& path, const std::vector<std::string>& pages);

// A page drawn by its own content stream (PDF operators, e.g.
// "BT /F1 12 Tf 72 700 Td (Hello) Tj ET"), which may use the fonts /F1
// (Helvetica), /F2 (Times-Bold) and /F3 (Courier), in WinAnsi encoding, and
// /F4 (Helvetica again, written into the resources rather than referenced),
// and the document's forms.
struct PdfPage {
  std::string content;
  int width = 595;  // A4, in points
  int height = 842;
  int rotate = 0;  // degrees clockwise, a multiple of 90
  // Annotations covering the page, each drawn by its own appearance stream
  // (operators as in `content`, with the same resources).
  std::vector<std::string> annotations = {};
};

// Writes a PDF at `path` with these pages. `forms` are the content streams
// of form XObjects that pages, annotations and forms draw with
// "/Fm0 Do", "/Fm1 Do", ... (the index in `forms`); a form has the page's
// resources and a bounding box of 10,000 points around the origin. Each
// form is also the soft mask of a graphics state, "/Sm0 gs" drawing the
// first. The resources also hold `spare_fonts` more fonts, /G0, /G1, ...
// (Helvetica, written in place). Throws std::runtime_error when the file
// cannot be written.
void write_content_pdf(const std::string& path, const std::vector<PdfPage>& pages,
                       const std::vector<std::string>& forms = {}, int spare_fonts = 0);

// Forms for write_content_pdf that fan out: form i draws form i + 1 twice
// ("/Fm<i+1> Do", or with `soft_masks` "/Sm<i+1> gs", setting it as a soft
// mask), and the last draws `leaf`, 2^(levels - 1) times from one draw of
// the first.
std::vector<std::string> fan_out_forms(int levels, const std::string& leaf,
                                       bool soft_masks = false);

// Writes the same document as write_pdf, encrypted with the standard
// security handler (RC4, 40-bit key): a reader needs `user_password` (or
// `owner_password`) to open it. Throws std::runtime_error like write_pdf.
void write_encrypted_pdf(const std::string& path, const std::vector<std::string>& pages,
                         const std::string& user_password,
                         const std::string& owner_password = "owner");

// A fresh empty directory under $TMPDIR (or /tmp) for one test. The caller
// removes it. Throws std::runtime_error when it cannot be made.
std::string make_temp_dir();

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PDF_WRITER_H_
