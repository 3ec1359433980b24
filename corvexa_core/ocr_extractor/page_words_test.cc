#include "corvexa_core/ocr_extractor/internal/page_words.h"

#include <GlobalParams.h>
#include <PDFDoc.h>
#include <TextOutputDev.h>
#include <goo/GooString.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvexa_core/ocr_extractor/internal/text_layout.h"
#include "tests/support/pdf_writer.h"

namespace corvexa_core::text_layout {
namespace {

using testing_support::PdfPage;

class PageWordsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Poppler's global parameters must be in place while documents are in use. The static object
    // sets them up once and keeps them until the process ends; the empty callback discards
    // poppler's error messages.
    static const GlobalParamsIniter* const initer =
        new GlobalParamsIniter([](ErrorCategory, Goffset, const char*) {});
    (void)initer;
  }
  void SetUp() override { dir_ = testing_support::make_temp_dir(); }
  // The documents are locals of the test bodies, so they are closed before their file is deleted
  // here.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<PDFDoc> Write(const std::vector<PdfPage>& pages) {
    const std::string path = dir_ + "/pages.pdf";
    testing_support::write_content_pdf(path, pages);
    auto doc = std::make_unique<PDFDoc>(std::make_unique<GooString>(path.c_str()));
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(doc->isOk());
    return doc;
  }

  std::string dir_;
};

// The page's text from poppler's own physical layout, without the page end.
std::string PopplerText(PDFDoc& doc, int page) {
  std::string out;
  TextOutputDev dev(
      [](void* s, const char* text, int n) { static_cast<std::string*>(s)->append(text, n); }, &out,
      /*physLayoutA=*/true, 0, /*rawOrderA=*/false);
  // Resolution, rotation and box settings have to match those in ReadPageWords, or the two texts
  // would differ for reasons unrelated to the layout.
  doc.displayPage(&dev, page, 72, 72, 0, false, true, false);
  // For a page of nothing but line and page ends the search gives npos, and npos + 1 wraps to 0,
  // so the whole string is erased.
  out.erase(out.find_last_not_of("\n\f") + 1);
  return out;
}

// The limit is far above what these pages draw, so a false result here is a failure.
std::string OurText(PDFDoc& doc, int page) {
  PageWords words;
  EXPECT_TRUE(ReadPageWords(doc, page, 1000000, &words));
  return LayOutPage(words);
}

// Deterministic pseudo-random numbers (a linear congruential generator).
class Dice {
 public:
  explicit Dice(uint64_t seed) : state_(seed) {}
  int Roll(int sides) {
    // Unsigned arithmetic wraps modulo 2^64, which serves as the generator's modulus.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Uses the high bits, as the low bits of such a generator repeat after short periods. The
    // shift leaves 31 bits, so the result fits an int; sides must be positive.
    return static_cast<int>((state_ >> 33) % static_cast<uint64_t>(sides));
  }

 private:
  uint64_t state_;
};

// The words land inside PDF string literals, where balanced parentheses such as those in "(F =
// ma)" need no escape.
std::string Words(Dice& dice, int count) {
  static const char* const kWords[] = {"force", "is",  "mass", "times", "a",    "(F = ma)",
                                       "2.5",   "kg;", "Q1.",  "the",   "rate", "[2 marks]"};
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    // The 12 must match the number of entries in kWords.
    text += kWords[dice.Roll(12)];
  }
  return text;
}

// Pages with headings, sizes, scripts, columns, tables, rotations, spacing
// operators, duplicated and replaced text: the text is the same as poppler's.
TEST_F(PageWordsTest, TextIsPopplersPhysicalLayout) {
  // Each entry is the content stream of one page, and failures name the page by its number counted
  // from 1. The ten pages here are followed by the table as page 11, the columns as 12, the
  // indented lines as 13 and the paragraphs as 14. The fourth also gives its size and a rotation
  // of 90; the tenth is empty, to compare the two on no text at all.
  std::vector<PdfPage> pages = {
      {"BT /F2 18 Tf 72 780 Td (Physics Examination) Tj ET BT /F1 11 Tf 72 750 Td 13 TL "
       "(Answer all questions.) Tj T* (Q1. Define velocity. [2 marks]) Tj T* T* (Q2. State a law.) "
       "Tj ET BT /F2 14 Tf 72 680 Td (Section B) Tj ET BT /F1 11 Tf 90 660 Td 13 TL (a\\) first) "
       "Tj "
       "T* (b\\) second) Tj ET"},
      {"BT /F1 12 Tf 72 700 Td (E = mc) Tj 5 Ts /F1 8 Tf (2) Tj 0 Ts /F1 12 Tf ( and H) Tj -3 Ts "
       "/F1 8 Tf (2) Tj 0 Ts /F1 12 Tf (O) Tj ET"},
      {"BT /F1 12 Tf 0 1 -1 0 100 300 Tm (Turned a quarter) Tj ET BT /F1 12 Tf -1 0 0 -1 400 500 "
       "Tm "
       "(Upside down) Tj ET BT /F1 12 Tf 0 -1 1 0 500 600 Tm (Turned back) Tj ET BT /F1 12 Tf 72 "
       "100 "
       "Td (Level) Tj ET"},
      {"BT /F1 12 Tf 72 700 Td 14 TL (A page turned a quarter) Tj T* (second line) Tj ET", 595, 842,
       90},
      {"BT /F1 12 Tf 72 700 Td [(Ke) 80 (rn) -120 (ing) 600 (far) -2000 (apart)] TJ ET BT /F1 12 "
       "Tf "
       "2 Tc 72 680 Td (spaced) Tj 0 Tc ET BT /F1 12 Tf 6 Tw 72 660 Td (word spaced here) Tj 0 Tw "
       "ET BT /F1 12 Tf 150 Tz 72 640 Td (wide) Tj 100 Tz ET"},
      {"BT /F2 14 Tf 72 700 Td (Bold heading) Tj ET BT /F2 14 Tf 72.3 700 Td (Bold heading) Tj ET "
       "BT /F1 12 Tf 72 680 Td (shadowed) Tj ET BT /F1 12 Tf 72.5 679.5 Td (shadowed) Tj ET"},
      {"BT /F1 12 Tf 72 700 Td /Span << /ActualText (hyphenated) >> BDC (hyphen-) Tj EMC ( word) "
       "Tj "
       "ET BT /F1 12 Tf 72 680 Td (caf) Tj (e) Tj -4 0 Td (\\264) Tj 4 0 Td ( na) Tj (\\250) Tj "
       "-0.5 "
       "0 Td (i) Tj (ve) Tj ET"},
      {"BT /F3 10 Tf 12 TL 100 720 Td (int main\\(void\\) {) Tj T* (  return 0;) Tj T* (}) Tj ET "
       "BT /F1 11 Tf 110 655 Td (Indented by position) Tj ET BT /F1 9 Tf 500 40 Td (Page 1 of 3) "
       "Tj "
       "ET"},
      {"BT /F1 12 Tf -500 700 Td (off the page) Tj ET BT /F1 1 Tf 72 600 Td (tiny text) Tj ET BT "
       "/F1 12 Tf 300 650 Td (third) Tj -100 0 Td (second) Tj -100 0 Td (first) Tj ET"},
      {""},
  };
  // A table: names, right-aligned numbers, a column of totals.
  std::string table;
  const char* const names[] = {"Question 1", "Question 2", "Question 3 (long name)", "Total"};
  const char* const marks[] = {"2", "10", "5", "17"};
  // Rows are 16 points apart, at y 760, 744, 728 and 712. Marks are aligned on the right by
  // allowing 6 points a digit: "10" starts at 288 and "2" at 294, so both end near 300.
  for (int i = 0; i < 4; ++i) {
    const std::string y = std::to_string(760 - 16 * i);
    table += "BT /F1 11 Tf 72 " + y + " Td (" + names[i] + ") Tj ET BT /F1 11 Tf " +
             std::to_string(300 - 6 * static_cast<int>(std::string(marks[i]).size())) + " " + y +
             " Td (" + marks[i] + ") Tj ET BT /F1 11 Tf 400 " + y + " Td (/ 20) Tj ET ";
  }
  pages.push_back({table});
  // Two columns; a block of lines indented by chance; paragraphs set apart.
  Dice dice(7);
  std::string columns, indented, paragraphs;
  for (int i = 0; i < 40; ++i) {
    const std::string y = std::to_string(780 - 12 * i);
    columns += "BT /F1 10 Tf 50 " + y + " Td (" + Words(dice, 6) + ") Tj ET BT /F1 10 Tf 320 " + y +
               " Td (" + Words(dice, 5) + ") Tj ET ";
    indented += "BT /F1 10 Tf " + std::to_string(72 + dice.Roll(200)) + " " + y + " Td (" +
                Words(dice, 1 + dice.Roll(8)) + ") Tj ET ";
    paragraphs += "BT /F1 10 Tf " + std::to_string(72 + 30 * (i / 8)) + " " +
                  std::to_string(780 - 12 * i - 20 * (i / 8)) + " Td (" + Words(dice, 7) +
                  ") Tj ET ";
  }
  pages.push_back({columns});
  pages.push_back({indented});
  pages.push_back({paragraphs});

  std::unique_ptr<PDFDoc> doc = Write(pages);
  // Fatal, because with a different page count the page numbers reported below would no longer
  // match the entries above.
  ASSERT_EQ(doc->getNumPages(), static_cast<int>(pages.size()));
  for (int page = 1; page <= doc->getNumPages(); ++page) {
    // Not fatal, so one run reports each page that differs.
    EXPECT_EQ(OurText(*doc, page), PopplerText(*doc, page)) << "page " << page;
  }
}

// Texts drawn over one another (filled-in form fields, overprinted
// answers, fake boldface) put words at one place on one baseline: they
// come in poppler's order, as do the blocks they form, and what is drawn
// twice is dropped or cut as poppler drops or cuts it.
TEST_F(PageWordsTest, OverlappingTextIsPopplers) {
  std::vector<PdfPage> pages = {
      // Runs of words starting at one point, with other words drawn between.
      {"BT /F1 12 Tf 72 700 Td (one) Tj ET BT /F1 12 Tf 200 700 Td (two) Tj ET BT /F1 12 Tf 72 "
       "700 Td (three) Tj ET BT /F1 12 Tf 72 700 Td (four) Tj ET BT /F1 12 Tf 200 700 Td (five) Tj "
       "ET"},
      // Form fields filled in over their blanks, one twice.
      {"BT /F1 12 Tf 72 700 Td (Name:) Tj ET BT /F1 12 Tf 120 700 Td (____________) Tj ET BT /F1 "
       "12 Tf 120 701 Td (Alice) Tj ET BT /F1 12 Tf 120 702 Td (Bob) Tj ET BT /F1 12 Tf 72 680 Td "
       "(Class:) Tj ET BT /F1 12 Tf 120 680 Td (____) Tj ET BT /F1 12 Tf 120 680 Td (4B) Tj ET"},
      // Texts of three sizes overlapping, their tops level.
      {"BT /F1 16 Tf 232 688.524 Td (is) Tj ET BT /F1 8 Tf 222 694.272 Td (2.5) Tj ET BT /F1 32 Tf "
       "182 677.028 Td (mass) Tj ET BT /F1 32 Tf 202 677.028 Td (kg) Tj ET"},
      {"BT /F1 32 Tf 252 677.04 Td (____) Tj ET BT /F1 16 Tf 302 688.528 Td (2.5) Tj ET BT /F1 8 "
       "Tf "
       "302 694.272 Td (describe) Tj ET BT /F1 8 Tf 242 694.272 Td (kg) Tj ET"},
      // Fake boldface drawn over a word without its colon, with it, and over
      // a quoted word one character on.
      {"BT /F2 12 Tf 72 700 Td (Total:) Tj ET BT /F2 12 Tf 72.3 700 Td (Total) Tj ET BT /F2 12 Tf "
       "72 686 Td (Name) Tj ET BT /F2 12 Tf 72.3 686 Td (Name:) Tj ET BT /F1 12 Tf 120 686 Td "
       "(Alice) Tj ET"},
      {"BT /F2 12 Tf 72 700 Td (\"quoted) Tj ET BT /F2 12 Tf 78.86 700 Td (quoted\") Tj ET BT /F1 "
       "12 Tf 150 700 Td (word) Tj ET"},
  };
  // Words dropped at random on a fine grid, most of them overlapping.
  static const char* const kWords[] = {"force", "is",  "mass", "a",        "F = ma", "2.5",
                                       "kg",    "Q1.", "the",  "describe", "rate",   "____"};
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    Dice dice(seed);
    std::string content;
    for (int i = 0; i < 200; ++i) {
      const int font = 1 + dice.Roll(2);
      const int x = 72 + 2 * dice.Roll(100);
      const std::string y = std::to_string(640 + 1.5 * dice.Roll(40));
      content += "BT /F" + std::to_string(font) + " 10 Tf " + std::to_string(x) + " " + y +
                 " Td (" + kWords[dice.Roll(12)] + ") Tj ET ";
    }
    pages.push_back({content});
  }
  std::unique_ptr<PDFDoc> doc = Write(pages);
  for (int page = 1; page <= doc->getNumPages(); ++page) {
    EXPECT_EQ(OurText(*doc, page), PopplerText(*doc, page)) << "page " << page;
  }
}

// A table of numbers in rows of slightly different sizes, some cells
// empty; one line of 2,000 words in groups set apart: poppler keeps every
// value in its column, and so does this layout.
TEST_F(PageWordsTest, DenseTablesKeepTheirColumns) {
  Dice dice(3);
  std::string table;
  for (int row = 0; row < 200; ++row) {
    const std::string size = std::to_string(8 + 0.5 * (row % 4));
    const std::string y = std::to_string(2420 - 12 * row);
    for (int col = 0; col < 16; ++col) {
      if (dice.Roll(7) == 0) continue;
      table += "BT /F1 " + size + " Tf " + std::to_string(20 + 45 * col) + " " + y + " Td (" +
               std::to_string(dice.Roll(100000)) + ") Tj ET ";
    }
  }
  std::string line = "BT /F1 10 Tf 20 400 Td (";
  for (int i = 0; i < 2000; ++i) {
    line += 'w';
    line += std::to_string(i);
    line += i % 10 == 9 ? ") Tj 30 0 Td (" : " ";
  }
  line += ") Tj ET";
  std::unique_ptr<PDFDoc> doc = Write({{table, 780, 2460}, {line, 20000, 842}});
  for (int page = 1; page <= 2; ++page) {
    PageWords words;
    ASSERT_TRUE(ReadPageWords(*doc, page, 1000000, &words));
    const std::string text = LayOutPage(words);
    EXPECT_EQ(text, PopplerText(*doc, page)) << "page " << page;
    EXPECT_NE(text, LayOutRows(words)) << "page " << page;
  }
}

TEST_F(PageWordsTest, StopsAtTheCharacterLimit) {
  std::unique_ptr<PDFDoc> doc = Write({{"BT /F1 12 Tf 72 700 Td (abcdefghij) Tj ET"}});
  PageWords words;
  // Exactly ten characters fit a limit of ten: the reader gives up only on a glyph beyond the
  // limit.
  EXPECT_TRUE(ReadPageWords(*doc, 1, 10, &words));
  EXPECT_EQ(words.chars.size(), 10u);
  // With a limit of nine the tenth glyph trips it. The same object can be passed again because
  // ReadPageWords clears it first.
  EXPECT_FALSE(ReadPageWords(*doc, 1, 9, &words));
  // Only the bound is checked, as the contents are incomplete after a false result.
  EXPECT_LE(words.chars.size(), 9u);
}

}  // namespace
}  // namespace corvexa_core::text_layout
