#include "corvexa_core/platform/aio/aio.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace corvexa_core::aio {
namespace {

thread_local int loop_depth = 0;

}  // namespace

bool loop_running_in_this_thread() {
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
  if (error) std::rethrow_exception(error);
  if (!finished) throw std::logic_error("aio::run: the loop stopped before the task finished");
}

}  // namespace internal

void run(Task<void> task) { internal::run_void(std::move(task)); }

bool is_cancellation(const std::exception& e) {
  const auto* error = dynamic_cast<const boost::system::system_error*>(&e);
  return error != nullptr && error->code() == boost::asio::error::operation_aborted;
}

Task<void> sleep(double seconds) {
  auto executor = co_await boost::asio::this_coro::executor;
  if (!(seconds > 0)) {
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return;
  }
  // Beyond about 30 years the clock's tick count would overflow.
  seconds = std::min(seconds, 1e9);
  boost::asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// --- Semaphore -----------------------------------------------------------------
//
// A waiter belongs to the loop (execution context) of its coroutine. Every
// context with waiters has a LoopWaiters record, kept by a service of that
// context; when the context shuts down, the service takes the context's
// waiters out of their semaphores and drops them, and a completion posted to
// the context that never runs gives its slot back. So no semaphore keeps a
// waiter, or loses a slot, of a loop that is gone.
//
// Locks: a semaphore's State::mutex may be held while taking a LoopWaiters
// mutex, never the other way round. No handler is destroyed under a lock
// (dropping a coroutine may release other slots).

namespace {

struct Waiter;

// The queued waiters of one execution context.
struct LoopWaiters {
  std::mutex mutex;
  bool shut_down = false;  // the context is going; nothing more is posted to it
  std::unordered_map<const Waiter*, std::weak_ptr<Waiter>> waiters;
};

}  // namespace

struct Semaphore::State : std::enable_shared_from_this<Semaphore::State> {
  explicit State(std::size_t slots) : available(slots) {}

  // Frees a slot, handing it to the oldest waiter whose loop still runs.
  void release();
  // Takes a cancelled waiter out of the queue and completes it with
  // operation_aborted; nothing when it is no longer queued.
  void cancel(const Waiter* waiter);
  // Takes `waiter` out of the queue, if it is there.
  void remove(const Waiter* waiter);

  std::mutex mutex;
  std::size_t available;                       // zero whenever waiters is not empty
  std::list<std::shared_ptr<Waiter>> waiters;  // oldest first
};

namespace {

// A slot handed to a waiter whose completion has not run yet. If the
// completion is destroyed unrun (its loop went away), the slot goes back.
class Grant {
 public:
  Grant() = default;
  explicit Grant(std::weak_ptr<Semaphore::State> from) : from_(std::move(from)) {}
  Grant(Grant&& other) noexcept : from_(std::move(other.from_)) { other.from_.reset(); }
  Grant& operator=(Grant&&) = delete;
  ~Grant() {
    if (auto state = from_.lock()) state->release();
  }
  // The slot now belongs to the waiter (or to whoever called this).
  void consume() { from_.reset(); }

 private:
  std::weak_ptr<Semaphore::State> from_;
};

// A suspended acquire(): its executor (tracking work, so the loop stays alive
// while it waits), the cancellation slot it listens on, its semaphore and its
// loop's record; WaiterFor adds the completion handler.
struct Waiter {
  virtual ~Waiter() = default;

  // Posts the completion to the waiter's executor, as a fresh turn of its
  // loop, unless that loop is shutting down: then nothing is posted, the
  // grant is not used and the result is false. The waiter is spent either way.
  bool complete(boost::system::error_code ec, Grant grant) {
    std::lock_guard<std::mutex> lock(loop->mutex);
    loop->waiters.erase(this);
    if (loop->shut_down) {
      grant.consume();
      return false;
    }
    post(ec, std::move(grant));
    return true;
  }

  virtual void post(boost::system::error_code ec, Grant grant) = 0;

  boost::asio::any_io_executor executor;
  boost::asio::cancellation_slot slot;
  std::weak_ptr<Semaphore::State> semaphore;
  std::shared_ptr<LoopWaiters> loop;
};

template <class Handler>
struct WaiterFor : Waiter {
  explicit WaiterFor(Handler h) : handler(std::move(h)) {}

  void post(boost::system::error_code ec, Grant grant) override {
    // The slot is cleared in the loop's own thread, where it is emitted.
    boost::asio::post(std::move(executor), [handler = std::move(handler), ec, slot = slot,
                                            grant = std::move(grant)]() mutable {
      grant.consume();
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
  }

  Handler handler;
};

// Keeps the LoopWaiters record of one execution context and empties it when
// the context shuts down, before the context destroys its pending handlers.
class WaiterService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit WaiterService(boost::asio::execution_context& context)
      : service(context), loop_(std::make_shared<LoopWaiters>()) {}

  const std::shared_ptr<LoopWaiters>& loop() const { return loop_; }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> dropped;
    {
      std::lock_guard<std::mutex> lock(loop_->mutex);
      loop_->shut_down = true;
      for (auto& entry : loop_->waiters) {
        if (auto waiter = entry.second.lock()) dropped.push_back(std::move(waiter));
      }
      loop_->waiters.clear();
    }
    for (const auto& waiter : dropped) {
      if (auto semaphore = waiter->semaphore.lock()) semaphore->remove(waiter.get());
    }
    // The waiters go here, and with them their coroutines, which the context
    // destroys with the rest of its work.
  }

  std::shared_ptr<LoopWaiters> loop_;
};

boost::asio::execution_context::id WaiterService::id;

}  // namespace

void Semaphore::State::release() {
  for (;;) {
    std::shared_ptr<Waiter> oldest;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (waiters.empty()) {
        ++available;
        return;
      }
      oldest = std::move(waiters.front());
      waiters.pop_front();
    }
    if (oldest->complete({}, Grant(weak_from_this()))) return;
    // Its loop is going: offer the slot to the next waiter.
  }
}

void Semaphore::State::cancel(const Waiter* waiter) {
  std::shared_ptr<Waiter> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find_if(waiters.begin(), waiters.end(),
                           [waiter](const auto& w) { return w.get() == waiter; });
    if (it == waiters.end()) return;
    cancelled = std::move(*it);
    waiters.erase(it);
  }
  // Called from the slot's own handler, which must not be cleared under it.
  cancelled->slot = boost::asio::cancellation_slot();
  cancelled->complete(boost::asio::error::operation_aborted, Grant());
}

void Semaphore::State::remove(const Waiter* waiter) {
  std::shared_ptr<Waiter> removed;  // dropped after the lock
  std::lock_guard<std::mutex> lock(mutex);
  auto it = std::find_if(waiters.begin(), waiters.end(),
                         [waiter](const auto& w) { return w.get() == waiter; });
  if (it == waiters.end()) return;
  removed = std::move(*it);
  waiters.erase(it);
}

Semaphore::Semaphore(std::size_t slots) : state_(std::make_shared<State>(slots)) {}

Semaphore::~Semaphore() {
  // Waiters left behind are dropped with their coroutines, as a discarded
  // asyncio semaphore drops its waiters.
  std::list<std::shared_ptr<Waiter>> left;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    left.swap(state_->waiters);
  }
  for (const auto& waiter : left) {
    {
      std::lock_guard<std::mutex> lock(waiter->loop->mutex);
      waiter->loop->waiters.erase(waiter.get());
    }
    if (waiter->slot.is_connected()) waiter->slot.clear();
  }
}

Task<void> Semaphore::acquire() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->available > 0 && state_->waiters.empty()) {
      --state_->available;
      co_return;
    }
  }
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                       void(boost::system::error_code)>(
      // Captures only a plain pointer: GCC 12 may destroy a temporary of a
      // co_await expression twice, so the initiation holds nothing that counts.
      [raw_state = state_.get()](auto handler) {
        std::shared_ptr<State> state = raw_state->shared_from_this();
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto executor = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
        boost::asio::execution_context& context =
            boost::asio::query(executor, boost::asio::execution::context);
        auto waiter = std::make_shared<WaiterFor<decltype(handler)>>(std::move(handler));
        waiter->slot = slot;
        waiter->executor = std::move(executor);
        waiter->semaphore = state;
        waiter->loop = boost::asio::use_service<WaiterService>(context).loop();

        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->available > 0 && state->waiters.empty()) {
          // A slot came free since the first look: take it, resume at once.
          --state->available;
          lock.unlock();
          if (!waiter->complete({}, Grant(state))) state->release();
          return;
        }
        {
          std::lock_guard<std::mutex> loop_lock(waiter->loop->mutex);
          // A context that is shutting down runs nothing more; its coroutine
          // is dropped with it.
          if (waiter->loop->shut_down) return;
          waiter->loop->waiters.emplace(waiter.get(), waiter);
        }
        if (waiter->slot.is_connected()) {
          std::weak_ptr<State> weak = state;
          const Waiter* key = waiter.get();
          waiter->slot.assign([weak, key](boost::asio::cancellation_type) {
            if (auto s = weak.lock()) s->cancel(key);
          });
        }
        state->waiters.push_back(std::move(waiter));
      },
      boost::asio::use_awaitable);
}

void Semaphore::release() { state_->release(); }

std::size_t Semaphore::available() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waiters.size();
}

Task<SemaphoreSlot> SemaphoreSlot::take(Semaphore& semaphore) {
  co_await semaphore.acquire();
  co_return SemaphoreSlot(&semaphore);
}

SemaphoreSlot::SemaphoreSlot(SemaphoreSlot&& other) noexcept
    : semaphore_(std::exchange(other.semaphore_, nullptr)) {}

SemaphoreSlot::~SemaphoreSlot() {
  if (semaphore_ != nullptr) semaphore_->release();
}

}  // namespace corvexa_core::aio
