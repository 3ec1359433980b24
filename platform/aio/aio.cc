/*
 * Runs a coroutine to its end on a private event loop and gives coroutines a sleep and a
 * first-come, first-served semaphore. A waiter that finds no free slot is queued with its
 * completion handler; release() hands the slot to the oldest one, and cancellation takes a waiter
 * out of the queue with an error. SemaphoreSlot ties the release to an object's lifetime. The
 * semaphore's counter and queue have no lock, so calls on one semaphore must not overlap across
 * threads.
 */
#include "platform/aio/aio.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace aio {
namespace {

// A depth and not a flag, so that leaving an inner LoopScope does not hide the outer one.
thread_local int loop_depth = 0;

}  // namespace

bool loop_running_in_this_thread() {
  // The second test catches Asio loops that were started without a LoopScope. It relies on a
  // detail namespace of Boost.Asio, which may change with a Boost upgrade.
  return loop_depth > 0 ||
         boost::asio::detail::thread_context::top_of_thread_call_stack() != nullptr;
}

LoopScope::LoopScope() { ++loop_depth; }
LoopScope::~LoopScope() { --loop_depth; }

namespace internal {

void run_void(Task<void> task) {
  if (loop_running_in_this_thread()) {
    throw std::runtime_error("asyncio.run() cannot be called from a running event loop");
  }
  boost::asio::io_context context(1);
  bool finished = false;
  std::exception_ptr error;
  boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr e) {
    finished = true;
    error = e;
  });
  {
    LoopScope scope;
    context.run();
  }
  // The task's own exception goes first. With none, run() may still have come back because the
  // loop had no work left while the task was suspended, and `finished` tells that apart from
  // success.
  if (error) std::rethrow_exception(error);
  if (!finished) throw std::logic_error("aio::run: the loop stopped before the task finished");
}

}  // namespace internal

void run(Task<void> task) { internal::run_void(std::move(task)); }

bool is_cancellation(const std::exception& e) {
  // Both Asio operations awaited with use_awaitable and Semaphore::cancel report cancellation as a
  // system_error carrying this code.
  const auto* error = dynamic_cast<const boost::system::system_error*>(&e);
  return error != nullptr && error->code() == boost::asio::error::operation_aborted;
}

Task<void> sleep(double seconds) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Written as a negation so that NaN, like zero and negative values, only yields one turn of the
  // loop.
  if (!(seconds > 0)) {
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return;
  }
  // Beyond about 30 years the clock's tick count would overflow.
  seconds = std::min(seconds, 1e9);
  // The cap of 1e9 seconds is 1e18 nanoseconds, below the 64-bit limit of about 9.2e18.
  boost::asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A suspended acquire(): its executor (tracking work, so the loop stays alive
// while it waits) and the cancellation slot it listens on; WaiterFor adds the
// completion handler.
struct Semaphore::Waiter {
  virtual ~Waiter() = default;
  // Completes the wait through the waiter's executor, as a fresh turn of its
  // loop. The waiter is spent afterwards.
  virtual void complete(boost::system::error_code ec) = 0;

  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
};

namespace {

// Hides the handler's type, which is known only inside acquire(), so that one queue can hold all
// waiters.
template <class Handler>
struct WaiterFor : Semaphore::Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}

  void complete(boost::system::error_code ec) override {
    // Disconnects cancellation first: the slot's handler holds a raw pointer to this waiter, which
    // is about to be spent.
    if (slot.is_connected()) slot.clear();
    boost::asio::post(std::move(executor),
                      [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }

  Handler handler;
};

}  // namespace

Semaphore::Semaphore(std::size_t slots) : available_(slots) {}

Semaphore::~Semaphore() {
  // Waiters left behind are dropped with their coroutines, as a discarded
  // asyncio semaphore drops its waiters.
  for (auto& waiter : waiters_) {
    // The slot's handler captures the semaphore, so it must not stay connected after the semaphore
    // is gone.
    if (waiter->slot.is_connected()) waiter->slot.clear();
  }
}

Task<void> Semaphore::acquire() {
  // Checking the queue as well keeps a newcomer from overtaking those already waiting.
  if (available_ > 0 && waiters_.empty()) {
    --available_;
    co_return;
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      [this](auto handler) {
        // The slot and executor are read from the handler before it is moved into the waiter.
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        auto waiter = std::make_shared<WaiterFor<decltype(handler)>>(std::move(handler));
        waiter->slot = slot;
        waiter->executor = std::move(executor);
        if (waiter->slot.is_connected()) {
          // Serves only as an identity for cancel() to look up in the queue.
          const Waiter* key = waiter.get();
          waiter->slot.assign([this, key](boost::asio::cancellation_type) { cancel(key); });
        }
        waiters_.push_back(std::move(waiter));
      },
      boost::asio::use_awaitable);
}

void Semaphore::release() {
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  // The slot passes on directly and available_ stays as it is. With one slot held by A and B, C
  // queued, A's release resumes B, and the count remains 0.
  std::shared_ptr<Waiter> oldest = std::move(waiters_.front());
  waiters_.pop_front();
  oldest->complete({});
}

void Semaphore::cancel(const Waiter* waiter) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [waiter](const auto& w) { return w.get() == waiter; });
  // A waiter no longer queued has already been completed, so there is nothing to cancel.
  if (it == waiters_.end()) return;
  std::shared_ptr<Waiter> cancelled = std::move(*it);
  waiters_.erase(it);
  // Called from the slot's own handler, which must not be cleared under it.
  cancelled->slot = boost::asio::cancellation_slot();
  cancelled->complete(boost::asio::error::operation_aborted);
}

Task<SemaphoreSlot> SemaphoreSlot::take(Semaphore& semaphore) {
  // If the wait is cancelled this throws before a SemaphoreSlot exists, so no slot is given back
  // that was never taken.
  co_await semaphore.acquire();
  co_return SemaphoreSlot(&semaphore);
}

SemaphoreSlot::SemaphoreSlot(SemaphoreSlot&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)) {}

SemaphoreSlot::~SemaphoreSlot() {
  if (semaphore_ != nullptr) semaphore_->release();
}

}  // namespace aio
