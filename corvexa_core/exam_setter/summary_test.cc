#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/exam_setter/internal/exam_setter_test_fixture.h"

namespace corvexa_core::testing {
namespace {

using Json = nlohmann::ordered_json;

// Has to equal the 60-character rule that print_summary builds for itself.
const std::string kRule(60, '=');

std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The page list belongs to the setter and not to the paper, so the imported paper is summarized
// once before and once after an intake of another paper.
TEST_F(ExamSetterTest, SummaryShowsThePagesOfTheLatestExtraction) {
  auto imported = make_paper({{"A1", "Describe the water cycle.", 4.0}});
  // Before any intake there are no pages.
  EXPECT_EQ(setter->get_summary(imported).dump(),
            R"({"total_questions":1,"total_marks":4.0,"question_ids":["A1"],)"
            R"("marks_distribution":{"A1":4.0},"extracted_pages":[]})");

  const std::string pdf = write_pdf("paper.pdf", {"page one", "page two", "page three"});
  // The reply names Q2 before Q1, so the expected output shows that the order of the reply is kept
  // and the identifiers are not sorted.
  server.enqueue(paper_reply({{"Q2", "Define momentum.", 5.0}, {"Q1", "What is work?", 2.0}}));
  StdoutCapture quiet;
  // Pages are requested as 3, 1 and are expected back as [1,3]: the summary lists them in
  // ascending order.
  std::shared_ptr<QuestionPaper> paper =
      setter->process_pdf(pdf, "Physics", "English", "Grade 10", std::vector<int>{3, 1});

  EXPECT_EQ(setter->get_summary(paper).dump(),
            R"({"total_questions":2,"total_marks":7.0,"question_ids":["Q2","Q1"],)"
            R"("marks_distribution":{"Q2":5.0,"Q1":2.0},"extracted_pages":[1,3]})");
  // Whatever paper is passed, the pages are those of the latest intake.
  EXPECT_EQ(setter->get_summary(imported)["extracted_pages"], Json::parse("[1, 3]"));
}

TEST_F(ExamSetterTest, WithoutAPaperTheReportsSaySo) {
  EXPECT_EQ(setter->get_summary(nullptr).dump(), R"({"error":"No question paper provided"})");
  EXPECT_EQ(setter->validate_processing(nullptr).dump(),
            R"({"valid":false,"error":"No question paper provided"})");
  // Created after the two JSON checks, so it holds just the one line that print_summary writes
  // before it returns early.
  StdoutCapture out;
  setter->print_summary(nullptr);
  EXPECT_EQ(out.take(), "[ExamSetter] Error: No question paper provided\n");
}

TEST_F(ExamSetterTest, ValidationFindsMissingMarksAndShortTexts) {
  struct Case {
    const char* name;
    std::vector<ParsedQuestion> questions;
    std::vector<std::string> issues;
    std::vector<std::string> warnings;
  };
  // Well over 10 characters, so cases about marks do not pick up a length warning by accident.
  const std::string long_enough = "A question of enough length.";
  const Case cases[] = {
      {"clean", {{"Q1", long_enough, 2.0}}, {}, {}},
      {"zero marks",
       {{"Q1", long_enough, 0.0}, {"Q2", long_enough, 3.0}},
       {"Question Q1 has no marks assigned"},
       {}},
      {"negative marks",
       {{"Q1", long_enough, -1.0}, {"Q2", long_enough, 3.0}},
       {"Question Q1 has no marks assigned"},
       {}},
      {"nine characters",
       {{"Q1", "Nine char", 1.0}},
       {},
       {"Question Q1 has very short text (possible OCR issue)"}},
      {"twelve with three around",
       {{"Q1", " \nNine char\u00a0", 1.0}},
       {},
       {"Question Q1 has very short text (possible OCR issue)"}},
      {"exactly ten", {{"Q1", "  Ten chars!\n", 1.0}}, {}, {}},
      {"nine characters, more bytes",
       {{"Q1", "Что такое", 1.0}},
       {},
       {"Question Q1 has very short text (possible OCR issue)"}},
      {"one question, issue and warning",
       {{"Q1", "Tiny", 0.0}, {"Q2", long_enough, 1.0}},
       {"Question Q1 has no marks assigned"},
       {"Question Q1 has very short text (possible OCR issue)"}},
      {"total zero last",
       {{"Q1", long_enough, 2.0}, {"Q2", long_enough, -2.0}},
       {"Question Q2 has no marks assigned", "Total marks is 0"},
       {}},
      {"no questions", {}, {"Total marks is 0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = setter->validate_processing(make_paper(c.questions));
    // The keys are set in the order validate_processing sets them, because the dumps compare as
    // text and ordered_json keeps insertion order.
    Json want;
    want["valid"] = c.issues.empty();
    want["issues"] = c.issues;
    want["warnings"] = c.warnings;
    // Kept as a double so that a total dumps as 3.0 and not 3, the form the validation result has.
    double total = 0.0;
    for (const ParsedQuestion& q : c.questions) total += q.max_marks;
    want["total_marks"] = total;
    want["question_count"] = c.questions.size();
    EXPECT_EQ(result.dump(), want.dump());
  }
}

// One paper brings every branch of the report together: both kinds of issue mark (zero and
// negative), a warning, a text at the preview limit, one just above it, and a text with a line
// break.
TEST_F(ExamSetterTest, ConsoleReportWithIssuesWarningsAndPreviews) {
  const std::string pdf = write_pdf("paper.pdf", {"page one", "page two"});
  // The intake serves to give the setter two extracted pages; its own question is not part of the
  // paper reported below.
  server.enqueue(paper_reply({{"Q1", "x", 1.0}}));
  {
    StdoutCapture quiet;
    setter->process_pdf(pdf, "History", "English", "Grade 10");
  }
  // Eight times ten digits is exactly the preview limit, so this text must appear without "...".
  const std::string eighty = repeat("0123456789", 8);
  const std::string eighty_one = repeat("\u00e9", 81);  // 81 characters, 162 bytes
  auto paper = make_paper({{"Q1", "Short", 0.0},
                           {"Q2", eighty, 4.0},
                           {"Q3", eighty_one, -1.0},
                           {"Q4", "Line one of it\nline two of it", 2.5}});
  StdoutCapture out;

  setter->print_summary(paper);

  // The prefix appears once per printed line call, not once per output line: the break in Q4's
  // text and the leading "\n" of two headings start lines without it. The total is 0.0 + 4.0 - 1.0
  // + 2.5 = 5.5. Q3 is cut to 80 characters, which is 160 bytes, before the dots.
  EXPECT_EQ(out.take(), "[ExamSetter] \n" + kRule +
                            "\n"
                            "[ExamSetter] QUESTION PAPER PROCESSING SUMMARY\n"
                            "[ExamSetter] " +
                            kRule +
                            "\n"
                            "[ExamSetter] Total Questions: 4\n"
                            "[ExamSetter] Total Marks: 5.5\n"
                            "[ExamSetter] Processed Pages: [1, 2]\n"
                            "[ExamSetter] Validation: Issues found\n"
                            "[ExamSetter]    Question Q1 has no marks assigned\n"
                            "[ExamSetter]    Question Q3 has no marks assigned\n"
                            "[ExamSetter] Warnings:\n"
                            "[ExamSetter]    Question Q1 has very short text (possible OCR issue)\n"
                            "[ExamSetter] \n"
                            "Questions Overview:\n"
                            "[ExamSetter]    Q1: Short (0.0 marks)\n"
                            "[ExamSetter]    Q2: " +
                            eighty +
                            " (4.0 marks)\n"
                            "[ExamSetter]    Q3: " +
                            repeat("\u00e9", 80) +
                            "... (-1.0 marks)\n"
                            "[ExamSetter]    Q4: Line one of it\nline two of it (2.5 marks)\n"
                            "[ExamSetter] " +
                            kRule + "\n");
}

// Covers the reports that ConsoleReportWithIssuesWarningsAndPreviews cannot reach: a pass with no
// warnings heading, a pass with warnings, and an empty paper, which still prints the overview
// heading with nothing under it.
TEST_F(ExamSetterTest, ConsoleReportOfValidPapers) {
  struct Case {
    const char* name;
    std::vector<ParsedQuestion> questions;
    std::string middle;  // from the validation line to the overview heading
    std::string overview;
  };
  const Case cases[] = {
      {"passed",
       {{"Q1", "Describe the water cycle.", 5.0}},
       "[ExamSetter] Validation: Passed\n",
       "[ExamSetter]    Q1: Describe the water cycle. (5.0 marks)\n"},
      {"passed with warnings",
       {{"Q1", "Tiny", 5.0}, {"Q2", "Also tiny", 1.0}},
       "[ExamSetter] Validation: Passed\n"
       "[ExamSetter] Warnings:\n"
       "[ExamSetter]    Question Q1 has very short text (possible OCR issue)\n"
       "[ExamSetter]    Question Q2 has very short text (possible OCR issue)\n",
       "[ExamSetter]    Q1: Tiny (5.0 marks)\n"
       "[ExamSetter]    Q2: Also tiny (1.0 marks)\n"},
      {"no questions",
       {},
       "[ExamSetter] Validation: Issues found\n"
       "[ExamSetter]    Total marks is 0\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto paper = make_paper(c.questions);
    // Summed here as a double, so py::repr renders it with a decimal point, 5.0 for one question
    // of 5 marks and 0.0 for none.
    double total = 0.0;
    for (const ParsedQuestion& q : c.questions) total += q.max_marks;
    StdoutCapture out;
    setter->print_summary(paper);
    // No intake ran in this test, hence the empty page list in each case.
    EXPECT_EQ(out.take(), "[ExamSetter] \n" + kRule +
                              "\n"
                              "[ExamSetter] QUESTION PAPER PROCESSING SUMMARY\n"
                              "[ExamSetter] " +
                              kRule +
                              "\n"
                              "[ExamSetter] Total Questions: " +
                              std::to_string(c.questions.size()) +
                              "\n"
                              "[ExamSetter] Total Marks: " +
                              py::repr(total) +
                              "\n"
                              "[ExamSetter] Processed Pages: []\n" +
                              c.middle + "[ExamSetter] \nQuestions Overview:\n" + c.overview +
                              "[ExamSetter] " + kRule + "\n");
  }
}

}  // namespace
}  // namespace corvexa_core::testing
