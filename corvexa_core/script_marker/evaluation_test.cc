/*
 * Checks how ScriptMarker marks student answers, as a whole sheet and one at a time, through its
 * synchronous and its coroutine entries. A test builds a paper and a sheet, registers canned
 * replies by a piece of the answer text where it needs special ones, and calls the marker. It then
 * compares the printed lines, the returned results and what was written back into the sheet.
 * Replies and the capture have to be in place before the call. The server's request count shows
 * whether a refused or skipped answer still led to a request.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/script_marker/internal/marker_test_fixture.h"
#include "corvexa_core/script_marker/script_marker.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::Reply;
using testing_support::StdoutCapture;

// Answers to Q1, Q2 and Q3 of the biology paper, each text naming its answer.
std::shared_ptr<Answersheet> full_sheet() {
  auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  // The words before the colon are what evaluation_for is given to pick the reply for one answer,
  // so they must stay unique to that answer.
  sheet->add_answer("Q1", Answer("Q1", "answer-one: light makes sugar", {1}));
  sheet->add_answer("Q2", Answer("Q2", "answer-two: mitochondrion", {1, 2}));
  sheet->add_answer("Q3", Answer("Q3", "answer-three: water moves", {2}));
  return sheet;
}

// A rubric that a test can store in an answer before the run and look for afterwards, to prove
// that the answer was left alone.
Rubric earlier_rubric() { return Rubric({Criterion("earlier", 1.0)}); }

using BatchTest = MarkerTest;

// One run covers three outcomes: Q1 is awarded without a reply registered here, Q2 gets a 400 from
// the server, and Q3 has no rubric. The failure of Q2 must become a printed line and must not stop
// Q1 from being stored.
TEST_F(BatchTest, SkippedFailedAndAwardedAnswersEachGetTheirLine) {
  evaluation_for("answer-two", Reply::status_error(400, R"({"error": "no"})"));
  auto paper = biology_paper();
  auto sheet = full_sheet();
  // Q2 is given an evaluation first, since an answer that starts out empty could not show whether
  // a failure wipes older marks.
  sheet->get_answer("Q2").set_eval_rubric(earlier_rubric());
  sheet->get_answer("Q2").set_feedback("earlier feedback");

  StdoutCapture out;
  const ScriptMarker::EvaluatedResults results = marker->evaluate_all_answers(sheet, paper);
  // The failed call's token count is not fixed here: it is what remains of the broker's total
  // after the 1000 of the successful call. Its price is that count divided by 1000, times 0.00015,
  // with six decimals; a remainder of 200 would give 0.2 * 0.00015, printed as 0.000030.
  EXPECT_EQ(
      out.take(),
      "[ScriptMarker]: Evaluating all 3 student answers using concurrent processing...\n"
      "[ScriptMarker]:   Skipping Q3 - no rubric available\n"
      "[ScriptMarker]:   Processing 2 evaluations concurrently...\n" +
          usage_line("evaluate_answer") + "-> evaluate_answer_FAILED: " +
          std::to_string(broker->total_input_tokens - 1000) + " tokens ($" +
          py::fixed(static_cast<double>(broker->total_input_tokens - 1000) / 1000 * 0.00015, 6) +
          ")\n"
          "[ScriptMarker]:     Q1: Awarded 2.0/4.0 marks\n"
          "[ScriptMarker]:     Error evaluating answer for Q2: Failed to evaluate answer: "
          "Error code: 400 - {'error': 'no'}\n"
          "[ScriptMarker]: Evaluated 1 answers successfully using concurrent processing\n");

  // A wrong size ends the test here, before at() can throw on an empty result.
  ASSERT_EQ(results.size(), 1u);
  const AnswerEvaluation& q1 = results.at("Q1");
  EXPECT_EQ(q1.awarded_marks, py::Number::real(2.0));
  EXPECT_EQ(q1.feedback, "Good start.");
  EXPECT_EQ(sheet->get_answer("Q1").eval_rubric, q1.rubric);
  // The failed answer keeps its earlier evaluation.
  EXPECT_EQ(sheet->get_answer("Q2").eval_rubric, earlier_rubric());
  EXPECT_EQ(sheet->get_answer("Q2").feedback, "earlier feedback");
}

TEST_F(BatchTest, IneligibleQuestionsAreSkippedWithTheirReason) {
  struct Case {
    std::optional<Rubric> rubric;
    std::optional<std::string> reference;
    std::string line;
  };
  const Rubric one = Rubric({Criterion("c", 1.0)});
  const std::vector<Case> cases = {
      {std::nullopt, "ref", "Skipping Q1 - no rubric available"},
      {Rubric(), "ref", "Skipping Q1 - no rubric available"},
      {std::nullopt, std::nullopt, "Skipping Q1 - no rubric available"},
      {one, std::nullopt, "Skipping Q1 - no reference answer available"},
      {one, "", "Skipping Q1 - no reference answer available"},
      {one, " \n\t\u00a0 ", "Skipping Q1 - no reference answer available"},
  };
  for (const Case& c : cases) {
    auto paper = std::make_shared<QuestionPaper>("Biology", "English", "Grade 10");
    Question q("Q1", "Describe.", 2.0);
    // The optional fields are assigned directly so that a case can also leave them unset.
    q.rubric = c.rubric;
    q.reference_answer = c.reference;
    paper->add_question(q);
    auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
    sheet->add_answer("Q1", Answer("Q1", "text", {1}));
    StdoutCapture out;
    EXPECT_TRUE(marker->evaluate_all_answers(sheet, paper).empty());
    EXPECT_EQ(out.take(),
              "[ScriptMarker]: Evaluating all 1 student answers using concurrent processing...\n"
              "[ScriptMarker]:   " +
                  c.line +
                  "\n"
                  "[ScriptMarker]: No valid questions found for evaluation\n");
  }
  // Counted once after the loop, so a request from any one of the six cases would show.
  EXPECT_EQ(server.request_count(), 0u);
}

// An empty sheet is not an error: it is announced with a count of 0, then takes the same exit as a
// sheet whose answers were all skipped.
TEST_F(BatchTest, EmptySheetMakesNoRequest) {
  auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  StdoutCapture out;
  EXPECT_TRUE(marker->evaluate_all_answers(sheet, biology_paper()).empty());
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Evaluating all 0 student answers using concurrent processing...\n"
            "[ScriptMarker]: No valid questions found for evaluation\n");
  EXPECT_EQ(server.request_count(), 0u);
}

// The scripted broker keeps the items it is handed, so their fields can be compared directly
// instead of through a server request.
TEST_F(BatchTest, ItemsCarryTheStoredTextsUnchanged) {
  auto scripted = std::make_shared<ScriptedBatchBroker>(log_path, 5, 50, false);
  ScriptMarker scripted_marker(extractor, scripted);
  auto paper = biology_paper();
  // The spaces and the line break must survive: the test for a blank reference ignores whitespace,
  // but the stored text is passed on as it is.
  paper->get_question("Q2").set_reference_answer("  The mitochondrion.\n");
  StdoutCapture out;
  scripted_marker.evaluate_all_answers(full_sheet(), paper);
  ASSERT_EQ(scripted->seen_items.size(), 2u);
  // Q3 has no rubric and is left out, so the two items are Q1 and Q2 in sheet order, and index 1
  // is Q2.
  const EvaluationRequest& q2 = scripted->seen_items[1];
  EXPECT_EQ(q2.q_id, "Q2");
  EXPECT_EQ(q2.student_answer, "answer-two: mitochondrion");
  EXPECT_EQ(q2.question, "Name the organelle of respiration.");
  EXPECT_EQ(q2.rubric, *paper->get_question("Q2").rubric);
  EXPECT_EQ(q2.reference_answer, "  The mitochondrion.\n");
}

// The maximum in the award line comes from the question and not from the rubric, so Q2 prints
// 3.0/10.0. With no criterion fulfilled the mark is the integer 0, printed as 0 and not as 0.0,
// which is why the check on Q1 compares with Number::integer.
TEST_F(BatchTest, AwardLineShowsTheQuestionsMaximumAndAnIntegerZero) {
  // The list holds the indices of the fulfilled criteria, counted from 0: none for Q1, and for Q2
  // the first one, which carries all 3 marks.
  evaluation_for("answer-one", evaluation_reply({}, "Nothing right."));
  evaluation_for("answer-two", evaluation_reply({0}, "Right."));
  auto paper = biology_paper();
  paper->get_question("Q2").max_marks = 10.0;  // the rubric adds up to 3
  auto sheet = full_sheet();
  StdoutCapture out;
  const auto results = marker->evaluate_all_answers(sheet, paper);
  const std::string printed = out.take();
  EXPECT_THAT(printed, HasSubstr("[ScriptMarker]:     Q1: Awarded 0/4.0 marks\n"));
  EXPECT_THAT(printed, HasSubstr("[ScriptMarker]:     Q2: Awarded 3.0/10.0 marks\n"));
  EXPECT_EQ(results.at("Q1").awarded_marks, py::Number::integer(0));
  EXPECT_EQ(results.at("Q1").feedback, "Nothing right.");
}

// Q9 is in the sheet but not in the paper. The lookup fails while the items are still being
// gathered, so the skip line of Q3 is already out, the line announcing the concurrent run is not,
// and Q1 stays without marks although it is eligible.
TEST_F(BatchTest, AnswerToAnUnknownQuestionFailsBeforeAnyRequest) {
  auto sheet = full_sheet();
  sheet->add_answer("Q9", Answer("Q9", "stray", {3}));
  auto paper = biology_paper();
  StdoutCapture out;
  EXPECT_THROW(marker->evaluate_all_answers(sheet, paper), py::KeyError);
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Evaluating all 4 student answers using concurrent processing...\n"
            "[ScriptMarker]:   Skipping Q3 - no rubric available\n");
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(sheet->get_answer("Q1").eval_rubric.has_value());
}

// Both entries refuse a null sheet or paper before printing their first line. One capture spans
// all four calls, so the single check at the end covers them together.
TEST_F(BatchTest, MissingInputsAreRefusedBeforeAnyLine) {
  StdoutCapture out;
  for (auto [sheet, paper] : {std::pair{std::shared_ptr<Answersheet>(), biology_paper()},
                              std::pair{full_sheet(), std::shared_ptr<QuestionPaper>()}}) {
    try {
      marker->evaluate_all_answers(sheet, paper);
      // Reached only if the call did not throw. ADD_FAILURE records the miss and lets the loop go
      // on to the next pair.
      ADD_FAILURE();
    } catch (const py::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Answersheet and question paper cannot be None.");
    }
    EXPECT_THROW(aio::run(marker->evaluate_all_answers_async(sheet, paper)), py::ValueError);
  }
  EXPECT_EQ(out.take(), "");
}

// The inner steps do not refuse null up front. The paper is touched only when an answer needs its
// question, so a null paper passes with an empty sheet and gives a Python-style attribute error
// with a filled one.
TEST_F(BatchTest, InternalStepsLookUpThePaperOnlyForAnswers) {
  auto empty = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  StdoutCapture out;
  EXPECT_TRUE(marker->_evaluate_all_answers_sync(empty, nullptr).empty());
  EXPECT_TRUE(aio::run(marker->_evaluate_all_answers_async(empty, nullptr)).empty());
  // One line from each form, and no opening line, since evaluate_all_answers prints that one
  // itself.
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: No valid questions found for evaluation\n"
            "[ScriptMarker]: No valid questions found for evaluation\n");
  for (bool coroutine : {false, true}) {
    try {
      if (coroutine) {
        aio::run(marker->_evaluate_all_answers_async(full_sheet(), nullptr));
      } else {
        marker->_evaluate_all_answers_sync(full_sheet(), nullptr);
      }
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "'NoneType' object has no attribute 'get_question'");
    }
  }
  // The earlier take() also cleared the captured text, so this looks only at what the two failing
  // calls printed.
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(server.request_count(), 0u);
}

// The blocking form cannot run its own loop inside one that is already running. That error does
// not escape: it comes back as a failure for each eligible answer, so the batch still ends with
// its usual closing line, but with no results and no request.
TEST_F(BatchTest, SynchronousFormInsideARunningLoopGivesFailureRecords) {
  auto sheet = full_sheet();
  auto paper = biology_paper();
  StdoutCapture out;
  ScriptMarker::EvaluatedResults results;
  // A coroutine lambda reaches its captures through the closure object, which lives until the end
  // of this whole statement. Creating the task and running it therefore belong in one expression;
  // a task stored first and run later could read a dead closure.
  aio::run([&]() -> aio::Task<void> {
    results = marker->evaluate_all_answers(sheet, paper);
    // This is what makes the lambda a coroutine; without it the body would end without returning a
    // Task.
    co_return;
  }());
  const std::string printed = out.take();
  EXPECT_THAT(printed, HasSubstr("[ScriptMarker]:     Error evaluating answer for Q1: Sync "
                                 "wrapper error: "));
  EXPECT_THAT(printed, HasSubstr("[ScriptMarker]:     Error evaluating answer for Q2: Sync "
                                 "wrapper error: "));
  EXPECT_THAT(printed, ::testing::EndsWith(
                           "[ScriptMarker]: Evaluated 0 answers successfully using concurrent "
                           "processing\n"));
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(sheet->get_answer("Q1").eval_rubric.has_value());
  EXPECT_EQ(server.request_count(), 0u);
}

// Each record is handled by itself: Q1 claims success but has no evaluation, Q9 names an answer
// that the sheet does not have, and Q2 is complete. The first two give an error line with the
// missing key, and Q2 is still applied after them.
TEST_F(BatchTest, RecordsThatCannotBeAppliedArePrintedAndLeftOut) {
  auto scripted = std::make_shared<ScriptedBatchBroker>(log_path, 5, 50, false);
  const Rubric evaluated = Rubric({Criterion("Names the mitochondrion", 3.0)});
  // total_marks is left unset, yet the award line reads 3.0/3.0, because the maximum is taken from
  // the question. The named fields must stay in the order in which the struct declares them.
  const EvaluationResult result{.rubric = evaluated,
                                .awarded_marks = py::Number::real(3.0),
                                .feedback = "Right.",
                                .total_marks = std::nullopt,
                                .fulfilled_criteria_indices = std::nullopt};
  scripted->records = {
      {.q_id = "Q1", .success = true, .evaluation = std::nullopt, .error = ""},
      {.q_id = "Q9", .success = true, .evaluation = result, .error = ""},
      {.q_id = "Q2", .success = true, .evaluation = result, .error = ""},
  };
  ScriptMarker scripted_marker(extractor, scripted);
  auto sheet = full_sheet();
  StdoutCapture out;
  const auto results = scripted_marker.evaluate_all_answers(sheet, biology_paper());
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Evaluating all 3 student answers using concurrent processing...\n"
            "[ScriptMarker]:   Skipping Q3 - no rubric available\n"
            "[ScriptMarker]:   Processing 2 evaluations concurrently...\n"
            "[ScriptMarker]:     Error processing result for Q1: 'evaluation'\n"
            "[ScriptMarker]:     Error processing result for Q9: 'Q9'\n"
            "[ScriptMarker]:     Q2: Awarded 3.0/3.0 marks\n"
            "[ScriptMarker]: Evaluated 1 answers successfully using concurrent processing\n");
  EXPECT_EQ(results.size(), 1u);
  EXPECT_EQ(sheet->get_answer("Q2").eval_rubric, evaluated);
}

// Both usage lines come before the first award line, which shows that marks are applied only after
// the two calls are done, and then in sheet order.
TEST_F(BatchTest, CoroutineFormRunsInTheCallersLoopWithoutAStartLine) {
  auto sheet = full_sheet();
  StdoutCapture out;
  const auto results = aio::run(marker->evaluate_all_answers_async(sheet, biology_paper()));
  EXPECT_EQ(out.take(),
            "[ScriptMarker]:   Skipping Q3 - no rubric available\n"
            "[ScriptMarker]:   Processing 2 evaluations concurrently...\n" +
                usage_line("evaluate_answer") + usage_line("evaluate_answer") +
                "[ScriptMarker]:     Q1: Awarded 2.0/4.0 marks\n"
                "[ScriptMarker]:     Q2: Awarded 3.0/3.0 marks\n"
                "[ScriptMarker]: Evaluated 2 answers successfully using concurrent processing\n");
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(sheet->get_answer("Q2").feedback, "Good start.");
}

// Ten eligible answers meet a limit of five concurrent requests. A peak of exactly five proves
// that they are not sent one by one and that the rest wait for a free place.
TEST_F(BatchTest, AllRequestsOfASheetGoOutTogether) {
  // The limit belongs to the broker, so the test makes its own broker and a marker built around
  // it.
  broker = std::shared_ptr<ModelBroker>(make_broker(/*max_concurrent=*/5, 1000));
  ScriptMarker wide(extractor, broker);
  auto paper = std::make_shared<QuestionPaper>("Biology", "English", "Grade 10");
  auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  for (int n = 1; n <= 10; ++n) {
    const std::string q_id = std::string("Q").append(std::to_string(n));
    Question q(q_id, "Question " + q_id, 1.0);
    q.set_rubric(Rubric({Criterion("c", 1.0)}));
    q.set_reference_answer("r");
    paper->add_question(q);
    sheet->add_answer(q_id, Answer(q_id, "answer", {1}));
  }
  Reply slow = evaluation_reply({0}, "ok");
  slow.hold_until_requests = 5;  // the first five are answered once all five are in
  // The delay keeps the held requests open a little longer, so a sixth one sent past the limit
  // would have time to raise the peak.
  slow.delay = std::chrono::milliseconds(100);
  // Each of the ten answers has the text "answer", so this one reply serves them all.
  evaluation_for("answer", slow);
  StdoutCapture out;
  EXPECT_EQ(wide.evaluate_all_answers(sheet, paper).size(), 10u);
  EXPECT_EQ(server.max_in_flight(), 5u);
}

// --- single answers ------------------------------------------------------------

using SingleTest = MarkerTest;

// The synchronous entry prints a line before and after the inner step, whose own lines are
// indented further. The rubric and feedback stored in the sheet must equal the returned ones.
TEST_F(SingleTest, EvaluatesOneAnswerAndStoresTheResult) {
  auto sheet = full_sheet();
  StdoutCapture out;
  const SingleEvaluation outcome = marker->evaluate_answer_by_qid("Q1", sheet, biology_paper());
  EXPECT_EQ(out.take(),
            "[ScriptMarker]: Evaluating answer for question Q1 using batch processing...\n"
            "[ScriptMarker]:   Evaluating Q1 using batch processing...\n" +
                usage_line("evaluate_answer") +
                "[ScriptMarker]:     Awarded: 2.0/4.0 marks\n"
                "[ScriptMarker]: Evaluation completed for Q1\n");
  // The outcome is a variant that may also hold a skip record, and std::get throws on the wrong
  // alternative, so the kind is asserted first.
  ASSERT_TRUE(std::holds_alternative<AnswerEvaluation>(outcome));
  const AnswerEvaluation& result = std::get<AnswerEvaluation>(outcome);
  EXPECT_EQ(result.awarded_marks, py::Number::real(2.0));
  EXPECT_EQ(result.feedback, "Good start.");
  EXPECT_EQ(sheet->get_answer("Q1").eval_rubric, result.rubric);
  EXPECT_EQ(sheet->get_answer("Q1").feedback, "Good start.");
}

// Calls the inner step directly: its first line lacks the words about batch processing, and
// neither of the outer lines appears.
TEST_F(SingleTest, UnfulfilledAnswerShowsTheIntegerZero) {
  evaluation_for("answer-one", evaluation_reply({}, "No."));
  StdoutCapture out;
  const auto outcome = marker->_evaluate_single_answer("Q1", full_sheet(), biology_paper());
  EXPECT_EQ(out.take(), "[ScriptMarker]:   Evaluating Q1...\n" + usage_line("evaluate_answer") +
                            "[ScriptMarker]:     Awarded: 0/4.0 marks\n");
  EXPECT_EQ(std::get<AnswerEvaluation>(outcome).awarded_marks, py::Number::integer(0));
}

// A skip is a normal outcome and not an error. It returns a SkipRecord whose reason is shorter
// than the printed one, and the synchronous entry still reports the evaluation as completed.
TEST_F(SingleTest, IneligibleAnswersGiveSkipRecords) {
  struct Case {
    std::optional<Rubric> rubric;
    std::optional<std::string> reference;
    std::string reason;
    std::string line;
  };
  const std::vector<Case> cases = {
      {Rubric(), "ref", "no rubric", "no rubric available"},
      {std::nullopt, std::nullopt, "no rubric", "no rubric available"},
      {Rubric({Criterion("c", 1.0)}), "  \n ", "no reference answer",
       "no reference answer available"},
  };
  for (const Case& c : cases) {
    auto paper = biology_paper();
    paper->get_question("Q1").rubric = c.rubric;
    paper->get_question("Q1").reference_answer = c.reference;
    auto sheet = full_sheet();
    StdoutCapture out;
    const auto outcome = marker->evaluate_answer_by_qid("Q1", sheet, paper);
    EXPECT_EQ(out.take(),
              "[ScriptMarker]: Evaluating answer for question Q1 using batch processing...\n"
              "[ScriptMarker]:   Skipping Q1 - " +
                  c.line +
                  "\n"
                  "[ScriptMarker]: Evaluation completed for Q1\n");
    ASSERT_TRUE(std::holds_alternative<SkipRecord>(outcome));
    const SkipRecord& skip = std::get<SkipRecord>(outcome);
    EXPECT_EQ(skip.qid, "Q1");
    EXPECT_EQ(skip.status, "skipped");
    EXPECT_EQ(skip.reason, c.reason);
    EXPECT_FALSE(sheet->get_answer("Q1").eval_rubric.has_value());

    // The same sheet and paper can serve the coroutine form, because a skip stores nothing. This
    // form prints the skip line alone.
    const auto async_outcome = aio::run(marker->evaluate_answer_by_qid_async("Q1", sheet, paper));
    EXPECT_EQ(std::get<SkipRecord>(async_outcome).reason, c.reason);
    EXPECT_EQ(out.take(), "[ScriptMarker]:   Skipping Q1 - " + c.line + "\n");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// The checks run in a fixed order: null inputs, then the sheet, then the paper. Q7 is in neither
// and gets the sheet's message; Q8 is in the sheet alone and so gets as far as the paper's.
TEST_F(SingleTest, MissingInputsAndUnknownIdentifiersAreRefusedSilently) {
  auto sheet = std::make_shared<Answersheet>("Biology", "English", "Grade 10");
  sheet->add_answer("Q1", Answer("Q1", "a", {1}));
  sheet->add_answer("Q8", Answer("Q8", "b", {1}));
  struct Case {
    std::string q_id;
    std::shared_ptr<Answersheet> sheet;
    std::shared_ptr<QuestionPaper> paper;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Q1", nullptr, biology_paper(), "Answersheet and question paper cannot be None."},
      {"Q1", sheet, nullptr, "Answersheet and question paper cannot be None."},
      {"Q2", sheet, biology_paper(), "Question ID 'Q2' not found in answersheet"},
      {"Q7", sheet, biology_paper(), "Question ID 'Q7' not found in answersheet"},
      {"Q8", sheet, biology_paper(), "Question ID 'Q8' not found in question paper"},
  };
  for (const Case& c : cases) {
    // Read once after both forms have run, so neither of them may print even an opening line.
    StdoutCapture out;
    for (bool coroutine : {false, true}) {
      try {
        if (coroutine) {
          aio::run(marker->evaluate_answer_by_qid_async(c.q_id, c.sheet, c.paper));
        } else {
          marker->evaluate_answer_by_qid(c.q_id, c.sheet, c.paper);
        }
        ADD_FAILURE() << c.message;
      } catch (const py::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
    EXPECT_EQ(out.take(), "");
  }
}

// The coroutine entry lets the model's error through with its own message, while the synchronous
// entry puts the question id in front. Both arrive as runtime errors, so only the full text tells
// them apart.
TEST_F(SingleTest, ModelFailureIsWrappedOnlyByTheSynchronousEntry) {
  evaluation_for("answer-one", Reply::status_error(400, R"({"error": "refused"})"));
  auto sheet = full_sheet();
  auto paper = biology_paper();
  StdoutCapture out;
  try {
    marker->evaluate_answer_by_qid("Q1", sheet, paper);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The JSON body of the reply is shown in the style of a Python dictionary, hence single quotes
    // where the reply had double ones.
    EXPECT_EQ(std::string(e.what()),
              "Failed to evaluate answer for question Q1: Failed to evaluate answer: Error code: "
              "400 - {'error': 'refused'}");
  }
  // The opening line may be there, but a failed run must not claim to be completed.
  EXPECT_THAT(out.take(), ::testing::Not(HasSubstr("Evaluation completed")));
  try {
    aio::run(marker->evaluate_answer_by_qid_async("Q1", sheet, paper));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to evaluate answer: Error code: 400 - {'error': 'refused'}");
  }
  // Checked after both calls, so neither form may leave a trace in the answer.
  EXPECT_FALSE(sheet->get_answer("Q1").eval_rubric.has_value());
  EXPECT_EQ(sheet->get_answer("Q1").feedback, "");
}

// The opening and closing lines of the synchronous entry are absent here, but the result is stored
// in the sheet just the same.
TEST_F(SingleTest, CoroutineEntryPrintsOnlyTheInnerLines) {
  auto sheet = full_sheet();
  StdoutCapture out;
  const auto outcome = aio::run(marker->evaluate_answer_by_qid_async("Q2", sheet, biology_paper()));
  EXPECT_EQ(out.take(), "[ScriptMarker]:   Evaluating Q2 using batch processing...\n" +
                            usage_line("evaluate_answer") +
                            "[ScriptMarker]:     Awarded: 3.0/3.0 marks\n");
  EXPECT_EQ(std::get<AnswerEvaluation>(outcome).feedback, "Good start.");
  EXPECT_EQ(sheet->get_answer("Q2").feedback, "Good start.");
}

}  // namespace
}  // namespace corvexa_core::testing
