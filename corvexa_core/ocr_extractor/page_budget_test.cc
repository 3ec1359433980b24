// Hostile pages: drawings that take far more work or memory than their
// size suggests end with their text or a refusal, in bounded memory.

#include <GlobalParams.h>
#include <PDFDoc.h>
#include <goo/GooString.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvexa_core/ocr_extractor/extractor_client.h"
#include "corvexa_core/ocr_extractor/internal/page_words.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/process_memory.h"

namespace corvexa_core {
namespace {

using testing_support::PdfPage;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kUnderSanitizer = true;
#else
constexpr bool kUnderSanitizer = false;
#endif
#else
constexpr bool kUnderSanitizer = false;
#endif

// What reading a PDF in a child process gave: "text: ..." or "error: ...",
// and how much its resident memory grew meanwhile.
struct ChildRead {
  std::string outcome;
  long peak_growth_mb = 0;
};

// Reads `path` in a forked child, after `prepare` (which may lower the
// child's limits). The outcome comes back through a pipe, read to its end
// before the child is waited for.
ChildRead ReadInChild(const std::string& path, void (*prepare)() = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed", 0};
  const pid_t pid = ::fork();
  if (pid < 0) return {"fork failed", 0};
  if (pid == 0) {
    ::close(fds[0]);
    // What the parent freed goes back to the system, so growth shows.
    testing_support::reset_peak_resident();
    if (prepare != nullptr) prepare();
    const long rss_before = testing_support::status_kb("VmRSS");
    std::string outcome;
    try {
      const PageTexts texts = ExtractorClient().process_pdf(path);
      outcome = "text:";
      for (const auto& [page, text] : texts) outcome += " " + text;
    } catch (const py::ValueError& error) {
      outcome = std::string("error: ") + error.what();
    } catch (const std::exception& error) {
      outcome = std::string("foreign exception: ") + error.what();
    }
    const long growth_mb = (testing_support::status_kb("VmHWM") - rss_before) / 1024;
    const std::string message = std::to_string(growth_mb) + "\n" + outcome;
    size_t written = 0;
    while (written < message.size()) {
      const ssize_t n = ::write(fds[1], message.data() + written, message.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {"child ended abnormally (status " + std::to_string(status) + ")", 0};
  }
  const size_t newline = message.find('\n');
  if (newline == std::string::npos) return {"no outcome: " + message, 0};
  return {message.substr(newline + 1), std::stol(message.substr(0, newline))};
}

std::string Repeat(const std::string& piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

constexpr char kGlyph[] = "BT /F1 12 Tf 72 700 Td (x) Tj ET";
constexpr char kGlyphInPlace[] = "BT /F4 12 Tf 72 700 Td (x) Tj ET";  // a font not referenced

// A hostile (or nearly hostile) page and what reading it must give.
struct HostileCase {
  const char* name;
  PdfPage page;
  std::vector<std::string> forms;
  std::string outcome;  // with <path> for the file's path
  int spare_fonts = 0;  // more fonts in the resources of every form
};

std::string WithPath(std::string text, const std::string& path) {
  const size_t at = text.find("<path>");
  if (at != std::string::npos) text.replace(at, 6, path);
  return text;
}

const std::string kTooMuchWork =
    "error: Page 1 of the PDF takes too much work to draw (over 10000000 steps): <path>";

// Empty forms drawn `times` times from the page, after a word: each draw is
// a form's steps, those of the four fonts of its resources and a few more;
// so is each annotation.
PdfPage FlatFormDraws(int times, int annotations = 0) {
  PdfPage page{"BT /F1 12 Tf 72 700 Td (counted) Tj ET " + Repeat("/Fm0 Do ", times)};
  page.annotations.assign(static_cast<size_t>(annotations), "");
  return page;
}

// The soft mask of the first form set `times` times, after a word.
PdfPage SoftMasksSet(int times) {
  return {"BT /F1 12 Tf 72 700 Td (counted) Tj ET " + Repeat("/Sm0 gs ", times)};
}

const HostileCase kHostileCases[] = {
    {"FanOutFormsWithoutText",
     {"/Fm0 Do"},
     testing_support::fan_out_forms(22, "0 0 m"),
     kTooMuchWork},
    {"FanOutFormsDrawingAGlyph",
     {"/Fm0 Do"},
     testing_support::fan_out_forms(20, kGlyph),
     kTooMuchWork},
    {"FanOutFormsDrawingAGlyphInAFontWrittenInPlace",
     {"/Fm0 Do"},
     testing_support::fan_out_forms(20, kGlyphInPlace),
     kTooMuchWork},
    // 1,023 form draws, 512 glyphs on one spot, read as one.
    {"FanOutFormsWithinTheBudget",
     {"/Fm0 Do"},
     testing_support::fan_out_forms(10, kGlyph),
     "text: x"},
    {"FanOutFormsInAnnotations",
     {"BT /F1 12 Tf 72 700 Td (page) Tj ET", 595, 842, 0, {"/Fm0 Do", "/Fm0 Do"}},
     testing_support::fan_out_forms(22, "0 0 m"),
     kTooMuchWork},
    {"FanOutSoftMasks",
     {"/Sm0 gs"},
     testing_support::fan_out_forms(22, kGlyph, /*soft_masks=*/true),
     kTooMuchWork},
    {"AMillionNestedSaves",
     {Repeat("q ", 1000000) + kGlyph},
     {},
     "error: Page 1 of the PDF nests its graphics states too deeply (over 10000 levels): "
     "<path>"},
    {"SavesNestedJustWithinTheBound", {Repeat("q ", 9990) + kGlyph}, {}, "text: x"},
    {"JustUnderTheBudget", FlatFormDraws(1950), {""}, "text: counted"},
    {"JustOverTheBudget", FlatFormDraws(2050), {""}, kTooMuchWork},
    {"JustUnderTheBudgetWithAnnotationsOverIt", FlatFormDraws(1950, 100), {""}, kTooMuchWork},
    // Poppler makes every font of a form's resources again on every draw.
    {"AFormWithFewFontsDrawnOften", FlatFormDraws(300), {""}, "text: counted"},
    {"AFormWithManyFontsDrawnOften", FlatFormDraws(300), {""}, kTooMuchWork, 200},
    {"AnnotationsWithManyFonts", FlatFormDraws(0, 300), {}, kTooMuchWork, 200},
    {"ASoftMaskWithFewFontsSetOften", SoftMasksSet(300), {""}, "text: counted"},
    {"ASoftMaskWithManyFontsSetOften", SoftMasksSet(300), {""}, kTooMuchWork, 200},
};

class PageBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing_support::make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

class HostilePageTest : public PageBudgetTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePageTest, EndsWithItsTextOrARefusalInLittleMemory) {
  // Drawn without bounds, these pages took minutes, or from 900 MB to
  // several GB; sanitizers keep freed memory aside for a while and add
  // their own.
  constexpr long kMaxGrowthMb = kUnderSanitizer ? 600 : 200;
  const HostileCase& c = GetParam();
  const std::string path = dir_ + "/hostile.pdf";
  testing_support::write_content_pdf(path, {c.page}, c.forms, c.spare_fonts);
  const ChildRead read = ReadInChild(path);
  EXPECT_EQ(read.outcome, WithPath(c.outcome, path));
  EXPECT_LE(read.peak_growth_mb, kMaxGrowthMb);
}

INSTANTIATE_TEST_SUITE_P(Pages, HostilePageTest, ::testing::ValuesIn(kHostileCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(PageBudgetTest, PagesLeftOutOfTheReadAreNotDrawn) {
  const std::string path = dir_ + "/one_bad_page.pdf";
  testing_support::write_content_pdf(
      path, {{"BT /F1 12 Tf 72 700 Td (first) Tj ET"}, {"/Fm0 Do"}, {kGlyph}},
      testing_support::fan_out_forms(22, "0 0 m"));
  ExtractorClient client;
  EXPECT_THAT(client.process_pdf(path, {1, 3}),
              ::testing::ElementsAre(::testing::Pair(1, "first"), ::testing::Pair(3, "x")));
  try {
    client.process_pdf(path);
    ADD_FAILURE() << "page 2 was read";
  } catch (const py::ValueError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Page 2 of the PDF takes too much work to draw (over 10000000 steps): " + path);
  }
}

// Ordinary pages stay far from the budget: a dense page of text, a table
// drawn with lines and a page of small forms.
TEST_F(PageBudgetTest, OrdinaryPagesUseLittleOfTheBudget) {
  static const GlobalParamsIniter* const initer =
      new GlobalParamsIniter([](ErrorCategory, Goffset, const char*) {});
  (void)initer;
  std::string dense = "BT /F3 7 Tf 8 TL 20 830 Td ";
  for (int line = 0; line < 100; ++line) {
    dense += "(" + std::string(120, 'a' + line % 26) + ") Tj T* ";
  }
  dense += "ET";
  std::string table;
  for (int row = 0; row < 50; ++row) {
    const std::string y = std::to_string(100 + 14 * row);
    table += "q 0.5 w 72 " + y + " m 520 " + y + " l S Q BT /F1 10 Tf 80 " + y + " Td (Question " +
             std::to_string(row) + ") Tj ET ";
  }
  const std::string path = dir_ + "/ordinary.pdf";
  testing_support::write_content_pdf(path, {{dense}, {table}, {Repeat("/Fm0 Do ", 20)}}, {kGlyph});
  PDFDoc doc(std::make_unique<GooString>(path.c_str()));
  ASSERT_TRUE(doc.isOk());
  const text_layout::PageBudget budget{ExtractorClient::kMaxPageCharacters,
                                       ExtractorClient::kMaxPageSteps,
                                       ExtractorClient::kMaxSavedStates};
  for (int page = 1; page <= 3; ++page) {
    SCOPED_TRACE(page);
    text_layout::PageWords words;
    text_layout::PageWork work;
    ASSERT_EQ(text_layout::ReadPage(doc, page, budget, &words, &work),
              text_layout::PageRead::kDone);
    EXPECT_GT(work.steps, 0u);
    EXPECT_LT(work.steps, ExtractorClient::kMaxPageSteps / 50);
    EXPECT_LT(work.deepest, 10u);
  }
}

// Reads `path` with 4 MB more address space than the process has now
// (enough for poppler's small allocations, not for the page's word lists),
// and writes the outcome to stderr.
void ReadWithLittleAddressSpace(const std::string& path) {
  const rlim_t limit = static_cast<rlim_t>(testing_support::status_kb("VmSize") + 4 * 1024) * 1024;
  const struct rlimit rl = {limit, limit};
  ::setrlimit(RLIMIT_AS, &rl);
  try {
    ExtractorClient().process_pdf(path);
    std::fprintf(stderr, "read\n");
  } catch (const py::ValueError& error) {
    std::fprintf(stderr, "error: %s\n", error.what());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "foreign exception: %s\n", error.what());
  }
}

TEST_F(PageBudgetTest, RunningOutOfMemoryIsTheFilesError) {
  if (kUnderSanitizer) GTEST_SKIP() << "sanitizers reserve more address space than any limit";
  // A fresh process, whose large allocations are all mapped afresh: none
  // can be served from what earlier tests freed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Some 225,000 one-letter words: megabytes of words and layout.
  std::string content = "BT /F3 6 Tf 7 TL 10 4290 Td ";
  for (int line = 0; line < 600; ++line) content += "(" + Repeat("a ", 375) + ") Tj T* ";
  content += "ET";
  const std::string path = dir_ + "/many_words.pdf";
  testing_support::write_content_pdf(path, {{content, 2800, 4300}});
  const ChildRead read = ReadInChild(path);
  EXPECT_EQ(read.outcome.substr(0, 9), "text: a a");
  EXPECT_GE(read.peak_growth_mb, 16);
  EXPECT_EXIT(
      {
        ReadWithLittleAddressSpace(path);
        std::filesystem::remove_all(dir_);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^error: Cannot read PDF file \\(Cannot allocate memory\\): .*many_words\\.pdf\n$");
}

}  // namespace
}  // namespace corvexa_core
