/*
 * Drives the generation of rubrics and reference answers against a local model server and checks
 * the printed lines, the returned maps, the stored results and the requests sent. Brokers derived
 * from the real one record batches, make the batch call throw or return fixed records, which
 * reaches the batch, fallback and error paths separately. A test usually builds a paper, installs
 * a broker where it needs one, sets up replies and then starts capturing output before it calls
 * the setter. Later checks rely on that order, because reading the capture also empties it.
 */
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/exam_setter/internal/exam_setter_test_fixture.h"
#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/aio/gather.h"
#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Question texts that the stand-in server recognises in a request.
constexpr char kTextA[] = "Explain topic alpha in detail.";
constexpr char kTextB[] = "Explain topic bravo in detail.";
constexpr char kTextC[] = "Explain topic charlie in detail.";

// The marks 5, 3 and 2 reappear in expected requests, and no question starts with a rubric. Tests
// set rubrics themselves where the selection rules call for them.
std::shared_ptr<QuestionPaper> three_questions() {
  return make_paper({{"Q1", kTextA, 5.0}, {"Q2", kTextB, 3.0}, {"Q3", kTextC, 2.0}});
}

// Keeps the order of the pairs, which matters when the result is compared with a rubric that came
// back from the server.
Rubric rubric_of(std::vector<std::pair<std::string, double>> criteria) {
  std::vector<Criterion> list;
  for (auto& [statement, mark] : criteria) list.emplace_back(statement, mark);
  return Rubric(std::move(list));
}

// Answers each request with the reply of the first question text it holds.
void route(testing_support::ModelServer& server, std::map<std::string, Reply> replies) {
  // The handler owns the reply table, so it stays valid after this function returns. The table is
  // walked in key order and not in the order written, which decides the reply when a request
  // contains more than one of the texts.
  server.set_fallback([replies = std::move(replies)](const ReceivedRequest& request) {
    for (const auto& [text, reply] : replies) {
      if (request.raw_body.find(text) != std::string::npos) return reply;
    }
    // A request for a question that the test did not plan gets an error, which then shows up in
    // the compared output.
    return Reply::status_error(500, "unexpected request");
  });
}

// A broker whose batch calls themselves fail, and which records what it was
// asked; the single-question tasks still reach the server.
class BatchFailingBroker : public ModelBroker {
 public:
  using ModelBroker::ModelBroker;

  std::vector<RubricBatchRecord> generate_rubrics_batch_sync(
      const std::vector<RubricRequest>& items) override {
    // The batch is recorded before the throw, so a test can still see that the call was made and
    // how often.
    rubric_batches.push_back(items);
    throw std::runtime_error("batch service down");
  }
  std::vector<RefAnswerBatchRecord> generate_ref_answers_batch_sync(
      const std::vector<RefAnswerRequest>& items) override {
    ref_answer_batches.push_back(items);
    throw std::runtime_error("batch service down");
  }
  aio::Task<std::vector<RubricBatchRecord>> generate_rubrics_batch_async(
      std::vector<RubricRequest> items) override {
    rubric_batches.push_back(items);
    // Suspends once before failing, so the exception arrives through a resumed coroutine, as it
    // would from real asynchronous work.
    co_await aio::sleep(0);
    throw py::ValueError("async batch down");
  }
  aio::Task<std::vector<RefAnswerBatchRecord>> generate_ref_answers_batch_async(
      std::vector<RefAnswerRequest> items) override {
    ref_answer_batches.push_back(items);
    // Suspends once here as well, so both asynchronous failures reach the awaiting setter in the
    // same way.
    co_await aio::sleep(0);
    throw py::ValueError("async batch down");
  }

  // The outer vector has one entry per batch call and the inner one has one per requested
  // question, so size() on the outer tells how many times a batch was asked for.
  std::vector<std::vector<RubricRequest>> rubric_batches;
  std::vector<std::vector<RefAnswerRequest>> ref_answer_batches;
};

// A broker that records the batches it is asked for and then runs them.
class RecordingBroker : public ModelBroker {
 public:
  using ModelBroker::ModelBroker;

  std::vector<RubricBatchRecord> generate_rubrics_batch_sync(
      const std::vector<RubricRequest>& items) override {
    rubric_batches.push_back(items);
    // The qualified name calls the base version directly; an unqualified call would come back to
    // this override and never end.
    return ModelBroker::generate_rubrics_batch_sync(items);
  }
  std::vector<RefAnswerBatchRecord> generate_ref_answers_batch_sync(
      const std::vector<RefAnswerRequest>& items) override {
    ref_answer_batches.push_back(items);
    return ModelBroker::generate_ref_answers_batch_sync(items);
  }
  aio::Task<std::vector<RubricBatchRecord>> generate_rubrics_batch_async(
      std::vector<RubricRequest> items) override {
    // The items are copied into the record before the next line moves them away. In the reverse
    // order an emptied list would be recorded.
    async_rubric_batches.push_back(items);
    co_return co_await ModelBroker::generate_rubrics_batch_async(std::move(items));
  }

  // Filled only by the synchronous overrides, so an empty list after a coroutine run shows that
  // the synchronous form was not used.
  std::vector<std::vector<RubricRequest>> rubric_batches;
  std::vector<std::vector<RefAnswerRequest>> ref_answer_batches;
  // The synchronous batch runs the coroutine batch too; only direct awaits count here.
  std::vector<std::vector<RubricRequest>> async_rubric_batches;
};

// A broker whose batch returns the records it was given, whatever was asked.
class ScriptedRecordsBroker : public ModelBroker {
 public:
  using ModelBroker::ModelBroker;
  std::vector<RubricBatchRecord> generate_rubrics_batch_sync(
      const std::vector<RubricRequest>&) override {
    return records;
  }
  // The test fills this before each call. The items passed in are ignored, which allows records
  // that do not match the paper.
  std::vector<RubricBatchRecord> records;
};

// Adds a way to swap the broker to the common fixture. Tests that do not install one keep the
// broker the fixture gave the setter.
class GenerationTest : public ExamSetterTest {
 protected:
  template <class Broker>
  std::shared_ptr<Broker> install_broker() {
    // Each derived broker is constructed with its own log path, separate from the fixture's
    // tokens.log. The typed pointer is returned so that the test can read the recorded batches or
    // set the records.
    auto derived = std::make_shared<Broker>(dir + "/derived.log");
    setter->set_model_broker(derived);
    return derived;
  }
};

// Compares field by field. Exact comparison of the marks is sound here because they are passed
// through without arithmetic.
bool same_items(const RubricRequest& a, const RubricRequest& b) {
  return a.q_id == b.q_id && a.question == b.question && a.max_marks == b.max_marks &&
         a.class_level == b.class_level && a.subject == b.subject &&
         a.reference_answer == b.reference_answer;
}

// --- rubrics, batch road ------------------------------------------------------------------

TEST_F(GenerationTest, RubricBatchWithOneFailingQuestion) {
  auto recording = install_broker<RecordingBroker>();
  auto paper = three_questions();
  const Rubric empty_rubric;  // no criteria: selected like no rubric at all
  paper->get_question("Q2").set_rubric(empty_rubric);
  route(server,
        {{kTextA,
          rubric_reply({{"Names the law", 2.0}, {"Gives an example", 2.0}, {"Explains it", 1.0}})},
         {kTextB, service_error()},
         {kTextC, rubric_reply({{"Defines the term", 2.0}})}});
  StdoutCapture out;

  ExamSetter::RubricMap rubrics = setter->generate_rubrics_for_all_questions(paper);

  // The calls of a batch may finish in any order, so the usage lines are split from the setter's
  // own lines and compared separately. In the expected list both successes stand before the
  // failure, although the failing question is the second of three.
  const SplitOutput printed = split_output(mask_failed_usage(out.take()));
  EXPECT_EQ(printed.own,
            "[ExamSetter] Generating rubrics for all 3 questions...\n"
            "[ExamSetter] Processing 3 questions with batch processing...\n"
            "[ExamSetter]   Generated rubric for Q1 with 3 criteria (5.0 marks)\n"
            "[ExamSetter]   Error generating rubric for Q2: Failed to generate rubric: " +
                std::string(kServiceError) +
                "\n"
                "[ExamSetter]   Generated rubric for Q3 with 1 criteria (2.0 marks)\n"
                "[ExamSetter] Generated rubrics for 2 questions\n");
  EXPECT_THAT(printed.usage, ElementsAre("-> generate_rubric: 150 tokens ($0.000045)",
                                         "-> generate_rubric: 150 tokens ($0.000045)",
                                         "-> generate_rubric_FAILED: N tokens ($C)"));

  ASSERT_EQ(rubrics.size(), 2u);
  // The map holds only the successes, so Q3 follows Q1 directly.
  EXPECT_EQ(rubrics.begin()->first, "Q1");
  EXPECT_EQ(std::next(rubrics.begin())->first, "Q3");
  EXPECT_EQ(paper->get_question("Q1").rubric, rubrics.at("Q1"));
  EXPECT_EQ(paper->get_question("Q3").rubric, rubric_of({{"Defines the term", 2.0}}));
  // The failed question keeps the empty rubric it had before; an error neither clears nor replaces
  // it.
  EXPECT_EQ(paper->get_question("Q2").rubric, empty_rubric);

  // One batch of three items, built from the questions and the paper.
  ASSERT_EQ(recording->rubric_batches.size(), 1u);
  const std::vector<RubricRequest>& items = recording->rubric_batches[0];
  ASSERT_EQ(items.size(), 3u);
  // Checks the middle item in full: the marks 3.0 come from the question, the class level and
  // subject from the paper, and the reference answer is left empty in rubric requests.
  EXPECT_TRUE(same_items(items[1], {"Q2", kTextB, 3.0, "Grade 9", "Physics", ""}));
  // Three requests for three questions, so the failed one was neither repeated nor sent through
  // the fallback.
  EXPECT_EQ(server.request_count(), 3u);
}

// A paper whose subject and class level are none (as a JSON import of null
// leaves them) shows them as None in the requests.
TEST_F(GenerationTest, NoneSubjectAndClassLevelReadNoneInTheRequests) {
  auto recording = install_broker<RecordingBroker>();
  auto paper = std::make_shared<QuestionPaper>(std::nullopt, std::nullopt, std::nullopt);
  paper->add_question(Question("Q1", kTextA, 5.0));
  // The answer request contains both the rubric heading and the question text. The '#' sorts
  // before the 'E' of the question, so the heading is tried first and the answer request gets the
  // answer reply, while the rubric request lacks the heading and falls to the second entry.
  route(server, {{"### Rubric Criteria", ref_answer_reply("A body stays at rest.")},
                 {kTextA, rubric_reply({{"Names the law", 5.0}})}});
  StdoutCapture out;
  setter->generate_rubrics_for_all_questions(paper);
  // Depends on the call before it: without the rubric stored there, this one would refuse with a
  // ValueError.
  setter->generate_reference_answer_for_question(paper, "Q1");

  ASSERT_EQ(recording->rubric_batches.size(), 1u);
  EXPECT_TRUE(
      same_items(recording->rubric_batches[0].at(0), {"Q1", kTextA, 5.0, "None", "None", ""}));
  const std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request came from the batch and the second from the single-question form, so both
  // ways of building a prompt are covered.
  for (const ReceivedRequest& request : requests) {
    EXPECT_THAT(request.raw_body, HasSubstr("Class Level: None"));
    EXPECT_THAT(request.raw_body, HasSubstr("Subject: None"));
  }
  EXPECT_EQ(paper->get_question("Q1").reference_answer, "A body stays at rest.");
}

TEST_F(GenerationTest, QuestionsWithRubricsAreSkipped) {
  auto paper = three_questions();
  paper->get_question("Q1").set_rubric(rubric_of({{"Old criterion", 5.0}}));
  paper->get_question("Q3").set_rubric(rubric_of({{"Old criterion", 2.0}}));
  // Only Q2 has a reply. If Q1 or Q3 were sent as well, the server would answer with an error and
  // the output would differ.
  route(server, {{kTextB, rubric_reply({{"New criterion", 3.0}})}});
  StdoutCapture out;

  ExamSetter::RubricMap rubrics = setter->generate_rubrics_for_all_questions(paper);

  EXPECT_EQ(split_output(out.take()).own,
            "[ExamSetter] Generating rubrics for all 3 questions...\n"
            "[ExamSetter]   Skipping Q1 - rubric already exists\n"
            "[ExamSetter]   Skipping Q3 - rubric already exists\n"
            "[ExamSetter] Processing 1 questions with batch processing...\n"
            "[ExamSetter]   Generated rubric for Q2 with 1 criteria (3.0 marks)\n"
            "[ExamSetter] Generated rubrics for 1 questions\n");
  EXPECT_THAT(rubrics, ElementsAre(Pair("Q2", rubric_of({{"New criterion", 3.0}}))));
  // The skipped question keeps its old rubric, and the returned map lists only what was generated
  // in this run.
  EXPECT_EQ(paper->get_question("Q1").rubric, rubric_of({{"Old criterion", 5.0}}));
}

TEST_F(GenerationTest, APaperWhoseEveryQuestionHasARubricCallsNoModel) {
  auto paper = three_questions();
  for (const std::string& q_id : paper->get_question_ids()) {
    paper->get_question(q_id).set_rubric(rubric_of({{"Kept", 1.0}}));
  }
  StdoutCapture out;
  // The early return comes before the "Processing" line, so neither the broker nor the server is
  // reached.
  EXPECT_TRUE(setter->generate_rubrics_for_all_questions(paper).empty());
  EXPECT_EQ(out.take(),
            "[ExamSetter] Generating rubrics for all 3 questions...\n"
            "[ExamSetter]   Skipping Q1 - rubric already exists\n"
            "[ExamSetter]   Skipping Q2 - rubric already exists\n"
            "[ExamSetter]   Skipping Q3 - rubric already exists\n"
            "[ExamSetter] No rubrics to generate - all questions already have rubrics\n");

  // A paper without questions has nothing to generate either.
  EXPECT_TRUE(setter->generate_rubrics_for_all_questions(make_paper({})).empty());
  EXPECT_EQ(out.take(),
            "[ExamSetter] Generating rubrics for all 0 questions...\n"
            "[ExamSetter] No rubrics to generate - all questions already have rubrics\n");
  // Covers both calls above, since the server counts requests for the whole test.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GenerationTest, RubricFallbackWhenTheBatchCallItselfFails) {
  auto failing = install_broker<BatchFailingBroker>();
  auto paper = three_questions();
  route(server,
        {{kTextA,
          rubric_reply({{"Names the law", 2.0}, {"Gives an example", 2.0}, {"Explains it", 1.0}})},
         {kTextB, service_error()},
         {kTextC, rubric_reply({{"Defines the term", 2.0}})}});
  StdoutCapture out;

  // Here the batch call itself throws, in contrast to a batch that returns a record for each
  // failure. Only the first of these starts the one-by-one path.
  ExamSetter::RubricMap rubrics = setter->generate_rubrics_for_all_questions(paper);

  // One model call at a time: the usage lines keep their places.
  EXPECT_EQ(mask_failed_usage(out.take()),
            "[ExamSetter] Generating rubrics for all 3 questions...\n"
            "[ExamSetter] Processing 3 questions with batch processing...\n"
            "[ExamSetter] Error in batch processing, falling back to sync processing: batch "
            "service down\n"
            "[ExamSetter] Using sync fallback for rubric generation...\n"
            "[ExamSetter]   Generating rubric for Q1...\n" +
                usage_line("generate_rubric") +
                "[ExamSetter]     Generated rubric with 3 criteria (5.0 marks)\n"
                "[ExamSetter]   Generating rubric for Q2...\n"
                "-> generate_rubric_FAILED: N tokens ($C)\n"
                "[ExamSetter]     Error generating rubric for Q2: Failed to generate rubric: " +
                kServiceError +
                "\n"
                "[ExamSetter]   Generating rubric for Q3...\n" +
                usage_line("generate_rubric") +
                "[ExamSetter]     Generated rubric with 1 criteria (2.0 marks)\n");
  // The batch was tried once; the fallback sends single requests and does not go back to it.
  EXPECT_EQ(failing->rubric_batches.size(), 1u);
  EXPECT_EQ(rubrics.size(), 2u);
  EXPECT_EQ(paper->get_question("Q3").rubric, rubrics.at("Q3"));
  // Q2 failed in the fallback too, and the loop went on to Q3 without giving Q2 a rubric.
  EXPECT_FALSE(paper->get_question("Q2").rubric.has_value());
}

TEST_F(GenerationTest, FallbackStopsAtAnItemWhoseQuestionIsUnknown) {
  auto paper = three_questions();
  route(server, {{kTextA, rubric_reply({{"Names the law", 2.0}})}});
  // The items are written by hand because the normal selection takes identifiers from the paper
  // and so could not produce Q9.
  const std::vector<RubricRequest> items = {{"Q1", kTextA, 5.0, "Grade 9", "Physics", ""},
                                            {"Q9", "Unknown", 1.0, "Grade 9", "Physics", ""}};
  StdoutCapture out;
  // The message is the key in quotes, the form Python gives a KeyError.
  EXPECT_EQ(error_of<py::KeyError>([&] { setter->_generate_rubrics_sync_fallback(paper, items); }),
            "'Q9'");
  // Q1 was generated and stored before the lookup of Q9 threw, and it is not rolled back.
  EXPECT_EQ(paper->get_question("Q1").rubric, rubric_of({{"Names the law", 2.0}}));
}

TEST_F(GenerationTest, ARecordThatDoesNotFitThePaperEndsTheOperation) {
  auto scripted = install_broker<ScriptedRecordsBroker>();
  const Rubric rubric = rubric_of({{"Stored", 1.0}});
  struct Case {
    const char* name;
    RubricBatchRecord second;
    const char* error;
  };
  // Two ways for a record to be unusable: the paper has no Q9, or the record claims success
  // without carrying a rubric. Both end in a KeyError that names the offending key.
  const Case cases[] = {
      {"unknown identifier", {"Q9", true, rubric, ""}, "'Q9'"},
      {"success without a rubric", {"Q2", true, std::nullopt, ""}, "'rubric'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new paper for each case, because the first record stores a rubric in Q1; with a shared
    // paper the second case would start with Q1 skipped.
    auto paper = three_questions();
    scripted->records = {{"Q1", true, rubric, ""}, c.second};
    StdoutCapture out;
    // The error comes from storing, after the batch has returned, so no fallback line appears in
    // the output checked below.
    EXPECT_EQ(error_of<py::KeyError>([&] { setter->generate_rubrics_for_all_questions(paper); }),
              c.error);
    // What was stored before stays stored; no closing line.
    EXPECT_EQ(paper->get_question("Q1").rubric, rubric);
    EXPECT_EQ(out.take(),
              "[ExamSetter] Generating rubrics for all 3 questions...\n"
              "[ExamSetter] Processing 3 questions with batch processing...\n"
              "[ExamSetter]   Generated rubric for Q1 with 1 criteria (1.0 marks)\n");
  }
}

TEST_F(GenerationTest, SyncBatchInsideARunningLoopReportsEveryItem) {
  auto paper = make_paper({{"Q1", kTextA, 5.0}, {"Q2", kTextB, 3.0}});
  StdoutCapture out;
  ExamSetter::RubricMap rubrics;
  // The synchronous operation is called from within a running event loop on purpose. The lambda's
  // closure lives until the end of this statement, which is as long as aio::run needs it.
  aio::run([&]() -> aio::Task<void> {
    rubrics = setter->generate_rubrics_for_all_questions(paper);
    // This statement is what makes the lambda a coroutine; without it there would be no task for
    // aio::run to drive.
    co_return;
  }());
  // The broker reports the refusal once per item as a failed record and does not throw, so the
  // setter prints two errors and a count of 0 and never enters the fallback.
  const std::string refusal =
      "Sync wrapper error: Cannot call generate_rubrics_batch_sync from within an async "
      "context. Use generate_rubrics_batch_async instead.";
  EXPECT_EQ(out.take(),
            "[ExamSetter] Generating rubrics for all 2 questions...\n"
            "[ExamSetter] Processing 2 questions with batch processing...\n"
            "[ExamSetter]   Error generating rubric for Q1: " +
                refusal +
                "\n"
                "[ExamSetter]   Error generating rubric for Q2: " +
                refusal +
                "\n"
                "[ExamSetter] Generated rubrics for 0 questions\n");
  EXPECT_TRUE(rubrics.empty());
  EXPECT_EQ(server.request_count(), 0u);
}

// --- rubric, single question ------------------------------------------------------------

TEST_F(GenerationTest, SingleQuestionRubricAlwaysAsksAnew) {
  auto paper = three_questions();
  // The existing rubric would make the paper-wide operation skip Q1; the single-question form
  // ignores it and replaces it.
  paper->get_question("Q1").set_rubric(rubric_of({{"Old criterion", 5.0}}));
  // The reply is queued and not matched by text, which is enough because just one request is
  // expected.
  server.enqueue(rubric_reply({{"First", 2.5}, {"Second", 2.5}}));
  StdoutCapture out;

  Rubric rubric = setter->generate_rubric_for_question(paper, "Q1");

  EXPECT_EQ(out.take(), "[ExamSetter] Generating rubric for question Q1...\n" +
                            usage_line("generate_rubric") +
                            "[ExamSetter] Generated rubric with 2 criteria (5.0 marks)\n");
  EXPECT_EQ(rubric, rubric_of({{"First", 2.5}, {"Second", 2.5}}));
  EXPECT_EQ(paper->get_question("Q1").rubric, rubric);
  ASSERT_EQ(server.request_count(), 1u);
  // With a queued reply the output alone would not show which question was asked, so the request
  // body is searched for the text of Q1.
  EXPECT_NE(server.requests()[0].raw_body.find(kTextA), std::string::npos);
}

TEST_F(GenerationTest, SingleQuestionRubricFailures) {
  auto paper = three_questions();
  paper->get_question("Q2").set_rubric(rubric_of({{"Kept", 3.0}}));
  StdoutCapture out;

  // An unknown identifier and a null paper are both refused before the first line is printed,
  // which the two checks that follow confirm.
  EXPECT_EQ(error_of<py::ValueError>([&] { setter->generate_rubric_for_question(paper, "Q9"); }),
            "can not generate rubric. Question ID 'Q9' not found in question paper");
  EXPECT_EQ(error_of<py::ValueError>([&] { setter->generate_rubric_for_question(nullptr, "Q1"); }),
            "Question paper cannot be None.");
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(server.request_count(), 0u);

  server.enqueue(service_error());
  // The text has two prefixes, one from the broker and one from the setter around it, followed by
  // the server's error.
  EXPECT_EQ(
      error_of<std::runtime_error>([&] { setter->generate_rubric_for_question(paper, "Q2"); }),
      std::string("Failed to generate rubric for question Q2: Failed to generate rubric: ") +
          kServiceError);
  EXPECT_EQ(mask_failed_usage(out.take()),
            "[ExamSetter] Generating rubric for question Q2...\n"
            "-> generate_rubric_FAILED: N tokens ($C)\n");
  // The rubric is replaced only after a successful reply, so the old one outlives the failed call.
  EXPECT_EQ(paper->get_question("Q2").rubric, rubric_of({{"Kept", 3.0}}));

  // A setter with no broker at all: the check for it runs inside the try block, so the caller gets
  // the usual runtime_error prefix and not a bare attribute error.
  ExamSetter no_broker(extractor, nullptr);
  EXPECT_EQ(
      error_of<std::runtime_error>([&] { no_broker.generate_rubric_for_question(paper, "Q1"); }),
      "Failed to generate rubric for question Q1: 'NoneType' object has no attribute "
      "'generateRubric'");
}

TEST_F(GenerationTest, PaperWideOperationsRefuseAMissingPaper) {
  StdoutCapture out;
  EXPECT_EQ(error_of<py::ValueError>([&] { setter->generate_rubrics_for_all_questions(nullptr); }),
            "Question paper cannot be None.");
  EXPECT_EQ(error_of<py::ValueError>(
                [&] { setter->generate_reference_answers_for_all_questions(nullptr); }),
            "Question paper cannot be None.");
  EXPECT_EQ(error_of<py::ValueError>(
                [&] { setter->generate_reference_answer_for_question(nullptr, "Q1"); }),
            "Question paper cannot be None.");
  // Taken after all three calls: the null check comes before the header line in each of them.
  EXPECT_EQ(out.take(), "");
}

// --- reference answers -------------------------------------------------------------------

TEST_F(GenerationTest, ReferenceAnswerSelectionRules) {
  // Five questions take the selection through its combinations: a blank answer with a rubric, an
  // answer without a rubric, nothing at all, a rubric without criteria, and a rubric without an
  // answer. Only the first and the last are sent.
  auto paper = make_paper({{"Q1", kTextA, 5.0},
                           {"Q2", kTextB, 3.0},
                           {"Q3", kTextC, 2.0},
                           {"Q4", "Explain topic delta.", 1.0},
                           {"Q5", "Explain topic echo.", 1.0}});
  const Rubric rubric = rubric_of({{"States it", 1.0}});
  // Blank after trimming: selected.
  paper->get_question("Q1").set_rubric(rubric);
  // The last character is a no-break space, so trimming has to know more than ASCII white space;
  // otherwise Q1 would be skipped as already answered.
  paper->get_question("Q1").set_reference_answer(" \n\t\u00a0");
  // An answer and no rubric: the answer test comes first.
  paper->get_question("Q2").set_reference_answer("Momentum is mass times velocity.");
  // No rubric.
  // Q3 has nothing.
  // A rubric without criteria.
  paper->get_question("Q4").set_rubric(Rubric());
  // A rubric and no answer: selected.
  paper->get_question("Q5").set_rubric(rubric);
  const std::string long_answer(250, 'x');
  // The key for Q5 is only part of its question text, which is enough because the server looks for
  // it anywhere in the request.
  route(server,
        {{kTextA, ref_answer_reply(long_answer)}, {"topic echo", ref_answer_reply("Echo.")}});
  StdoutCapture out;

  ExamSetter::ReferenceAnswerMap answers =
      setter->generate_reference_answers_for_all_questions(paper);

  EXPECT_EQ(split_output(out.take()).own,
            "[ExamSetter] Generating reference answers for all 5 questions...\n"
            "[ExamSetter]   Skipping Q2 - reference answer already exists\n"
            "[ExamSetter]   Skipping Q3 - no rubric available (generate rubric first)\n"
            "[ExamSetter]   Skipping Q4 - no rubric available (generate rubric first)\n"
            "[ExamSetter] Processing 2 questions with batch processing...\n"
            "[ExamSetter]   Generated reference answer for Q1 (250 characters)\n"
            "[ExamSetter]   Generated reference answer for Q5 (5 characters)\n"
            "[ExamSetter] Generated reference answers for 2 questions\n");
  // The long answer comes back whole, which fits the 250 characters reported in the line above.
  EXPECT_THAT(answers, ElementsAre(Pair("Q1", long_answer), Pair("Q5", "Echo.")));
  EXPECT_EQ(paper->get_question("Q1").reference_answer, long_answer);
  EXPECT_EQ(paper->get_question("Q2").reference_answer, "Momentum is mass times velocity.");
}

TEST_F(GenerationTest, ReferenceAnswerBatchWithOneFailingQuestion) {
  auto recording = install_broker<RecordingBroker>();
  auto paper = three_questions();
  for (const std::string& q_id : paper->get_question_ids()) {
    // Every question gets a criterion that contains its own identifier, so the later check can
    // tell that an item carries the rubric of its own question.
    paper->get_question(q_id).set_rubric(rubric_of({{"Criterion of " + q_id, 1.0}}));
  }
  // An answer that is present but empty counts as missing, so Q2 is still part of the batch of
  // three.
  paper->get_question("Q2").set_reference_answer("");
  // Characters, not bytes: 7 characters in 11 bytes.
  route(server, {{kTextA, ref_answer_reply("Сила F.")},
                 {kTextB, service_error()},
                 {kTextC, ref_answer_reply("Charlie answer.")}});
  StdoutCapture out;

  ExamSetter::ReferenceAnswerMap answers =
      setter->generate_reference_answers_for_all_questions(paper);

  const SplitOutput printed = split_output(mask_failed_usage(out.take()));
  // The broker's text for Q2 says "(async)" although the synchronous operation was called, because
  // the synchronous batch runs the coroutine batch underneath.
  EXPECT_EQ(printed.own,
            "[ExamSetter] Generating reference answers for all 3 questions...\n"
            "[ExamSetter] Processing 3 questions with batch processing...\n"
            "[ExamSetter]   Generated reference answer for Q1 (7 characters)\n"
            "[ExamSetter]   Error generating reference answer for Q2: Failed to generate "
            "reference answer (async): " +
                std::string(kServiceError) +
                "\n"
                "[ExamSetter]   Generated reference answer for Q3 (15 characters)\n"
                "[ExamSetter] Generated reference answers for 2 questions\n");
  EXPECT_THAT(printed.usage, ElementsAre("-> generate_reference_answer: 150 tokens ($0.000045)",
                                         "-> generate_reference_answer: 150 tokens ($0.000045)",
                                         "-> generate_reference_answer_FAILED: N tokens ($C)"));
  EXPECT_THAT(answers, ElementsAre(Pair("Q1", "Сила F."), Pair("Q3", "Charlie answer.")));
  // After the failure the answer is still the empty text set above, so the question would be
  // selected again by another run.
  EXPECT_EQ(paper->get_question("Q2").reference_answer, "");

  ASSERT_EQ(recording->ref_answer_batches.size(), 1u);
  // Index 2 is Q3, since no question was skipped and the items follow the order of the paper.
  const RefAnswerRequest& item = recording->ref_answer_batches[0][2];
  EXPECT_EQ(item.q_id, "Q3");
  EXPECT_EQ(item.question, kTextC);
  EXPECT_EQ(item.rubric, rubric_of({{"Criterion of Q3", 1.0}}));
  EXPECT_EQ(item.class_level, "Grade 9");
  EXPECT_EQ(item.subject, "Physics");
}

TEST_F(GenerationTest, APaperWhoseEveryQuestionIsSkippedForReferenceAnswers) {
  auto paper = make_paper({{"Q1", kTextA, 5.0}, {"Q2", kTextB, 3.0}});
  // Q1 has an answer but no rubric and is reported as answered, while Q2 has neither and is
  // reported as lacking a rubric. Together they leave nothing to send.
  paper->get_question("Q1").set_reference_answer("Already written.");
  StdoutCapture out;
  EXPECT_TRUE(setter->generate_reference_answers_for_all_questions(paper).empty());
  EXPECT_EQ(out.take(),
            "[ExamSetter] Generating reference answers for all 2 questions...\n"
            "[ExamSetter]   Skipping Q1 - reference answer already exists\n"
            "[ExamSetter]   Skipping Q2 - no rubric available (generate rubric first)\n"
            "[ExamSetter] No reference answers to generate - all questions already have "
            "reference answers or missing rubrics\n");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GenerationTest, ReferenceAnswerFallbackWhenTheBatchCallItselfFails) {
  install_broker<BatchFailingBroker>();
  auto paper = three_questions();
  for (const std::string& q_id : paper->get_question_ids()) {
    paper->get_question(q_id).set_rubric(rubric_of({{"Criterion", 1.0}}));
  }
  // An answer of two spaces is blank after trimming, so Q1 is selected along with the questions
  // that have none.
  paper->get_question("Q1").set_reference_answer("  ");
  route(server, {{kTextA, service_error()},
                 {kTextB, ref_answer_reply(std::string(250, 'b'))},
                 {kTextC, ref_answer_reply("C.")}});
  StdoutCapture out;

  ExamSetter::ReferenceAnswerMap answers =
      setter->generate_reference_answers_for_all_questions(paper);

  // The whole output is compared in order, usage lines included, because the fallback makes one
  // call at a time. The broker's error lacks the "(async)" of the batch path, which shows that the
  // single-question call was used.
  EXPECT_EQ(mask_failed_usage(out.take()),
            "[ExamSetter] Generating reference answers for all 3 questions...\n"
            "[ExamSetter] Processing 3 questions with batch processing...\n"
            "[ExamSetter] Error in batch processing, falling back to sync processing: batch "
            "service down\n"
            "[ExamSetter] Using sync fallback for reference answer generation...\n"
            "[ExamSetter]   Generating reference answer for Q1...\n"
            "-> generate_reference_answer_FAILED: N tokens ($C)\n"
            "[ExamSetter]     Error generating reference answer for Q1: Failed to generate "
            "reference answer: " +
                std::string(kServiceError) +
                "\n"
                "[ExamSetter]   Generating reference answer for Q2...\n" +
                usage_line("generate_reference_answer") +
                "[ExamSetter]     Generated reference answer (250 characters)\n"
                "[ExamSetter]   Generating reference answer for Q3...\n" +
                usage_line("generate_reference_answer") +
                "[ExamSetter]     Generated reference answer (2 characters)\n");
  EXPECT_THAT(answers, ElementsAre(Pair("Q2", std::string(250, 'b')), Pair("Q3", "C.")));
  // The two spaces are still there: a failed call does not normalise or clear the text that was in
  // the question.
  EXPECT_EQ(paper->get_question("Q1").reference_answer, "  ");
}

TEST_F(GenerationTest, SingleQuestionReferenceAnswer) {
  auto paper = three_questions();
  paper->get_question("Q1").set_rubric(rubric_of({{"Names the law", 5.0}}));
  paper->get_question("Q1").set_reference_answer("Old answer.");
  // Q3 has a rubric object without criteria, so the loop below can show that it is refused just
  // like Q2, which has no rubric at all.
  paper->get_question("Q3").set_rubric(Rubric());
  server.enqueue(ref_answer_reply("A body stays at rest."));
  StdoutCapture out;

  EXPECT_EQ(setter->generate_reference_answer_for_question(paper, "Q1"), "A body stays at rest.");
  EXPECT_EQ(out.take(), "[ExamSetter] Generating reference answer for question Q1...\n" +
                            usage_line("generate_reference_answer") +
                            "[ExamSetter] Generated reference answer (21 characters)\n");
  // The old answer did not prevent the call and has been replaced by the new one.
  EXPECT_EQ(paper->get_question("Q1").reference_answer, "A body stays at rest.");

  struct Case {
    const char* q_id;
    const char* message;
  };
  for (const Case c : {
           Case{"Q9",
                "can not generate reference answer. Question ID 'Q9' not found in question "
                "paper"},
           Case{"Q2", "No rubric available for question Q2. Generate rubric first."},
           Case{"Q3", "No rubric available for question Q3. Generate rubric first."},
       }) {
    SCOPED_TRACE(c.q_id);
    EXPECT_EQ(error_of<py::ValueError>(
                  [&] { setter->generate_reference_answer_for_question(paper, c.q_id); }),
              c.message);
    EXPECT_EQ(out.take(), "");
  }
  // The count is still one from the successful call, so none of the three refusals reached the
  // server.
  EXPECT_EQ(server.request_count(), 1u);

  server.enqueue(service_error());
  EXPECT_EQ(error_of<std::runtime_error>(
                [&] { setter->generate_reference_answer_for_question(paper, "Q1"); }),
            std::string("Failed to generate reference answer for question Q1: Failed to generate "
                        "reference answer: ") +
                kServiceError);
  EXPECT_EQ(mask_failed_usage(out.take()),
            "[ExamSetter] Generating reference answer for question Q1...\n"
            "-> generate_reference_answer_FAILED: N tokens ($C)\n");
  // The answer from the earlier success is kept, since the question is written to only after the
  // model has replied.
  EXPECT_EQ(paper->get_question("Q1").reference_answer, "A body stays at rest.");
}

// --- coroutine forms ------------------------------------------------------------------------

TEST_F(GenerationTest, AsyncRubricsRunInTheCallersLoop) {
  auto recording = install_broker<RecordingBroker>();
  auto paper = three_questions();
  route(server, {{kTextA, rubric_reply({{"Names the law", 5.0}})},
                 {kTextB, service_error()},
                 {kTextC, rubric_reply({{"Defines the term", 2.0}})}});
  StdoutCapture out;

  // Creating the task runs none of its body; the header line and the selection wait until the task
  // is driven.
  aio::Task<ExamSetter::RubricMap> task = setter->generate_rubrics_for_all_questions_async(paper);
  EXPECT_EQ(out.take(), "");  // nothing runs before it is awaited
  ExamSetter::RubricMap rubrics = aio::run(std::move(task));

  EXPECT_EQ(split_output(mask_failed_usage(out.take())).own,
            "[ExamSetter] Generating rubrics for all 3 questions...\n"
            "[ExamSetter] Processing 3 questions with async batch processing...\n"
            "[ExamSetter]   Generated rubric for Q1 with 1 criteria (5.0 marks)\n"
            "[ExamSetter]   Error generating rubric for Q2: Failed to generate rubric: " +
                std::string(kServiceError) +
                "\n"
                "[ExamSetter]   Generated rubric for Q3 with 1 criteria (2.0 marks)\n"
                "[ExamSetter] Generated rubrics for 2 questions\n");
  EXPECT_EQ(rubrics.size(), 2u);
  EXPECT_FALSE(paper->get_question("Q2").rubric.has_value());
  // The setter awaited the coroutine batch directly. Had it gone through the synchronous form,
  // this list would have one entry.
  EXPECT_TRUE(recording->rubric_batches.empty());
  ASSERT_EQ(recording->async_rubric_batches.size(), 1u);
  EXPECT_EQ(recording->async_rubric_batches[0].size(), 3u);
}

TEST_F(GenerationTest, AsyncFormsHaveNoFallback) {
  auto failing = install_broker<BatchFailingBroker>();
  auto paper = three_questions();
  for (const std::string& q_id : paper->get_question_ids()) {
    // Selection for answers needs rubrics and selection for rubrics needs their absence, so the
    // test uses two papers; with the wrong one an operation would return early and never reach the
    // failing batch.
    paper->get_question(q_id).set_rubric(rubric_of({{"Criterion", 1.0}}));
  }
  auto no_rubrics = make_paper({{"Q1", kTextA, 5.0}});
  StdoutCapture out;

  EXPECT_EQ(error_of<py::ValueError>(
                [&] { aio::run(setter->generate_rubrics_for_all_questions_async(no_rubrics)); }),
            "async batch down");
  // The output stops after the "Processing" line: the exception passes through the await, so there
  // is no fallback line and no closing count.
  EXPECT_EQ(out.take(),
            "[ExamSetter] Generating rubrics for all 1 questions...\n"
            "[ExamSetter] Processing 1 questions with async batch processing...\n");
  EXPECT_FALSE(no_rubrics->get_question("Q1").rubric.has_value());

  EXPECT_EQ(error_of<py::ValueError>([&] {
              aio::run(setter->generate_reference_answers_for_all_questions_async(paper));
            }),
            "async batch down");
  EXPECT_EQ(out.take(),
            "[ExamSetter] Generating reference answers for all 3 questions...\n"
            "[ExamSetter] Processing 3 questions with async batch processing...\n");
  EXPECT_EQ(failing->ref_answer_batches.size(), 1u);
  // No request means that the questions were not tried one by one after the batch had failed.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(GenerationTest, AsyncFormsRefuseAMissingPaperWhenAwaited) {
  StdoutCapture out;
  // Creating the tasks with a null paper does not throw. The check is part of the coroutine body,
  // so the error appears only when each task is run below.
  aio::Task<ExamSetter::RubricMap> rubrics =
      setter->generate_rubrics_for_all_questions_async(nullptr);
  aio::Task<ExamSetter::ReferenceAnswerMap> answers =
      setter->generate_reference_answers_for_all_questions_async(nullptr);
  EXPECT_EQ(error_of<py::ValueError>([&] { aio::run(std::move(rubrics)); }),
            "Question paper cannot be None.");
  EXPECT_EQ(error_of<py::ValueError>([&] { aio::run(std::move(answers)); }),
            "Question paper cannot be None.");
  EXPECT_EQ(out.take(), "");
}

TEST_F(GenerationTest, AsyncReferenceAnswersStoreWhatCameBack) {
  auto paper = make_paper({{"Q1", kTextA, 5.0}, {"Q2", kTextB, 3.0}});
  paper->get_question("Q1").set_rubric(rubric_of({{"Criterion", 1.0}}));
  // Q2 has an answer and no rubric, so it is skipped for its answer and its text stays as it is.
  paper->get_question("Q2").set_reference_answer("Kept.");
  route(server, {{kTextA, ref_answer_reply("Alpha answer.")}});
  StdoutCapture out;

  ExamSetter::ReferenceAnswerMap answers =
      aio::run(setter->generate_reference_answers_for_all_questions_async(paper));

  EXPECT_EQ(split_output(out.take()).own,
            "[ExamSetter] Generating reference answers for all 2 questions...\n"
            "[ExamSetter]   Skipping Q2 - reference answer already exists\n"
            "[ExamSetter] Processing 1 questions with async batch processing...\n"
            "[ExamSetter]   Generated reference answer for Q1 (13 characters)\n"
            "[ExamSetter] Generated reference answers for 1 questions\n");
  EXPECT_THAT(answers, ElementsAre(Pair("Q1", "Alpha answer.")));

  // Nothing left to generate: the broker is not awaited.
  EXPECT_TRUE(aio::run(setter->generate_reference_answers_for_all_questions_async(paper)).empty());
  // Still one request after two runs: the first run stored an answer for Q1, so the second finds
  // both questions answered and returns before it needs the broker.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(GenerationTest, TwoAsyncRunsInterleaveOnlyAtTheBatch) {
  // Separate papers keep the runs from sharing questions, so the broker and the console are what
  // they have in common.
  auto first = make_paper({{"Q1", kTextA, 5.0}});
  auto second = make_paper({{"Q2", kTextB, 3.0}});
  route(server,
        {{kTextA, rubric_reply({{"Alpha", 5.0}})}, {kTextB, rubric_reply({{"Bravo", 3.0}})}});
  StdoutCapture out;

  std::vector<aio::Task<ExamSetter::RubricMap>> runs;
  runs.push_back(setter->generate_rubrics_for_all_questions_async(first));
  runs.push_back(setter->generate_rubrics_for_all_questions_async(second));
  std::vector<aio::Outcome<ExamSetter::RubricMap>> outcomes =
      aio::run(aio::gather(std::move(runs)));

  ASSERT_EQ(outcomes.size(), 2u);
  for (const auto& outcome : outcomes) {
    // This is an assertion and not an expectation because the next line reads the value; an
    // outcome that holds an error has none.
    ASSERT_TRUE(outcome.value.has_value());
    EXPECT_EQ(outcome.value->size(), 1u);
  }
  // Usage lines are taken out first, as they may fall anywhere between the two runs' own lines.
  const std::string own = split_output(out.take()).own;
  // Each run handles one question, so the heads are identical and the expected text can simply
  // repeat this one twice.
  const std::string head_one =
      "[ExamSetter] Generating rubrics for all 1 questions...\n"
      "[ExamSetter] Processing 1 questions with async batch processing...\n";
  const std::string tail_one =
      "[ExamSetter]   Generated rubric for Q1 with 1 criteria (5.0 marks)\n"
      "[ExamSetter] Generated rubrics for 1 questions\n";
  const std::string tail_two =
      "[ExamSetter]   Generated rubric for Q2 with 1 criteria (3.0 marks)\n"
      "[ExamSetter] Generated rubrics for 1 questions\n";
  // Both heads come first (each run suspends only at its batch), then the two
  // result groups whole, in the order the batches finished.
  EXPECT_TRUE(own == head_one + head_one + tail_one + tail_two ||
              own == head_one + head_one + tail_two + tail_one)
      << own;
  // Each paper received the rubric for its own question, whichever batch finished first.
  EXPECT_EQ(first->get_question("Q1").rubric, rubric_of({{"Alpha", 5.0}}));
  EXPECT_EQ(second->get_question("Q2").rubric, rubric_of({{"Bravo", 3.0}}));
}

}  // namespace
}  // namespace corvexa_core::testing
