// The broker's batch operations: concurrent batches in the caller's event
// loop, their synchronous wrappers, and the thread-pool batches.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/aio/gather.h"
#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core {

namespace {

// The record's value stays an empty optional, which together with success = false keeps the rule
// that a record holds either a value or an error text.
template <class Record>
Record failure_record(std::string q_id, std::string error) {
  Record record;
  record.q_id = std::move(q_id);
  record.success = false;
  record.error = std::move(error);
  return record;
}

// --- per-item coroutines: every ordinary failure becomes the item's record ---

aio::Task<RubricBatchRecord> generate_single_rubric(ModelBroker& broker,
                                                    RubricRequest question_data) {
  // The request was taken by value, so it lives in the coroutine's frame across the suspension.
  // Its q_id is deliberately left out of the moves into the call: the catch below still needs it
  // after the other fields are gone.
  try {
    Rubric rubric = co_await broker.generateRubric_async(
        std::move(question_data.question), question_data.max_marks,
        std::move(question_data.class_level), std::move(question_data.subject),
        std::move(question_data.reference_answer));
    co_return RubricBatchRecord{std::move(question_data.q_id), true, std::move(rubric), ""};
  } catch (const std::exception& e) {
    co_return failure_record<RubricBatchRecord>(std::move(question_data.q_id), e.what());
  }
}

// Works as generate_single_rubric does. The rubric is moved out of this coroutine's own copy of
// the request, so the caller's rubric is not touched.
aio::Task<RefAnswerBatchRecord> generate_single_ref_answer(ModelBroker& broker,
                                                           RefAnswerRequest answer_data) {
  try {
    std::string ref_answer = co_await broker.generateRefAnswer_async(
        std::move(answer_data.question), std::move(answer_data.rubric),
        std::move(answer_data.class_level), std::move(answer_data.subject));
    co_return RefAnswerBatchRecord{std::move(answer_data.q_id), true, std::move(ref_answer), ""};
  } catch (const std::exception& e) {
    co_return failure_record<RefAnswerBatchRecord>(std::move(answer_data.q_id), e.what());
  }
}

// The third of the per-item coroutines. An exception that is not a std::exception, here as in the
// other two, passes through and is left to run_batch.
aio::Task<EvaluationBatchRecord> evaluate_single_answer(ModelBroker& broker,
                                                        EvaluationRequest eval_data) {
  try {
    EvaluationResult evaluation = co_await broker.evaluateAnswer_async(
        std::move(eval_data.student_answer), std::move(eval_data.question),
        std::move(eval_data.rubric), std::move(eval_data.reference_answer));
    co_return EvaluationBatchRecord{std::move(eval_data.q_id), true, std::move(evaluation), ""};
  } catch (const std::exception& e) {
    co_return failure_record<EvaluationBatchRecord>(std::move(eval_data.q_id), e.what());
  }
}

// Starts one per-item coroutine per item, in item order, gathers them and
// returns their records in item order. An item coroutine that still ends in
// a std::exception gets a failure record; any other exception propagates.
template <class Record, class Item>
aio::Task<std::vector<Record>> run_batch(ModelBroker& broker, std::vector<Item> items,
                                         aio::Task<Record> (*per_item)(ModelBroker&, Item)) {
  std::vector<Record> records;
  // An empty batch finishes here without starting a coroutine or reaching gather.
  if (items.empty()) co_return records;

  std::vector<std::string> q_ids;
  std::vector<aio::Task<Record>> tasks;
  q_ids.reserve(items.size());
  tasks.reserve(items.size());
  for (Item& item : items) {
    // Copied before the item is moved away in the next step. If the coroutine fails, this list is
    // the one place where run_batch can still find the identifier for position i.
    q_ids.push_back(item.q_id);
    tasks.push_back(per_item(broker, std::move(item)));
  }

  // One failing task does not end the wait for the others: each outcome carries its own value or
  // error. Outcomes line up with `tasks`, so index i means the same item in q_ids, even when two
  // items share a q_id.
  std::vector<aio::Outcome<Record>> outcomes = co_await aio::gather(std::move(tasks));
  records.reserve(outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (!outcomes[i].error) {
      records.push_back(std::move(*outcomes[i].value));
      continue;
    }
    try {
      // Rethrowing is how the type behind an exception_ptr is examined. A std::exception turns
      // into a record; anything else leaves run_batch at this point, and the records collected so
      // far are dropped with it.
      std::rethrow_exception(outcomes[i].error);
    } catch (const std::exception& e) {
      records.push_back(failure_record<Record>(q_ids[i], e.what()));
    }
  }
  co_return records;
}

}  // namespace

// One synchronous batch: holds the broker's synchronous-batch lock and puts
// a fresh semaphore in place of the broker's for as long as it lives, then
// restores the one it found.
class ModelBroker::SyncBatch {
 public:
  // batch_lock_ is taken in the initializer list and held for the object's whole life, so a second
  // synchronous batch on this broker blocks here until the first is done. The semaphore mutex
  // guards just the swap and is released when the constructor ends. The order is batch lock first,
  // semaphore mutex second.
  SyncBatch(ModelBroker& broker, std::shared_ptr<aio::Semaphore> fresh)
      : broker_(broker), batch_lock_(broker.sync_batch_mutex_) {
    std::lock_guard<std::mutex> lock(broker_.semaphore_mutex_);
    kept_ = std::exchange(broker_._request_semaphore, std::move(fresh));
  }
  // The body runs before the members are destroyed, so the old semaphore is back in place before
  // batch_lock_ lets the next batch in. Otherwise that batch could keep the temporary semaphore as
  // the one to restore.
  ~SyncBatch() {
    std::lock_guard<std::mutex> lock(broker_.semaphore_mutex_);
    broker_._request_semaphore = std::move(kept_);
  }
  SyncBatch(const SyncBatch&) = delete;
  SyncBatch& operator=(const SyncBatch&) = delete;

  // Runs `batch` over `items` to completion in a new event loop of its own
  // under a fresh semaphore of max_concurrent_requests slots. Refuses (with
  // `refusal`) when a loop already runs in this thread. A std::exception from
  // any of this gives every item the record "Sync wrapper error: " + its text.
  template <class Record, class Item, class Batch>
  static std::vector<Record> run(ModelBroker& broker, const std::vector<Item>& items,
                                 const char* refusal, Batch batch) {
    // Declared outside the try block so that the failure records are built after SyncBatch is
    // gone, with the lock released and the semaphore restored.
    std::string error;
    try {
      // Checked before the lock is taken, so a refused call neither blocks the running loop on
      // another batch nor disturbs the semaphore.
      if (aio::loop_running_in_this_thread()) throw std::runtime_error(refusal);
      // Read anew on each call, which is why a changed limit takes effect at the next synchronous
      // batch.
      const int slots = broker.max_concurrent_requests;
      // A negative value has to be stopped before the cast to size_t below, where -1 would become
      // an enormous number of slots.
      if (slots < 0) throw py::ValueError("Semaphore initial value must be >= 0");
      // A semaphore without slots would leave every item waiting for ever.
      if (slots == 0) throw py::ValueError("max_concurrent_requests must be at least 1");
      SyncBatch scope(broker, std::make_shared<aio::Semaphore>(static_cast<size_t>(slots)));
      // `batch` copies the items into the coroutine, so `items` is still whole if a failure has to
      // be reported for each of them. The result is complete before `scope` is destroyed.
      return aio::run(batch(items));
    } catch (const std::exception& e) {
      error = std::string("Sync wrapper error: ") + e.what();
    }
    std::vector<Record> records;
    records.reserve(items.size());
    // The same text goes to each item. With no items the caller gets an empty vector, so a refusal
    // of an empty batch is not visible.
    for (const Item& item : items) records.push_back(failure_record<Record>(item.q_id, error));
    return records;
  }

 private:
  ModelBroker& broker_;
  std::lock_guard<std::mutex> batch_lock_;
  std::shared_ptr<aio::Semaphore> kept_;
};

// --- concurrent batches ------------------------------------------------------

aio::Task<std::vector<RubricBatchRecord>> ModelBroker::generate_rubrics_batch_async(
    std::vector<RubricRequest> questions_data) {
  // Not a coroutine itself: it hands on run_batch's task, which owns the items by value, so the
  // caller's vector need not outlive this call. Nothing swaps the semaphore here; the batch shares
  // the broker's current one with other callers.
  return run_batch(*this, std::move(questions_data), &generate_single_rubric);
}

aio::Task<std::vector<RefAnswerBatchRecord>> ModelBroker::generate_ref_answers_batch_async(
    std::vector<RefAnswerRequest> ref_answer_data) {
  return run_batch(*this, std::move(ref_answer_data), &generate_single_ref_answer);
}

aio::Task<std::vector<EvaluationBatchRecord>> ModelBroker::evaluate_answers_batch_async(
    std::vector<EvaluationRequest> evaluation_data) {
  return run_batch(*this, std::move(evaluation_data), &evaluate_single_answer);
}

// --- synchronous batches -----------------------------------------------------

std::vector<RubricBatchRecord> ModelBroker::generate_rubrics_batch_sync(
    const std::vector<RubricRequest>& questions_data) {
  // SyncBatch::run takes the asynchronous form as its last argument, so both forms share one path
  // through run_batch and differ in the loop and the semaphore they run under.
  return SyncBatch::run<RubricBatchRecord>(
      *this, questions_data,
      "Cannot call generate_rubrics_batch_sync from within an async context. "
      "Use generate_rubrics_batch_async instead.",
      [this](const std::vector<RubricRequest>& items) {
        // Passing a const reference to a by-value parameter makes the copy that leaves
        // questions_data intact.
        return generate_rubrics_batch_async(items);
      });
}

std::vector<RefAnswerBatchRecord> ModelBroker::generate_ref_answers_batch_sync(
    const std::vector<RefAnswerRequest>& ref_answer_data) {
  return SyncBatch::run<RefAnswerBatchRecord>(
      *this, ref_answer_data,
      "Cannot call generate_ref_answers_batch_sync from within an async context. "
      "Use generate_ref_answers_batch_async instead.",
      [this](const std::vector<RefAnswerRequest>& items) {
        return generate_ref_answers_batch_async(items);
      });
}

std::vector<EvaluationBatchRecord> ModelBroker::evaluate_answers_batch_sync(
    const std::vector<EvaluationRequest>& evaluation_data) {
  return SyncBatch::run<EvaluationBatchRecord>(
      *this, evaluation_data,
      "Cannot call evaluate_answers_batch_sync from within an async context. "
      "Use evaluate_answers_batch_async instead.",
      [this](const std::vector<EvaluationRequest>& items) {
        return evaluate_answers_batch_async(items);
      });
}

// --- thread-pool batches -----------------------------------------------------

void ModelBroker::_run_task_pool(std::size_t count, std::optional<int> max_workers,
                                 const std::function<void(std::size_t)>& run_task,
                                 const std::function<void(std::size_t, std::string)>& failed) {
  // Only an absent max_workers falls back to the broker's limit; an explicit 0 is kept and refused
  // by the next check.
  const int pool_size = max_workers.value_or(max_concurrent_requests);
  // Comes before the test for an empty batch, so a bad pool size throws even when there is nothing
  // to run.
  if (pool_size < 1) throw py::ValueError("max_workers must be greater than 0");
  if (count == 0) return;

  // Workers take tasks in input order from `next`. The first exception
  // outside std::exception is kept and rethrown once every worker has joined.
  std::atomic<std::size_t> next{0};
  // Set only when a thread cannot be started. A task that throws, whatever the type, does not stop
  // the remaining tasks.
  std::atomic<bool> stop{false};
  std::mutex foreign_mutex;
  std::exception_ptr foreign_error;

  auto work = [&] {
    while (!stop.load()) {
      // The atomic increment gives each index to exactly one worker. Workers that find no task
      // left push `next` past `count`, which is harmless because the value is compared before it
      // is used.
      const std::size_t k = next.fetch_add(1);
      if (k >= count) return;
      try {
        run_task(k);
      } catch (const std::exception& e) {
        // Called on the worker's thread, so `failed`, like `run_task`, may run at the same time
        // for different k.
        failed(k, "Error in task " + std::to_string(k) + ": " + e.what());
      } catch (...) {
        std::lock_guard<std::mutex> lock(foreign_mutex);
        // Several workers can arrive here together; the mutex makes "first" well defined and later
        // exceptions are discarded.
        if (!foreign_error) foreign_error = std::current_exception();
      }
    }
  };

  // No more threads than tasks: a pool size of 8 with 3 tasks starts 3.
  const std::size_t thread_count = std::min(static_cast<std::size_t>(pool_size), count);
  std::vector<std::thread> workers;
  // Space for all handles is obtained before the first thread starts, so growing the vector cannot
  // fail while threads are running.
  workers.reserve(thread_count);
  try {
    for (std::size_t i = 0; i < thread_count; ++i) workers.emplace_back(work);
  } catch (...) {
    // A thread could not be started: let the running tasks end, start no more.
    stop.store(true);
    // Joining is required before the rethrow, since destroying a std::thread that is still
    // joinable ends the process.
    for (std::thread& worker : workers) worker.join();
    throw;
  }
  // The workers refer to this function's locals, so it must not return before they have ended.
  // After the joins, foreign_error can also be read without its mutex.
  for (std::thread& worker : workers) worker.join();

  if (foreign_error) std::rethrow_exception(foreign_error);
}

std::vector<TaskResult<Rubric>> ModelBroker::generate_rubrics_batch(
    const std::vector<RubricRequest>& questions_data, std::optional<int> max_workers) {
  std::vector<std::function<Rubric()>> tasks;
  tasks.reserve(questions_data.size());
  for (const RubricRequest& item : questions_data) {
    // The item is captured by reference to avoid copying it, so a task is valid only as long as
    // questions_data. Each task calls the blocking generateRubric, which is why this form needs
    // threads and no event loop.
    tasks.push_back([this, &item] {
      return generateRubric(item.question, item.max_marks, item.class_level, item.subject,
                            item.reference_answer);
    });
  }
  return run_concurrent_tasks(std::move(tasks), max_workers);
}

std::vector<TaskResult<std::string>> ModelBroker::generate_ref_answers_batch(
    const std::vector<RefAnswerRequest>& ref_answer_data, std::optional<int> max_workers) {
  std::vector<std::function<std::string()>> tasks;
  tasks.reserve(ref_answer_data.size());
  for (const RefAnswerRequest& item : ref_answer_data) {
    // The const reference also keeps the tasks from changing the caller's rubric, which several
    // threads may be reading.
    tasks.push_back([this, &item] {
      return generateRefAnswer(item.question, item.rubric, item.class_level, item.subject);
    });
  }
  return run_concurrent_tasks(std::move(tasks), max_workers);
}

std::vector<TaskResult<EvaluationResult>> ModelBroker::evaluate_answers_batch(
    const std::vector<EvaluationRequest>& evaluation_data, std::optional<int> max_workers) {
  std::vector<std::function<EvaluationResult()>> tasks;
  tasks.reserve(evaluation_data.size());
  for (const EvaluationRequest& item : evaluation_data) {
    // Evaluations go through the same pool: results come back by input position, and a
    // std::exception from one of them becomes the text "Error in task N: ..." in its entry.
    tasks.push_back([this, &item] {
      return evaluateAnswer(item.student_answer, item.question, item.rubric, item.reference_answer);
    });
  }
  return run_concurrent_tasks(std::move(tasks), max_workers);
}

}  // namespace corvexa_core
