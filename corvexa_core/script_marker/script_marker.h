// ScriptMarker is the answersheet workflow: it turns one student's
// answersheet PDF into an Answersheet of a given question paper (text
// extraction through the shared ExtractorClient, answer parsing through the
// ModelBroker), evaluates every attempted answer whose question has a rubric
// with criteria and a non-blank reference answer (in one concurrent batch of
// the broker, or one answer at a time by identifier), exports an answersheet
// as JSON or as a text report, and summarises, checks and prints it.
//
// The extraction client and the model broker are handed in through the
// constructor and shared with their other users; the script marker never
// creates, replaces or closes them. Progress goes to standard output as lines
// that begin with "[ScriptMarker]: ". Answersheets and papers are shared
// through std::shared_ptr; a null pointer stands for a missing one.
//
// Threads: one caller at a time; nothing here is guarded. The synchronous
// evaluation runs the broker's own event loop in the calling thread and is
// for callers without a running loop (inside one, every item comes back as
// the broker's "Sync wrapper error: " failure); callers that run their own
// loop await the _async forms instead. Nothing of an _async form runs until
// it is awaited.
#ifndef CORVEXA_CORE_SCRIPT_MARKER_SCRIPT_MARKER_H_
#define CORVEXA_CORE_SCRIPT_MARKER_SCRIPT_MARKER_H_

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvexa_core/datastructures/answersheet.h"
#include "corvexa_core/datastructures/ordered_dict.h"
#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/datastructures/rubric.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/ocr_extractor/extractor_client.h"
#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {

// What one applied evaluation stored on its answer: the evaluated copy of the
// question's rubric, the awarded marks (the integer 0 when no criterion was
// fulfilled, else a float sum) and the model's feedback.
struct AnswerEvaluation {
  Rubric rubric;
  py::Number awarded_marks;
  std::string feedback;
};

// Why an answer was not evaluated: {"qid", "status": "skipped", "reason":
// "no rubric" or "no reference answer"}.
struct SkipRecord {
  std::string qid;
  std::string status = "skipped";
  std::string reason;
};

// The outcome of evaluating one answer by identifier.
using SingleEvaluation = std::variant<AnswerEvaluation, SkipRecord>;

class ScriptMarker {
 public:
  // Identifier -> evaluation applied in this run, in the order of the records.
  using EvaluatedResults = OrderedDict<std::string, AnswerEvaluation>;

  // Keeps both collaborators; neither is tested and nothing is called.
  ScriptMarker(std::shared_ptr<ExtractorClient> extractor_client,
               std::shared_ptr<ModelBroker> model_broker);

  // --- pipeline --------------------------------------------------------------

  // Extracts the page texts of `pdf_path` (only `page_numbers`, 1-based, when
  // given and not empty) with the extractor recommended for the paper's
  // subject, which stays switched on the shared client; has the broker parse
  // them into a new answersheet of `question_paper`; evaluates every eligible
  // answer with evaluate_all_answers; returns the answersheet. Throws
  // py::FileNotFoundError ("PDF file not found: <path>") before printing
  // anything when the path is not a regular file; std::runtime_error "Failed
  // to extract text from PDF: <cause>" or "Failed to parse answers: <cause>"
  // when a stage fails; whatever the evaluation throws, unchanged.
  std::shared_ptr<Answersheet> process_pdf(
      const std::string& pdf_path, std::shared_ptr<QuestionPaper> question_paper,
      std::optional<std::vector<int>> page_numbers = std::nullopt);
  // The coroutine form: parses and evaluates in the caller's loop (the
  // extraction itself blocks the loop); same results and failures.
  aio::Task<std::shared_ptr<Answersheet>> process_pdf_async(
      std::string pdf_path, std::shared_ptr<QuestionPaper> question_paper,
      std::optional<std::vector<int>> page_numbers = std::nullopt);

  // --- batch evaluation ----------------------------------------------------------

  // Prints the start line and runs _evaluate_all_answers_sync. Throws
  // py::ValueError "Answersheet and question paper cannot be None." when
  // either is null, before printing anything.
  EvaluatedResults evaluate_all_answers(const std::shared_ptr<Answersheet>& answersheet,
                                        const std::shared_ptr<QuestionPaper>& question_paper);
  // One synchronous broker batch for every eligible answer; stores the
  // evaluated rubric and the feedback of each success on its answer, prints a
  // line per answer (skip, award or error) and returns the applied ones. An
  // answer for a question the paper lacks throws (py::KeyError) before any
  // request. No checks of its own.
  EvaluatedResults _evaluate_all_answers_sync(const std::shared_ptr<Answersheet>& answersheet,
                                              const std::shared_ptr<QuestionPaper>& question_paper);
  // The coroutine entry point: the same null check when awaited, no start line.
  aio::Task<EvaluatedResults> evaluate_all_answers_async(
      std::shared_ptr<Answersheet> answersheet, std::shared_ptr<QuestionPaper> question_paper);
  // _evaluate_all_answers_sync with the broker's concurrent batch awaited in
  // the caller's loop.
  aio::Task<EvaluatedResults> _evaluate_all_answers_async(
      std::shared_ptr<Answersheet> answersheet, std::shared_ptr<QuestionPaper> question_paper);

  // --- single-answer evaluation ------------------------------------------------------

  // Evaluates the answer to `q_id` with one blocking model call, or returns
  // its skip record. Throws py::ValueError for a null answersheet or paper
  // and for an identifier missing from the answersheet (tested first) or the
  // paper, before printing anything; any later failure as std::runtime_error
  // "Failed to evaluate answer for question <q_id>: <cause>".
  SingleEvaluation evaluate_answer_by_qid(const std::string& q_id,
                                          const std::shared_ptr<Answersheet>& answersheet,
                                          const std::shared_ptr<QuestionPaper>& question_paper);
  // The eligibility tests, the model call and the storing; no checks of its own.
  SingleEvaluation _evaluate_single_answer_sync(
      const std::string& q_id, const std::shared_ptr<Answersheet>& answersheet,
      const std::shared_ptr<QuestionPaper>& question_paper);
  // The same with a shorter progress line.
  SingleEvaluation _evaluate_single_answer(const std::string& q_id,
                                           const std::shared_ptr<Answersheet>& answersheet,
                                           const std::shared_ptr<QuestionPaper>& question_paper);
  // The coroutine entry point: the same three checks when awaited, no lines of
  // its own, failures unwrapped.
  aio::Task<SingleEvaluation> evaluate_answer_by_qid_async(
      std::string q_id, std::shared_ptr<Answersheet> answersheet,
      std::shared_ptr<QuestionPaper> question_paper);
  // _evaluate_single_answer_sync with the broker's coroutine evaluation, which
  // waits for a slot and the request window.
  aio::Task<SingleEvaluation> _evaluate_single_answer_async(
      std::string q_id, std::shared_ptr<Answersheet> answersheet,
      std::shared_ptr<QuestionPaper> question_paper);

  // --- export ----------------------------------------------------------------------

  // One entry per question of the paper, in its order: {"qid", "question",
  // "ref_answer", "student_answer", "answer_pages", "rubric", "max_marks",
  // "obtained_marks", "feedback"}. Throws py::ValueError for a null argument.
  nlohmann::ordered_json get_answersheet_format(
      const std::shared_ptr<Answersheet>& answersheet,
      const std::shared_ptr<QuestionPaper>& question_paper);
  // Writes the export list as JSON when `format` lower-cased is "json", the
  // text report otherwise, creating missing directories first. The file is
  // written as fileio::replace_file does: beside its place and renamed over
  // it, so a failed save leaves the old file as it was, or in place where the
  // directory refuses that. Throws py::ValueError for a null argument (before
  // touching anything) and py::OSError (Python's wording) when a directory or
  // the file cannot be written.
  void save_to_file(const std::shared_ptr<Answersheet>& answersheet,
                    const std::shared_ptr<QuestionPaper>& question_paper,
                    const std::string& output_path, const std::string& format = "json");

  // --- summary, checks, console report ------------------------------------------------

  // {"total_questions", "attempted_questions", "total_marks", "obtained_marks",
  // "unattempted_questions", "attempted_details": {q_id: {"pages",
  // "answer_length", "question_marks", "obtained_marks"}}}; {"error": ...}
  // when either argument is null.
  nlohmann::ordered_json get_summary(const std::shared_ptr<Answersheet>& answersheet,
                                     const std::shared_ptr<QuestionPaper>& question_paper);
  // {"valid", "issues", "warnings", "attempt_rate", "attempted_count",
  // "total_count"}; {"valid": false, "error": ...} when either is null.
  nlohmann::ordered_json validate_processing(const std::shared_ptr<Answersheet>& answersheet,
                                             const std::shared_ptr<QuestionPaper>& question_paper);
  // Prints the summary, the checks and an overview of every attempted question.
  void print_summary(const std::shared_ptr<Answersheet>& answersheet,
                     const std::shared_ptr<QuestionPaper>& question_paper);

  // --- state (attribute names as callers know them) --------------------------------

  std::shared_ptr<ExtractorClient> extractor_client;
  std::shared_ptr<ModelBroker> model_broker;
  // The page texts of the latest extraction that returned; none before it.
  std::optional<PageTexts> extracted_texts;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_SCRIPT_MARKER_SCRIPT_MARKER_H_
