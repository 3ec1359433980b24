/*
 * Drives the PDF pipeline end to end through process_pdf and process_pdf_async, with scripted
 * model replies. Each test scripts a reply or writes a PDF where the fixture's defaults don't fit,
 * runs a marker, and then compares the captured progress lines, the returned answersheet, the
 * stored page texts or the number of requests that reached the server. The failure tests fix which
 * stage stopped the run, what prefix the error carries and which state survives it.
 */
#include "corvexa_core/script_marker/script_marker.h"

#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/script_marker/internal/marker_test_fixture.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing_support::Reply;
using testing_support::StdoutCapture;

// Starts each test from a working run, so that a test changes just the input it is about: the
// reply, the PDF, the paper or the broker.
class PipelineTest : public MarkerTest {
 protected:
  // Two pages; the model finds answers to Q1 and Q3 and one to a question the
  // paper does not hold.
  void SetUp() override {
    // The base set-up goes first because parse_returns and pdf belong to the base fixture.
    MarkerTest::SetUp();
    // The stray Q9 stands between the two known answers, so a parse that stopped at the first
    // unknown identifier would lose Q3 and be noticed. Three answers go in and two are expected in
    // the answersheet.
    parse_returns({{{"q_id", "Q1"}, {"answer_text", "Light makes sugar."}, {"page_numbers", {1}}},
                   {{"q_id", "Q9"}, {"answer_text", "Stray."}, {"page_numbers", {2}}},
                   {{"q_id", "Q3"}, {"answer_text", "Water moves."}, {"page_numbers", {2}}}});
    // These two strings return word for word as the page texts 1 and 2 in the assertions on
    // extracted_texts.
    sheet_pdf = pdf({"Q1 Light makes sugar.", "Q3 Water moves."});
  }

  // Path of the two-page PDF; tests that need other pages write a second file under another name.
  std::string sheet_pdf;
};

// The numbers narrow at each stage: the paper has 3 questions, 2 of them are answered, and 1 of
// those has a rubric to evaluate against. Q1 fulfils the first of its criteria and so gets 2.0 of
// 4.0 marks.
TEST_F(PipelineTest, ProcessPdfParsesAndEvaluatesEveryEligibleAnswer) {
  auto paper = biology_paper();
  StdoutCapture out;
  std::shared_ptr<Answersheet> sheet = marker->process_pdf(sheet_pdf, paper);

  // The whole output is compared, not searched, so an extra, missing or reordered line fails the
  // test. Q9 is dropped without a line of its own, while Q3 is named as skipped.
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Starting complete answersheet processing...\n"
            "[ScriptMarker]: Processing PDF: " +
                sheet_pdf +
                "\n"
                "[ScriptMarker]: Questions: 3\n"
                "[ScriptMarker]: Step 1/3: Extracting text from PDF...\n"
                "[ScriptMarker]: Processing all pages\n"
                "[ScriptMarker]: Successfully extracted text from 2 pages\n"
                "[ScriptMarker]: Step 2/3: Parsing student answers using AI...\n" +
                usage_line("parse_answersheet") +
                "[ScriptMarker]: Successfully parsed 2 student answers\n"
                "[ScriptMarker]: Step 3/3: Evaluating all answers...\n"
                "[ScriptMarker]: Evaluating all 2 student answers using concurrent processing...\n"
                "[ScriptMarker]:   Skipping Q3 - no rubric available\n"
                "[ScriptMarker]:   Processing 1 evaluations concurrently...\n" +
                usage_line("evaluate_answer") +
                "[ScriptMarker]:     Q1: Awarded 2.0/4.0 marks\n"
                "[ScriptMarker]: Evaluated 1 answers successfully using concurrent processing\n"
                "[ScriptMarker]: Complete answersheet processing finished successfully!\n");

  ASSERT_NE(sheet, nullptr);
  EXPECT_THAT(sheet->get_question_ids(), ElementsAre("Q1", "Q3"));
  EXPECT_EQ(sheet->subject, "Biology");
  const Answer& q1 = sheet->get_answer("Q1");
  // Fatal on purpose: the next lines dereference the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(q1.eval_rubric.has_value());
  EXPECT_TRUE(q1.eval_rubric->criteria[0].is_fulfilled);
  EXPECT_FALSE(q1.eval_rubric->criteria[1].is_fulfilled);
  EXPECT_EQ(q1.feedback, "Good start.");
  EXPECT_FALSE(sheet->get_answer("Q3").eval_rubric.has_value());
  // The paper's own rubric is left as it was.
  EXPECT_FALSE(paper->get_question("Q1").rubric->criteria[0].is_fulfilled);
  ASSERT_TRUE(marker->extracted_texts.has_value());
  EXPECT_THAT(*marker->extracted_texts,
              ElementsAre(Pair(1, "Q1 Light makes sugar."), Pair(2, "Q3 Water moves.")));
  // One request parses and one evaluates Q1. Neither the skipped Q3 nor the dropped Q9 costs a
  // model call.
  EXPECT_EQ(server.request_count(), 2u);
}

// Covers the three forms of the page argument; an empty list must behave exactly like none at all.
TEST_F(PipelineTest, PageSelectionIsPrintedAndHandedToTheClient) {
  // With five pages, the selection 2 and 5 shows that the stored keys are page numbers of the
  // document: a renumbered result would give 1 and 2.
  const std::string five = pdf({"one", "two", "three", "four", "five"}, "five.pdf");
  struct Case {
    std::optional<std::vector<int>> pages;
    std::string line;
    std::vector<int> extracted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "[ScriptMarker]: Processing all pages\n", {1, 2, 3, 4, 5}},
      {std::vector<int>{}, "[ScriptMarker]: Processing all pages\n", {1, 2, 3, 4, 5}},
      {std::vector<int>{2, 5}, "[ScriptMarker]: Processing pages: [2, 5]\n", {2, 5}},
  };
  // One marker serves all the cases, so this also relies on each run replacing the texts of the
  // run before.
  for (const Case& c : cases) {
    StdoutCapture out;
    marker->process_pdf(five, biology_paper(), c.pages);
    const std::string printed = out.take();
    // The three lines are searched as one string, which demands that they follow each other
    // directly. For the pages 2 and 5 the count in the last one is 2, not the 5 pages of the file.
    EXPECT_NE(printed.find("[ScriptMarker]: Step 1/3: Extracting text from PDF...\n" + c.line +
                           "[ScriptMarker]: Successfully extracted text from " +
                           std::to_string(c.extracted.size()) + " pages\n"),
              std::string::npos)
        << printed;
    std::vector<int> keys;
    for (const auto& [page, text] : *marker->extracted_texts) keys.push_back(page);
    EXPECT_EQ(keys, c.extracted);
  }
}

TEST_F(PipelineTest, PathThatIsNoFileIsRefusedBeforeAnyLine) {
  // A directory, an absent file and an empty path all fail the regular-file test. The empty one is
  // spelled std::string() because a bare literal would keep the list from deducing a single
  // element type.
  for (const std::string& path : {dir, dir + "/missing.pdf", std::string()}) {
    StdoutCapture out;
    try {
      marker->process_pdf(path, biology_paper());
      ADD_FAILURE() << "no error for " << path;
    } catch (const py::FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "PDF file not found: " + path);
    }
    // The check precedes even the start line, so a refused path leaves no output.
    EXPECT_EQ(out.take(), "");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// A good run comes first so that there are texts to lose; the second run then fails in extraction
// with a paper of another subject.
TEST_F(PipelineTest, FailedExtractionKeepsTheEarlierTextsAndTheSwitch) {
  {
    StdoutCapture out;
    marker->process_pdf(sheet_pdf, biology_paper());
  }
  // A copy, not a reference, since the later comparison must not follow changes to the member.
  const PageTexts before = *marker->extracted_texts;
  // The damaged file exists, so it passes the path check and the failure comes from the extraction
  // itself.
  const std::string damaged = dir + "/damaged.pdf";
  { std::ofstream(damaged) << "%PDF-1.4 this is not a PDF"; }
  // The subject differs from Biology so that the recommended extractor changes, which makes the
  // switch visible at the end of the test.
  auto maths = std::make_shared<QuestionPaper>("Mathematics", "English", "Grade 10");
  maths->add_question(Question("Q1", "Solve x + 1 = 2.", 2.0));
  StdoutCapture out;
  try {
    marker->process_pdf(damaged, maths);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("Failed to extract text from PDF: ", 0), 0u) << message;
    // The client's own text follows the prefix unchanged.
    try {
      // A separate client reads the same file to supply the expected cause, so the test doesn't
      // depend on the wording of the PDF library.
      ExtractorClient probe;
      probe.process_pdf(damaged);
    } catch (const std::exception& cause) {
      EXPECT_EQ(message, std::string("Failed to extract text from PDF: ") + cause.what());
    }
  }
  // The output ends before the success line of step 1, and no step 2 follows.
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Starting complete answersheet processing...\n"
            "[ScriptMarker]: Processing PDF: " +
                damaged +
                "\n"
                "[ScriptMarker]: Questions: 1\n"
                "[ScriptMarker]: Step 1/3: Extracting text from PDF...\n"
                "[ScriptMarker]: Processing all pages\n");
  // The texts are replaced only once an extraction returns, so those of the first run are still
  // there.
  EXPECT_EQ(*marker->extracted_texts, before);
  EXPECT_EQ(extractor->extractor_type(), "mathpix");  // the switch stays in force
}

TEST_F(PipelineTest, PageOutsideTheDocumentFailsInExtraction) {
  StdoutCapture out;
  // The inner handler checks the prefix and rethrows, because EXPECT_THROW by itself sees the type
  // but not the message.
  EXPECT_THROW(
      {
        try {
          marker->process_pdf(sheet_pdf, biology_paper(), std::vector<int>{7});
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()).rfind("Failed to extract text from PDF: ", 0), 0u);
          throw;
        }
      },
      std::runtime_error);
  // No extraction has returned on this marker yet, so the member is still empty rather than
  // holding an empty map.
  EXPECT_FALSE(marker->extracted_texts.has_value());
}

// The outer prefix is added by the pipeline and the inner one comes with the error raised below
// it. The JSON body appears in Python's notation, with single quotes.
TEST_F(PipelineTest, ModelFailureWhileParsingCarriesBothPrefixes) {
  parse_replies_with(Reply::status_error(400, "{\"error\": \"bad request\"}"));
  StdoutCapture out;
  try {
    marker->process_pdf(sheet_pdf, biology_paper());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to parse answers: Failed to parse answersheet: Error code: 400 - "
              "{'error': 'bad request'}");
  }
  const std::string printed = out.take();
  EXPECT_NE(printed.find("[ScriptMarker]: Step 2/3: Parsing student answers using AI...\n"),
            std::string::npos);
  // A failed parse ends the run, so the evaluation step is never announced.
  EXPECT_EQ(printed.find("Step 3/3"), std::string::npos);
  // The texts were stored before the parse failed.
  EXPECT_EQ(marker->extracted_texts->size(), 2u);
}

// A blank page still counts as an extracted page and is still sent for parsing. An empty answer
// list is a normal result, not an error.
TEST_F(PipelineTest, BlankPagesAndNoAnswersRunToTheEnd) {
  parse_returns(nlohmann::json::array());
  const std::string blank = pdf({""}, "blank.pdf");
  StdoutCapture out;
  std::shared_ptr<Answersheet> sheet = marker->process_pdf(blank, biology_paper());
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Starting complete answersheet processing...\n"
            "[ScriptMarker]: Processing PDF: " +
                blank +
                "\n"
                "[ScriptMarker]: Questions: 3\n"
                "[ScriptMarker]: Step 1/3: Extracting text from PDF...\n"
                "[ScriptMarker]: Processing all pages\n"
                "[ScriptMarker]: Successfully extracted text from 1 pages\n"
                "[ScriptMarker]: Step 2/3: Parsing student answers using AI...\n" +
                usage_line("parse_answersheet") +
                "[ScriptMarker]: Successfully parsed 0 student answers\n"
                "[ScriptMarker]: Step 3/3: Evaluating all answers...\n"
                "[ScriptMarker]: Evaluating all 0 student answers using concurrent processing...\n"
                "[ScriptMarker]: No valid questions found for evaluation\n"
                "[ScriptMarker]: Complete answersheet processing finished successfully!\n");
  EXPECT_TRUE(sheet->get_question_ids().empty());
  // Only the parse request is made; with no eligible answer the batch sends nothing.
  EXPECT_EQ(server.request_count(), 1u);
}

// The scripted reply still offers three answers, but none has a question in this paper, so the
// answersheet stays empty and the run completes.
TEST_F(PipelineTest, PaperWithoutQuestionsGoesOn) {
  auto empty = std::make_shared<QuestionPaper>("Biology", "English", "Grade 10");
  StdoutCapture out;
  std::shared_ptr<Answersheet> sheet = marker->process_pdf(sheet_pdf, empty);
  const std::string printed = out.take();
  EXPECT_NE(printed.find("[ScriptMarker]: Questions: 0\n"), std::string::npos);
  EXPECT_NE(printed.find("[ScriptMarker]: Successfully parsed 0 student answers\n"),
            std::string::npos);  // answers for unknown questions are dropped
  EXPECT_TRUE(sheet->get_question_ids().empty());
}

// The path is valid, so the run gets past the file check and fails where the question count would
// be printed, before extraction and before any request.
TEST_F(PipelineTest, MissingPaperFailsAfterTheFirstTwoLines) {
  StdoutCapture out;
  EXPECT_THROW(marker->process_pdf(sheet_pdf, nullptr), std::invalid_argument);
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Starting complete answersheet processing...\n"
            "[ScriptMarker]: Processing PDF: " +
                sheet_pdf + "\n");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(PipelineTest, SecondRunReplacesTheTexts) {
  StdoutCapture out;
  marker->process_pdf(sheet_pdf, biology_paper());
  const std::string other = pdf({"only page"}, "other.pdf");
  marker->process_pdf(other, biology_paper());
  // Page 2 of the first run must be gone: the texts are replaced as a whole, not merged by page
  // number.
  EXPECT_THAT(*marker->extracted_texts, ElementsAre(Pair(1, "only page")));
}

TEST_F(PipelineTest, CoroutineFormPrintsItsAnswerCountUntagged) {
  auto paper = biology_paper();
  StdoutCapture out;
  // Nothing runs before the task is awaited, not even the file check.
  aio::Task<std::shared_ptr<Answersheet>> missing =
      marker->process_pdf_async("/nowhere.pdf", paper);
  EXPECT_EQ(out.take(), "");
  // The task is moved into the loop, and only there does the file check run and throw.
  EXPECT_THROW(aio::run(std::move(missing)), py::FileNotFoundError);

  std::shared_ptr<Answersheet> sheet = aio::run(marker->process_pdf_async(sheet_pdf, paper));
  // Besides the async wording, two things differ from the synchronous output: the parsed-count
  // line has no tag, and no line announces how many answers will be evaluated.
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Starting complete answersheet processing (async)...\n"
            "[ScriptMarker]: Processing PDF: " +
                sheet_pdf +
                "\n"
                "[ScriptMarker]: Questions: 3\n"
                "[ScriptMarker]: Step 1/3: Extracting text from PDF...\n"
                "[ScriptMarker]: Processing all pages\n"
                "[ScriptMarker]: Successfully extracted text from 2 pages\n"
                "[ScriptMarker]: Step 2/3: Parsing student answers using async AI processing...\n" +
                usage_line("parse_answersheet") +
                "Successfully parsed 2 student answers\n"
                "[ScriptMarker]: Step 3/3: Evaluating all answers using concurrent async "
                "processing...\n"
                "[ScriptMarker]:   Skipping Q3 - no rubric available\n"
                "[ScriptMarker]:   Processing 1 evaluations concurrently...\n" +
                usage_line("evaluate_answer") +
                "[ScriptMarker]:     Q1: Awarded 2.0/4.0 marks\n"
                "[ScriptMarker]: Evaluated 1 answers successfully using concurrent processing\n"
                "[ScriptMarker]: Complete async answersheet processing finished successfully!\n");
  EXPECT_EQ(sheet->get_answer("Q1").feedback, "Good start.");
}

TEST_F(PipelineTest, CancellingTheCoroutineWhileParsingIsNotWrapped) {
  Reply slow = with_usage(Reply::json_content({{"answers", nlohmann::json::array()}}));
  slow.delay = std::chrono::hours(1);  // still unanswered when the caller gives up
  parse_replies_with(slow);
  auto paper = biology_paper();
  boost::asio::cancellation_signal signal;  // outlives the loop
  // Set by the completion handler and read after the loop has ended, so it needs no guard.
  std::exception_ptr error;
  StdoutCapture out;
  // The lambda is kept in a named variable because its coroutine reaches the captures through the
  // lambda object, which must live until the run is over.
  auto main = [&]() -> aio::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Spawned beside this coroutine instead of awaited, so that main can go on to cancel it. The
    // slot bound to the handler is what connects the signal to the pipeline.
    boost::asio::co_spawn(
        executor, marker->process_pdf_async(sheet_pdf, paper),
        boost::asio::bind_cancellation_slot(
            signal.slot(), [&](std::exception_ptr e, std::shared_ptr<Answersheet>) { error = e; }));
    while (server.request_count() < 1) co_await aio::sleep(0.001);
    // The server has seen the parse request by now, so the cancellation strikes while the reply is
    // pending and not before the parse begins.
    signal.emit(boost::asio::cancellation_type::terminal);
  };
  aio::run(main());
  // Rethrowing a null exception_ptr is undefined, so the test stops here if no error arrived.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // A wrapped failure would be a plain std::runtime_error, which this handler does not catch, so
    // it would escape and fail the test.
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_EQ(out.take().find("Step 3/3"), std::string::npos);
}

// Extraction and parse failures gain a prefix, evaluation failures do not. Both forms of the
// pipeline are held to that.
TEST_F(PipelineTest, BatchFailureReachesTheCallerUnchanged) {
  auto scripted = std::make_shared<ScriptedBatchBroker>(log_path, 5, 50, false);
  scripted->failure = "batch exploded";
  // A second marker shares the fixture's extraction client but has its own broker, whose batch is
  // set to fail.
  ScriptMarker failing(extractor, scripted);
  for (bool coroutine : {false, true}) {
    StdoutCapture out;
    try {
      if (coroutine) {
        aio::run(failing.process_pdf_async(sheet_pdf, biology_paper()));
      } else {
        failing.process_pdf(sheet_pdf, biology_paper());
      }
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "batch exploded");
    }
    const std::string printed = out.take();
    // This line shows that parsing and the eligibility tests had passed, so the error can only
    // come from the batch.
    EXPECT_NE(printed.find("[ScriptMarker]:   Processing 1 evaluations concurrently...\n"),
              std::string::npos);
    EXPECT_EQ(printed.find("finished successfully"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvexa_core::testing
