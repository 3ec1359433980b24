// Writes small PDF files for tests: one page per text, Latin-1 text in a
// standard font, with a text layer that PDF readers extract.
#ifndef TESTS_SUPPORT_PDF_WRITER_H_
#define TESTS_SUPPORT_PDF_WRITER_H_

#include <string>
#include <vector>

namespace testing_support {

// Writes a PDF at `path` with one page per element of `pages` (line breaks
// inside a text start new lines). Throws std::runtime_error when the file
// cannot be written.
void write_pdf(const std::string& path, const std::vector<std::string>& pages);

// A fresh empty directory under the system temp directory for one test.
std::string make_temp_dir();

}  // namespace testing_support

#endif  // TESTS_SUPPORT_PDF_WRITER_H_
