// Evaluation of answers: every eligible answer of a sheet in one broker batch,
// or one answer by its question identifier.
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"
#include "corvexa_core/script_marker/internal/collaborators.h"
#include "corvexa_core/script_marker/internal/report_text.h"
#include "corvexa_core/script_marker/script_marker.h"

namespace corvexa_core {

using script_marker_internal::print_tagged;
using script_marker_internal::require;
using script_marker_internal::require_inputs;

namespace {

// Says whether a question can be evaluated and, if not, why. The reason picks both the printed
// skip line and the text in a SkipRecord.
enum class Eligibility { kEligible, kNoRubric, kNoReferenceAnswer };

// A rubric with criteria comes first, then a reference answer that is not blank.
Eligibility eligibility(const Question& question) {
  // Checked first, so a question that lacks both parts is reported as having no rubric. Callers
  // dereference the rubric and the reference answer without a check of their own once they have
  // seen kEligible, so both tests must stay here.
  if (!question.rubric || question.rubric->criteria.empty()) return Eligibility::kNoRubric;
  // Stripping serves only this test; the reference answer goes to the broker with its white space.
  if (!question.reference_answer || py::strip(*question.reference_answer).empty()) {
    return Eligibility::kNoReferenceAnswer;
  }
  return Eligibility::kEligible;
}

// Prints the skip line of an ineligible answer; true when it was skipped.
bool skipped(const std::string& q_id, Eligibility why) {
  switch (why) {
    case Eligibility::kNoRubric:
      print_tagged("  Skipping " + q_id + " - no rubric available");
      return true;
    case Eligibility::kNoReferenceAnswer:
      print_tagged("  Skipping " + q_id + " - no reference answer available");
      return true;
    case Eligibility::kEligible:
      break;
  }
  // Reached only for kEligible, where nothing is printed.
  return false;
}

// The request items of every eligible answer, in the sheet's order. An
// answer to a question the paper lacks throws the paper's py::KeyError; the
// paper is only needed once there is an answer.
std::vector<EvaluationRequest> evaluation_items(
    Answersheet& answersheet, const std::shared_ptr<QuestionPaper>& question_paper) {
  std::vector<EvaluationRequest> items;
  for (const std::string& q_id : answersheet.get_question_ids()) {
    // Asked for inside the loop, so a sheet without answers gets through with no paper.
    const Question& question = require(question_paper, "get_question").get_question(q_id);
    const Answer& answer = answersheet.get_answer(q_id);
    // Must come before the item is built, which dereferences the optional rubric and reference
    // answer.
    if (skipped(q_id, eligibility(question))) continue;
    items.push_back(EvaluationRequest{.q_id = q_id,
                                      .student_answer = answer.text,
                                      .question = question.text,
                                      .rubric = *question.rubric,
                                      .reference_answer = *question.reference_answer});
  }
  return items;
}

// Applies the batch's records in order: stores each success on its answer,
// prints one line per record and returns the applied evaluations. A record
// that cannot be applied is printed and left out.
ScriptMarker::EvaluatedResults apply_records(const std::vector<EvaluationBatchRecord>& records,
                                             Answersheet& answersheet,
                                             QuestionPaper& question_paper) {
  ScriptMarker::EvaluatedResults results;
  int evaluated_count = 0;
  for (const EvaluationBatchRecord& record : records) {
    // The try covers one record, so a failure on one answer does not keep the later records from
    // being applied.
    try {
      if (!record.success) {
        print_tagged("    Error evaluating answer for " + record.q_id + ": " + record.error);
        // A failure reported by the broker leaves the answer untouched and adds nothing to the
        // results or the count.
        continue;
      }
      // A success without an evaluation is thrown to the handler below, which prints it like any
      // other record that cannot be applied.
      if (!record.evaluation) throw py::KeyError("evaluation");
      const EvaluationResult& evaluation = *record.evaluation;
      Answer& answer = answersheet.get_answer(record.q_id);
      answer.set_eval_rubric(evaluation.rubric);
      answer.set_feedback(evaluation.feedback);
      const double max_marks = question_paper.get_question(record.q_id).max_marks;
      print_tagged("    " + record.q_id + ": Awarded " + py::repr(evaluation.awarded_marks) + "/" +
                   py::repr(max_marks) + " marks");
      // If a question identifier comes twice, the later evaluation replaces the earlier one in the
      // results.
      results.insert_or_assign(record.q_id,
                               AnswerEvaluation{.rubric = evaluation.rubric,
                                                .awarded_marks = evaluation.awarded_marks,
                                                .feedback = evaluation.feedback});
      ++evaluated_count;
    } catch (const std::exception& e) {
      print_tagged("    Error processing result for " + record.q_id + ": " + e.what());
    }
  }
  // Printed even when no record could be applied, with a count of 0.
  print_tagged("Evaluated " + std::to_string(evaluated_count) +
               " answers successfully using concurrent processing");
  return results;
}

// Prints the line that ends a run without items; true when there are none.
bool nothing_to_evaluate(const std::vector<EvaluationRequest>& items) {
  if (!items.empty()) return false;
  print_tagged("No valid questions found for evaluation");
  return true;
}

void print_processing(const std::vector<EvaluationRequest>& items) {
  print_tagged("  Processing " + std::to_string(items.size()) + " evaluations concurrently...");
}

// Stores an evaluation on its answer, prints the award line and gives the result.
AnswerEvaluation store_single(const EvaluationResult& result, Answer& answer, double max_marks) {
  // Only the rubric and the feedback are stored on the answer; the awarded marks go out through
  // the returned evaluation.
  answer.set_eval_rubric(result.rubric);
  answer.set_feedback(result.feedback);
  print_tagged("    Awarded: " + py::repr(result.awarded_marks) + "/" + py::repr(max_marks) +
               " marks");
  return AnswerEvaluation{
      .rubric = result.rubric, .awarded_marks = result.awarded_marks, .feedback = result.feedback};
}

SkipRecord skip_record(const std::string& q_id, Eligibility why) {
  // Meant for ineligible answers only: whatever is not kNoRubric gets the reason "no reference
  // answer", so callers go through skipped() first.
  return SkipRecord{.qid = q_id,
                    .status = "skipped",
                    .reason = why == Eligibility::kNoRubric ? "no rubric" : "no reference answer"};
}

// The blocking single evaluation behind both synchronous internal steps;
// `progress` ends the "Evaluating" line.
SingleEvaluation evaluate_single(ScriptMarker& marker, const std::string& q_id,
                                 const std::shared_ptr<Answersheet>& answersheet,
                                 const std::shared_ptr<QuestionPaper>& question_paper,
                                 const std::string& progress) {
  // The question is looked up before the answer, so when both are missing the error comes from the
  // paper.
  const Question& question = require(question_paper, "get_question").get_question(q_id);
  Answer& answer = require(answersheet, "get_answer").get_answer(q_id);
  const Eligibility why = eligibility(question);
  // A skip is a normal result and not an error: the caller gets a SkipRecord in place of an
  // AnswerEvaluation.
  if (skipped(q_id, why)) return skip_record(q_id, why);
  print_tagged("  Evaluating " + q_id + progress);
  // The broker is first needed here, so a skipped question never reaches it.
  const EvaluationResult result =
      require(marker.model_broker, "evaluateAnswer")
          .evaluateAnswer(answer.text, question.text, *question.rubric, *question.reference_answer);
  return store_single(result, answer, question.max_marks);
}

// The membership checks of both entry points.
void require_known(const std::string& q_id, const std::shared_ptr<Answersheet>& answersheet,
                   const std::shared_ptr<QuestionPaper>& question_paper) {
  // Has to come first, because the checks below go through both pointers. The sheet is checked
  // before the paper, so an identifier that neither knows is reported as missing from the
  // answersheet.
  require_inputs(answersheet, question_paper);
  if (!answersheet->has_answer(q_id)) {
    throw py::ValueError("Question ID '" + q_id + "' not found in answersheet");
  }
  if (!question_paper->has_question(q_id)) {
    throw py::ValueError("Question ID '" + q_id + "' not found in question paper");
  }
}

}  // namespace

// --- batch evaluation ----------------------------------------------------------

ScriptMarker::EvaluatedResults ScriptMarker::evaluate_all_answers(
    const std::shared_ptr<Answersheet>& answersheet,
    const std::shared_ptr<QuestionPaper>& question_paper) {
  require_inputs(answersheet, question_paper);
  // Counts every answer on the sheet, including those that are skipped later; print_processing
  // gives the number that is really sent.
  print_tagged("Evaluating all " + std::to_string(answersheet->get_question_ids().size()) +
               " student answers using concurrent processing...");
  return _evaluate_all_answers_sync(answersheet, question_paper);
}

ScriptMarker::EvaluatedResults ScriptMarker::_evaluate_all_answers_sync(
    const std::shared_ptr<Answersheet>& answersheet,
    const std::shared_ptr<QuestionPaper>& question_paper) {
  // Checks the sheet again, so this step does not depend on evaluate_all_answers having run before
  // it.
  Answersheet& sheet = require(answersheet, "get_question_ids");
  const std::vector<EvaluationRequest> items = evaluation_items(sheet, question_paper);
  // With nothing to send, the run ends with empty results before the broker is needed.
  if (nothing_to_evaluate(items)) return {};
  print_processing(items);
  const std::vector<EvaluationBatchRecord> records =
      require(model_broker, "evaluate_answers_batch_sync").evaluate_answers_batch_sync(items);
  return apply_records(records, sheet, *question_paper);  // items imply a paper
}

// Takes the pointers by value, unlike the synchronous form: the coroutine then holds its own share
// of the sheet and the paper while it is suspended, even if the caller drops theirs.
aio::Task<ScriptMarker::EvaluatedResults> ScriptMarker::evaluate_all_answers_async(
    std::shared_ptr<Answersheet> answersheet, std::shared_ptr<QuestionPaper> question_paper) {
  require_inputs(answersheet, question_paper);
  co_return co_await _evaluate_all_answers_async(std::move(answersheet), std::move(question_paper));
}

aio::Task<ScriptMarker::EvaluatedResults> ScriptMarker::_evaluate_all_answers_async(
    std::shared_ptr<Answersheet> answersheet, std::shared_ptr<QuestionPaper> question_paper) {
  // This reference stays valid across the wait because the `answersheet` parameter lives in the
  // coroutine and owns the sheet.
  Answersheet& sheet = require(answersheet, "get_question_ids");
  // Not const, unlike in the synchronous step, because the items are moved into the broker call.
  std::vector<EvaluationRequest> items = evaluation_items(sheet, question_paper);
  if (nothing_to_evaluate(items)) co_return EvaluatedResults{};
  print_processing(items);
  const std::vector<EvaluationBatchRecord> records =
      co_await require(model_broker, "evaluate_answers_batch_async")
          .evaluate_answers_batch_async(std::move(items));
  // apply_records looks up each answer and question by identifier after the wait, so no reference
  // to one of them is kept across it.
  co_return apply_records(records, sheet, *question_paper);  // items imply a paper
}

// --- single-answer evaluation ------------------------------------------------------

SingleEvaluation ScriptMarker::evaluate_answer_by_qid(
    const std::string& q_id, const std::shared_ptr<Answersheet>& answersheet,
    const std::shared_ptr<QuestionPaper>& question_paper) {
  // Stands outside the try, so an unknown identifier reaches the caller as py::ValueError and is
  // not turned into the std::runtime_error below.
  require_known(q_id, answersheet, question_paper);
  print_tagged("Evaluating answer for question " + q_id + " using batch processing...");
  try {
    SingleEvaluation result = _evaluate_single_answer_sync(q_id, answersheet, question_paper);
    // Printed for a skipped answer too, since a skip returns normally.
    print_tagged("Evaluation completed for " + q_id);
    return result;
  } catch (const std::exception& e) {
    // The caller sees one error type for whatever fails during the evaluation; only the text of
    // the first error is kept.
    throw std::runtime_error("Failed to evaluate answer for question " + q_id + ": " + e.what());
  }
}

SingleEvaluation ScriptMarker::_evaluate_single_answer_sync(
    const std::string& q_id, const std::shared_ptr<Answersheet>& answersheet,
    const std::shared_ptr<QuestionPaper>& question_paper) {
  // Differs from _evaluate_single_answer only in how the progress line ends.
  return evaluate_single(*this, q_id, answersheet, question_paper, " using batch processing...");
}

SingleEvaluation ScriptMarker::_evaluate_single_answer(
    const std::string& q_id, const std::shared_ptr<Answersheet>& answersheet,
    const std::shared_ptr<QuestionPaper>& question_paper) {
  return evaluate_single(*this, q_id, answersheet, question_paper, "...");
}

// Adds no wrapping of its own, so an error during the evaluation keeps its type here, while
// evaluate_answer_by_qid turns it into std::runtime_error.
aio::Task<SingleEvaluation> ScriptMarker::evaluate_answer_by_qid_async(
    std::string q_id, std::shared_ptr<Answersheet> answersheet,
    std::shared_ptr<QuestionPaper> question_paper) {
  require_known(q_id, answersheet, question_paper);
  co_return co_await _evaluate_single_answer_async(std::move(q_id), std::move(answersheet),
                                                   std::move(question_paper));
}

aio::Task<SingleEvaluation> ScriptMarker::_evaluate_single_answer_async(
    std::string q_id, std::shared_ptr<Answersheet> answersheet,
    std::shared_ptr<QuestionPaper> question_paper) {
  // Both inputs are checked before either is searched. The references to the paper and the sheet
  // hold across the wait, because the coroutine's parameters own the objects.
  QuestionPaper& paper = require(question_paper, "get_question");
  Answersheet& sheet = require(answersheet, "get_answer");
  const Question& question = paper.get_question(q_id);
  const Answer& answer = sheet.get_answer(q_id);
  const Eligibility why = eligibility(question);
  // A skipped question ends the coroutine here, before anything is awaited.
  if (skipped(q_id, why)) co_return skip_record(q_id, why);
  print_tagged("  Evaluating " + q_id + " using batch processing...");
  const EvaluationResult result =
      co_await require(model_broker, "evaluateAnswer_async")
          .evaluateAnswer_async(answer.text, question.text, *question.rubric,
                                *question.reference_answer);
  // Looked up again: the sheet and the paper may have grown while this waited.
  co_return store_single(result, sheet.get_answer(q_id), paper.get_question(q_id).max_marks);
}

}  // namespace corvexa_core
