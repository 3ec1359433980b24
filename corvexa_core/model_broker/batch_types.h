// The records that cross the batch boundary of the model broker: request
// items, per-item result records, evaluation results and thread-pool results.
#ifndef CORVEXA_CORE_MODEL_BROKER_BATCH_TYPES_H_
#define CORVEXA_CORE_MODEL_BROKER_BATCH_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvexa_core/datastructures/rubric.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {

// One rubric request. An empty reference_answer means none.
struct RubricRequest {
  std::string q_id;
  std::string question;
  double max_marks = 0.0;
  std::string class_level;
  std::string subject;
  std::string reference_answer;
};

struct RefAnswerRequest {
  std::string q_id;
  std::string question;
  Rubric rubric;
  std::string class_level;
  std::string subject;
};

struct EvaluationRequest {
  std::string q_id;
  std::string student_answer;
  std::string question;
  Rubric rubric;  // the evaluation works on a copy
  std::string reference_answer;
};

// The outcome of one evaluation. awarded_marks and total_marks are the integer
// 0 when nothing was summed, a float otherwise. total_marks and
// fulfilled_criteria_indices are set by the coroutine form only.
struct EvaluationResult {
  Rubric rubric;
  py::Number awarded_marks;
  std::string feedback;
  std::optional<py::Number> total_marks;
  std::optional<std::vector<int64_t>> fulfilled_criteria_indices;
};

// Per-item records of the concurrent and synchronous batches, in item order.
// On success the value is set and `error` is empty; on failure the value is
// empty and `error` holds the failure's message text unchanged.
struct RubricBatchRecord {
  std::string q_id;
  bool success = false;
  std::optional<Rubric> rubric;
  std::string error;
};

struct RefAnswerBatchRecord {
  std::string q_id;
  bool success = false;
  std::optional<std::string> ref_answer;
  std::string error;
};

struct EvaluationBatchRecord {
  std::string q_id;
  bool success = false;
  std::optional<EvaluationResult> evaluation;
  std::string error;
};

// One entry of a thread-pool batch: exactly one of the task's value and its
// failure text "Error in task N: <message>" (N counted from 0) is set.
template <class R>
struct TaskResult {
  std::optional<R> value;
  std::optional<std::string> error;
  bool ok() const { return value.has_value(); }
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_MODEL_BROKER_BATCH_TYPES_H_
