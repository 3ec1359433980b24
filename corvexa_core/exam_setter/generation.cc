// Rubrics and reference answers for the questions of a paper: the batched
// paper-wide operations, their one-by-one fallbacks, the single-question
// forms and the coroutine forms.
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/exam_setter/internal/console.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {

using internal::print_line;

namespace {

constexpr char kNoPaper[] = "Question paper cannot be None.";

// The reference is only valid while some shared pointer keeps the paper alive. Callers run this
// check first, so a null paper throws before anything is printed or sent to the model.
QuestionPaper& require_paper(const std::shared_ptr<QuestionPaper>& question_paper) {
  if (!question_paper) throw py::ValueError(kNoPaper);
  return *question_paper;
}

// A rubric without criteria counts as no rubric. The same test picks questions for rubric
// generation and bars them from answer generation, so a question moves from one group to the other
// once criteria are stored.
bool has_criteria(const Question& question) {
  return question.rubric.has_value() && !question.rubric->criteria.empty();
}

// An answer that is blank after trimming counts as missing, so such a question is selected again
// and its blank text is replaced on success.
bool has_reference_answer(const Question& question) {
  return question.reference_answer.has_value() && !py::strip(*question.reference_answer).empty();
}

// Gives text such as "3 criteria (5.0 marks)". The noun is not adapted to the number, so one
// criterion reads "1 criteria".
std::string rubric_counts(const Rubric& rubric) {
  return std::to_string(rubric.criteria.size()) + " criteria (" + py::str(rubric.total_marks()) +
         " marks)";
}

// The closing bracket is part of the result and the opening one belongs to the caller's text. The
// length counts characters, not bytes: "Сила F." gives 7 although it takes 11 bytes in UTF-8.
std::string characters(const std::string& answer) {
  return std::to_string(py::length(answer)) + " characters)";
}

// --- selection -----------------------------------------------------------------

// The header line and one request per question without a rubric with criteria.
std::vector<RubricRequest> select_for_rubrics(const QuestionPaper& paper) {
  // The header counts the whole paper, including questions skipped below; the later "Processing"
  // line gives the number actually sent.
  print_line("Generating rubrics for all " + std::to_string(paper.get_question_ids().size()) +
             " questions...");
  std::vector<RubricRequest> items;
  for (const std::string& q_id : paper.get_question_ids()) {
    const Question& question = paper.get_question(q_id);
    if (has_criteria(question)) {
      print_line("  Skipping " + q_id + " - rubric already exists");
      continue;
    }
    // An absent class level or subject is turned into the text "None" by py::str, so the request
    // carries a readable word and not a gap.
    items.push_back(RubricRequest{.q_id = q_id,
                                  .question = question.text,
                                  .max_marks = question.max_marks,
                                  .class_level = py::str(paper.class_level),
                                  .subject = py::str(paper.subject),
                                  .reference_answer = ""});
  }
  // This line also appears for a paper without questions, where the loop never ran.
  if (items.empty()) print_line("No rubrics to generate - all questions already have rubrics");
  return items;
}

// The header line and one request per question with a rubric with criteria
// and no answer that is left after trimming.
std::vector<RefAnswerRequest> select_for_ref_answers(const QuestionPaper& paper) {
  print_line("Generating reference answers for all " +
             std::to_string(paper.get_question_ids().size()) + " questions...");
  std::vector<RefAnswerRequest> items;
  for (const std::string& q_id : paper.get_question_ids()) {
    const Question& question = paper.get_question(q_id);
    // The answer is tested before the rubric, so a question that has an answer but no rubric is
    // reported as already answered and not as lacking a rubric.
    if (has_reference_answer(question)) {
      print_line("  Skipping " + q_id + " - reference answer already exists");
      continue;
    }
    if (!has_criteria(question)) {
      print_line("  Skipping " + q_id + " - no rubric available (generate rubric first)");
      continue;
    }
    // Dereferencing the rubric is valid here because has_criteria has just confirmed that it is
    // present.
    items.push_back(RefAnswerRequest{.q_id = q_id,
                                     .question = question.text,
                                     .rubric = *question.rubric,
                                     .class_level = py::str(paper.class_level),
                                     .subject = py::str(paper.subject)});
  }
  if (items.empty()) {
    print_line(
        "No reference answers to generate - all questions already have reference answers or "
        "missing rubrics");
  }
  return items;
}

// --- result handling -------------------------------------------------------------

ExamSetter::RubricMap store_rubrics(QuestionPaper& paper,
                                    const std::vector<RubricBatchRecord>& records) {
  ExamSetter::RubricMap rubrics;
  // Records are handled in the order given, which fixes the order of the printed lines. If two
  // records carry the same identifier, the later one wins in both the map and the paper.
  for (const RubricBatchRecord& record : records) {
    if (record.success) {
      // A record marked successful but without a rubric ends the whole operation. Rubrics stored
      // from earlier records stay in the paper, and the closing count is not printed.
      if (!record.rubric) throw py::KeyError("rubric");
      // The question is looked up before the map is touched, so an unknown identifier throws
      // without leaving a half-stored entry.
      Question& question = paper.get_question(record.q_id);
      rubrics.insert_or_assign(record.q_id, *record.rubric);
      question.set_rubric(*record.rubric);
      print_line("  Generated rubric for " + record.q_id + " with " +
                 rubric_counts(*record.rubric));
    } else {
      // A failed record only costs its own question: whatever rubric that question had remains,
      // and the loop goes on.
      print_line("  Error generating rubric for " + record.q_id + ": " + record.error);
    }
  }
  // The count is the size of the map, so failed records are left out: three records with one
  // failure print 2.
  print_line("Generated rubrics for " + std::to_string(rubrics.size()) + " questions");
  return rubrics;
}

// Follows the same rules as store_rubrics: a success without its payload or with an unknown
// identifier throws, and a reported failure is printed and passed over.
ExamSetter::ReferenceAnswerMap store_ref_answers(QuestionPaper& paper,
                                                 const std::vector<RefAnswerBatchRecord>& records) {
  ExamSetter::ReferenceAnswerMap answers;
  for (const RefAnswerBatchRecord& record : records) {
    if (record.success) {
      if (!record.ref_answer) throw py::KeyError("ref_answer");
      // Refers into the record list, which the caller keeps alive for the whole loop.
      const std::string& answer = *record.ref_answer;
      Question& question = paper.get_question(record.q_id);
      answers.insert_or_assign(record.q_id, answer);
      question.set_reference_answer(answer);
      print_line("  Generated reference answer for " + record.q_id + " (" + characters(answer));
    } else {
      print_line("  Error generating reference answer for " + record.q_id + ": " + record.error);
    }
  }
  print_line("Generated reference answers for " + std::to_string(answers.size()) + " questions");
  return answers;
}

}  // namespace

// --- rubrics ---------------------------------------------------------------------

ExamSetter::RubricMap ExamSetter::generate_rubrics_for_all_questions(
    const std::shared_ptr<QuestionPaper>& question_paper) {
  QuestionPaper& paper = require_paper(question_paper);
  const std::vector<RubricRequest> items = select_for_rubrics(paper);
  if (items.empty()) return {};
  print_line("Processing " + std::to_string(items.size()) + " questions with batch processing...");

  // Declared outside the try block so that store_rubrics can run after it. A KeyError raised while
  // storing then reaches the caller; inside the block it would start the fallback and ask the
  // model a second time.
  std::vector<RubricBatchRecord> records;
  try {
    // A broker that is not set makes require throw inside the try block. That counts as a failed
    // batch, after which the fallback reports the same lack for each question and returns an empty
    // map.
    records = internal::require(model_broker, "generate_rubrics_batch_sync")
                  .generate_rubrics_batch_sync(items);
  } catch (const std::exception& e) {
    // This must come first in the handler: a cancellation has to leave the function, and without
    // this call it would be taken for a batch failure and start a series of new model calls.
    internal::rethrow_if_cancellation(e);
    print_line("Error in batch processing, falling back to sync processing: " +
               std::string(e.what()));
    // The items already selected are passed on, so questions are not selected again and the skip
    // lines are not repeated.
    return _generate_rubrics_sync_fallback(question_paper, items);
  }
  return store_rubrics(paper, records);
}

ExamSetter::RubricMap ExamSetter::_generate_rubrics_sync_fallback(
    const std::shared_ptr<QuestionPaper>& question_paper,
    const std::vector<RubricRequest>& questions_to_process) {
  print_line("Using sync fallback for rubric generation...");
  RubricMap rubrics;
  for (const RubricRequest& item : questions_to_process) {
    // The lookup stands outside the try block on purpose of scope: an identifier the paper does
    // not know ends the loop with an exception, while a model error below costs one question.
    Question& question = internal::require(question_paper, "get_question").get_question(item.q_id);
    try {
      print_line("  Generating rubric for " + item.q_id + "...");
      Rubric rubric =
          internal::require(model_broker, "generateRubric")
              .generateRubric(item.question, item.max_marks, item.class_level, item.subject);
      rubrics.insert_or_assign(item.q_id, rubric);
      // Each rubric is stored as soon as it arrives, so results obtained before a later exception
      // or cancellation remain in the paper.
      question.set_rubric(rubric);
      print_line("    Generated rubric with " + rubric_counts(rubric));
    } catch (const std::exception& e) {
      internal::rethrow_if_cancellation(e);
      print_line("    Error generating rubric for " + item.q_id + ": " + e.what());
    }
  }
  // Unlike the batch path, this one prints no closing count.
  return rubrics;
}

Rubric ExamSetter::generate_rubric_for_question(
    const std::shared_ptr<QuestionPaper>& question_paper, const std::string& q_id) {
  QuestionPaper& paper = require_paper(question_paper);
  // Checking the identifier here gives the caller a ValueError with a full sentence; get_question
  // alone would throw a KeyError.
  if (!paper.has_question(q_id)) {
    throw py::ValueError("can not generate rubric. Question ID '" + q_id +
                         "' not found in question paper");
  }
  Question& question = paper.get_question(q_id);
  print_line("Generating rubric for question " + q_id + "...");
  try {
    // No test for an existing rubric is made: the model is asked anew. The old rubric is replaced
    // only after the call has returned, so a failure leaves it in place.
    Rubric rubric = internal::require(model_broker, "generateRubric")
                        .generateRubric(question.text, question.max_marks,
                                        py::str(paper.class_level), py::str(paper.subject));
    question.set_rubric(rubric);
    print_line("Generated rubric with " + rubric_counts(rubric));
    return rubric;
  } catch (const std::exception& e) {
    internal::rethrow_if_cancellation(e);
    // The original exception type is not kept; only its text survives behind the prefix. Callers
    // that need to tell causes apart have nothing but the message.
    throw std::runtime_error("Failed to generate rubric for question " + q_id + ": " + e.what());
  }
}

// --- reference answers -------------------------------------------------------------

ExamSetter::ReferenceAnswerMap ExamSetter::generate_reference_answers_for_all_questions(
    const std::shared_ptr<QuestionPaper>& question_paper) {
  QuestionPaper& paper = require_paper(question_paper);
  const std::vector<RefAnswerRequest> items = select_for_ref_answers(paper);
  if (items.empty()) return {};
  print_line("Processing " + std::to_string(items.size()) + " questions with batch processing...");

  // Kept outside the try block for the same reason as in the rubric operation: errors while
  // storing must not set off the fallback.
  std::vector<RefAnswerBatchRecord> records;
  try {
    records = internal::require(model_broker, "generate_ref_answers_batch_sync")
                  .generate_ref_answers_batch_sync(items);
  } catch (const std::exception& e) {
    internal::rethrow_if_cancellation(e);
    print_line("Error in batch processing, falling back to sync processing: " +
               std::string(e.what()));
    // The items carry their rubrics with them, so the fallback works from the rubrics chosen at
    // selection time.
    return _generate_ref_answers_sync_fallback(question_paper, items);
  }
  return store_ref_answers(paper, records);
}

ExamSetter::ReferenceAnswerMap ExamSetter::_generate_ref_answers_sync_fallback(
    const std::shared_ptr<QuestionPaper>& question_paper,
    const std::vector<RefAnswerRequest>& questions_to_process) {
  print_line("Using sync fallback for reference answer generation...");
  ReferenceAnswerMap answers;
  for (const RefAnswerRequest& item : questions_to_process) {
    Question& question = internal::require(question_paper, "get_question").get_question(item.q_id);
    try {
      print_line("  Generating reference answer for " + item.q_id + "...");
      std::string answer =
          internal::require(model_broker, "generateRefAnswer")
              .generateRefAnswer(item.question, item.rubric, item.class_level, item.subject);
      answers.insert_or_assign(item.q_id, answer);
      question.set_reference_answer(answer);
      print_line("    Generated reference answer (" + characters(answer));
    } catch (const std::exception& e) {
      // A cancellation ends the loop here, and the questions still waiting are not tried.
      internal::rethrow_if_cancellation(e);
      print_line("    Error generating reference answer for " + item.q_id + ": " + e.what());
    }
  }
  return answers;
}

std::string ExamSetter::generate_reference_answer_for_question(
    const std::shared_ptr<QuestionPaper>& question_paper, const std::string& q_id) {
  QuestionPaper& paper = require_paper(question_paper);
  if (!paper.has_question(q_id)) {
    throw py::ValueError("can not generate reference answer. Question ID '" + q_id +
                         "' not found in question paper");
  }
  Question& question = paper.get_question(q_id);
  // The model call below dereferences the rubric, so a missing or empty one is refused first,
  // before any output. An existing answer is no obstacle and is replaced on success.
  if (!has_criteria(question)) {
    throw py::ValueError("No rubric available for question " + q_id + ". Generate rubric first.");
  }
  print_line("Generating reference answer for question " + q_id + "...");
  try {
    std::string answer = internal::require(model_broker, "generateRefAnswer")
                             .generateRefAnswer(question.text, *question.rubric,
                                                py::str(paper.class_level), py::str(paper.subject));
    question.set_reference_answer(answer);
    print_line("Generated reference answer (" + characters(answer));
    return answer;
  } catch (const std::exception& e) {
    internal::rethrow_if_cancellation(e);
    throw std::runtime_error("Failed to generate reference answer for question " + q_id + ": " +
                             e.what());
  }
}

// --- coroutine forms -----------------------------------------------------------------

aio::Task<ExamSetter::RubricMap> ExamSetter::generate_rubrics_for_all_questions_async(
    std::shared_ptr<QuestionPaper> question_paper) {
  // The coroutine takes the shared pointer by value, so its frame owns a share of the paper and
  // this reference stays valid across the suspension below.
  QuestionPaper& paper = require_paper(question_paper);
  std::vector<RubricRequest> items = select_for_rubrics(paper);
  if (items.empty()) co_return RubricMap{};
  print_line("Processing " + std::to_string(items.size()) +
             " questions with async batch processing...");
  // No try block surrounds this or the await: a missing broker or a failed batch goes straight to
  // the awaiting caller, with no one-by-one fallback.
  ModelBroker& broker = internal::require(model_broker, "generate_rubrics_batch_async");
  // Holds a share of the broker while the batch is suspended. If the setter were given another
  // broker in the meantime, the reference above would otherwise be left dangling.
  const std::shared_ptr<ModelBroker> keep_alive = model_broker;
  const std::vector<RubricBatchRecord> records =
      co_await broker.generate_rubrics_batch_async(std::move(items));
  // Storing begins once the whole batch has finished and contains no await, so other coroutines on
  // the same loop cannot print between these lines.
  co_return store_rubrics(paper, records);
}

aio::Task<ExamSetter::ReferenceAnswerMap>
ExamSetter::generate_reference_answers_for_all_questions_async(
    std::shared_ptr<QuestionPaper> question_paper) {
  QuestionPaper& paper = require_paper(question_paper);
  std::vector<RefAnswerRequest> items = select_for_ref_answers(paper);
  if (items.empty()) co_return ReferenceAnswerMap{};
  print_line("Processing " + std::to_string(items.size()) +
             " questions with async batch processing...");
  ModelBroker& broker = internal::require(model_broker, "generate_ref_answers_batch_async");
  // As in the rubric form, this share keeps the broker alive until the awaited batch is done.
  const std::shared_ptr<ModelBroker> keep_alive = model_broker;
  const std::vector<RefAnswerBatchRecord> records =
      co_await broker.generate_ref_answers_batch_async(std::move(items));
  co_return store_ref_answers(paper, records);
}

}  // namespace corvexa_core
