// Template definition of ModelBroker::run_concurrent_tasks; included by
// model_broker.h. The pool itself is ModelBroker::_run_task_pool (batches.cc).
#ifndef CORVEXA_CORE_MODEL_BROKER_INTERNAL_BATCHES_IMPL_H_
#define CORVEXA_CORE_MODEL_BROKER_INTERNAL_BATCHES_IMPL_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvexa_core/model_broker/model_broker.h"  // the declarations; it includes this file at its end

namespace corvexa_core {

template <class R>
std::vector<TaskResult<R>> ModelBroker::run_concurrent_tasks(std::vector<std::function<R()>> tasks,
                                                             std::optional<int> max_workers) {
  // Each task writes only its own entry, so the entries need no lock.
  std::vector<TaskResult<R>> results(tasks.size());
  _run_task_pool(
      tasks.size(), max_workers, [&](std::size_t k) { results[k].value.emplace(tasks[k]()); },
      [&](std::size_t k, std::string text) { results[k].error = std::move(text); });
  return results;
}

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_MODEL_BROKER_INTERNAL_BATCHES_IMPL_H_
