// aio::gather: run coroutines concurrently in the current loop and collect
// each one's value or exception.
#ifndef CORVEXA_CORE_PLATFORM_AIO_GATHER_H_
#define CORVEXA_CORE_PLATFORM_AIO_GATHER_H_

#include <cstddef>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "corvexa_core/platform/aio/aio.h"

namespace corvexa_core::aio {

// The outcome of one gathered task: its value or its exception.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::exception_ptr error;
};

// Runs every task concurrently in the current loop, started in item order, and
// waits for all of them; outcome k belongs to task k whatever the finishing
// order. One failing task does not stop the others
// (gather(return_exceptions=True)). Cancelling the awaiting coroutine cancels
// every task still running and, once all have ended, throws
// boost::system::system_error (operation_aborted) instead of giving outcomes.
template <class T>
Task<std::vector<Outcome<T>>> gather(std::vector<Task<T>> tasks);

namespace internal {

// Awaits `task` and stores its value or its exception in `*outcome`; never throws.
template <class T>
Task<void> store_outcome(Task<T> task, Outcome<T>* outcome) {
  try {
    outcome->value.emplace(co_await std::move(task));
  } catch (...) {
    outcome->error = std::current_exception();
  }
}

}  // namespace internal

template <class T>
Task<std::vector<Outcome<T>>> gather(std::vector<Task<T>> tasks) {
  std::vector<Outcome<T>> outcomes(tasks.size());
  if (tasks.empty()) co_return outcomes;
  auto executor = co_await boost::asio::this_coro::executor;
  using Operation = decltype(boost::asio::co_spawn(
      executor, internal::store_outcome(std::move(tasks[0]), &outcomes[0]), boost::asio::deferred));
  std::vector<Operation> operations;
  operations.reserve(tasks.size());
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    operations.push_back(
        boost::asio::co_spawn(executor, internal::store_outcome(std::move(tasks[k]), &outcomes[k]),
                              boost::asio::deferred));
  }
  // store_outcome never throws, so the group's own exception list stays empty.
  co_await boost::asio::experimental::make_parallel_group(std::move(operations))
      .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
  // A cancelled caller gets the cancellation, not the outcomes of the items
  // it cancelled.
  boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  co_return outcomes;
}

}  // namespace corvexa_core::aio

#endif  // CORVEXA_CORE_PLATFORM_AIO_GATHER_H_
