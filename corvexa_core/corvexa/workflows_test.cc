// The four workflows end to end: the real exam setter, script marker and
// extraction client, the stand-in model server, PDFs from the fixture writer.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_test_fixture.h"
#include "corvexa_core/script_marker/script_marker.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using testing_support::Reply;
using testing_support::StdoutCapture;

// The bare text of the check; each workflow puts its own error prefix in front of it.
constexpr char kNotConfigured[] = "Corvexa is not configured. Call configure() first.";

// One question as the model would return it. The marks are a double, so 2 and 3 show up as 2.0 and
// 3.0 in the summaries and add up to 5.0.
nlohmann::json question_json(const std::string& q_id, const std::string& text, double marks) {
  return {{"q_id", q_id}, {"question_text", text}, {"max_marks", marks}};
}

// One student answer in the model's reply. The pages belong to the reply and are independent of
// the pages requested from the workflow.
nlohmann::json answer_json(const std::string& q_id, const std::string& text,
                           std::vector<int> pages) {
  return {{"q_id", q_id}, {"answer_text", text}, {"page_numbers", pages}};
}

// Gives each test a configured facade, a two-page question paper and default model replies for
// every stage except answersheet parsing. Tests that parse an answersheet register that reply
// themselves, since the answers decide the rate and the warnings.
class WorkflowsTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    facade = configured();
    // Replies are registered by response name. A test can call answer() again with the same name
    // to replace one of these defaults.
    answer("QuestionPaperResponse", nlohmann::json{{"questions",
                                                    {question_json("Q1", "What is a force?", 2),
                                                     question_json("Q2", "Define work.", 3)}}});
    // The single criterion is worth 2.0 marks whatever the question is worth, so even Q2 with 3
    // marks is reported as "1 criteria (2.0 marks)".
    answer("RubricResponse",
           nlohmann::json{{"criteria", {{{"statement", "States the idea"}, {"mark", 2.0}}}}});
    // This text has 17 characters, the number expected in the printed line of the reference answer
    // test.
    answer("ReferenceAnswerResponse", nlohmann::json{{"reference_answer", "A push or a pull."}});
    // The awarded 2.0 equals the full marks of a markable_paper question, which is why each
    // evaluated answer prints 2.0/2.0.
    answer("EvaluationResponse",
           nlohmann::json{
               {"fulfilled_criteria", {0}}, {"awarded_marks", 2.0}, {"feedback", "Well done."}});
    // Each string becomes one page, so the page list {1, 2} covers the whole file.
    paper_pdf = write_pdf("paper.pdf", {"Q1 What is a force? (2)", "Q2 Define work. (3)"});
  }

  // Runs the call and returns the message of its ProcessingError. Another exception type is not
  // caught and fails the test, which also proves that the workflows convert their failures.
  template <class Call>
  static std::string processing_error(Call call) {
    try {
      call();
    } catch (const ProcessingError& e) {
      return e.what();
    }
    // A call that unexpectedly succeeds yields this marker, so the comparison in the test fails
    // with a readable value.
    return "(no error)";
  }

  // A paper whose questions all have a rubric and a reference answer.
  static std::shared_ptr<QuestionPaper> markable_paper(int questions) {
    // Builds the paper directly, without the model. Questions are named Q1 up to Qn and carry 2.0
    // marks each, matching their one criterion, so they can be evaluated at once.
    auto paper = std::make_shared<QuestionPaper>("Physics", "English", "Grade 10");
    for (int n = 1; n <= questions; ++n) {
      Question question(std::string("Q").append(std::to_string(n)),
                        std::string("Question ").append(std::to_string(n)), 2.0);
      question.set_rubric(Rubric({Criterion("States the idea", 2.0)}));
      question.set_reference_answer("The reference answer.");
      paper->add_question(question);
    }
    return paper;
  }

  // A fresh facade is configured for every test, so current_question_paper and
  // last_processing_summary do not carry over.
  std::unique_ptr<Corvexa> facade;
  std::string paper_pdf;
};

// --- question paper ------------------------------------------------------------

TEST_F(WorkflowsTest, ProcessQuestionPaper) {
  // The capture has to exist before the call, because the whole printed text is compared from its
  // first line.
  StdoutCapture out;
  const auto paper =
      facade->process_question_paper(paper_pdf, "Physics", "English", "Grade 10", {{1, 2}});
  // The exact text pins how the facade's own lines enclose those of the exam setter, including the
  // model usage line between the parsing step and its result.
  EXPECT_EQ(out.take(),
            "Starting question paper processing workflow...\n"
            "[ExamSetter] Processing question paper PDF: " +
                paper_pdf +
                "\n"
                "[ExamSetter] Subject: Physics\n"
                "[ExamSetter] Language: English\n"
                "[ExamSetter] Class Level: Grade 10\n"
                "[ExamSetter] Using extractor client\n"
                "[ExamSetter] Step 1/2: Extracting text from PDF...\n"
                "[ExamSetter] Processing pages: [1, 2]\n"
                "[ExamSetter] Successfully extracted text from 2 pages\n"
                "[ExamSetter] Step 2/2: Parsing questions using AI...\n" +
                usage_line("parse_question_paper") +
                "[ExamSetter] Successfully parsed 2 questions\n"
                "[ExamSetter] Total marks: 5.0\n"
                "Question paper processing completed successfully!\n"
                "Extracted 2 questions\n");
  // Comparing the shared pointers checks that the facade keeps the very object it returned, not an
  // equal copy.
  EXPECT_EQ(facade->current_question_paper, paper);
  EXPECT_EQ(paper->get_question_ids(), (std::vector<std::string>{"Q1", "Q2"}));
  // The summary is compared as text, so the order of the keys counts as well as their values. An
  // entry built in another order would fail here.
  EXPECT_EQ(facade->last_processing_summary.dump(),
            R"({"question_paper_processing":{"status":"success","pdf_path":")" + paper_pdf +
                R"(","subject":"Physics","language":"English","class_level":"Grade 10",)"
                R"("processed_pages":[1,2],"summary":{"total_questions":2,"total_marks":5.0,)"
                R"("question_ids":["Q1","Q2"],"marks_distribution":{"Q1":2.0,"Q2":3.0},)"
                R"("extracted_pages":[1,2]}}})");
  // The extraction text reached the model.
  const std::string prompt = server.requests().back().raw_body;
  EXPECT_NE(prompt.find("Q2 Define work. (3)"), std::string::npos);
}

// Leaving out the page argument has two effects that are checked separately: the exam setter reads
// all pages, and the stored page list is null.
TEST_F(WorkflowsTest, ProcessQuestionPaperWithoutPagesStoresNull) {
  StdoutCapture out;
  facade->process_question_paper(paper_pdf, "Physics", "English", "Grade 10");
  const std::string printed = out.take();
  EXPECT_NE(printed.find("[ExamSetter] Processing all pages\n"), std::string::npos) << printed;
  EXPECT_TRUE(
      facade->last_processing_summary["question_paper_processing"]["processed_pages"].is_null());
}

TEST_F(WorkflowsTest, AParsedPaperWithoutQuestionsBecomesCurrent) {
  // Replaces the two-question reply from SetUp with an empty list.
  answer("QuestionPaperResponse", nlohmann::json{{"questions", nlohmann::json::array()}});
  StdoutCapture out;
  const auto paper = facade->process_question_paper(paper_pdf, "Physics", "English", "Grade 10");
  const std::string printed = out.take();
  EXPECT_TRUE(printed.ends_with(
      "[ExamSetter] Successfully parsed 0 questions\n"
      "[ExamSetter] Total marks: 0.0\n"
      "Question paper processing completed successfully!\nExtracted 0 questions\n"))
      << printed;
  // A paper without questions is still a paper object. Only a null result is refused, so this one
  // replaces the current paper and counts as a success.
  EXPECT_EQ(facade->current_question_paper, paper);
}

TEST_F(WorkflowsTest, QuestionPaperRefusalsPrintNothingAndKeepThePaper) {
  // An earlier paper is set as current so that the loop can show that a refused call leaves it
  // alone.
  const auto earlier = paper_of({{"Q7", "Earlier", 1.0}});
  facade->current_question_paper = earlier;
  // The file comes from the same PDF writer but ends in .txt, so it is refused for its name and
  // not for its content.
  const std::string text_file = write_pdf("paper.txt", {"Q1"});
  struct Case {
    std::string path, subject, message;
  };
  // The last case uses a valid path, because the path is checked before the subject and a bad path
  // would hide the message expected here.
  const Case cases[] = {
      {text_file, "Physics", "Failed to process question paper: File must be a PDF: " + text_file},
      {dir + "/missing.pdf", "Physics",
       "Failed to process question paper: PDF file not found: " + dir + "/missing.pdf"},
      {paper_pdf, "", "Failed to process question paper: Subject must be a non-empty string"},
  };
  for (const Case& c : cases) {
    // Each case gets its own capture, so text printed by one case cannot be blamed on the next.
    StdoutCapture out;
    EXPECT_EQ(processing_error([&] {
                facade->process_question_paper(c.path, c.subject, "English", "Grade 10");
              }),
              c.message);
    // All of these checks run before the start line is printed, so a refused call stays silent.
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(facade->current_question_paper, earlier);
    // The message is placed into the expected JSON without escaping. This works as long as paths
    // and messages contain no quotes or backslashes.
    EXPECT_EQ(facade->last_processing_summary["question_paper_processing"].dump(),
              R"({"status":"error","error":")" + c.message + R"("})");
  }
  // The refusals happen before the model is reached, so the server has seen no request from any
  // case.
  EXPECT_EQ(server.request_count(), 0u);
}

// Lets the run fail at two depths and checks that each layer adds its own prefix, with the
// workflow's prefix outermost.
TEST_F(WorkflowsTest, StageFailuresCarryEveryPrefix) {
  const std::string damaged = dir + "/damaged.pdf";
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the facade opens it.
  std::ofstream(damaged) << "not a pdf at all";
  StdoutCapture out;
  const std::string extraction = processing_error(
      [&] { facade->process_question_paper(damaged, "Physics", "English", "Grade 10"); });
  // rfind with position 0 returns 0 only when the message starts with this text. The detail after
  // the prefixes is left open.
  EXPECT_EQ(
      extraction.rfind("Failed to process question paper: Failed to extract text from PDF: ", 0),
      0u)
      << extraction;

  // From here on the model server refuses requests. The intact paper gets through extraction and
  // the failure moves to the parsing stage.
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    return Reply::status_error(400, R"({"error": "bad request"})");
  });
  const std::string model = processing_error(
      [&] { facade->process_question_paper(paper_pdf, "Physics", "English", "Grade 10"); });
  EXPECT_EQ(model.rfind("Failed to process question paper: Failed to parse questions: Failed to "
                        "parse question paper: Error code: 400",
                        0),
            0u)
      << model;
  // The entry holds the second message, so the later failure has replaced the extraction error
  // under the same key.
  EXPECT_EQ(facade->last_processing_summary["question_paper_processing"]["error"], model);
}

// --- rubrics and reference answers -------------------------------------------------

TEST_F(WorkflowsTest, RubricsForAllQuestionsSkipThoseThatHaveOne) {
  auto paper = paper_of({{"Q1", "What is a force?", 2.0}, {"Q2", "Define work.", 3.0}});
  // Q1 starts with a rubric, so the run over all questions has only Q2 left to do.
  paper->get_question("Q1").set_rubric(Rubric({Criterion("Old", 2.0)}));
  StdoutCapture out;
  const Corvexa::RubricMap result = facade->generate_rubrics(paper);
  EXPECT_EQ(out.take(),
            "Starting rubric generation workflow...\n"
            "Generating rubrics for all questions...\n"
            "[ExamSetter] Generating rubrics for all 2 questions...\n"
            "[ExamSetter]   Skipping Q1 - rubric already exists\n"
            "[ExamSetter] Processing 1 questions with batch processing...\n" +
                usage_line("generate_rubric") +
                "[ExamSetter]   Generated rubric for Q2 with 1 criteria (2.0 marks)\n"
                "[ExamSetter] Generated rubrics for 1 questions\n"
                "Rubric generation completed successfully!\n");
  // The result holds only what this call generated. Q1 is missing from it, although its rubric is
  // still on the paper.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.at("Q2"), Rubric({Criterion("States the idea", 2.0)}));
  EXPECT_EQ(paper->get_question("Q1").rubric, Rubric({Criterion("Old", 2.0)}));
  // total_questions is 2 because it counts the questions on the paper, while only one rubric was
  // generated.
  EXPECT_EQ(facade->last_processing_summary["rubric_generation"].dump(),
            R"({"status":"success","target_questions":"all","total_questions":2})");

  // Nothing left to generate: an empty result, still a success; an empty
  // identifier list takes the same road.
  const Corvexa::RubricMap none = facade->generate_rubrics(paper, std::vector<std::string>{});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(facade->last_processing_summary["rubric_generation"]["target_questions"], "all");
}

// Naming a question overrides the skipping seen in the run over all questions: Q1 gets a new
// rubric although it has one, and twice because it is named twice.
TEST_F(WorkflowsTest, RubricsForNamedQuestionsAreGeneratedAnew) {
  auto paper = paper_of({{"Q1", "What is a force?", 2.0}, {"Q2", "Define work.", 3.0}});
  paper->get_question("Q1").set_rubric(Rubric({Criterion("Old", 2.0)}));
  StdoutCapture out;
  const Corvexa::RubricMap result = facade->generate_rubrics(paper, {{"Q1", "Q1"}});
  // The usage line appears twice, so the repeated identifier really costs a second model call.
  EXPECT_EQ(out.take(),
            "Starting rubric generation workflow...\n"
            "Generating rubrics for 2 specific questions...\n"
            "[ExamSetter] Generating rubric for question Q1...\n" +
                usage_line("generate_rubric") +
                "[ExamSetter] Generated rubric with 1 criteria (2.0 marks)\n"
                "[ExamSetter] Generating rubric for question Q1...\n" +
                usage_line("generate_rubric") +
                "[ExamSetter] Generated rubric with 1 criteria (2.0 marks)\n"
                "Generated rubrics for 2/2 questions\n"
                "Rubric generation completed successfully!\n");
  // Two successes share one key, so the count printed is 2/2 while the map has one entry.
  ASSERT_EQ(result.size(), 1u);
  // The generated rubric is also stored on the paper, where it has replaced the old one.
  EXPECT_EQ(paper->get_question("Q1").rubric, Rubric({Criterion("States the idea", 2.0)}));
  EXPECT_EQ(facade->last_processing_summary["rubric_generation"].dump(),
            R"({"status":"success","target_questions":["Q1","Q1"],"total_questions":2})");
}

TEST_F(WorkflowsTest, ReferenceAnswersWarnForAQuestionWithoutRubric) {
  auto paper = paper_of({{"Q1", "What is a force?", 2.0}, {"Q2", "Define work.", 3.0}});
  // Only Q1 gets a rubric. Q2 goes without, so the exam setter rejects it and the workflow has to
  // carry on past that failure.
  paper->get_question("Q1").set_rubric(Rubric({Criterion("Push or pull", 2.0)}));
  StdoutCapture out;
  const Corvexa::ReferenceAnswerMap result =
      facade->generate_reference_answers(paper, {{"Q1", "Q2"}});
  // There is one usage line for two questions: Q2 fails before a model call is made, and its
  // warning stands where its result would be.
  EXPECT_EQ(out.take(),
            "Starting reference answer generation workflow...\n"
            "Generating reference answers for 2 specific questions...\n"
            "[ExamSetter] Generating reference answer for question Q1...\n" +
                usage_line("generate_reference_answer") +
                "[ExamSetter] Generated reference answer (17 characters)\n"
                "Warning: Failed to generate reference answer for Q2: No rubric available for "
                "question Q2. Generate rubric first.\n"
                "Generated reference answers for 1/2 questions\n"
                "Reference answer generation completed successfully!\n");
  // The failed question has no entry at all, so callers must look up a question before relying on
  // its answer.
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.at("Q1"), "A push or a pull.");
  // A partial run still records success, and target_questions lists Q2 as requested. The printed
  // 1/2 and the size of the result show the shortfall.
  EXPECT_EQ(facade->last_processing_summary["reference_answer_generation"].dump(),
            R"({"status":"success","target_questions":["Q1","Q2"],"total_questions":2})");
}

TEST_F(WorkflowsTest, GenerationRefusals) {
  auto paper = paper_of({{"Q1", "What is a force?", 2.0}, {"Q2", "Define work.", 3.0}});
  StdoutCapture out;
  // Q1 is valid, yet nothing is generated for it: one unknown identifier refuses the whole call,
  // and the message names only the unknown one.
  EXPECT_EQ(processing_error([&] {
              facade->generate_rubrics(paper, {{"Q1", "Q9"}});
            }),
            "Failed to generate rubrics: Invalid question IDs: ['Q9']. Available IDs: ['Q1', "
            "'Q2']");
  // The identifiers are checked after the start line, so this refusal leaves one line behind.
  EXPECT_EQ(out.take(), "Starting rubric generation workflow...\n");
  EXPECT_EQ(processing_error([&] { facade->generate_reference_answers(nullptr); }),
            "Failed to generate reference answers: question_paper must be a QuestionPaper "
            "instance");
  // The null paper is refused before the start line. The capture is empty again because the
  // previous take() removed the earlier text.
  EXPECT_EQ(out.take(), "");
  // Each workflow writes under its own key, so the second failure leaves the first entry in place.
  EXPECT_EQ(facade->last_processing_summary.dump(),
            R"({"rubric_generation":{"status":"error","error":"Failed to generate rubrics: )"
            R"(Invalid question IDs: ['Q9']. Available IDs: ['Q1', 'Q2']"},)"
            R"("reference_answer_generation":{"status":"error","error":"Failed to generate )"
            R"(reference answers: question_paper must be a QuestionPaper instance"}})");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(WorkflowsTest, AnUnconfiguredFacadeWritesEveryErrorEntry) {
  // This facade is never configured, unlike the one from the fixture, so the first check of each
  // workflow stops it.
  Corvexa fresh;
  auto paper = paper_of({{"Q1", "What is a force?", 2.0}});
  StdoutCapture out;
  // The initialisers run from left to right, and the output is checked only after all four calls.
  const std::string messages[] = {
      processing_error([&] { fresh.process_question_paper(paper_pdf, "P", "E", "G"); }),
      processing_error([&] { fresh.generate_rubrics(paper); }),
      processing_error([&] { fresh.generate_reference_answers(paper); }),
      processing_error([&] { fresh.process_answersheet(paper_pdf); }),
  };
  EXPECT_EQ(out.take(), "");
  // Messages, prefixes and keys are matched by index, so the three arrays must stay in the same
  // order.
  const std::string prefixes[] = {
      "Failed to process question paper: ", "Failed to generate rubrics: ",
      "Failed to generate reference answers: ", "Failed to process answersheet: "};
  const char* keys[] = {"question_paper_processing", "rubric_generation",
                        "reference_answer_generation", "answersheet_processing"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(messages[i], prefixes[i] + kNotConfigured);
    EXPECT_EQ(fresh.last_processing_summary[keys[i]].dump(),
              R"({"status":"error","error":")" + messages[i] + R"("})");
  }
}

// --- answersheet ---------------------------------------------------------------

TEST_F(WorkflowsTest, ProcessAnswersheet) {
  // The paper is assigned directly, which takes the place of process_question_paper. It has four
  // questions and the reply below answers three, giving 3 / 4 * 100 = 75.0.
  facade->current_question_paper = markable_paper(4);
  // Q4 is left out to lower the attempt rate, and the four characters "F=ma" for Q3 are short
  // enough to cause the validation warning.
  answer("AnswersheetResponse",
         nlohmann::json{{"answers",
                         {answer_json("Q1", "A force is a push or a pull.", {1}),
                          answer_json("Q2", "Work is force times distance.", {1}),
                          answer_json("Q3", "F=ma", {1})}}});
  const std::string sheet_pdf = write_pdf("sheet.pdf", {"Q1 A force is a push or a pull."});
  StdoutCapture out;
  const std::shared_ptr<Answersheet> sheet = facade->process_answersheet(sheet_pdf);
  // The evaluations run concurrently, but their usage lines are identical, so the expected text
  // does not depend on which finishes first. The awarded marks follow in question order.
  const std::string evaluation = usage_line("evaluate_answer");
  EXPECT_EQ(out.take(),
            "Starting answersheet processing workflow...\n"
            "[ScriptMarker]: Starting complete answersheet processing...\n"
            "[ScriptMarker]: Processing PDF: " +
                sheet_pdf +
                "\n"
                "[ScriptMarker]: Questions: 4\n"
                "[ScriptMarker]: Step 1/3: Extracting text from PDF...\n"
                "[ScriptMarker]: Processing all pages\n"
                "[ScriptMarker]: Successfully extracted text from 1 pages\n"
                "[ScriptMarker]: Step 2/3: Parsing student answers using AI...\n" +
                usage_line("parse_answersheet") +
                "[ScriptMarker]: Successfully parsed 3 student answers\n"
                "[ScriptMarker]: Step 3/3: Evaluating all answers...\n"
                "[ScriptMarker]: Evaluating all 3 student answers using concurrent "
                "processing...\n"
                "[ScriptMarker]:   Processing 3 evaluations concurrently...\n" +
                evaluation + evaluation + evaluation +
                "[ScriptMarker]:     Q1: Awarded 2.0/2.0 marks\n"
                "[ScriptMarker]:     Q2: Awarded 2.0/2.0 marks\n"
                "[ScriptMarker]:     Q3: Awarded 2.0/2.0 marks\n"
                "[ScriptMarker]: Evaluated 3 answers successfully using concurrent processing\n"
                "[ScriptMarker]: Complete answersheet processing finished successfully!\n"
                "Answersheet processing completed successfully!\n"
                "Processed 3 student answers\n"
                "Attempt rate: 75.0%\n"
                "Validation warnings:\n"
                "   \u2022 Answer for Q3 is very short (possible OCR issue)\n");
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->get_answer("Q1").feedback, "Well done.");
  // The expected entry takes its summary and validation from the script marker itself. This checks
  // that the facade stores them unchanged and in the right key order.
  Json expected = Json::object();
  expected["status"] = "success";
  expected["pdf_path"] = sheet_pdf;
  expected["processed_pages"] = nullptr;
  expected["summary"] = facade->script_marker->get_summary(sheet, facade->current_question_paper);
  expected["validation"] =
      facade->script_marker->validate_processing(sheet, facade->current_question_paper);
  EXPECT_EQ(facade->last_processing_summary["answersheet_processing"].dump(), expected.dump());
  // Pins the rate as a number of its own, since the comparison above would also hold if both sides
  // had the same wrong rate.
  EXPECT_EQ(expected["validation"]["attempt_rate"].dump(), "75.0");
}

TEST_F(WorkflowsTest, AnswersheetRateWithoutWarnings) {
  facade->current_question_paper = markable_paper(3);
  // Q2 of the three questions is unanswered, and both answers are long enough to cause no warning.
  answer("AnswersheetResponse",
         nlohmann::json{{"answers",
                         {answer_json("Q1", "A force is a push or a pull.", {1}),
                          answer_json("Q3", "Work is force times distance.", {2})}}});
  const std::string sheet_pdf = write_pdf("sheet.pdf", {"Q1 A push.", "Q3 Work."});
  StdoutCapture out;
  facade->process_answersheet(sheet_pdf, {{1, 2}});
  const std::string printed = out.take();
  const std::string tail =
      "Answersheet processing completed successfully!\n"
      "Processed 2 student answers\n"
      "Attempt rate: 66.66666666666666%\n";  // 2 / 3 first, then * 100
  // The output must end with the rate line, which also proves that no warning heading follows it.
  EXPECT_TRUE(printed.ends_with(tail)) << printed;
  EXPECT_NE(printed.find("[ScriptMarker]: Processing pages: [1, 2]\n"), std::string::npos);
  EXPECT_EQ(facade->last_processing_summary["answersheet_processing"]["processed_pages"].dump(),
            "[1,2]");
}

TEST_F(WorkflowsTest, AnswersheetChecksRunInOrderAndPrintNothing) {
  Corvexa fresh;
  StdoutCapture out;
  // The same missing file is used for all three calls. Each call gets one check further: first the
  // configuration, then the loaded paper, and last the path.
  EXPECT_EQ(processing_error([&] { fresh.process_answersheet(dir + "/missing.pdf"); }),
            std::string("Failed to process answersheet: ") + kNotConfigured);
  EXPECT_EQ(processing_error([&] { facade->process_answersheet(dir + "/missing.pdf"); }),
            "Failed to process answersheet: No question paper loaded. Call "
            "process_question_paper() first.");
  // With a paper in place the path check is finally reached.
  facade->current_question_paper = markable_paper(1);
  EXPECT_EQ(processing_error([&] { facade->process_answersheet(dir + "/missing.pdf"); }),
            "Failed to process answersheet: PDF file not found: " + dir + "/missing.pdf");
  // One capture spans the three refusals, so none of them got as far as the start line.
  EXPECT_EQ(out.take(), "");
}

TEST_F(WorkflowsTest, AFailedRunReplacesAnEarlierSuccess) {
  facade->current_question_paper = markable_paper(1);
  answer("AnswersheetResponse",
         nlohmann::json{{"answers", {answer_json("Q1", "A force is a push or a pull.", {1})}}});
  const std::string sheet_pdf = write_pdf("sheet.pdf", {"Q1 A force is a push or a pull."});
  StdoutCapture out;
  // The sheet of the good run is kept, so that its state can be checked after the failed one.
  const auto first = facade->process_answersheet(sheet_pdf);
  EXPECT_EQ(facade->last_processing_summary["answersheet_processing"]["status"], "success");
  const std::string damaged = dir + "/damaged.pdf";
  std::ofstream(damaged) << "not a pdf";
  const std::string message = processing_error([&] { facade->process_answersheet(damaged); });
  EXPECT_EQ(message.rfind("Failed to process answersheet: Failed to extract text from PDF: ", 0),
            0u)
      << message;
  // The whole entry is compared, so the page list, summary and validation of the earlier success
  // must be gone. The entry is replaced, not merged.
  EXPECT_EQ(facade->last_processing_summary["answersheet_processing"].dump(),
            Json({{"status", "error"}, {"error", message}}).dump());
  // The failed run touches the summary but not the sheet that was already handed out.
  EXPECT_EQ(first->get_answer("Q1").feedback, "Well done.");
}

}  // namespace
}  // namespace corvexa_core::testing
