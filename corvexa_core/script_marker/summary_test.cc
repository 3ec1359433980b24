/*
 * Checks three results for the same sheet and paper: the summary figures, the processing checks
 * and the console report. The helpers build a paper and a sheet whose question ids line up, and a
 * test then changes just the answer or question it is about. Results are mostly compared as dumped
 * text, so key order and the difference between 0 and 0.0 are part of what is fixed here. The
 * report tests capture standard output before they call the marker, then compare or search what
 * was printed.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/json_dump.h"
#include "corvexa_core/script_marker/script_marker.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core {
namespace {

using testing_support::StdoutCapture;

// A paper of `questions` questions Q1.. of 2.5 marks each.
std::shared_ptr<QuestionPaper> paper_of(int questions) {
  auto paper = std::make_shared<QuestionPaper>("Biology", "English", "Grade 10");
  for (int n = 1; n <= questions; ++n) {
    // Numbering starts at 1, so paper_of(3) holds Q1, Q2 and Q3 and is worth 3 * 2.5 = 7.5 marks.
    // paper_of(0) skips the loop and gives a paper with no questions.
    paper->add_question(Question(std::string("Q").append(std::to_string(n)),
                                 std::string("Question number ").append(std::to_string(n)), 2.5));
  }
  return paper;
}

// Answers Q1 up to Q`answers`, matching the ids paper_of gives. The text has 13 characters and
// there is one page number, so these answers set off neither the short-answer warning nor the
// missing-page issue, and a test sees only the effect of the attempt rate.
std::shared_ptr<Answersheet> sheet_answering(int answers) {
  auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  for (int n = 1; n <= answers; ++n) {
    const std::string q_id = std::string("Q").append(std::to_string(n));
    sheet->add_answer(q_id, Answer(q_id, "A full answer", {n}));
  }
  return sheet;
}

// A rubric of one criterion, so the expected obtained marks are simply `mark` once it is
// fulfilled. The mark is independent of the 2.5 a question is worth.
Rubric evaluated(double mark, bool fulfilled) {
  Rubric rubric({Criterion("c", mark)});
  rubric.criteria[0].set_fulfill(fulfilled);
  return rubric;
}

class SummaryTest : public ::testing::Test {
 protected:
  // Both constructor arguments are null because the calls made here take their data from the sheet
  // and the paper passed in.
  ScriptMarker marker{nullptr, nullptr};
};

TEST_F(SummaryTest, SummaryCountsMarksAndDetails) {
  auto paper = paper_of(3);
  auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  // Ten characters: two spaces, "Light", a space, the Greek letter and the line break. The letter
  // takes two bytes in UTF-8, so a byte count would give 11 where answer_length expects 10.
  Answer q1("Q1", "  Light \u03c6\n", {1, 2});
  q1.set_eval_rubric(evaluated(2.0, true));
  sheet->add_answer("Q1", q1);
  // Q2 stays unanswered, which gives 2 attempted and 1 unattempted. Q3 has no evaluated rubric, so
  // its obtained marks are the integer 0 beside Q1's 2.0.
  sheet->add_answer("Q3", Answer("Q3", "Osmosis", {3}));
  EXPECT_EQ(py::json_dumps(marker.get_summary(sheet, paper), 1),
            "{\n"
            " \"total_questions\": 3,\n"
            " \"attempted_questions\": 2,\n"
            " \"total_marks\": 7.5,\n"
            " \"obtained_marks\": 2.0,\n"
            " \"unattempted_questions\": 1,\n"
            " \"attempted_details\": {\n"
            "  \"Q1\": {\n"
            "   \"pages\": [\n    1,\n    2\n   ],\n"
            "   \"answer_length\": 10,\n"
            "   \"question_marks\": 2.5,\n"
            "   \"obtained_marks\": 2.0\n"
            "  },\n"
            "  \"Q3\": {\n"
            "   \"pages\": [\n    3\n   ],\n"
            "   \"answer_length\": 7,\n"
            "   \"question_marks\": 2.5,\n"
            "   \"obtained_marks\": 0\n"
            "  }\n"
            " }\n"
            "}");
}

TEST_F(SummaryTest, EmptyPaperAndSheetKeepIntegerZeros) {
  // Totals over nothing stay the integer 0; they turn into decimals such as 7.5 only once marks
  // are added.
  const nlohmann::ordered_json summary = marker.get_summary(sheet_answering(0), paper_of(0));
  EXPECT_EQ(summary.dump(),
            R"({"total_questions":0,"attempted_questions":0,"total_marks":0,"obtained_marks":0,)"
            R"("unattempted_questions":0,"attempted_details":{}})");
  // With no questions there is nothing to divide by: the rate is the integer 0, yet the warning
  // text still shows it as 0.0%.
  const nlohmann::ordered_json checks = marker.validate_processing(sheet_answering(0), paper_of(0));
  // The raw strings use the delimiter j because the expected text itself contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(checks.dump(),
            R"j({"valid":true,"issues":[],"warnings":["Low attempt rate: 0.0% (possible parsing )j"
            R"j(issues)"],"attempt_rate":0,"attempted_count":0,"total_count":0})j");
}

TEST_F(SummaryTest, AttemptRateDividesBeforeMultiplying) {
  struct Case {
    int attempted;
    int total;
    std::string rate;           // the JSON form of attempt_rate
    std::string warning_shows;  // empty: no low-rate warning
  };
  // The order of operations shows in the last digits: 29 / 100 * 100 gives 28.999999999999996,
  // while 29 * 100 / 100 would give 29.0. The warning rounds to one decimal, hence "29.0". A rate
  // of exactly 50 gives no warning, 33.3 does.
  const std::vector<Case> cases = {
      {1, 2, "50.0", ""},
      {2, 2, "100.0", ""},
      {1, 3, "33.33333333333333", "33.3"},
      {29, 100, "28.999999999999996", "29.0"},
      {0, 3, "0.0", "0.0"},
  };
  for (const Case& c : cases) {
    const nlohmann::ordered_json checks =
        marker.validate_processing(sheet_answering(c.attempted), paper_of(c.total));
    // Compared as text, since a numeric comparison would accept the integer 0 for 0.0 and hide
    // which form is written.
    EXPECT_EQ(py::json_dumps(checks["attempt_rate"]), c.rate);
    EXPECT_EQ(checks["attempted_count"], c.attempted);
    EXPECT_EQ(checks["total_count"], c.total);
    const nlohmann::ordered_json& warnings = checks["warnings"];
    if (c.warning_shows.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.rate;
    } else {
      // ASSERT leaves the test here when the count is wrong, so warnings[0] below is not read from
      // an empty array.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0],
                "Low attempt rate: " + c.warning_shows + "% (possible parsing issues)");
    }
  }
}

TEST_F(SummaryTest, ShortAnswersWarnAndMissingPagesAreIssues) {
  auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  sheet->add_answer("Q1", Answer("Q1", " \u00a0ab c\n ", {1}));  // 4 characters once trimmed
  // Five characters after trimming is the shortest answer that gives no warning; the four of Q1
  // fall just under the limit.
  sheet->add_answer("Q2", Answer("Q2", "  abcde  ", {2}));       // exactly 5
  // One answer can appear in both lists: the empty text is a warning, the empty page list an
  // issue. Only issues turn "valid" to false.
  sheet->add_answer("Q3", Answer("Q3", "", {}));
  const nlohmann::ordered_json checks = marker.validate_processing(sheet, paper_of(3));
  EXPECT_EQ(checks.dump(), R"({"valid":false,"issues":["Answer for Q3 has no page numbers"],)"
                           R"j("warnings":["Answer for Q1 is very short (possible OCR issue)",)j"
                           R"j("Answer for Q3 is very short (possible OCR issue)"],)j"
                           R"("attempt_rate":100.0,"attempted_count":3,"total_count":3})");
  // The summary counts the untrimmed text.
  EXPECT_EQ(marker.get_summary(sheet, paper_of(3))["attempted_details"]["Q1"]["answer_length"], 8);
}

TEST_F(SummaryTest, MissingInputsGiveErrorMappings) {
  // The missing pointer is spelled out as an empty shared_ptr because both pairs must have the
  // same type for the braced list to be deduced; a bare nullptr would not compile.
  for (auto [sheet, paper] : {std::pair{std::shared_ptr<Answersheet>(), paper_of(1)},
                              std::pair{sheet_answering(1), std::shared_ptr<QuestionPaper>()}}) {
    EXPECT_EQ(marker.get_summary(sheet, paper).dump(),
              R"({"error":"Answersheet and question paper cannot be None"})");
    // The checks add "valid": false to the error, so code that looks only at that key still gets
    // an answer. The counts and lists are absent.
    EXPECT_EQ(marker.validate_processing(sheet, paper).dump(),
              R"({"valid":false,"error":"Answersheet and question paper cannot be None"})");
  }
}

TEST_F(SummaryTest, AnswerToAQuestionOffThePaper) {
  auto sheet = sheet_answering(2);
  sheet->add_answer("Q9", Answer("Q9", "stray answer", {3}));
  auto paper = paper_of(2);
  // The summary looks the question up and fails with the paper's error; the
  // checks only count.
  EXPECT_THROW(marker.get_summary(sheet, paper), py::KeyError);
  const nlohmann::ordered_json checks = marker.validate_processing(sheet, paper);
  // Three answers against two questions give 3 / 2 * 100 = 150.0: the rate is not capped at 100,
  // and the stray answer is not an issue.
  EXPECT_EQ(checks["attempt_rate"], 150.0);
  EXPECT_EQ(checks["valid"], true);
  StdoutCapture out;
  EXPECT_THROW(marker.print_summary(sheet, paper), py::KeyError);
  // Nothing is printed before the exception, so the report must gather its figures before it
  // writes its first line.
  EXPECT_EQ(out.take(), "");
}

// --- console report ---------------------------------------------------------------

const std::string kRule(60, '=');

TEST_F(SummaryTest, ReportPrintsFiguresChecksAndOverview) {
  auto paper = paper_of(3);
  // Exactly 60 characters is the longest question text printed whole; it must show no "...".
  paper->get_question("Q1").text = std::string(60, 'x');
  // 61 characters, the last ones outside ASCII: cut by characters, not bytes.
  paper->get_question("Q2").text = std::string(58, 'y') + "\u03b1\u03b2\u03b3";
  auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  Answer q1("Q1", "Long enough answer", {1});
  q1.set_eval_rubric(evaluated(2.5, true));
  sheet->add_answer("Q1", q1);
  // Two characters and no pages, so the report has to show both an issue and a warning for Q2.
  sheet->add_answer("Q2", Answer("Q2", "ab", {}));
  StdoutCapture out;
  marker.print_summary(sheet, paper);
  // The prefix appears once for a printed message, not once for a line: messages that begin with a
  // line break leave the rule or the heading after it without a prefix. Q2 keeps 60 of its 61
  // characters, 58 y and two Greek letters, followed by "...".
  EXPECT_EQ(out.take(), "[ScriptMarker]: \n" + kRule + "\n" +
                            "[ScriptMarker]: ANSWERSHEET PROCESSING SUMMARY\n"
                            "[ScriptMarker]: " +
                            kRule + "\n" +
                            "[ScriptMarker]: Total Questions: 3\n"
                            "[ScriptMarker]: Attempted Questions: 2\n"
                            "[ScriptMarker]: Total Marks: 7.5\n"
                            "[ScriptMarker]: Obtained Marks: 2.5\n"
                            "[ScriptMarker]: Unattempted Questions: 1\n"
                            "[ScriptMarker]: Validation: Issues found\n"
                            "[ScriptMarker]:    Answer for Q2 has no page numbers\n"
                            "[ScriptMarker]: Warnings:\n"
                            "[ScriptMarker]:    Answer for Q2 is very short (possible OCR issue)\n"
                            "[ScriptMarker]: \nAttempted Questions Overview:\n"
                            "[ScriptMarker]: Q1 : " +
                            std::string(60, 'x') + "\n" +
                            "[ScriptMarker]:     pages: [1]\n"
                            "[ScriptMarker]:     answer_length: 18\n"
                            "[ScriptMarker]:     question_marks: 2.5\n"
                            "[ScriptMarker]:     obtained_marks: 2.5\n"
                            "[ScriptMarker]: Q2 : " +
                            std::string(58, 'y') + "\u03b1\u03b2...\n" +
                            "[ScriptMarker]:     pages: []\n"
                            "[ScriptMarker]:     answer_length: 2\n"
                            "[ScriptMarker]:     question_marks: 2.5\n"
                            "[ScriptMarker]:     obtained_marks: 0\n"
                            "[ScriptMarker]: " +
                            kRule + "\n");
}

TEST_F(SummaryTest, ReportOfAnEmptySheetPassesWithTheRateWarning) {
  StdoutCapture out;
  // No answers at all is a warning and not an issue, so the validation line says Passed. The total
  // is 2 * 2.5 = 5.0 while the obtained marks stay the integer 0, and the last heading is printed
  // even with no entries under it.
  marker.print_summary(sheet_answering(0), paper_of(2));
  EXPECT_EQ(out.take(), "[ScriptMarker]: \n" + kRule + "\n" +
                            "[ScriptMarker]: ANSWERSHEET PROCESSING SUMMARY\n"
                            "[ScriptMarker]: " +
                            kRule + "\n" +
                            "[ScriptMarker]: Total Questions: 2\n"
                            "[ScriptMarker]: Attempted Questions: 0\n"
                            "[ScriptMarker]: Total Marks: 5.0\n"
                            "[ScriptMarker]: Obtained Marks: 0\n"
                            "[ScriptMarker]: Unattempted Questions: 2\n"
                            "[ScriptMarker]: Validation: Passed\n"
                            "[ScriptMarker]: Warnings:\n"
                            "[ScriptMarker]:    Low attempt rate: 0.0% (possible parsing issues)\n"
                            "[ScriptMarker]: \nAttempted Questions Overview:\n"
                            "[ScriptMarker]: " +
                            kRule + "\n");
}

TEST_F(SummaryTest, ReportWithoutWarningsPrintsNoWarningHeading) {
  StdoutCapture out;
  marker.print_summary(sheet_answering(1), paper_of(1));
  const std::string printed = out.take();
  // The searched text runs from the validation line straight into the next heading, so anything
  // printed between the two would make it fail.
  EXPECT_NE(printed.find("[ScriptMarker]: Validation: Passed\n[ScriptMarker]: \nAttempted"),
            std::string::npos);
  EXPECT_EQ(printed.find("Warnings"), std::string::npos);
}

TEST_F(SummaryTest, ReportOfMissingInputsIsOneErrorLine) {
  StdoutCapture out;
  // A missing input gives one error line and no rule, heading or exception, whichever of the two
  // arguments is null.
  marker.print_summary(nullptr, paper_of(1));
  marker.print_summary(sheet_answering(1), nullptr);
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Error: Answersheet and question paper cannot be None\n"
            "[ScriptMarker]: Error: Answersheet and question paper cannot be None\n");
}

}  // namespace
}  // namespace corvexa_core
