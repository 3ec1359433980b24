// Accessors, saved reports and console reports.
#include <filesystem>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_test_fixture.h"
#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/script_marker/script_marker.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using ::testing::StartsWith;
using testing_support::StdoutCapture;

// Both texts are compared whole. The saves put a "Failed to save" prefix before the first but pass
// the second on bare, while the print operations prefix both.
constexpr char kNotConfigured[] = "Corvexa is not configured. Call configure() first.";
constexpr char kNoPaper[] = "No question paper loaded. Call process_question_paper() first.";

// Starts each test with a configured facade that has no paper loaded. The paper and the sheet
// stand ready beside it, and a test that needs a loaded paper assigns it to current_question_paper
// itself.
class ReportsTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    facade = configured();
    paper = paper_of({{"Q1", "What is a force?", 2.0}, {"Q2", "Define work.", 3.0}});
    // Only Q1 gets a rubric and a reference answer, so the reports meet one question with them and
    // one without.
    paper->get_question("Q1").set_rubric(Rubric({Criterion("Push or pull", 2.0)}));
    paper->get_question("Q1").set_reference_answer("A push or a pull.");
    sheet = std::make_shared<Answersheet>("Physics", "English", "Grade 10");
    // Q2 is left unanswered, so a report on this sheet covers both an answered and a missing
    // question.
    sheet->add_answer("Q1", Answer("Q1", "A push.", {1}));
  }

  std::unique_ptr<Corvexa> facade;
  std::shared_ptr<QuestionPaper> paper;
  std::shared_ptr<Answersheet> sheet;
};

TEST_F(ReportsTest, AccessorsOfANewFacade) {
  Corvexa fresh;
  EXPECT_EQ(fresh.get_current_question_paper(), nullptr);
  // The summary starts as an empty object; a default-made Json value would dump as "null" instead.
  EXPECT_EQ(fresh.get_processing_summary().dump(), "{}");
  EXPECT_EQ(fresh.get_token_usage_summary().dump(), R"({"status":"not_configured"})");
}

TEST_F(ReportsTest, TheProcessingSummaryIsACopy) {
  facade->last_processing_summary["rubric_update"] = Json{{"status", "completed"}};
  Json copy = facade->get_processing_summary();
  // Erases from the returned value only. If the accessor handed out a reference to the member, the
  // next line would see "{}".
  copy.erase("rubric_update");
  EXPECT_EQ(facade->get_processing_summary().dump(), R"({"rubric_update":{"status":"completed"}})");
}

TEST_F(ReportsTest, TokenUsageComesFromTheBroker) {
  // The dump is compared as text, so the order of the keys counts, and so does 0.0 against 0 for
  // the cost.
  EXPECT_EQ(facade->get_token_usage_summary().dump(),
            R"({"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0,)"
            R"("total_cost":0.0,"log_file":")" +
                dir + R"(/tokens.log"})");
  // A configure that fails after the broker was built still reports it.
  Corvexa fresh;
  auto config = make_config();
  // This extractor type makes configure() throw, but only after the broker is in place, which is
  // the half-configured state the rest of the test needs.
  config->extractor_type = "tesseract";
  StdoutCapture out;
  EXPECT_THROW(fresh.configure(config), ConfigurationError);
  // Without a broker the summary would hold just "status", and the missing key would read as null,
  // not 0.
  EXPECT_EQ(fresh.get_token_usage_summary()["total_tokens"], 0);
  // Having a broker does not make the facade configured: the usage above is reported, yet both
  // saves still refuse, as a ProcessingError with the prefix.
  EXPECT_EQ(error_of<ProcessingError>([&] { fresh.save_question_paper(dir + "/p.json"); }),
            std::string("Failed to save question paper: ") + kNotConfigured);
  EXPECT_EQ(error_of<ProcessingError>([&] { fresh.save_answersheet(sheet, dir + "/a.json"); }),
            std::string("Failed to save answersheet: ") + kNotConfigured);
}

TEST_F(ReportsTest, SaveQuestionPaperChecksInOrder) {
  StdoutCapture out;
  EXPECT_EQ(error_of<ValidationError>([&] { facade->save_question_paper(dir + "/p.json"); }),
            kNoPaper);
  EXPECT_EQ(error_of<ValidationError>([&] { facade->save_question_paper(dir + "/p", "pdf"); }),
            kNoPaper);  // the missing paper is reported before the format
  facade->current_question_paper = paper;
  // The empty text is not taken as a request for the default format, and "jsonl" shows that the
  // whole word must match, not just its start.
  for (const char* format : {"pdf", "", "jsonl"}) {
    EXPECT_EQ(error_of<ValidationError>([&] { facade->save_question_paper(dir + "/p", format); }),
              "Format must be 'json' or 'txt'");
  }
  // Silence and the absent file together show that the checks stopped the call before anything was
  // saved.
  EXPECT_EQ(out.take(), "");
  EXPECT_FALSE(std::filesystem::exists(dir + "/p"));
}

TEST_F(ReportsTest, SaveQuestionPaperInEitherFormat) {
  facade->current_question_paper = paper;
  // The test does not create the "out" directory, so the save has to make it before writing.
  const std::string json_path = dir + "/out/paper.json";
  const std::string text_path = dir + "/out/paper.txt";
  StdoutCapture out;
  facade->save_question_paper(json_path, "JSON");
  facade->save_question_paper(text_path, "Txt");
  EXPECT_EQ(out.take(), "[ExamSetter] Saved processed data to: " + json_path +
                            "\n[ExamSetter] Saved processed data to: " + text_path + "\n");
  const Json saved = Json::parse(read_file(json_path));
  // Compares parsed values, so the layout of the file does not matter, only that it holds what the
  // exam setter builds for this paper.
  EXPECT_EQ(saved, facade->exam_setter->get_input_data_format(paper));
  // Shows that "Txt" really chose the text form: JSON written under a .txt name would be accepted
  // here.
  EXPECT_FALSE(Json::accept(read_file(text_path)));
}

TEST_F(ReportsTest, ASaveThatCannotWriteIsAProcessingError) {
  facade->current_question_paper = paper;
  const std::string blocked = dir + "/blocked";
  // A directory at the output path makes opening it for writing fail for root too, which taking
  // away permissions would not.
  std::filesystem::create_directory(blocked);
  StdoutCapture out;
  EXPECT_EQ(error_of<ProcessingError>([&] { facade->save_question_paper(blocked); }),
            "Failed to save question paper: [Errno 21] Is a directory: '" + blocked + "'");
  EXPECT_EQ(error_of<ProcessingError>([&] { facade->save_answersheet(sheet, blocked); }),
            "Failed to save answersheet: [Errno 21] Is a directory: '" + blocked + "'");
  // A directory that cannot be made, as a file stands in its way.
  EXPECT_EQ(error_of<ProcessingError>(
                [&] { facade->save_answersheet(sheet, dir + "/tokens.log/sub/a.txt", "txt"); }),
            "Failed to save answersheet: [Errno 20] Not a directory: '" + dir + "/tokens.log/sub'");
}

// Null texts of an imported paper are none: null in JSON, no line in the
// text reports.
TEST_F(ReportsTest, APaperImportedWithNullTextsIsSavedWithoutThem) {
  StdoutCapture out;
  // The marks come in as the integer 2, and the change summary below shows them as 2.0.
  auto imported = facade->question_paper_from_json(
      R"({"subject": null, "class_level": null, "language": null,
          "questions": [{"q_id": "Q1", "question_text": "What is a force?", "max_marks": 2}]})");
  // Makes the imported paper the current one, so the saves below need no assignment, and records
  // the "question_paper_change" entry.
  facade->change_question_paper(imported);
  EXPECT_EQ(facade->get_processing_summary()["question_paper_change"].dump(),
            R"({"status":"success","total_questions":1,"total_marks":2.0,"subject":null,)"
            R"("class_level":null})");
  facade->save_question_paper(dir + "/paper.json");
  facade->save_question_paper(dir + "/paper.txt", "txt");
  facade->save_answersheet(sheet, dir + "/sheet.txt", "txt");
  // Drops the captured save notes, which this test does not check.
  out.take();
  const Json saved = Json::parse(read_file(dir + "/paper.json"));
  // The saved paper names this key "class", while the import and the summary call it
  // "class_level".
  EXPECT_TRUE(saved["class"].is_null());
  EXPECT_TRUE(saved["subject"].is_null());
  // The match runs from the title straight to the totals, so a subject or class line between them
  // would break it.
  EXPECT_THAT(read_file(dir + "/paper.txt"),
              StartsWith("PROCESSED QUESTION PAPER\n" + std::string(50, '=') +
                         "\n\nTotal Questions: 1\nTotal Marks: 2.0\n\n"));
  // The sheet itself carries "Physics" and "Grade 10", yet no line for them stands before the
  // totals. The imported paper has Q1 alone and the sheet answers it, hence 1 and 1.
  EXPECT_THAT(read_file(dir + "/sheet.txt"),
              StartsWith("PROCESSED STUDENT ANSWERSHEET\n" + std::string(50, '=') +
                         "\n\nTotal Questions: 1\nAttempted Questions: 1\n\n"));
}

TEST_F(ReportsTest, SaveAnswersheet) {
  facade->current_question_paper = paper;
  StdoutCapture out;
  EXPECT_EQ(error_of<ValidationError>([&] { facade->save_answersheet(nullptr, dir + "/a"); }),
            "answersheet must be an Answersheet instance");
  EXPECT_EQ(error_of<ValidationError>([&] { facade->save_answersheet(sheet, dir + "/a", "xml"); }),
            "Format must be 'json' or 'txt'");
  EXPECT_EQ(out.take(), "");
  const std::string path = dir + "/sheet.json";
  // No format is given, and the parse below shows that the default is JSON.
  facade->save_answersheet(sheet, path);
  out.take();
  // The expected value is built from the sheet and the paper together, as the facade passes both
  // to the script marker.
  EXPECT_EQ(Json::parse(read_file(path)),
            facade->script_marker->get_answersheet_format(sheet, paper));
}

TEST_F(ReportsTest, PrintOperationsPrintOneErrorLine) {
  Corvexa fresh;
  StdoutCapture out;
  // The four calls fail at different checks: the two on the fresh facade at configuration, the
  // third at the missing paper, the last at the null sheet.
  fresh.print_question_paper_summary();
  fresh.print_answersheet_summary(sheet);
  facade->print_question_paper_summary();
  // Needed for the next call to reach the null sheet; otherwise the missing paper would be
  // reported first.
  facade->current_question_paper = paper;
  facade->print_answersheet_summary(nullptr);
  EXPECT_EQ(out.take(),
            std::string("Error printing summary: ") + kNotConfigured +
                "\nError printing answersheet summary: " + kNotConfigured +
                "\nError printing summary: " + kNoPaper +
                "\nError printing answersheet summary: answersheet must be an Answersheet "
                "instance\n");
}

TEST_F(ReportsTest, PrintOperationsShowTheWorkflowReports) {
  facade->current_question_paper = paper;
  StdoutCapture out;
  facade->exam_setter->print_summary(paper);
  facade->script_marker->print_summary(sheet, paper);
  // Taking the output also empties the capture, so the later comparison sees only what the facade
  // printed.
  const std::string direct = out.take();
  // Guards the comparison below, which two empty outputs would also satisfy.
  ASSERT_NE(direct, "");
  facade->print_question_paper_summary();
  facade->print_answersheet_summary(sheet);
  EXPECT_EQ(out.take(), direct);
}

}  // namespace
}  // namespace corvexa_core::testing
