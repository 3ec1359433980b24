#include "corvexa_core/ocr_extractor/extractor_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ErrorCodes.h>
#include <GlobalParams.h>
#include <PDFDoc.h>
#include <goo/GooString.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include "corvexa_core/ocr_extractor/internal/page_words.h"
#include "corvexa_core/ocr_extractor/internal/text_layout.h"
#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core {
namespace {

constexpr std::array<std::string_view, 4> kExtractorTypes = {"aws", "openai", "gemini", "mathpix"};

void ValidateExtractorType(const std::string& type) {
  if (std::find(kExtractorTypes.begin(), kExtractorTypes.end(), type) != kExtractorTypes.end()) {
    return;
  }
  throw py::ValueError("Unsupported extractor type: '" + type +
                       "'. Valid types are: aws, openai, gemini, mathpix");
}

// Poppler's global settings, made once and kept. Poppler reports damaged
// input on stderr by default; our callers get errors instead.
void InitPoppler() {
  static const GlobalParamsIniter* const initer =
      new GlobalParamsIniter([](ErrorCategory, Goffset, const char*) {});
  (void)initer;
}

// Poppler sets process-wide colour profiles on the first page it reads and
// does not guard them, so every call into poppler, for any client, holds
// this. A read holds it for bounded work at a time: opening (or closing) a
// document, or drawing one page within its budget; it lets the others in
// while it lays the page out.
std::mutex& PopplerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string CannotRead(int err, const std::string& path) {
  return "Cannot read PDF file (" + std::string(std::strerror(err)) + "): " + path;
}

// Refuses, before anything opens it, what is not a regular file: a missing
// path is py::FileNotFoundError, one that cannot be looked at or is not a
// regular file (a directory, a FIFO that would block, a device) py::ValueError.
void CheckRegularFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw py::FileNotFoundError("PDF file not found: " + path);
    throw py::ValueError(CannotRead(err, path));
  }
  if (S_ISDIR(info.st_mode)) throw py::ValueError("Not a PDF file (a directory): " + path);
  if (!S_ISREG(info.st_mode)) throw py::ValueError("Not a PDF file (not a regular file): " + path);
}

// True when the first kilobyte holds the "%PDF-" marker, as PDF readers
// require. Opened without blocking, in case the path was swapped for a FIFO.
bool HasPdfHeader(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw py::ValueError(CannotRead(errno, path));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    throw py::ValueError("Not a PDF file (not a regular file): " + path);
  }
  std::string head(1024, '\0');
  size_t filled = 0;
  while (filled < head.size()) {
    const ssize_t n = ::read(fd, head.data() + filled, head.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      throw py::ValueError(CannotRead(err, path));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  head.resize(filled);
  return head.find("%PDF-") != std::string::npos;
}

std::string PageError(int page, const std::string& what, const std::string& path) {
  return "Page " + std::to_string(page) + " of the PDF " + what + ": " + path;
}

// Closes the document under the lock, however the read ends.
class DocumentCloser {
 public:
  DocumentCloser(std::unique_lock<std::mutex>& lock, std::unique_ptr<PDFDoc>& document)
      : lock_(lock), document_(document) {}
  DocumentCloser(const DocumentCloser&) = delete;
  DocumentCloser& operator=(const DocumentCloser&) = delete;
  ~DocumentCloser() {
    if (!lock_.owns_lock()) lock_.lock();
    document_.reset();
  }

 private:
  std::unique_lock<std::mutex>& lock_;
  std::unique_ptr<PDFDoc>& document_;
};

PageTexts ReadPdf(const std::string& pdf_path, const std::vector<int>& page_numbers) {
  InitPoppler();
  std::unique_lock<std::mutex> lock(PopplerMutex());
  std::unique_ptr<PDFDoc> document;
  const DocumentCloser closer(lock, document);
  document = std::make_unique<PDFDoc>(std::make_unique<GooString>(pdf_path.c_str()), GooString(""),
                                      GooString(""));
  if (!document->isOk()) {
    if (document->getErrorCode() == errEncrypted) {
      throw py::ValueError("PDF file is encrypted (password protected): " + pdf_path);
    }
    throw py::ValueError("Damaged PDF file, cannot be read: " + pdf_path);
  }

  // Poppler also reports 0 pages for a damaged page tree, so no pages is an error.
  const int page_count = document->getNumPages();
  if (page_count < 1) throw py::ValueError("PDF file has no readable pages: " + pdf_path);
  std::vector<int> wanted = page_numbers;
  if (wanted.empty()) {
    for (int page = 1; page <= page_count; ++page) wanted.push_back(page);
  }
  for (int page : wanted) {
    if (page < 1 || page > page_count) {
      throw py::ValueError("Page " + std::to_string(page) + " is out of range: the PDF has " +
                           std::to_string(page_count) + (page_count == 1 ? " page" : " pages"));
    }
  }

  const text_layout::PageBudget budget{ExtractorClient::kMaxPageCharacters,
                                       ExtractorClient::kMaxPageSteps,
                                       ExtractorClient::kMaxSavedStates};
  PageTexts texts;
  for (int page_number : wanted) {
    if (texts.count(page_number) != 0) continue;
    if (!lock.owns_lock()) lock.lock();
    if (document->getPage(page_number) == nullptr) {
      throw py::ValueError(PageError(page_number, "cannot be read", pdf_path));
    }
    text_layout::PageWords words;
    switch (text_layout::ReadPage(*document, page_number, budget, &words)) {
      case text_layout::PageRead::kDone:
        break;
      case text_layout::PageRead::kTooMuchText:
        throw py::ValueError(PageError(
            page_number,
            "has too much text (over " + std::to_string(budget.max_chars) + " characters)",
            pdf_path));
      case text_layout::PageRead::kTooMuchWork:
        throw py::ValueError(PageError(
            page_number,
            "takes too much work to draw (over " + std::to_string(budget.max_steps) + " steps)",
            pdf_path));
      case text_layout::PageRead::kTooDeep:
        throw py::ValueError(PageError(page_number,
                                       "nests its graphics states too deeply (over " +
                                           std::to_string(budget.max_saved) + " levels)",
                                       pdf_path));
    }
    // The layout is ours alone: other reads may draw meanwhile.
    lock.unlock();
    std::string text = text_layout::LayOutPage(words);
    text.shrink_to_fit();
    texts.emplace(page_number, std::move(text));
  }
  return texts;
}

}  // namespace

ExtractorClient::ExtractorClient(std::string extractor_type, std::string region,
                                 std::optional<std::string> api_key,
                                 std::optional<std::string> app_id,
                                 std::optional<std::string> app_key)
    : extractor_type_(std::move(extractor_type)),
      region_(std::move(region)),
      api_key_(std::move(api_key)),
      app_id_(std::move(app_id)),
      app_key_(std::move(app_key)) {
  ValidateExtractorType(extractor_type_);
}

void ExtractorClient::set_dpi(int dpi) {
  if (dpi <= 0) {
    throw py::ValueError("DPI must be a positive integer, got " + std::to_string(dpi));
  }
  dpi_ = dpi;
}

std::string ExtractorClient::get_recommended_extractor_for_subject(const std::string& subject) {
  static constexpr std::string_view kFormulaSubjects[] = {
      "math", "physics", "chemistry", "algebra", "geometry", "calculus", "statistics"};
  std::string lower = subject;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view word : kFormulaSubjects) {
    if (lower.find(word) != std::string::npos) return "mathpix";
  }
  return "aws";
}

void ExtractorClient::change_extractor(const std::string& extractor) {
  ValidateExtractorType(extractor);
  extractor_type_ = extractor;
}

PageTexts ExtractorClient::process_pdf(const std::string& pdf_path,
                                       const std::vector<int>& page_numbers) {
  CheckRegularFile(pdf_path);
  if (!HasPdfHeader(pdf_path)) throw py::ValueError("Not a PDF file: " + pdf_path);
  // Whatever else fails inside the read, poppler included, is an error of
  // this file.
  try {
    return ReadPdf(pdf_path, page_numbers);
  } catch (const py::ValueError&) {
    throw;
  } catch (const py::FileNotFoundError&) {
    throw;
  } catch (const abi::__forced_unwind&) {
    throw;  // a cancelled thread must go on unwinding
  } catch (const std::bad_alloc&) {
    throw py::ValueError(CannotRead(ENOMEM, pdf_path));
  } catch (const std::exception& error) {
    throw py::ValueError("Cannot read PDF file (" + std::string(error.what()) + "): " + pdf_path);
  } catch (...) {
    throw py::ValueError("Cannot read PDF file (unknown error): " + pdf_path);
  }
}

}  // namespace corvexa_core
