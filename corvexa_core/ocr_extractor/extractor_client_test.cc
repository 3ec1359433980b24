/*
 * Exercises the PDF text client end to end: small PDFs are written to a temporary directory, read
 * back through process_pdf, and the page map or the exact error message is compared. The first
 * suite works through a fixture that owns the directory; its helpers return paths, and one of them
 * turns an expected ValueError into its message so that failures can be checked as tables. The
 * second suite needs no files and checks settings, defaults and the choice of back end. Messages
 * are compared in full, so a change of wording in the client must be made here too.
 */
#include "corvexa_core/ocr_extractor/extractor_client.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvexa_core/platform/pytext/errors.h"
#include "tests/support/pdf_writer.h"

namespace corvexa_core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;

// GoogleTest builds a new fixture object for each test, so every test gets its own directory and
// fixed names such as three.pdf do not clash between tests.
class ExtractorClientTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing_support::make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each string becomes one page, so pages[0] is read back as page 1; an empty list gives a
  // document without pages.
  std::string WritePdf(const std::string& name, const std::vector<std::string>& pages) {
    std::string path = dir_ + "/" + name;
    testing_support::write_pdf(path, pages);
    return path;
  }

  std::string WriteBytes(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // and the file closed before the path is returned to a reader.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Page 2 holds two lines, so the tests that read it also check that lines are joined by '\n'.
  std::string ThreePages() {
    return WritePdf("three.pdf", {"Q1. Define force. [2 marks]",
                                  "Q2. State Ohm's law.\nGive its unit. [3 marks]",
                                  "Q3. What is inertia? [1 mark]"});
  }

  // The message of the py::ValueError that process_pdf throws.
  std::string ValueErrorOf(const std::string& path, const std::vector<int>& pages = {}) {
    // The client has default settings, and an exception of another type is not caught here: it
    // escapes and fails the calling test.
    ExtractorClient client;
    try {
      client.process_pdf(path, pages);
    } catch (const py::ValueError& error) {
      return error.what();
    }
    // Reached when nothing was thrown. ADD_FAILURE records the failure without returning, which
    // FAIL could not do in a function that returns a string; the empty result then fails the
    // caller's comparison as well.
    ADD_FAILURE() << "no ValueError for " << path;
    return "";
  }

  std::string dir_;
};

TEST_F(ExtractorClientTest, ReadsEveryPageWhenNoneAreChosen) {
  ExtractorClient client;
  EXPECT_THAT(client.process_pdf(ThreePages()),
              ElementsAre(Pair(1, "Q1. Define force. [2 marks]"),
                          Pair(2, "Q2. State Ohm's law.\nGive its unit. [3 marks]"),
                          Pair(3, "Q3. What is inertia? [1 mark]")));
}

// The first reads of a process, on eight threads at once, each with its own
// client.
TEST_F(ExtractorClientTest, ClientsOnSeveralThreadsReadAtOnce) {
  // Written before any thread starts, so the threads share a finished file and a path that none of
  // them changes.
  const std::string path = ThreePages();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The lambda captures by reference, which holds because the threads are joined before path
    // leaves scope.
    threads.emplace_back([&] {
      ExtractorClient client;
      // Repeating the read makes 40 reads in all, so later rounds overlap with other threads' work
      // even if the first ones happen to run apart.
      for (int round = 0; round < 5; ++round) {
        EXPECT_THAT(client.process_pdf(path, {3}),
                    ElementsAre(Pair(3, "Q3. What is inertia? [1 mark]")));
      }
    });
  }
  // Destroying a std::thread that is still joinable ends the process, so each one is joined before
  // the vector goes away.
  for (std::thread& thread : threads) thread.join();
}

TEST_F(ExtractorClientTest, ReadsOnlyTheChosenPagesInAscendingOrder) {
  std::string path = ThreePages();
  ExtractorClient client;
  EXPECT_THAT(client.process_pdf(path, {1, 3}),
              ElementsAre(Pair(1, "Q1. Define force. [2 marks]"),
                          Pair(3, "Q3. What is inertia? [1 mark]")));
  // ElementsAre also fixes the number of entries: the request 3, 2, 3 must give two pages, 2 and
  // then 3, with the repeated page present once.
  EXPECT_THAT(client.process_pdf(path, {3, 2, 3}),
              ElementsAre(Pair(2, HasSubstr("Ohm's law")), Pair(3, HasSubstr("inertia"))));
}

TEST_F(ExtractorClientTest, EveryBackEndReadsTheTextLayer) {
  std::string path = ThreePages();
  for (const char* type : {"aws", "openai", "gemini", "mathpix"}) {
    ExtractorClient client(type);
    EXPECT_THAT(client.process_pdf(path, {2}),
                ElementsAre(Pair(2, "Q2. State Ohm's law.\nGive its unit. [3 marks]")))
        << type;
  }
}

TEST_F(ExtractorClientTest, TextRoundTrips) {
  struct Case {
    std::string written;
    std::string read;
  };
  // Accented letters, µ, ± and ° survive, while the euro sign, the dash and both curly quotes come
  // back as one '?' each. Parentheses and the backslash are covered because they are special
  // inside PDF string literals. The empty page must still have an entry, with an empty text.
  const Case cases[] = {
      {"café déjà vu", "café déjà vu"},     {"Größe: 5 µm ±0.1 °C", "Größe: 5 µm ±0.1 °C"},
      {"f(x) = (a\\b)", "f(x) = (a\\b)"},   {"Price: 5 € – “quoted”", "Price: 5 ? ? ?quoted?"},
      {"first\n\nthird", "first\n\nthird"}, {"", ""},
  };
  std::vector<std::string> pages;
  for (const Case& c : cases) pages.push_back(c.written);
  PageTexts texts = ExtractorClient().process_pdf(WritePdf("text.pdf", pages));
  // Stops the test on a wrong page count, so that the loop below does not look up pages that were
  // not returned.
  ASSERT_EQ(texts.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Page numbers start at 1, so cases[0] is compared with page 1.
    EXPECT_EQ(texts[static_cast<int>(i) + 1], cases[i].read) << cases[i].written;
  }
}

TEST_F(ExtractorClientTest, LongPagesAreReadWhole) {
  std::string text;
  for (int line = 1; line <= 80; ++line) {
    // The break goes before each line but the first, since a page's text has no line break at its
    // end.
    if (line > 1) text += '\n';
    text += "Line " + std::to_string(line) + std::string(120, 'x');
  }
  PageTexts texts = ExtractorClient().process_pdf(WritePdf("long.pdf", {text}));
  EXPECT_THAT(texts, ElementsAre(Pair(1, text)));
}

// Text keeps the page's layout as pdftotext -layout gives it: columns
// approximated by spaces, at most four blank lines for a vertical gap.
TEST_F(ExtractorClientTest, TextKeepsThePageLayout) {
  struct Case {
    std::string written;
    std::string read;
  };
  // Gaps shrink but keep their order: indents of 4 and 8 spaces come back as 2 and 5, and gaps of
  // 2 to 7 spaces between single letters as 1, 1, 3, 3, 3, 3. Two blank lines stay two, while
  // seven are cut to four. A page of spaces alone gives an empty text.
  const Case cases[] = {
      {"Name:            Marks: 5\nQ1. Short answer", "Name:        Marks: 5\nQ1. Short answer"},
      {"Q1. Explain the term force.\n    A force is a push or a pull.\n        It has a direction.",
       "Q1. Explain the term force.\n  A force is a push or a pull.\n     It has a direction."},
      {"Heading\n\n\nAfter two blank lines\n\n\n\n\n\n\n\nAfter seven blank lines",
       "Heading\n\n\nAfter two blank lines\n\n\n\n\nAfter seven blank lines"},
      {"Question      Marks     Out of\nQ1            2         5\nTotal         12        15",
       "Question   Marks Out of\nQ1       2     5\nTotal    12     15"},
      {"a  b   c    d     e      f       g", "a b c   d   e   f   g"},
      {"                    ", ""},
  };
  std::vector<std::string> pages;
  for (const Case& c : cases) pages.push_back(c.written);
  PageTexts texts = ExtractorClient().process_pdf(WritePdf("layout.pdf", pages));
  ASSERT_EQ(texts.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(texts[static_cast<int>(i) + 1], cases[i].read) << cases[i].written;
  }
}

// A dense page of tens of kilobytes is far from the limit and comes back whole.
TEST_F(ExtractorClientTest, DensePageIsReadWhole) {
  const char* const words[] = {
      "force", "equals", "mass", "times", "acceleration,", "so", "F",  "=",
      "2.5",   "kg",     "x",    "4",     "m/s2",          "=",  "10", "N;"};
  std::string text;
  for (int line = 0; line < 700; ++line) {
    if (line > 0) text += '\n';
    std::string row = std::to_string(line + 1) + ".";
    // Starting at the row's own index rotates the 16 words: row 1 begins with "force", row 2 with
    // "equals", and row 17 with "force" again. Words are added until the row has at least 90
    // characters, which also caps it at 89 + 1 + 13 = 103.
    for (size_t w = static_cast<size_t>(line); row.size() < 90; ++w) {
      row += ' ';
      row += words[w % std::size(words)];
    }
    text += row;
  }
  // Guards the test's own input: 700 rows of at least 90 characters plus 699 breaks make no fewer
  // than 63699 bytes, so the page stays dense if the word list is edited within reason.
  ASSERT_GT(text.size(), 60000u);
  PageTexts texts = ExtractorClient().process_pdf(WritePdf("dense.pdf", {text}));
  EXPECT_THAT(texts, ElementsAre(Pair(1, text)));
}

// A page that draws more characters than any page needs is refused by its
// number; the document's other pages still read.
TEST_F(ExtractorClientTest, PageWithTooMuchTextIsRefusedByNumber) {
  std::string huge;
  // Because of <=, the loop runs 5001 times and draws 500100 letters, not counting line breaks.
  // Exactly 500000 would still be within the limit, so the one extra row is what causes the
  // refusal.
  for (size_t drawn = 0; drawn <= ExtractorClient::kMaxPageCharacters; drawn += 100) {
    huge += std::string(100, 'w') + '\n';
  }
  const std::string path = WritePdf("huge.pdf", {"first page", huge, "third page"});
  // All pages are asked for here, so the readable first page does not save the call: one page over
  // the limit fails the whole read.
  EXPECT_EQ(ValueErrorOf(path),
            "Page 2 of the PDF has too much text (over 500000 characters): " + path);
  EXPECT_THAT(ExtractorClient().process_pdf(path, {1, 3}),
              ElementsAre(Pair(1, "first page"), Pair(3, "third page")));
}

TEST_F(ExtractorClientTest, MissingFileIsFileNotFound) {
  ExtractorClient client;
  std::string path = dir_ + "/absent.pdf";
  try {
    client.process_pdf(path);
    FAIL() << "expected FileNotFoundError";
  } catch (const py::FileNotFoundError& error) {
    EXPECT_EQ(std::string(error.what()), "PDF file not found: " + path);
  }
}

TEST_F(ExtractorClientTest, UnreadableFilesAreValueErrors) {
  std::string good = ThreePages();
  std::ifstream in(good, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  struct Case {
    std::string path;
    std::string message;
  };
  // The message depends on how far a file gets: without a PDF header it is not a PDF, with a
  // header but no usable body it is damaged. The last file keeps just the first 16 bytes of a good
  // document, and the directory has a message of its own.
  const Case cases[] = {
      {WriteBytes("notes.pdf", "just some notes, not a PDF\n"), "Not a PDF file: "},
      {WriteBytes("empty.pdf", ""), "Not a PDF file: "},
      {WriteBytes("garbage.pdf", "%PDF-1.4\n\x01\x02 this is not a PDF body at all\n"),
       "Damaged PDF file, cannot be read: "},
      {WriteBytes("header_only.pdf", bytes.substr(0, 16)), "Damaged PDF file, cannot be read: "},
      {dir_, "Not a PDF file (a directory): "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ValueErrorOf(c.path), c.message + c.path);
  }
}

// A path that is not a regular file is refused before it is opened (a FIFO
// would block the reader), and a path that cannot be looked at is not
// reported as missing.
TEST_F(ExtractorClientTest, NonRegularOrUnreachablePathsAreRefusedBeforeOpening) {
  const std::string fifo = dir_ + "/pipe.pdf";
  // An assertion, because without the FIFO its case below would test a missing file instead.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string loop = dir_ + "/loop.pdf";
  // The link points to itself, so following it never ends and the system reports too many levels;
  // creating a link does not need its target to exist.
  std::filesystem::create_symlink(loop, loop);
  // With its extension the name has 304 characters, over the usual limit of 255 for one path
  // component, so the lookup fails with an error other than "not found". No file is created.
  const std::string long_name = dir_ + "/" + std::string(300, 'n') + ".pdf";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo, "Not a PDF file (not a regular file): " + fifo},
      {"/dev/null", "Not a PDF file (not a regular file): /dev/null"},
      {loop, "Cannot read PDF file (Too many levels of symbolic links): " + loop},
      {long_name, "Cannot read PDF file (File name too long): " + long_name},
  };
  for (const auto& c : cases) {
    // Names the failing case, cut to 80 characters so that the long name does not fill the output.
    SCOPED_TRACE(c.path.substr(0, 80));
    EXPECT_EQ(ValueErrorOf(c.path), c.message);
  }
  // Below a regular file there is nothing: that is a missing file.
  const std::string below_file = ThreePages() + "/x.pdf";
  // Here a regular file stands where a directory is needed. The system has a separate error for
  // that, yet callers must see it as a missing file.
  EXPECT_THROW(ExtractorClient().process_pdf(below_file), py::FileNotFoundError);
}

TEST_F(ExtractorClientTest, EncryptedPdfIsRefused) {
  std::string path = dir_ + "/locked.pdf";
  testing_support::write_encrypted_pdf(path, {"secret"}, "user-password");
  EXPECT_EQ(ValueErrorOf(path), "PDF file is encrypted (password protected): " + path);
}

TEST_F(ExtractorClientTest, PageOutsideTheDocumentIsRefused) {
  std::string path = ThreePages();
  struct Case {
    std::vector<int> pages;
    std::string message;
  };
  // The second case pairs a valid page with an invalid one: the valid page does not rescue the
  // request, and the message names the offending number.
  const Case cases[] = {
      {{4}, "Page 4 is out of range: the PDF has 3 pages"},
      {{1, 0}, "Page 0 is out of range: the PDF has 3 pages"},
      {{-1}, "Page -1 is out of range: the PDF has 3 pages"},
  };
  for (const Case& c : cases) EXPECT_EQ(ValueErrorOf(path, c.pages), c.message);
  // A document of one page checks the singular "1 page" in the message.
  EXPECT_EQ(ValueErrorOf(WritePdf("one.pdf", {"only"}), {2}),
            "Page 2 is out of range: the PDF has 1 page");
}

TEST(ExtractorClientSetupTest, KeepsItsSettings) {
  ExtractorClient client("mathpix", "eu-west-2", std::nullopt, "app", "key");
  EXPECT_EQ(client.extractor_type(), "mathpix");
  EXPECT_EQ(client.region(), "eu-west-2");
  EXPECT_EQ(client.dpi(), 150);
  client.set_dpi(300);
  EXPECT_EQ(client.dpi(), 300);
  client.change_extractor("gemini");
  EXPECT_EQ(client.extractor_type(), "gemini");

  ExtractorClient by_default;
  EXPECT_EQ(by_default.extractor_type(), "aws");
  EXPECT_EQ(by_default.region(), "us-east-1");
}

TEST(ExtractorClientSetupTest, RefusesUnknownExtractorTypes) {
  // Matching is exact, so different case, a leading space and the empty string are all refused.
  for (const char* type : {"ocr", "AWS", "OpenAI", "", " aws"}) {
    try {
      ExtractorClient client(type, "us-east-1", "sk-secret-key");
      ADD_FAILURE() << "accepted '" << type << "'";
    } catch (const py::ValueError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Unsupported extractor type: '") + type +
                                               "'. Valid types are: aws, openai, gemini, mathpix");
      // The key was passed to the failing constructor, and error texts may end up in logs, so it
      // must not appear in the message.
      EXPECT_THAT(error.what(), Not(HasSubstr("sk-secret-key")));
    }
  }
  ExtractorClient client("openai", "us-east-1", "sk-secret-key");
  EXPECT_THROW(client.change_extractor("tesseract"), py::ValueError);
  // A refused change must leave the earlier back end in place.
  EXPECT_EQ(client.extractor_type(), "openai");
}

TEST(ExtractorClientSetupTest, RefusesNonPositiveDpi) {
  ExtractorClient client;
  for (int dpi : {0, -1}) {
    EXPECT_THROW(client.set_dpi(dpi), py::ValueError) << dpi;
  }
  // Both refused values must leave the default resolution untouched.
  EXPECT_EQ(client.dpi(), 150);
}

TEST(ExtractorClientSetupTest, RecommendsMathpixForFormulaSubjects) {
  struct Case {
    const char* subject;
    const char* extractor;
  };
  // The subject is searched for the keyword rather than compared as a whole: "maths" and
  // "Mathematics" both contain "math", and "Organic Chemistry" matches on its second word. An
  // empty subject falls back to "aws".
  const Case cases[] = {
      {"Mathematics", "mathpix"},
      {"maths", "mathpix"},
      {"PHYSICS", "mathpix"},
      {"Organic Chemistry", "mathpix"},
      {"Applied Statistics", "mathpix"},
      {"History", "aws"},
      {"English Literature", "aws"},
      {"", "aws"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractorClient::get_recommended_extractor_for_subject(c.subject), c.extractor)
        << c.subject;
  }
}

// A page tree that poppler cannot count looks the same as an empty one: both
// are refused rather than passed on as an empty extraction.
TEST_F(ExtractorClientTest, DocumentWithoutPagesIsRefused) {
  std::string path = WritePdf("none.pdf", {});
  EXPECT_EQ(ValueErrorOf(path, {}), "PDF file has no readable pages: " + path);
  // Asking for page 1 gives the same message instead of an out-of-range error, so the check for a
  // document without pages must come before the check of page numbers.
  EXPECT_EQ(ValueErrorOf(path, {1}), "PDF file has no readable pages: " + path);
}

}  // namespace
}  // namespace corvexa_core
