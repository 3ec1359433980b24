// Template bodies of corvexa_core/platform/aio/aio.h. Include aio.h, not this file.
#ifndef CORVEXA_CORE_PLATFORM_AIO_INTERNAL_AIO_IMPL_H_
#define CORVEXA_CORE_PLATFORM_AIO_INTERNAL_AIO_IMPL_H_

#include <optional>
#include <utility>

#include "corvexa_core/platform/aio/aio.h"  // the declarations; it includes this file at its end

namespace corvexa_core::aio {
namespace internal {

// Awaits `task` and stores its value in `*value`.
template <class T>
Task<void> store_value(Task<T> task, std::optional<T>* value) {
  value->emplace(co_await std::move(task));
}

// Runs `task` in a fresh io_context on this thread; rethrows its exception.
void run_void(Task<void> task);

}  // namespace internal

template <class T>
T run(Task<T> task) {
  std::optional<T> value;
  internal::run_void(internal::store_value(std::move(task), &value));
  return std::move(*value);
}

}  // namespace corvexa_core::aio

#endif  // CORVEXA_CORE_PLATFORM_AIO_INTERNAL_AIO_IMPL_H_
