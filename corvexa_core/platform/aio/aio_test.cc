/*
 * Tests the coroutine helpers by driving small coroutines to completion and checking what they
 * left behind in locals, logs and counters. Most tests build a task, hand it to `run`, and inspect
 * the results once the loop has ended; a few own an `io_context` so that they can stop or destroy
 * it midway. `hold_slot` and `hold_all` form the shared workload for semaphore tests, with
 * `SlotLog` recording grant order within one loop and `SharedCounts` doing the counting across
 * threads. A semaphore under test is declared before any loop that uses it, because suspended
 * coroutines return their slots when the loop is destroyed.
 */
#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/aio/gather.h"

#include <atomic>
#include <chrono>
#include <exception>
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
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

namespace corvexa_core::aio {
namespace {

using ::testing::ElementsAre;

Task<int> answer() { co_return 42; }

// `text` is taken by value so that the coroutine frame owns it across the suspension. The yield
// makes the exception surface after a resumption, not during the first step.
Task<int> fail_with(std::string text) {
  co_await sleep(0);
  throw std::runtime_error(text);
}

TEST(RunTest, ReturnsTheValue) { EXPECT_EQ(run(answer()), 42); }

TEST(RunTest, RethrowsTheException) {
  try {
    run(fail_with("boom"));
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(RunTest, RunsAVoidTaskAndTheWorkItSpawns) {
  int steps = 0;
  auto spawner = [](int* steps) -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The pointer is a parameter, not a capture: `later` is a local of the spawner's frame, which
    // ends before the sleeping coroutine resumes, so a captured value would dangle. Parameters are
    // copied into the coroutine's own frame.
    auto later = [](int* steps) -> Task<void> {
      co_await sleep(0.001);
      ++*steps;
    };
    boost::asio::co_spawn(executor, later(steps), boost::asio::detached);
    ++*steps;
  };
  run(spawner(&steps));
  EXPECT_EQ(steps, 2);  // run() waited for the spawned task too
}

TEST(RunTest, RefusesToNestInARunningLoop) {
  auto nested = []() -> Task<std::string> {
    try {
      // The exception is caught inside the coroutine and its text returned, so the outer `run`
      // ends normally and the test can compare the message.
      run(answer());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "no exception";
  };
  EXPECT_EQ(run(nested()), "asyncio.run() cannot be called from a running event loop");
}

TEST(ProbeTest, TellsWhetherALoopRunsInThisThread) {
  EXPECT_FALSE(loop_running_in_this_thread());
  auto probe = []() -> Task<bool> { co_return loop_running_in_this_thread(); };
  EXPECT_TRUE(run(probe()));
  EXPECT_FALSE(loop_running_in_this_thread());

  // A loop the caller runs itself counts too.
  boost::asio::io_context context;
  bool inside = false;
  // Posting only queues the handler; it runs on this thread inside `context.run()`, and `inside`
  // stays false until then.
  boost::asio::post(context, [&] { inside = loop_running_in_this_thread(); });
  context.run();
  EXPECT_TRUE(inside);

  {
    // No loop runs here at all: the scope object alone turns the probe true, and its destructor
    // turns it back at the end of the block.
    LoopScope scope;
    EXPECT_TRUE(loop_running_in_this_thread());
  }
  EXPECT_FALSE(loop_running_in_this_thread());
}

// Zero and negative sleeps only yield, before any timed sleep ends; a timed
// sleep lasts at least its time, and the sleeps end in the order of their ends.
TEST(SleepTest, ZeroYieldsAndLongerSleepsWakeLater) {
  using Clock = std::chrono::steady_clock;
  struct Sleeper {
    std::string name;
    double seconds;
    Clock::time_point start{}, end{};
  };
  std::vector<Sleeper> sleepers = {{"slow", 0.03}, {"fast", 0.005}, {"yield", 0}, {"negative", -1}};
  std::vector<std::string> events;
  auto sleeper = [](Sleeper* s, std::vector<std::string>* events) -> Task<int> {
    s->start = Clock::now();
    co_await sleep(s->seconds);
    s->end = Clock::now();
    events->push_back(s->name);
    co_return 0;
  };
  auto main = [&]() -> Task<void> {
    std::vector<Task<int>> tasks;
    // The pointers stay valid because `sleepers` is complete by now and is not resized while the
    // tasks run.
    for (Sleeper& s : sleepers) tasks.push_back(sleeper(&s, &events));
    co_await gather(std::move(tasks));
  };
  run(main());
  for (const Sleeper& s : sleepers) {
    SCOPED_TRACE(s.name);
    // The lower bound is clamped at zero, so the -1 second sleeper is held to an elapsed time of
    // at least 0, not -1.
    EXPECT_GE(s.end - s.start, std::chrono::duration<double>(std::max(s.seconds, 0.0)));
  }
  // Where each timed sleep was due: a loaded machine may start "fast" late.
  const auto due = [](const Sleeper& s) {
    return s.start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  };
  // "slow" is due 30 ms after its start and "fast" 5 ms after its own, so if "fast" starts more
  // than 25 ms after "slow", the expected order of the two flips.
  const bool slow_due_first = due(sleepers[0]) < due(sleepers[1]);
  EXPECT_THAT(events, slow_due_first ? ElementsAre("yield", "negative", "slow", "fast")
                                     : ElementsAre("yield", "negative", "fast", "slow"));
}

TEST(GatherTest, GivesOutcomesInItemOrderWithExceptionsInPlace) {
  auto item = [](int k) -> Task<int> {
    // Item 0 sleeps 5 ms and item 4 only 1 ms, so outcomes stored in finishing order would come
    // out reversed. Items 1 and 3 throw; items 0, 2 and 4 give 0, 20 and 40.
    co_await sleep(0.001 * (5 - k));  // later items finish first
    if (k % 2 == 1) throw std::runtime_error("item " + std::to_string(k));
    co_return k * 10;
  };
  auto main = [&]() -> Task<std::vector<Outcome<int>>> {
    std::vector<Task<int>> tasks;
    for (int k = 0; k < 5; ++k) tasks.push_back(item(k));
    co_return co_await gather(std::move(tasks));
  };
  std::vector<Outcome<int>> outcomes = run(main());
  ASSERT_EQ(outcomes.size(), 5u);
  for (int k = 0; k < 5; ++k) {
    SCOPED_TRACE(k);
    if (k % 2 == 0) {
      ASSERT_TRUE(outcomes[k].value.has_value());
      EXPECT_EQ(*outcomes[k].value, k * 10);
      EXPECT_FALSE(outcomes[k].error);
    } else {
      EXPECT_FALSE(outcomes[k].value.has_value());
      // Fatal on failure, because `std::rethrow_exception` must not be given a null pointer.
      ASSERT_TRUE(outcomes[k].error);
      try {
        std::rethrow_exception(outcomes[k].error);
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "item " + std::to_string(k));
      }
    }
  }
}

TEST(GatherTest, EmptyListGivesNoOutcomes) {
  auto main = []() -> Task<std::size_t> {
    co_return (co_await gather(std::vector<Task<int>>{})).size();
  };
  EXPECT_EQ(run(main()), 0u);
}

TEST(GatherTest, CancellingTheAwaitingCoroutineCancelsEveryItemAndPropagates) {
  std::vector<std::string> item_ends;
  int asleep = 0;
  // Records how the sleep ended, then rethrows so that the item still counts as failed for
  // `gather`. A sleep that ran its full time would log "finished" instead.
  auto item = [](std::vector<std::string>* ends, int* asleep) -> Task<int> {
    try {
      ++*asleep;
      co_await sleep(1000);
    } catch (const boost::system::system_error& e) {
      ends->push_back(e.code() == boost::asio::error::operation_aborted ? "aborted" : "other");
      throw;
    }
    ends->push_back("finished");
    co_return 1;
  };
  auto gatherer = [&]() -> Task<std::size_t> {
    std::vector<Task<int>> tasks;
    for (int k = 0; k < 3; ++k) tasks.push_back(item(&item_ends, &asleep));
    co_return (co_await gather(std::move(tasks))).size();
  };
  bool gave_outcomes = false;
  std::exception_ptr error;
  boost::asio::cancellation_signal signal;  // outlives the loop
  auto main = [&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The completion handler gets either an exception or the number of outcomes. Storing both
    // facts lets the test tell a propagated cancellation from a gather that quietly returned three
    // failed outcomes.
    boost::asio::co_spawn(
        executor, gatherer(),
        boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, std::size_t) {
          error = e;
          gave_outcomes = e == nullptr;
        }));
    while (asleep < 3) co_await sleep(0);
    // Sent only after all three items have counted themselves in `asleep`, so each one is
    // cancelled during its sleep and not before it starts. Coroutines started by `co_spawn` react
    // to terminal cancellation by default.
    signal.emit(boost::asio::cancellation_type::terminal);
  };
  run(main());
  EXPECT_THAT(item_ends, ElementsAre("aborted", "aborted", "aborted"));
  EXPECT_FALSE(gave_outcomes);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
}

// Records the order in which holders got their slot and how many held one at once.
struct SlotLog {
  std::vector<int> order;
  // Plain integers suffice because the holders sharing one log all run in a single loop on one
  // thread.
  int holding = 0;
  int most_holding = 0;
};

Task<int> hold_slot(Semaphore* semaphore, SlotLog* log, int id, double seconds) {
  SemaphoreSlot slot = co_await SemaphoreSlot::take(*semaphore);
  log->order.push_back(id);
  log->most_holding = std::max(log->most_holding, ++log->holding);
  co_await sleep(seconds);
  // The count drops before `slot` is destroyed at the end of the coroutine, so the next holder
  // cannot be counted on top of this one.
  --log->holding;
  co_return id;
}

// With a count of 8, holder 0 sleeps 8 ms and holder 7 only 1 ms. The outcomes of `gather` are
// dropped, so a holder that failed to get a slot would show only as an id missing from the log.
Task<void> hold_all(Semaphore* semaphore, SlotLog* log, int count) {
  std::vector<Task<int>> tasks;
  // Earlier holders sleep longer, so a free-for-all would reorder the waiters.
  for (int k = 0; k < count; ++k)
    tasks.push_back(hold_slot(semaphore, log, k, 0.001 * (count - k)));
  co_await gather(std::move(tasks));
}

TEST(SemaphoreTest, LimitsHoldersAndServesWaitersInArrivalOrder) {
  Semaphore semaphore(2);
  SlotLog log;
  run(hold_all(&semaphore, &log, 8));
  EXPECT_THAT(log.order, ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));
  // Equality checks both sides: never more than two holders at once, and both slots really in use
  // together.
  EXPECT_EQ(log.most_holding, 2);
  EXPECT_EQ(semaphore.available(), 2u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

TEST(SemaphoreTest, ReleasedSlotGoesToTheOldestWaiterNotToANewcomer) {
  Semaphore semaphore(1);
  std::vector<std::string> order;
  auto waiter = [](Semaphore* s, std::vector<std::string>* order, std::string name) -> Task<void> {
    co_await s->acquire();
    order->push_back(name);
    s->release();
  };
  auto main = [&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    co_await semaphore.acquire();
    boost::asio::co_spawn(executor, waiter(&semaphore, &order, "old"), boost::asio::detached);
    co_await sleep(0);  // "old" is now waiting
    EXPECT_EQ(semaphore.waiting(), 1u);
    semaphore.release();
    EXPECT_EQ(semaphore.available(), 0u);  // handed to "old", not freed
    // Called without suspending since the release, so "old" has not resumed yet and "new" asks
    // while the slot is already promised. It has to queue until "old" releases.
    co_await waiter(&semaphore, &order, "new");
  };
  run(main());
  EXPECT_THAT(order, ElementsAre("old", "new"));
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(SemaphoreTest, SlotIsReleasedWhenTheHolderThrows) {
  Semaphore semaphore(1);
  auto throwing = [](Semaphore* s) -> Task<int> {
    // Unwinding destroys `slot` and so frees the only slot. If it stayed taken, the second of the
    // three tasks would wait for ever and `run` would not return.
    SemaphoreSlot slot = co_await SemaphoreSlot::take(*s);
    co_await sleep(0);
    throw std::runtime_error("inside");
  };
  auto main = [&]() -> Task<int> {
    std::vector<Task<int>> tasks;
    for (int k = 0; k < 3; ++k) tasks.push_back(throwing(&semaphore));
    auto outcomes = co_await gather(std::move(tasks));
    int errors = 0;
    for (const auto& o : outcomes) errors += o.error ? 1 : 0;
    co_return errors;
  };
  EXPECT_EQ(run(main()), 3);  // every holder got a slot despite the throws
  EXPECT_EQ(semaphore.available(), 1u);
}

TEST(SemaphoreTest, ServesSuccessiveLoops) {
  Semaphore semaphore(3);  // built with no loop, like a broker's
  // The second pass repeats the same load in a new loop, which would fail if the semaphore kept
  // anything tied to the first one.
  for (int loop = 0; loop < 2; ++loop) {
    SCOPED_TRACE(loop);
    SlotLog log;
    run(hold_all(&semaphore, &log, 7));
    EXPECT_THAT(log.order, ElementsAre(0, 1, 2, 3, 4, 5, 6));
    EXPECT_EQ(log.most_holding, 3);
    EXPECT_EQ(semaphore.available(), 3u);
  }
}

TEST(SemaphoreTest, CancelledWaiterLeavesTheQueue) {
  Semaphore semaphore(1);
  bool aborted = false;
  auto main = [&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // Takes the only slot, so the acquire spawned below has to wait.
    co_await semaphore.acquire();
    boost::asio::cancellation_signal signal;
    boost::asio::co_spawn(
        executor, semaphore.acquire(),
        boost::asio::bind_cancellation_slot(signal.slot(),
                                            [&](std::exception_ptr e) { aborted = e != nullptr; }));
    co_await sleep(0);
    EXPECT_EQ(semaphore.waiting(), 1u);
    signal.emit(boost::asio::cancellation_type::terminal);
    // Checked before this coroutine suspends again: the waiter leaves the queue during `emit`
    // itself, not at some later turn of the loop.
    EXPECT_EQ(semaphore.waiting(), 0u);
    // Lets the aborted acquire complete while `signal`, a local of this frame, still exists.
    co_await sleep(0);
    semaphore.release();
  };
  run(main());
  EXPECT_TRUE(aborted);
  EXPECT_EQ(semaphore.available(), 1u);  // the cancelled waiter took nothing
}

// Holds a slot until its loop goes away.
Task<void> hold_for_ever(Semaphore* semaphore) {
  // The sleep is far longer than any test, so the slot comes back through the destructor when the
  // loop is destroyed together with this suspended frame.
  SemaphoreSlot slot = co_await SemaphoreSlot::take(*semaphore);
  co_await sleep(1e6);
}

Task<void> stop_soon(boost::asio::io_context* context) {
  co_await sleep(0.01);
  context->stop();
}

Task<void> fail_soon() {
  co_await sleep(0.01);
  throw std::runtime_error("host failure");
}

TEST(SemaphoreTest, LoopDroppedWithWaitersQueuedGivesBackEverySlot) {
  struct Case {
    const char* how;
    // A plain function pointer, so the lambdas below cannot capture and get the loop and the
    // semaphore as arguments.
    void (*run_then_stop)(boost::asio::io_context& context, const Semaphore& semaphore);
  };
  const Case cases[] = {
      {"run_for",
       [](boost::asio::io_context& context, const Semaphore& semaphore) {
         // Returns with work left; again until every coroutine has started.
         do {
           context.run_for(std::chrono::milliseconds(20));
         } while (semaphore.waiting() < 3);
       }},
      {"stop()",
       [](boost::asio::io_context& context, const Semaphore&) {
         boost::asio::co_spawn(context, stop_soon(&context), boost::asio::detached);
         context.run();
       }},
      {"exception out of run()",
       [](boost::asio::io_context& context, const Semaphore&) {
         // Rethrowing in the completion handler is what carries the exception out of
         // `context.run()`; `detached` would discard it.
         boost::asio::co_spawn(context, fail_soon(), [](std::exception_ptr e) {
           if (e) std::rethrow_exception(e);
         });
         EXPECT_THROW(context.run(), std::runtime_error);
       }},
  };
  Semaphore semaphore(2);  // outlives every loop, like a broker's
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    {
      // Lives in an inner block so that its destructor runs while the semaphore still exists. That
      // destroys two holders and three waiters, and a slot released by a holder may pass to a
      // waiter that is itself about to be destroyed.
      boost::asio::io_context context;
      for (int k = 0; k < 5; ++k) {
        boost::asio::co_spawn(context, hold_for_ever(&semaphore), boost::asio::detached);
      }
      c.run_then_stop(context, semaphore);
      EXPECT_EQ(semaphore.waiting(), 3u);
      EXPECT_EQ(semaphore.available(), 0u);
    }
    // The loop is gone, and with it its holders and its waiters.
    ASSERT_EQ(semaphore.waiting(), 0u);
    // Fatal like the check above, since with slots lost the `run` below might never end.
    ASSERT_EQ(semaphore.available(), 2u);
    SlotLog log;
    run(hold_all(&semaphore, &log, 4));
    EXPECT_THAT(log.order, ElementsAre(0, 1, 2, 3));
    EXPECT_EQ(semaphore.available(), 2u);
  }
}

// Takes the only slot, lets a second coroutine queue for it, hands it over
// and stops the loop before the second one's turn.
Task<void> hand_over_then_stop(Semaphore* semaphore, boost::asio::io_context* context) {
  co_await semaphore->acquire();
  boost::asio::co_spawn(*context, hold_for_ever(semaphore), boost::asio::detached);
  co_await sleep(0);
  EXPECT_EQ(semaphore->waiting(), 1u);
  semaphore->release();
  // The slot already belongs to the second coroutine, but stopping the loop here keeps that
  // coroutine from resuming to use it.
  context->stop();
}

TEST(SemaphoreTest, SlotHandedToAWaiterWhoseTurnNeverComesComesBack) {
  Semaphore semaphore(1);
  {
    boost::asio::io_context context;
    boost::asio::co_spawn(context, hand_over_then_stop(&semaphore, &context),
                          boost::asio::detached);
    context.run();
    EXPECT_EQ(semaphore.waiting(), 0u);
    EXPECT_EQ(semaphore.available(), 0u);  // handed, not free
  }
  // Destroying the loop also destroys the coroutine that was granted the slot but never resumed,
  // and the slot must return by that path too.
  EXPECT_EQ(semaphore.available(), 1u);
  SlotLog log;
  run(hold_all(&semaphore, &log, 2));
  EXPECT_THAT(log.order, ElementsAre(0, 1));
}

// Atomic because holders in several threads update the counts at the same time.
struct SharedCounts {
  std::atomic<int> holding{0};
  std::atomic<int> most_holding{0};
  std::atomic<int> done{0};
};

Task<int> hold_briefly(Semaphore* semaphore, SharedCounts* counts) {
  SemaphoreSlot slot = co_await SemaphoreSlot::take(*semaphore);
  const int now = ++counts->holding;
  int most = counts->most_holding.load();
  // Raises the maximum without losing a larger value from another thread. A failed exchange
  // reloads `most`: with `now` 3 and `most` 1, if another thread stores 2 first, the exchange
  // fails, `most` becomes 2 and the loop tries 3 again.
  while (now > most && !counts->most_holding.compare_exchange_weak(most, now)) {
  }
  co_await sleep(0.0005);
  --counts->holding;
  ++counts->done;
  co_return 0;
}

Task<void> hold_many_briefly(Semaphore* semaphore, SharedCounts* counts) {
  std::vector<Task<int>> tasks;
  for (int k = 0; k < 25; ++k) tasks.push_back(hold_briefly(semaphore, counts));
  co_await gather(std::move(tasks));
}

TEST(SemaphoreTest, ServesLoopsOfSeveralThreadsAtOnce) {
  Semaphore semaphore(3);
  SharedCounts counts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread runs its own loop, so a slot released in one thread may have to wake a waiter in
    // another.
    threads.emplace_back([&] { run(hold_many_briefly(&semaphore, &counts)); });
  }
  // Joining comes before the checks, and before the semaphore and counts that the threads use by
  // reference go out of scope.
  for (std::thread& thread : threads) thread.join();
  // Four threads with 25 holders each; a lost wake-up would show as a hang in the joins above, not
  // as a lower count.
  EXPECT_EQ(counts.done.load(), 100);
  // Only an upper bound, since how far the threads overlap depends on scheduling.
  EXPECT_LE(counts.most_holding.load(), 3);
  EXPECT_EQ(semaphore.available(), 3u);
  EXPECT_EQ(semaphore.waiting(), 0u);
}

}  // namespace
}  // namespace corvexa_core::aio
