// example_json_workflow: its three roads, with their whole output.
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_test_fixture.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using testing_support::StdoutCapture;

// What the import and then the switch print, four lines each. The total is 3 + 2 marks, written as
// a Python float: 5.0.
constexpr char kPaperLines[] =
    "Creating QuestionPaper from JSON...\n"
    "QuestionPaper created successfully from JSON!\n"
    "Created 2 questions\n"
    "Total marks: 5.0\n"
    "Changing question paper...\n"
    "Question paper changed successfully!\n"
    "New question paper has 2 questions\n"
    "Total marks: 5.0\n";

// Runs the example in the scratch directory, which holds no .env file.
class ExampleWorkflowTest : public FacadeTest {
 protected:
  // The base set-up comes first because it creates the scratch directory. Moving there makes the
  // example's relative PDF name resolve inside it.
  void SetUp() override {
    FacadeTest::SetUp();
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  // Steps out of the scratch directory before the base removes it, so the process is not left in a
  // deleted directory.
  void TearDown() override {
    std::filesystem::current_path(previous_);
    FacadeTest::TearDown();
  }

  std::string run() {
    // The capture starts before the call, so the returned text holds the example's output from its
    // first line.
    StdoutCapture out;
    example_json_workflow();
    return out.take();
  }

 private:
  std::filesystem::path previous_;
};

TEST_F(ExampleWorkflowTest, WithoutAKeyItStopsAtConfiguration) {
  // The fixture has set a test key; removing it leaves the example with nullopt. The fixture's
  // tear-down restores whatever the environment held before.
  unsetenv("OPENAI_API_KEY");
  // The last line shows the prefixes stacking up: the example's own, then that of configure, then
  // that of the broker step, and the cause at the end.
  EXPECT_EQ(run(),
            "Configuring Corvexa...\n"
            "Initializing model broker...\n"
            "Error in JSON workflow: Failed to configure Corvexa: Failed to initialize model "
            "broker: OPENAI_API_KEY environment variable is required\n");
  EXPECT_EQ(server.request_count(), 0u);
}

// No PDF is written here, so configuration, import and switch all succeed and the failure comes
// before a request is sent to the model.
TEST_F(ExampleWorkflowTest, WithoutTheAnswersheetItStopsAfterTheSwitch) {
  EXPECT_EQ(run(), std::string(kConfiguredLines) + kPaperLines +
                       "Error in JSON workflow: Failed to process answersheet: PDF file not "
                       "found: student_answer.pdf\n");
  EXPECT_EQ(server.request_count(), 0u);
}

// Runs the whole road against scripted replies: one for parsing the answersheet and one that
// serves both evaluations.
TEST_F(ExampleWorkflowTest, MarksTheAnswersheetAgainstTheBuiltInPaper) {
  testing_support::write_pdf("student_answer.pdf",
                             {"Q1: 2x = 10, so x = 5", "Q2: Area = 25 pi = 78.54 cm2"});
  // The identifiers match those of the built-in paper, and the page numbers count from 1: Q1 on
  // the first page, Q2 on the second.
  answer("AnswersheetResponse",
         nlohmann::json{
             {"answers",
              {{{"q_id", "Q1"}, {"answer_text", "2x = 10, so x = 5"}, {"page_numbers", {1}}},
               {{"q_id", "Q2"},
                {"answer_text", "Area = 25 pi = 78.54 cm2"},
                {"page_numbers", {2}}}}}});
  // The reply claims 0.0 marks, yet 3.0 and 2.0 are expected below: the award follows the
  // fulfilled criteria. Indices 0 and 1 select both criteria of a question, so Q1 gets 2.0 + 1.0
  // and Q2 gets 1.0 + 1.0.
  answer("EvaluationResponse",
         nlohmann::json{
             {"fulfilled_criteria", {0, 1}}, {"awarded_marks", 0.0}, {"feedback", "Correct."}});
  // The two evaluations run concurrently and may finish in either order; their usage lines are
  // identical, so the expected text holds both ways.
  const std::string evaluation = usage_line("evaluate_answer");
  EXPECT_EQ(run(), std::string(kConfiguredLines) + kPaperLines +
                       "Starting answersheet processing workflow...\n"
                       "[ScriptMarker]: Starting complete answersheet processing...\n"
                       "[ScriptMarker]: Processing PDF: student_answer.pdf\n"
                       "[ScriptMarker]: Questions: 2\n"
                       "[ScriptMarker]: Step 1/3: Extracting text from PDF...\n"
                       "[ScriptMarker]: Processing all pages\n"
                       "[ScriptMarker]: Successfully extracted text from 2 pages\n"
                       "[ScriptMarker]: Step 2/3: Parsing student answers using AI...\n" +
                       usage_line("parse_answersheet") +
                       "[ScriptMarker]: Successfully parsed 2 student answers\n"
                       "[ScriptMarker]: Step 3/3: Evaluating all answers...\n"
                       "[ScriptMarker]: Evaluating all 2 student answers using concurrent "
                       "processing...\n"
                       "[ScriptMarker]:   Processing 2 evaluations concurrently...\n" +
                       evaluation + evaluation +
                       "[ScriptMarker]:     Q1: Awarded 3.0/3.0 marks\n"
                       "[ScriptMarker]:     Q2: Awarded 2.0/2.0 marks\n"
                       "[ScriptMarker]: Evaluated 2 answers successfully using concurrent "
                       "processing\n"
                       "[ScriptMarker]: Complete answersheet processing finished successfully!\n"
                       "Answersheet processing completed successfully!\n"
                       "Processed 2 student answers\n"
                       "Attempt rate: 100.0%\n"
                       "JSON workflow completed successfully!\n");

  // The built-in paper reached the model whole: its texts, rubrics and
  // reference answers, non-ASCII characters and line breaks included.
  std::string evaluations;
  // Joins the message texts of all requests, parsing included, because the arrival order of
  // concurrent requests is not fixed. The search below therefore asks only whether a text was
  // sent, not in which request.
  for (const auto& request : server.requests()) {
    for (const auto& message : request.body["messages"]) {
      evaluations += message["content"].get<std::string>() + "\n";
    }
  }
  for (const char* piece :
       {"Solve for x: 2x + 5 = 15", "2x + 5 = 15\n2x = 15 - 5\n2x = 10\nx = 5",
        "What is the area of a circle with radius 5 cm?",
        "Area = \u03c0r\u00b2 = \u03c0 \u00d7 5\u00b2 = 25\u03c0 \u2248 78.54 cm\u00b2",
        "Correct algebraic manipulation", "Clear presentation", "Correct formula usage",
        "Correct calculation"}) {
    // Streaming the piece names the missing text when the check fails.
    EXPECT_NE(evaluations.find(piece), std::string::npos) << piece;
  }
}

}  // namespace
}  // namespace corvexa_core::testing
