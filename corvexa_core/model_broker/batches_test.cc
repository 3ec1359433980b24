#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "tests/support/broker_test_fixture.h"
#include "tests/support/broker_time_source.h"
#include "tests/support/model_server.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::json_escaped;
using testing_support::ReceivedRequest;
using testing_support::Reply;

// Questions carry a marker "itemno-<n>;" that the stand-in server reads back
// from the request to pick its reply.
std::string question_text(int n) { return "What is itemno-" + std::to_string(n) + ";?"; }

// Searches the raw body, so it works for any request shape. The marker is seven characters long
// and std::stoi stops at the ";", so "itemno-12;" gives 12. A body without the marker gives -1,
// which matches no item.
int item_number(const ReceivedRequest& request) {
  const std::string& body = request.raw_body;
  const size_t at = body.find("itemno-");
  if (at == std::string::npos) return -1;
  return std::stoi(body.substr(at + 7));
}

// Tells the kinds of request apart by the name of the schema they ask for; at() throws if a level
// is missing, so a request without a schema does not pass unnoticed.
std::string schema_name(const ReceivedRequest& request) {
  return request.body.at("response_format").at("json_schema").at("name").get<std::string>();
}

// A rubric reply whose one statement names the item the request was about.
Reply rubric_reply_for(const ReceivedRequest& request) {
  return Reply::json_content(
      {{"criteria",
        {{{"statement", "for item " + std::to_string(item_number(request))}, {"mark", 1.0}}}}});
}

Rubric one_criterion_rubric() { return Rubric({Criterion("States the law", 1.0)}); }

// The empty last field means that the request has no reference answer.
RubricRequest rubric_item(const std::string& q_id, int n) {
  return RubricRequest{q_id, question_text(n), 2.0, "Grade 9", "Physics", ""};
}
// Carries the same marker in its question as the other two builders, so one server handler can
// serve all batch kinds.
RefAnswerRequest ref_answer_item(const std::string& q_id, int n) {
  return RefAnswerRequest{q_id, question_text(n), one_criterion_rubric(), "Grade 9", "Physics"};
}
EvaluationRequest evaluation_item(const std::string& q_id, int n) {
  return EvaluationRequest{q_id, "The student wrote this.", question_text(n),
                           one_criterion_rubric(), "The reference."};
}

// A wall clock that only moves when the broker sleeps; records every sleep.
struct FakeClock {
  // An arbitrary start; the tests depend on differences between readings and not on this value.
  double now = 1000.0;
  std::vector<double> sleeps;
  std::function<void()> on_read;  // runs on every clock read
};

// Completes without waiting: the requested seconds are noted and added to the clock, so the broker
// finds the time passed when it reads the clock again.
aio::Task<void> fake_sleep(FakeClock* clock, double seconds) {
  clock->sleeps.push_back(seconds);
  clock->now += seconds;
  co_return;
}

// The broker keeps callbacks that refer to `clock`, so the clock must outlive the broker's last
// call.
void install(ModelBroker& broker, FakeClock& clock) {
  testing_support::set_time_source(
      broker,
      [&clock] {
        // Runs before the time is returned, so a test can inspect the broker's state at the very
        // moment it asks for the time.
        if (clock.on_read) clock.on_read();
        return clock.now;
      },
      [&clock](double seconds) { return fake_sleep(&clock, seconds); });
}

// One record of any kind reduced to what every kind shares.
struct Seen {
  std::string q_id;
  bool success;
  std::string error;
  // Lets whole records be compared in one expectation, as ElementsAre does below.
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Drops the value, whose type differs by kind. The run_sync functions therefore check the value
// against `success` before they call this.
template <class Record>
std::vector<Seen> seen(const std::vector<Record>& records) {
  std::vector<Seen> out;
  for (const Record& r : records) out.push_back({r.q_id, r.success, r.error});
  return out;
}

// The three batch kinds, each run through its synchronous wrapper with items
// built from (q_id, item number) pairs.
struct BatchKind {
  const char* name;
  // Erases the request and record types, so one loop can drive all three wrappers with the same
  // identifiers.
  std::function<std::vector<Seen>(ModelBroker&, const std::vector<std::pair<std::string, int>>&)>
      run_sync;
  const char* refusal;
  // Differs in wording between kinds: the reference answer text contains "(async)" because the
  // wrapper goes through the coroutine form.
  const char* failure_prefix;  // of the coroutine task operation
};

std::vector<BatchKind> batch_kinds() {
  return {
      {"rubrics",
       [](ModelBroker& b, const std::vector<std::pair<std::string, int>>& ids) {
         std::vector<RubricRequest> items;
         for (const auto& [q_id, n] : ids) items.push_back(rubric_item(q_id, n));
         auto records = b.generate_rubrics_batch_sync(items);
         // A record must hold a value exactly when it succeeded; this is checked here for each
         // test that uses the table.
         for (const auto& r : records) EXPECT_EQ(r.success, r.rubric.has_value());
         return seen(records);
       },
       "Cannot call generate_rubrics_batch_sync from within an async context. "
       "Use generate_rubrics_batch_async instead.",
       "Failed to generate rubric: "},
      {"ref_answers",
       [](ModelBroker& b, const std::vector<std::pair<std::string, int>>& ids) {
         std::vector<RefAnswerRequest> items;
         for (const auto& [q_id, n] : ids) items.push_back(ref_answer_item(q_id, n));
         auto records = b.generate_ref_answers_batch_sync(items);
         for (const auto& r : records) EXPECT_EQ(r.success, r.ref_answer.has_value());
         return seen(records);
       },
       "Cannot call generate_ref_answers_batch_sync from within an async context. "
       "Use generate_ref_answers_batch_async instead.",
       "Failed to generate reference answer (async): "},
      {"evaluations",
       [](ModelBroker& b, const std::vector<std::pair<std::string, int>>& ids) {
         std::vector<EvaluationRequest> items;
         for (const auto& [q_id, n] : ids) items.push_back(evaluation_item(q_id, n));
         auto records = b.evaluate_answers_batch_sync(items);
         for (const auto& r : records) EXPECT_EQ(r.success, r.evaluation.has_value());
         return seen(records);
       },
       "Cannot call evaluate_answers_batch_sync from within an async context. "
       "Use evaluate_answers_batch_async instead.",
       "Failed to evaluate answer: "},
  };
}

using BatchesTest = BrokerTest;

// --- concurrent batches -----------------------------------------------------

TEST_F(BatchesTest, EmptyBatchesReturnEmptyAndMakeNoCall) {
  auto broker = make_broker();
  EXPECT_TRUE(aio::run(broker->generate_rubrics_batch_async({})).empty());
  EXPECT_TRUE(aio::run(broker->generate_ref_answers_batch_async({})).empty());
  EXPECT_TRUE(aio::run(broker->evaluate_answers_batch_async({})).empty());
  // The wrappers are called twice with no items, outside and inside a running loop. The second
  // call takes the refusal path, which produces one record per item and so an empty vector.
  for (const BatchKind& kind : batch_kinds()) {
    SCOPED_TRACE(kind.name);
    EXPECT_TRUE(kind.run_sync(*broker, {}).empty());
    // Inside a running loop the refusal has no item to report.
    aio::run([](ModelBroker& b, const BatchKind& k) -> aio::Task<void> {
      EXPECT_TRUE(k.run_sync(b, {}).empty());
      co_return;
    }(*broker, kind));
  }
  EXPECT_TRUE(broker->generate_rubrics_batch({}).empty());
  EXPECT_TRUE(broker->generate_ref_answers_batch({}).empty());
  EXPECT_TRUE(broker->evaluate_answers_batch({}).empty());
  // Checked once at the end, which covers all the empty calls above.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BatchesTest, RecordsFollowItemOrderWhateverTheFinishingOrder) {
  // Item 1 answers last, item 2 first; two items share a q_id.
  server.set_fallback([](const ReceivedRequest& request) {
    Reply reply = rubric_reply_for(request);
    const int n = item_number(request);
    // Replies come back in the order 2, then 3 and 4, then 1, so records stored by finishing time
    // would fail the comparison below.
    reply.delay = std::chrono::milliseconds(n == 1 ? 200 : n == 2 ? 0 : 80);
    return reply;
  });
  auto broker = make_broker();
  // The shared identifier Q1 at positions 0 and 3 shows that records are matched by position: a
  // lookup by q_id would mix up items 1 and 4.
  std::vector<RubricRequest> items = {rubric_item("Q1", 1), rubric_item("Q2", 2),
                                      rubric_item("Q3", 3), rubric_item("Q1", 4)};
  auto records = aio::run(broker->generate_rubrics_batch_async(items));

  ASSERT_EQ(records.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Q1", "for item 1"}, {"Q2", "for item 2"}, {"Q3", "for item 3"}, {"Q1", "for item 4"}};
  // The statement in each rubric names the item the server answered, so this checks that value and
  // identifier belong together and not just that the identifiers are in order.
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].q_id, expected[i].first);
    ASSERT_TRUE(records[i].success) << records[i].error;
    EXPECT_EQ(records[i].error, "");
    ASSERT_EQ(records[i].rubric->criteria.size(), 1u);
    EXPECT_EQ(records[i].rubric->criteria[0].statement, expected[i].second);
  }
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(BatchesTest, OneFailingItemAmongSeveralKeepsItsOwnRecord) {
  server.set_fallback([](const ReceivedRequest& request) {
    // Just the middle item fails, so the neighbours on both sides show that neither earlier nor
    // later items are affected.
    if (item_number(request) == 2) {
      return Reply::status_error(400, R"({"error":{"message":"bad item"}})");
    }
    return Reply::json_content(testing_support::content_for_schema(request.body));
  });
  for (const BatchKind& kind : batch_kinds()) {
    SCOPED_TRACE(kind.name);
    // A new broker per kind keeps limits and totals used by one kind from influencing the next.
    auto broker = make_broker();
    auto records = kind.run_sync(*broker, {{"Q1", 1}, {"Q2", 2}, {"Q3", 3}});
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0], (Seen{"Q1", true, ""}));
    EXPECT_EQ(records[1].q_id, "Q2");
    EXPECT_FALSE(records[1].success);
    // The task operation's failure text, with no batch prefix added.
    EXPECT_THAT(records[1].error, StartsWith(kind.failure_prefix));
    EXPECT_THAT(records[1].error, HasSubstr("bad item"));
    EXPECT_EQ(records[2], (Seen{"Q3", true, ""}));
  }
}

// Cancellation must surface as an exception of the awaiting operation. If run_batch turned the
// aborted items into failure records, the caller would receive an ordinary result instead.
TEST_F(BatchesTest, CancellingTheAwaitingCallerPropagatesWithoutRecords) {
  server.set_fallback([](const ReceivedRequest& request) {
    Reply reply = rubric_reply_for(request);
    reply.delay = std::chrono::hours(1);  // still unanswered when the caller gives up
    return reply;
  });
  auto broker = make_broker(/*max_concurrent=*/2);
  boost::asio::cancellation_signal signal;  // outlives the loop
  std::exception_ptr error;
  bool got_records = false;
  // Captures by reference and is kept in a named variable, since a coroutine lambda reads its
  // captures through the lambda object, which has to live until the coroutine ends.
  auto main = [&]() -> aio::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(
        executor,
        broker->generate_rubrics_batch_async(
            {rubric_item("Q1", 1), rubric_item("Q2", 2), rubric_item("Q3", 3)}),
        boost::asio::bind_cancellation_slot(
            signal.slot(), [&](std::exception_ptr e, std::vector<RubricBatchRecord>) {
              // The completion handler gets a null exception_ptr on success, so got_records would
              // become true only if the batch had returned normally.
              error = e;
              got_records = e == nullptr;
            }));
    // Two items hold the slots and wait for their answers, the third waits for a slot.
    while (server.request_count() < 2) co_await aio::sleep(0.001);
    // Emitted from inside the loop, on the thread that runs the batch.
    signal.emit(boost::asio::cancellation_type::terminal);
  };
  aio::run(main());
  EXPECT_FALSE(got_records);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  // Still two: the third item was waiting for a slot and must not send its request while the batch
  // is being cancelled.
  EXPECT_EQ(server.request_count(), 2u);
  // A cancelled call leaves no failure entry in the totals.
  EXPECT_EQ(broker->get_total_usage()["total_input_tokens"], 0);
  // Both slots are free again, so the cancelled calls released what they held and the cancelled
  // waiter took nothing.
  EXPECT_EQ(broker->_request_semaphore->available(), 2u);
}

// --- synchronous batches ----------------------------------------------------

TEST_F(BatchesTest, SyncWrapperInsideRunningLoopRefusesEveryItemWithoutRequest) {
  server.set_fallback(rubric_reply_for);
  auto broker = make_broker();
  // Compared by address at the end, which shows that a refused call left the broker with the same
  // semaphore object and not just an equal one.
  const aio::Semaphore* original = broker->_request_semaphore.get();
  for (const BatchKind& kind : batch_kinds()) {
    SCOPED_TRACE(kind.name);
    std::vector<Seen> records;
    // What the coroutine needs is passed as parameters, so it does not depend on captures in a
    // temporary lambda. The wrapper is called from within the loop's thread, which is the
    // condition it refuses.
    aio::run([](ModelBroker& b, const BatchKind& k, std::vector<Seen>& out) -> aio::Task<void> {
      out = k.run_sync(b, {{"Q1", 1}, {"Q2", 2}});
      co_return;
    }(*broker, kind, records));
    const std::string error = std::string("Sync wrapper error: ") + kind.refusal;
    EXPECT_THAT(records, ElementsAre(Seen{"Q1", false, error}, Seen{"Q2", false, error}));
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(broker->_request_semaphore.get(), original);
}

// Three batches go through one broker: a successful one, one with a failing item and one refused
// as a whole. After each of them the original semaphore must be back.
TEST_F(BatchesTest, SyncWrapperRunsUnderFreshSemaphoreOfCurrentLimitAndRestoresIt) {
  server.set_fallback([](const ReceivedRequest& request) {
    if (item_number(request) == 2) return Reply::status_error(400, R"({"error":"no"})");
    return rubric_reply_for(request);
  });
  auto broker = make_broker(/*max_concurrent=*/5);
  const std::shared_ptr<aio::Semaphore> original = broker->_request_semaphore;
  // Differs from the 5 slots of the existing semaphore, so the free-slot count tells which of the
  // two was in use.
  broker->max_concurrent_requests = 2;  // takes effect at the next synchronous batch

  // The clock is read inside the model call while it holds one slot.
  FakeClock clock;
  std::vector<const aio::Semaphore*> semaphores;
  std::vector<size_t> free_slots;
  clock.on_read = [&] {
    // Recorded as a bare address, so the test does not keep the temporary semaphore alive.
    semaphores.push_back(broker->_request_semaphore.get());
    free_slots.push_back(broker->_request_semaphore->available());
  };
  install(*broker, clock);

  auto records = broker->generate_rubrics_batch_sync({rubric_item("Q1", 1)});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].success) << records[0].error;
  EXPECT_EQ(broker->_request_semaphore, original);
  ASSERT_FALSE(semaphores.empty());
  EXPECT_NE(semaphores[0], original.get());
  // With the original semaphore of 5 slots the count would be 4.
  EXPECT_EQ(free_slots[0], 1u);  // two slots, one taken

  // A failing item leaves the semaphore restored too.
  records = broker->generate_rubrics_batch_sync({rubric_item("Q2", 2)});
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].success);
  EXPECT_EQ(broker->_request_semaphore, original);

  // So does a batch that fails as a whole: a limit without slots is refused.
  struct Case {
    int max_concurrent;
    std::string error;
  };
  // Both limits are refused before a semaphore is made. The negative one has its own message
  // because it is tested first in SyncBatch::run.
  for (const Case& c : {Case{0, "max_concurrent_requests must be at least 1"},
                        Case{-1, "Semaphore initial value must be >= 0"}}) {
    SCOPED_TRACE(c.max_concurrent);
    broker->max_concurrent_requests = c.max_concurrent;
    // Taken after the successful calls above, so the later comparison shows that the refused batch
    // sent nothing.
    const size_t requests_before = server.request_count();
    records = broker->generate_rubrics_batch_sync({rubric_item("Q1", 1), rubric_item("Q3", 3)});
    const std::string error = "Sync wrapper error: " + c.error;
    EXPECT_THAT(seen(records), ElementsAre(Seen{"Q1", false, error}, Seen{"Q3", false, error}));
    EXPECT_EQ(broker->_request_semaphore, original);
    EXPECT_EQ(server.request_count(), requests_before);
  }
}

// An int is not a std::exception, so it passes the handlers of the item coroutine, of run_batch
// and of the wrapper. The restore must therefore come from SyncBatch's destructor and not from a
// catch block.
TEST_F(BatchesTest, ExceptionOutsideStdPropagatesFromSyncWrapperAfterRestore) {
  server.set_fallback(rubric_reply_for);
  auto broker = make_broker(/*max_concurrent=*/5, /*per_minute=*/1);
  const std::shared_ptr<aio::Semaphore> original = broker->_request_semaphore;
  // The second request has to wait for the window, and the wait is interrupted.
  testing_support::set_time_source(
      *broker, [] { return 1000.0; }, [](double) -> aio::Task<void> { throw 42; });
  EXPECT_THROW(broker->generate_rubrics_batch_sync({rubric_item("Q1", 1), rubric_item("Q2", 2)}),
               int);
  EXPECT_EQ(broker->_request_semaphore, original);
}

// A fresh semaphore for each synchronous batch must not mean a fresh rate limit: the request
// timestamps stay with the broker.
TEST_F(BatchesTest, RequestWindowCarriesAcrossSyncBatches) {
  server.set_fallback(rubric_reply_for);
  auto broker = make_broker(/*max_concurrent=*/5, /*per_minute=*/3);
  FakeClock clock;
  install(*broker, clock);

  // Both starts fall at clock time 1000 and fit the limit of 3, so no sleep is recorded.
  auto first = broker->generate_rubrics_batch_sync({rubric_item("Q1", 1), rubric_item("Q2", 2)});
  EXPECT_TRUE(clock.sleeps.empty());
  // Alone this batch would fit the window; with the first batch's two starts
  // its second request waits a full minute.
  auto second = broker->generate_rubrics_batch_sync({rubric_item("Q3", 3), rubric_item("Q4", 4)});
  // The third start still fits at 1000. The fourth would exceed 3 per minute, so it waits until
  // 1060, when the first starts leave the window: one sleep of 60 seconds.
  EXPECT_THAT(clock.sleeps, ElementsAre(60.0));
  EXPECT_EQ(broker->_rate_limit_timestamps.size(), 4u);
  for (const auto& r : first) EXPECT_TRUE(r.success) << r.error;
  for (const auto& r : second) EXPECT_TRUE(r.success) << r.error;
}

// --- thread-pool batches ----------------------------------------------------

TEST_F(BatchesTest, ThreadPoolResultsFollowInputOrderWhenTasksFinishOutOfOrder) {
  auto broker = make_broker();
  // Tasks finish in the order 2, 0, 1: each waits for its turn.
  std::mutex mutex;
  std::condition_variable turn_changed;
  int turn = 0;
  std::vector<int> finished;
  // my_turn is the place in the finishing order. task(2, 0) ends first, then task(0, 1), then
  // task(1, 2), whatever order the threads start in.
  auto task = [&](int position, int my_turn) {
    return [&, position, my_turn] {
      // The mutex guards `turn` and `finished` together, and is released while waiting so that the
      // task whose turn it is can proceed.
      std::unique_lock<std::mutex> lock(mutex);
      turn_changed.wait(lock, [&] { return turn == my_turn; });
      finished.push_back(position);
      ++turn;
      turn_changed.notify_all();
      return "result " + std::to_string(position);
    };
  };
  // Three workers are needed here: with two, tasks 0 and 1 would occupy both and wait for task 2,
  // which could not start.
  auto results = broker->run_concurrent_tasks<std::string>({task(0, 1), task(1, 2), task(2, 0)},
                                                           /*max_workers=*/3);
  EXPECT_THAT(finished, ElementsAre(2, 0, 1));
  ASSERT_EQ(results.size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(results[k].value, "result " + std::to_string(k));
    EXPECT_FALSE(results[k].error.has_value());
  }
}

TEST_F(BatchesTest, ThreadPoolFailureTextsNameTheTaskPosition) {
  auto broker = make_broker();
  // The second task has an empty message, so its text ends right after the colon and space. The
  // third shows that failures before it in the list do not keep it from running.
  std::vector<std::function<int()>> tasks = {
      []() -> int { throw std::runtime_error("first went wrong"); },
      []() -> int { throw std::runtime_error(""); },
      [] { return 7; },
  };
  auto results = broker->run_concurrent_tasks(std::move(tasks), 2);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].error, "Error in task 0: first went wrong");
  EXPECT_FALSE(results[0].ok());
  EXPECT_EQ(results[1].error, "Error in task 1: ");
  EXPECT_EQ(results[2].value, 7);
  EXPECT_TRUE(results[2].ok());
}

// The broker limit is 3, and the cases ask for fewer and for more, so an explicit max_workers is
// seen to replace the limit and not to be capped by it.
TEST_F(BatchesTest, ThreadPoolSizeIsMaxWorkersOrTheBrokerLimit) {
  auto broker = make_broker(/*max_concurrent=*/3);
  struct Case {
    std::optional<int> max_workers;
    size_t threads;
  };
  for (const Case& c : {Case{std::nullopt, 3}, Case{2, 2}, Case{4, 4}}) {
    SCOPED_TRACE(c.threads);
    // The first `threads` tasks meet at a barrier, which only a pool of at
    // least that size passes; the distinct thread ids bound it from above.
    std::barrier meeting(static_cast<std::ptrdiff_t>(c.threads));
    std::mutex mutex;
    std::set<std::thread::id> ids;
    std::vector<std::function<int()>> tasks;
    for (size_t k = 0; k < 10; ++k) {
      tasks.push_back([&, k] {
        // Only the first tasks may wait: the barrier starts a new round after each meeting, so
        // with 10 tasks and 3 threads a last incomplete round would wait for ever.
        if (k < c.threads) meeting.arrive_and_wait();
        std::lock_guard<std::mutex> lock(mutex);
        ids.insert(std::this_thread::get_id());
        return static_cast<int>(k);
      });
    }
    auto results = broker->run_concurrent_tasks(std::move(tasks), c.max_workers);
    // Each thread held at the barrier goes on to insert its own id, so all of them are in the set
    // although the remaining tasks may be shared unevenly.
    EXPECT_EQ(ids.size(), c.threads);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(results[k].value, k);
  }
}

TEST_F(BatchesTest, ThreadPoolBelowOneWorkerIsRefusedBeforeAnyTaskRuns) {
  auto broker = make_broker();
  // Makes the third case, without max_workers, fall back to a limit that is refused as well.
  broker->max_concurrent_requests = 0;  // only an absent max_workers falls back to it
  for (std::optional<int> max_workers :
       {std::optional<int>(0), std::optional<int>(-1), std::optional<int>()}) {
    int ran = 0;
    std::vector<std::function<int()>> tasks = {[&] { return ++ran; }};
    try {
      broker->run_concurrent_tasks(std::move(tasks), max_workers);
      // Marks the test as failed if the call returns; without it a missing exception would pass
      // silently.
      ADD_FAILURE() << "no refusal";
    } catch (const py::ValueError& e) {
      EXPECT_STREQ(e.what(), "max_workers must be greater than 0");
    }
    EXPECT_EQ(ran, 0);
  }
}

// A single worker makes the order certain: the throwing task runs first, and the same thread must
// then carry on with the other two before the exception is rethrown.
TEST_F(BatchesTest, ThreadPoolRethrowsExceptionOutsideStdAfterEveryTaskRan) {
  auto broker = make_broker();
  std::atomic<int> ran{0};
  std::vector<std::function<int()>> tasks = {
      []() -> int { throw 42; },
      [&] { return ++ran; },
      [&] { return ++ran; },
  };
  EXPECT_THROW(broker->run_concurrent_tasks(std::move(tasks), 1), int);
  // Both later tasks ran. Their results are lost all the same, since the call ends with the
  // exception and returns no vector.
  EXPECT_EQ(ran.load(), 2);
}

// Runs the three pool forms with different worker settings: 3, the broker's limit, and 1. Item 2
// is the failing one in each.
TEST_F(BatchesTest, ThreadPoolBatchesReturnValuesAndFailureTextsInInputOrder) {
  server.set_fallback([](const ReceivedRequest& request) {
    const int n = item_number(request);
    if (n == 2) return Reply::status_error(400, R"({"error":{"message":"bad item"}})");
    Reply reply = Reply::json_content(testing_support::content_for_schema(request.body));
    // Replaces the generic rubric with one that names its item, so the order of values can be
    // checked; the other two kinds keep the generic reply.
    if (schema_name(request) == "RubricResponse") reply = rubric_reply_for(request);
    reply.delay = std::chrono::milliseconds(n == 0 ? 150 : 0);  // the first finishes last
    return reply;
  });
  auto broker = make_broker();

  auto rubrics = broker->generate_rubrics_batch(
      {rubric_item("Q0", 0), rubric_item("Q1", 1), rubric_item("Q2", 2)}, 3);
  ASSERT_EQ(rubrics.size(), 3u);
  EXPECT_EQ(rubrics[0].value->criteria.at(0).statement, "for item 0");
  EXPECT_EQ(rubrics[1].value->criteria.at(0).statement, "for item 1");
  EXPECT_THAT(rubrics[2].error.value_or(""),
              StartsWith("Error in task 2: Failed to generate rubric: "));

  auto answers = broker->generate_ref_answers_batch(
      {ref_answer_item("Q0", 0), ref_answer_item("Q1", 1), ref_answer_item("Q2", 2)});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].ok());
  EXPECT_TRUE(answers[1].ok());
  // Lacks the "(async)" found in the synchronous wrapper's text, because pool tasks call the
  // blocking generateRefAnswer.
  EXPECT_THAT(answers[2].error.value_or(""),
              StartsWith("Error in task 2: Failed to generate reference answer: "));

  auto evaluations = broker->evaluate_answers_batch(
      {evaluation_item("Q0", 0), evaluation_item("Q1", 1), evaluation_item("Q2", 2)}, 1);
  ASSERT_EQ(evaluations.size(), 3u);
  EXPECT_TRUE(evaluations[0].ok());
  EXPECT_TRUE(evaluations[1].ok());
  // With one worker the tasks run one after another, and the failing item still gets its own
  // position in the text.
  EXPECT_THAT(evaluations[2].error.value_or(""),
              StartsWith("Error in task 2: Failed to evaluate answer: "));
}

// Eight threads add to the same totals, so an update that is not synchronized would show as a sum
// that is too small.
TEST_F(BatchesTest, ThreadPoolBatchLosesNoTokenTotals) {
  server.set_fallback([](const ReceivedRequest& request) {
    Reply reply = rubric_reply_for(request);
    reply.usage = Reply::Usage{10, 3};
    return reply;
  });
  auto broker = make_broker();
  std::vector<RubricRequest> items;
  for (int n = 0; n < 40; ++n) {
    std::string q_id = "Q";  // appended: GCC 12 -O3 misreads "Q" + std::string&& (-Wrestrict)
    q_id += std::to_string(n);
    items.push_back(rubric_item(q_id, n));
  }
  auto results = broker->generate_rubrics_batch(items, 8);
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error.value_or("");
  const auto usage = broker->get_total_usage();
  // 40 calls of 10 input tokens make 400, and 40 of 3 output tokens make 120.
  EXPECT_EQ(usage["total_input_tokens"], 400);
  EXPECT_EQ(usage["total_output_tokens"], 120);
}

// --- hostile error bodies ---------------------------------------------------

// Every form a failing request can take reaches its caller, its record and
// the token log with the body's text: a million levels of nesting are the
// text itself (nothing recurses), and a key written with escapes is masked.
TEST_F(BatchesTest, HostileErrorBodiesReachEveryFormSafely) {
  // Two million characters that form nested arrays; a parser or printer that recursed once per
  // level would exhaust the stack.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const struct {
    const char* name;
    std::string body;
    std::string text;  // the client's error text
  } cases[] = {
      {"million levels", deep, deep},
      {"escaped key",
       R"({"error": {"message": "Incorrect API key: )" + json_escaped("sk-test-key") + "\"}}",
       "Error code: 401 - {'error': {'message': 'Incorrect API key: ***'}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bodies differ in length, so each case gets a log file of its own. The path has to be set
    // before make_broker is called below.
    log_path = dir + "/" + std::to_string(c.body.size()) + ".log";
    // A copy that the handler captures by value, so the handler does not refer to the loop
    // variable.
    const std::string body = c.body;
    server.set_fallback([body](const ReceivedRequest&) { return Reply::status_error(401, body); });
    auto broker = make_broker(5, 50, true);
    // Filled in a fixed order, blocking call, coroutine, pool, synchronous wrapper, printed line,
    // which the list of expected texts below repeats.
    std::vector<std::string> texts;  // what each form gave its caller

    try {
      broker->generateRubric(question_text(0), 2.0, "Grade 9", "Physics");
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      texts.push_back(e.what());
    }
    try {
      aio::run(broker->generateRubric_async(question_text(0), 2.0, "Grade 9", "Physics"));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      texts.push_back(e.what());
    }
    auto results = broker->generate_rubrics_batch({rubric_item("Q0", 0)}, 1);
    texts.push_back(results.at(0).error.value_or(""));
    auto records = broker->generate_rubrics_batch_sync({rubric_item("Q0", 0)});
    texts.push_back(records.at(0).error);
    {
      testing_support::StdoutCapture capture;
      auto paper = std::make_shared<QuestionPaper>("Physics", "English", "Grade 9");
      paper->add_question(Question("Q0", question_text(0), 2.0));
      // This operation does not throw: it returns an empty result and prints the failure, so the
      // text has to be taken from the captured output.
      EXPECT_TRUE(broker->parseReferenceAnswers({{1, "page"}}, paper).empty());
      const std::string printed = capture.take();
      const std::string line = "[ModelBroker]: Failed to extract reference answer for Q0: ";
      const std::size_t at = printed.find(line);
      // Ends the test before substr is given a position computed from npos.
      ASSERT_NE(at, std::string::npos);
      // Cut to the length of the expected text, because more output may follow on the same
      // capture.
      texts.push_back(printed.substr(at + line.size(), c.text.size()));
    }

    // Only the pool adds its "Error in task 0: " prefix. The wrapper's record keeps the task's
    // text as it is, and the printed line has its own prefix cut off above.
    const std::vector<std::string> expected = {
        "Failed to generate rubric: " + c.text,
        "Failed to generate rubric: " + c.text,
        "Error in task 0: Failed to generate rubric: " + c.text,
        "Failed to generate rubric: " + c.text,
        c.text,
    };
    ASSERT_EQ(texts.size(), expected.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // Compared inside EXPECT_TRUE so that a mismatch prints 200 characters; EXPECT_EQ would
      // print both texts in full, millions of characters long.
      EXPECT_TRUE(texts[i] == expected[i]) << i << ": " << texts[i].substr(0, 200);
    }
    const std::string log = read_file(log_path);
    // Shows that the failure was logged at all, without which the absence of the key in the next
    // check would prove nothing.
    EXPECT_NE(log.find("_FAILED"), std::string::npos);
    EXPECT_EQ(log.find("sk-test-key"), std::string::npos);
  }
}

// --- long-lived hosts: dropped loops and several threads --------------------

TEST_F(BatchesTest, LoopDroppedWithItemsWaitingLeavesTheBrokerUsable) {
  // Item 1's reply is late; the host's loop is dropped while item 1 holds the
  // only slot and items 2 and 3 wait for it.
  server.set_fallback([](const ReceivedRequest& request) {
    Reply reply = rubric_reply_for(request);
    // Items other than the first are answered at once, so the second batch below can finish
    // quickly.
    if (item_number(request) == 1) reply.delay = std::chrono::hours(1);
    return reply;
  });
  auto broker = make_broker(/*max_concurrent=*/1);
  {
    // The block is what drops the loop: at its end the context is destroyed with the batch still
    // suspended, which destroys the coroutines and not merely stops them.
    boost::asio::io_context context;
    boost::asio::co_spawn(context,
                          broker->generate_rubrics_batch_async(
                              {rubric_item("Q1", 1), rubric_item("Q2", 2), rubric_item("Q3", 3)}),
                          boost::asio::detached);
    // An upper bound of 60 seconds, so that a request that is never sent fails the assertion below
    // and does not hang the test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.request_count() == 0 && std::chrono::steady_clock::now() < give_up) {
      // Runs the loop in slices of 5 ms, because the batch cannot complete and an unbounded run
      // would wait for the late reply.
      context.run_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server.request_count(), 1u);
    // One of three items holds the slot, which leaves two in the queue.
    EXPECT_EQ(broker->_request_semaphore->waiting(), 2u);
  }
  // The destroyed waiters must have left the queue and the holder must have returned its slot.
  // With a single slot, either one left behind would block the next batch for ever, hence the
  // assertions before it is started.
  ASSERT_EQ(broker->_request_semaphore->waiting(), 0u);
  ASSERT_EQ(broker->_request_semaphore->available(), 1u);
  auto records =
      aio::run(broker->generate_rubrics_batch_async({rubric_item("Q4", 4), rubric_item("Q5", 5)}));
  EXPECT_THAT(seen(records), ElementsAre(Seen{"Q4", true, ""}, Seen{"Q5", true, ""}));
}

// Runs `work(k)` on `count` threads at once and joins them.
void on_threads(int count, const std::function<void(int)>& work) {
  // All threads are joined before the function returns, so `work` may refer to the caller's
  // locals.
  std::vector<std::thread> threads;
  for (int k = 0; k < count; ++k) threads.emplace_back(work, k);
  for (std::thread& thread : threads) thread.join();
}

// The numbers run from `first` up to but not including first + count: numbered_items(10, 6) gives
// Q10 to Q15. Callers pass 10 * k with a count of 6, which keeps the items of different threads
// apart.
std::vector<RubricRequest> numbered_items(int first, int count) {
  std::vector<RubricRequest> items;
  for (int n = first; n < first + count; ++n) {
    std::string q_id = "Q";  // appended: GCC 12 -O3 misreads "Q" + std::string&& (-Wrestrict)
    q_id += std::to_string(n);
    items.push_back(rubric_item(q_id, n));
  }
  return items;
}

// Three threads call the wrapper on one broker. The batches have to queue on its batch lock, since
// each one swaps the shared semaphore for its own.
TEST_F(BatchesTest, SynchronousBatchesOfSeveralThreadsRunOneAtATime) {
  server.set_fallback([](const ReceivedRequest& request) {
    Reply reply = rubric_reply_for(request);
    reply.usage = Reply::Usage{10, 3};
    reply.delay = std::chrono::milliseconds(5);
    return reply;
  });
  auto broker = make_broker(/*max_concurrent=*/2);
  const std::shared_ptr<aio::Semaphore> original = broker->_request_semaphore;
  std::atomic<bool> finished{false};
  // Sized in advance so that each thread writes to its own element and the vector itself does not
  // change while they run.
  std::vector<std::vector<RubricBatchRecord>> records(3);
  std::thread reader([&] {
    // The totals may be read while the calls run.
    int64_t last = 0;
    while (!finished.load()) {
      // Read before total_tokens is fetched: both can only grow in between, so the later total
      // must be at least as large as this input count.
      const int64_t now = broker->total_input_tokens;
      EXPECT_GE(now, last);
      last = now;
      EXPECT_GE(broker->get_total_usage()["total_tokens"].get<int64_t>(), now);
      std::this_thread::yield();
    }
  });
  on_threads(3, [&](int k) {
    records[k] = broker->generate_rubrics_batch_sync(numbered_items(10 * k, 6));
  });
  // Set after the batch threads have joined, so the reader keeps checking for as long as calls are
  // running.
  finished.store(true);
  reader.join();
  for (const auto& batch : records) {
    ASSERT_EQ(batch.size(), 6u);
    for (const auto& r : batch) EXPECT_TRUE(r.success) << r.error;
  }
  EXPECT_EQ(broker->_request_semaphore, original);
  // Batches that overlapped, each with its own semaphore of two slots, could reach 4 or 6 requests
  // at once.
  EXPECT_LE(server.max_in_flight(), 2u);  // one batch of two slots at a time
  // Three batches of six items start 18 requests, which also gives 18 * 10 = 180 input and 18 * 3
  // = 54 output tokens.
  EXPECT_EQ(broker->_rate_limit_timestamps.size(), 18u);
  EXPECT_EQ(broker->total_input_tokens, 180);
  EXPECT_EQ(broker->total_output_tokens, 54);
}

// The coroutine form takes no batch lock, so the three loops do overlap. Their common limit comes
// from the one semaphore that all of them wait on.
TEST_F(BatchesTest, ConcurrentBatchesInLoopsOfSeveralThreadsShareTheLimits) {
  server.set_fallback([](const ReceivedRequest& request) {
    Reply reply = rubric_reply_for(request);
    reply.delay = std::chrono::milliseconds(5);
    return reply;
  });
  auto broker = make_broker(/*max_concurrent=*/3);
  std::vector<std::vector<RubricBatchRecord>> records(3);
  on_threads(3, [&](int k) {
    // Each thread runs a loop of its own, so a slot released in one loop may have to wake an item
    // waiting in another.
    records[k] = aio::run(broker->generate_rubrics_batch_async(numbered_items(10 * k, 6)));
  });
  for (const auto& batch : records) {
    ASSERT_EQ(batch.size(), 6u);
    for (const auto& r : batch) EXPECT_TRUE(r.success) << r.error;
  }
  EXPECT_LE(server.max_in_flight(), 3u);  // the broker's three slots, across the loops
  // All slots are back after the loops have ended, so none was lost in a hand-over between
  // threads.
  EXPECT_EQ(broker->_request_semaphore->available(), 3u);
  EXPECT_EQ(broker->_rate_limit_timestamps.size(), 18u);
}

}  // namespace
}  // namespace corvexa_core::testing
