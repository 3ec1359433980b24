// Event-loop helpers on Boost.Asio coroutines: run a coroutine to completion,
// an async semaphore, sleep, and a probe for a running loop. gather is in
// platform/aio/gather.h.
//
// Semaphore may be shared by loops of several threads; everything else here
// is used from the thread that runs the loop.
#ifndef CORVEXA_CORE_PLATFORM_AIO_AIO_H_
#define CORVEXA_CORE_PLATFORM_AIO_AIO_H_

#include <cstddef>
#include <exception>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corvexa_core/platform/aio/task.h"  // IWYU pragma: export

namespace corvexa_core::aio {

// True while an event loop runs in the calling thread: one started by run(),
// a thread marked by LoopScope, or any Asio io_context or thread pool that is
// running handlers in this thread (the caller is then inside one of them).
bool loop_running_in_this_thread();

// Marks the calling thread as running a loop for as long as it lives; run()
// uses one, and callers that run their own io_context may too.
class LoopScope {
 public:
  LoopScope();
  ~LoopScope();
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;
};

// Runs `task` to completion in a new io_context on the calling thread and
// returns its result or rethrows its exception. The loop is gone afterwards.
// Like asyncio.run, refuses (std::runtime_error) when a loop already runs in
// this thread.
template <class T>
T run(Task<T> task);
void run(Task<void> task);

// True when `e` is the error of an awaited operation that ended because its
// coroutine was cancelled (boost::system::system_error, operation_aborted).
bool is_cancellation(const std::exception& e);

// Suspends the calling coroutine for `seconds` (<= 0 returns at once, after a yield).
Task<void> sleep(double seconds);

// A counting semaphore for coroutines. Not bound to a loop when built: each
// waiter is resumed through its own coroutine's executor, so one semaphore
// serves successive loops, and loops of several threads at once (every
// operation may be called from any thread). Waiters are served in arrival
// order; a released slot goes to the oldest waiter, never to a newcomer. A
// waiting coroutine keeps its loop alive (a loop whose only work is waiting
// never ends, as in asyncio); cancelling the wait (Asio per-operation
// cancellation) removes the waiter and throws boost::system::system_error
// (operation_aborted). A waiter lives no longer than its loop: when a loop's
// execution context is destroyed, its waiters leave the queue, and a slot
// handed to a waiter whose turn never came is free again.
class Semaphore {
 public:
  explicit Semaphore(std::size_t slots);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a free slot at once when there is one and nobody waits; otherwise
  // suspends until release() hands this waiter a slot.
  Task<void> acquire();
  // Frees a slot, handing it to the oldest waiter if any.
  void release();
  // Free slots right now.
  std::size_t available() const;
  // Coroutines waiting right now.
  std::size_t waiting() const;

  struct State;  // the count and the queue; defined in aio.cc

 private:
  std::shared_ptr<State> state_;  // shared with slots handed out but not yet taken
};

// Holds one slot of a semaphore; releases it on every way out.
class SemaphoreSlot {
 public:
  // Waits for a slot of `semaphore` (which must outlive the slot) and holds it.
  static Task<SemaphoreSlot> take(Semaphore& semaphore);
  SemaphoreSlot(SemaphoreSlot&& other) noexcept;
  SemaphoreSlot& operator=(SemaphoreSlot&&) = delete;
  ~SemaphoreSlot();

 private:
  explicit SemaphoreSlot(Semaphore* s) : semaphore_(s) {}
  Semaphore* semaphore_;  // null once moved from
};

}  // namespace corvexa_core::aio

#include "corvexa_core/platform/aio/internal/aio_impl.h"  // IWYU pragma: export

#endif  // CORVEXA_CORE_PLATFORM_AIO_AIO_H_
