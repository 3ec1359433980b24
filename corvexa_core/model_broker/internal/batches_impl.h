// Template definition of ModelBroker::run_concurrent_tasks; included by model_broker_impl.h.
#ifndef CORVEXA_CORE_MODEL_BROKER_INTERNAL_BATCHES_IMPL_H_
#define CORVEXA_CORE_MODEL_BROKER_INTERNAL_BATCHES_IMPL_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pytext/errors.h"

namespace corvexa_core {

template <class R>
std::vector<TaskResult<R>> ModelBroker::run_concurrent_tasks(std::vector<std::function<R()>> tasks,
                                                             std::optional<int> max_workers) {
  const int pool_size = max_workers.value_or(max_concurrent_requests);
  if (pool_size < 1) throw py::ValueError("max_workers must be greater than 0");

  std::vector<TaskResult<R>> results(tasks.size());
  if (tasks.empty()) return results;

  // Workers take tasks in input order from `next`; each writes only the entry
  // of the task it took, so the entries need no lock. The first exception
  // outside std::exception is kept and rethrown once every worker has joined.
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex foreign_mutex;
  std::exception_ptr foreign_error;

  auto work = [&] {
    while (!stop.load()) {
      const size_t k = next.fetch_add(1);
      if (k >= tasks.size()) return;
      try {
        results[k].value.emplace(tasks[k]());
      } catch (const std::exception& e) {
        results[k].error = "Error in task " + std::to_string(k) + ": " + e.what();
      } catch (...) {
        std::lock_guard<std::mutex> lock(foreign_mutex);
        if (!foreign_error) foreign_error = std::current_exception();
      }
    }
  };

  const size_t thread_count = std::min(static_cast<size_t>(pool_size), tasks.size());
  std::vector<std::thread> workers;
  workers.reserve(thread_count);
  try {
    for (size_t i = 0; i < thread_count; ++i) workers.emplace_back(work);
  } catch (...) {
    // A thread could not be started: let the running tasks end, start no more.
    stop.store(true);
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  for (std::thread& worker : workers) worker.join();

  if (foreign_error) std::rethrow_exception(foreign_error);
  return results;
}

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_MODEL_BROKER_INTERNAL_BATCHES_IMPL_H_
