// The six model tasks of ModelBroker and their coroutine twins. Each task
// builds its prompt texts first (failures there reach the caller unchanged and
// nothing is sent), then runs its request and reads the reply inside one guard
// that turns any failure into std::runtime_error with the task's prefix.
#include <cstdint>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvexa_core/datastructures/answersheet.h"
#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/model_broker/internal/model_broker_impl.h"
#include "corvexa_core/model_broker/internal/prompts.h"
#include "corvexa_core/model_broker/model_broker.h"

namespace corvexa_core {

namespace {

// Task names handed to the request call. A task and its coroutine twin use the same constant, so
// both run under one name.
constexpr char kRubricTask[] = "generate_rubric";
constexpr char kRefAnswerTask[] = "generate_reference_answer";
constexpr char kQuestionPaperTask[] = "parse_question_paper";
constexpr char kEvaluationTask[] = "evaluate_answer";
constexpr char kAnswersheetTask[] = "parse_answersheet";
constexpr char kExtractionTask[] = "extract_reference_answer";

// Each prefix ends in a colon and a space because the cause is appended directly. The reference
// answer task has no constant here, as its two forms use different wording and pass their prefixes
// inline.
constexpr char kRubricFailure[] = "Failed to generate rubric: ";
constexpr char kEvaluationFailure[] = "Failed to evaluate answer: ";
constexpr char kQuestionPaperFailure[] = "Failed to parse question paper: ";
constexpr char kAnswersheetFailure[] = "Failed to parse answersheet: ";

// Shown in the extraction failure line when no question identifier has been
// in hand yet: a paper without questions whose request or reply failed.
constexpr char kNoIdentifier[] = "unknown";

// Sets only the role and the content; other members of the message keep their defaults. The
// arguments are taken by value so that a caller's temporary prompt is moved in and not copied.
ChatMessage message(std::string role, std::string content) {
  ChatMessage out;
  out.role = std::move(role);
  out.content = std::move(content);
  return out;
}

// The system message comes first, so the instructions precede the user's text in the conversation.
std::vector<ChatMessage> system_and_user(std::string system, std::string user) {
  return {message("system", std::move(system)), message("user", std::move(user))};
}

// The parsed reply of the first choice. `field` is the first field the task
// reads, named in the error when the model refused or nothing was parsed.
template <class T>
const T& parsed_reply(const openai::ParsedChatCompletion<T>& response, const char* field) {
  // Checked before the first choice is read, since indexing an empty vector is undefined. The
  // exception is thrown inside the task's guard and so gets the task's prefix.
  if (response.choices.empty()) throw std::out_of_range("list index out of range");
  const std::optional<T>& parsed = response.choices[0].message.parsed;
  // For a rubric request the caller finally sees "Failed to generate rubric: 'NoneType' object has
  // no attribute 'criteria'".
  if (!parsed) {
    throw std::runtime_error(std::string("'NoneType' object has no attribute '") + field + "'");
  }
  // The result refers into the response, so the response must outlive every use of it. The tasks
  // keep it in a local variable for this reason and do not pass a temporary.
  return *parsed;
}

// Called from a guard's handler: raises the task's error for `cause`; a
// cancelled coroutine's error passes through unchanged.
[[noreturn]] void raise_task_error(const char* prefix, const std::exception& cause) {
  // A bare throw rethrows the exception being handled, with its original type. It works only while
  // a handler is active; called from anywhere else it would end the program.
  if (aio::is_cancellation(cause)) throw;
  // Only the text of the cause survives: whatever its type was, the caller gets a
  // std::runtime_error.
  throw std::runtime_error(prefix + std::string(cause.what()));
}

// --- generate_rubric ---------------------------------------------------------

struct RubricPrompt {
  // The full marks as text, made once and used in both the user prompt and the request's
  // additional info, so the two cannot differ.
  std::string max_marks;
  std::string user;
};

RubricPrompt rubric_prompt(const std::string& question, double max_marks,
                           const std::string& class_level, const std::string& subject,
                           const std::string& reference_answer) {
  RubricPrompt prompt{.max_marks = py::repr(max_marks), .user = {}};
  // An empty string stands for "no reference answer", and the prompt then says so in words instead
  // of leaving a gap.
  const std::string shown = reference_answer.empty() ? "Not provided" : reference_answer;
  prompt.user =
      internal::rubric_user_prompt(question, shown, class_level, subject, prompt.max_marks);
  return prompt;
}

Rubric rubric_from(const RubricResponse& parsed) {
  std::vector<Criterion> criteria;
  // The reply's order is kept. It matters later, because an evaluation refers to criteria by their
  // position in this list.
  criteria.reserve(parsed.criteria.size());
  for (const CriterionModel& item : parsed.criteria) {
    criteria.emplace_back(item.statement, item.mark);
  }
  return Rubric(std::move(criteria));
}

// --- evaluate_answer ---------------------------------------------------------

// Sum of the marks of the criteria that `take` accepts, started from the
// integer 0, so an empty sum stays the integer 0.
template <class Pred>
py::Number sum_marks(const Rubric& rubric, Pred take) {
  // For criteria worth 2.0, 0.5 and 1.0 of which the first and last are accepted, the sum runs 0,
  // 2.0, 3.0.
  py::Number sum = py::Number::integer(0);
  for (const Criterion& criterion : rubric.criteria) {
    if (take(criterion)) sum = sum + py::Number::real(criterion.mark);
  }
  return sum;
}

// The first member of the reply that marking reads: the fulfilled criteria,
// or the feedback when there is no criterion to mark.
const char* evaluation_first_field(const Rubric& rubric) {
  // With an empty rubric the list of indices has nothing to act on, so a refused reply is reported
  // as lacking 'feedback'.
  return rubric.criteria.empty() ? "feedback" : "fulfilled_criteria";
}

py::Number all_marks(const Rubric& rubric) {
  // Accepts every criterion whatever its fulfilled flag, so the total is the same before and after
  // marking.
  return sum_marks(rubric, [](const Criterion&) { return true; });
}

// Marks every criterion of `rubric` as the listed indices say and returns the
// awarded marks. Indices that match no criterion change nothing.
py::Number apply_fulfilment(Rubric& rubric, const std::vector<int64_t>& indices) {
  // One flag per criterion, so a repeated index sets the same flag again and its mark is counted
  // once. With three criteria worth 2.0, 0.5 and 1.0 and the indices 0, 2, 2, 7 and -1, the flags
  // become true, false, true and the awarded marks are 3.0.
  std::vector<bool> listed(rubric.criteria.size(), false);
  for (int64_t index : indices) {
    // The sign is tested before the cast, as -1 would turn into a huge unsigned value. The bound
    // is compared in 64 bits, so the index is narrowed to size_t only once it is known to fit.
    if (index >= 0 && static_cast<uint64_t>(index) < listed.size()) {
      listed[static_cast<size_t>(index)] = true;
    }
  }
  // Unlisted criteria are set to false explicitly, which clears flags the caller's rubric may have
  // brought along from an earlier evaluation. The sum below reads these flags, so it has to come
  // after this loop.
  for (size_t i = 0; i < rubric.criteria.size(); ++i) rubric.criteria[i].set_fulfill(listed[i]);
  return sum_marks(rubric, [](const Criterion& criterion) { return criterion.is_fulfilled; });
}

std::string evaluation_prompt(const std::string& student_answer, const std::string& question,
                              const Rubric& working_copy, const std::string& reference_answer) {
  // The order changes here: the prompt takes the question, then the reference answer, then the
  // student's answer. All are strings, so the compiler would not notice a swap.
  return internal::evaluation_user_prompt(question, reference_answer, student_answer,
                                          internal::evaluation_criteria_text(working_copy));
}

// --- parse_question_paper ------------------------------------------------------

std::shared_ptr<QuestionPaper> question_paper_from(const QuestionPaperResponse& parsed,
                                                   const std::string& subject,
                                                   const std::string& language,
                                                   const std::string& class_level) {
  // Subject, language and class level come from the caller; the reply supplies only the questions,
  // which are added in its order.
  auto paper = std::make_shared<QuestionPaper>(subject, language, class_level);
  for (const QuestionModel& item : parsed.questions) {
    paper->add_question(Question(item.q_id, item.question_text, item.max_marks));
  }
  return paper;
}

// --- parse_answersheet ---------------------------------------------------------

// A missing paper fails before anything is built or sent.
void require_paper(const std::shared_ptr<QuestionPaper>& question_paper) {
  // The tasks call this outside their guard, so the caller gets the std::invalid_argument itself,
  // without a task prefix. It must come before the first use of the pointer.
  if (!question_paper) {
    throw std::invalid_argument("'NoneType' object has no attribute 'get_question_ids'");
  }
}

std::string answersheet_prompt(const PageTexts& extracted_texts,
                               const QuestionPaper& question_paper) {
  const std::string combined_text = internal::combined_page_text(extracted_texts);
  const std::string questions_list = internal::question_list_text(question_paper);
  // The list of questions goes first and the page text second, the reverse of the order of this
  // function's own parameters.
  return internal::answersheet_user_prompt(questions_list, combined_text);
}

// Answers whose identifier the paper does not hold ("Unknown" among them) are
// dropped silently.
std::shared_ptr<Answersheet> answersheet_from(const AnswersheetResponse& parsed,
                                              const QuestionPaper& question_paper) {
  // The sheet takes its subject, language and class level from the paper, so the two agree
  // whatever the reply says.
  auto sheet = std::make_shared<Answersheet>(question_paper.subject, question_paper.language,
                                             question_paper.class_level);
  for (const StudentAnswerModel& item : parsed.answers) {
    // For a paper with Q1 and Q2, a reply with answers for Q1, Q3 and Q2 gives a sheet with
    // answers for Q1 and Q2. The identifier must match as the paper holds it.
    if (!question_paper.has_question(item.q_id)) continue;
    sheet->add_answer(item.q_id, Answer(item.q_id, item.answer_text, item.page_numbers));
  }
  return sheet;
}

}  // namespace

// --- generate_rubric ---------------------------------------------------------

Rubric ModelBroker::generateRubric(const std::string& question, double max_marks,
                                   const std::string& class_level, const std::string& subject,
                                   const std::string& reference_answer) {
  const RubricPrompt prompt =
      rubric_prompt(question, max_marks, class_level, subject, reference_answer);
  try {
    const auto messages = system_and_user(std::string(internal::kRubricSystemPrompt), prompt.user);
    const auto response = _make_api_call<RubricResponse>(
        kRubricTask, messages, internal::rubric_additional_info(prompt.max_marks, subject));
    // Reading and converting the reply stays inside the try block, so a refusal or a failing
    // conversion gets the same prefix as a failed request.
    return rubric_from(parsed_reply(response, "criteria"));
  } catch (const std::exception& e) {
    raise_task_error(kRubricFailure, e);
  }
}

// The parameters are taken by value, unlike in the blocking form. A coroutine keeps its parameters
// in its own frame, whereas a reference could dangle once the caller's temporaries are gone and
// the task is still suspended.
aio::Task<Rubric> ModelBroker::generateRubric_async(std::string question, double max_marks,
                                                    std::string class_level, std::string subject,
                                                    std::string reference_answer) {
  const RubricPrompt prompt =
      rubric_prompt(question, max_marks, class_level, subject, reference_answer);
  try {
    auto messages = system_and_user(std::string(internal::kRubricSystemPrompt), prompt.user);
    // The messages are moved into the request because this task does not need them again.
    const auto response = co_await _make_api_call_async<RubricResponse>(
        kRubricTask, std::move(messages),
        internal::rubric_additional_info(prompt.max_marks, subject));
    co_return rubric_from(parsed_reply(response, "criteria"));
  } catch (const std::exception& e) {
    // Cancelling the awaited request can also end up in this handler; the helper lets that error
    // through without a prefix, so that code awaiting the task can still recognise it.
    raise_task_error(kRubricFailure, e);
  }
}

// --- generate_reference_answer -------------------------------------------------

std::string ModelBroker::generateRefAnswer(const std::string& question, const Rubric& rubric,
                                           const std::string& class_level,
                                           const std::string& subject) {
  // The rubric is turned into text before the guard, so only the question, the rubric's text and
  // the class details take part in the request, and the rubric itself is left unchanged.
  const std::string user = internal::ref_answer_user_prompt(
      question, class_level, subject, internal::ref_answer_rubric_text(rubric));
  try {
    const auto messages = system_and_user(internal::ref_answer_system_prompt(subject), user);
    const auto response = _make_api_call<ReferenceAnswerResponse>(
        kRefAnswerTask, messages, internal::ref_answer_additional_info(subject, class_level));
    return parsed_reply(response, "reference_answer").reference_answer;
  } catch (const std::exception& e) {
    raise_task_error("Failed to generate reference answer: ", e);
  }
}

aio::Task<std::string> ModelBroker::generateRefAnswer_async(std::string question, Rubric rubric,
                                                            std::string class_level,
                                                            std::string subject) {
  const std::string user = internal::ref_answer_user_prompt(
      question, class_level, subject, internal::ref_answer_rubric_text(rubric));
  try {
    auto messages = system_and_user(internal::ref_answer_system_prompt(subject), user);
    const auto response = co_await _make_api_call_async<ReferenceAnswerResponse>(
        kRefAnswerTask, std::move(messages),
        internal::ref_answer_additional_info(subject, class_level));
    co_return parsed_reply(response, "reference_answer").reference_answer;
  } catch (const std::exception& e) {
    // The prefix differs from the blocking form by "(async)", so code that matches on error text
    // has to allow for both.
    raise_task_error("Failed to generate reference answer (async): ", e);
  }
}

// --- evaluate_answer ---------------------------------------------------------

EvaluationResult ModelBroker::evaluateAnswer(const std::string& student_answer,
                                             const std::string& question, const Rubric& rubric,
                                             const std::string& reference_answer) {
  Rubric working_copy = rubric;  // the caller's rubric is never changed
  const std::string user =
      evaluation_prompt(student_answer, question, working_copy, reference_answer);
  try {
    const auto messages = system_and_user(std::string(internal::kEvaluationSystemPrompt), user);
    // The additional info carries the rubric's full marks, summed from its criteria, as the caller
    // passes no maximum.
    const auto response = _make_api_call<EvaluationResponse>(
        kEvaluationTask, messages,
        internal::evaluation_additional_info(py::repr(all_marks(working_copy))));
    const EvaluationResponse& parsed = parsed_reply(response, evaluation_first_field(working_copy));
    // Marking changes working_copy and must happen before the copy is moved into the result.
    const py::Number awarded = apply_fulfilment(working_copy, parsed.fulfilled_criteria);
    // The blocking form leaves the total and the index list unset; only the coroutine fills them.
    // Code that handles both results must check these two before use.
    return EvaluationResult{.rubric = std::move(working_copy),
                            .awarded_marks = awarded,
                            .feedback = parsed.feedback,
                            .total_marks = std::nullopt,
                            .fulfilled_criteria_indices = std::nullopt};
  } catch (const std::exception& e) {
    raise_task_error(kEvaluationFailure, e);
  }
}

aio::Task<EvaluationResult> ModelBroker::evaluateAnswer_async(std::string student_answer,
                                                              std::string question, Rubric rubric,
                                                              std::string reference_answer) {
  Rubric working_copy = rubric;  // the caller's rubric is never changed
  const std::string user =
      evaluation_prompt(student_answer, question, working_copy, reference_answer);
  try {
    auto messages = system_and_user(std::string(internal::kEvaluationSystemPrompt), user);
    const auto response = co_await _make_api_call_async<EvaluationResponse>(
        kEvaluationTask, std::move(messages),
        internal::evaluation_additional_info(py::repr(all_marks(working_copy))));
    const EvaluationResponse& parsed = parsed_reply(response, evaluation_first_field(working_copy));
    const py::Number awarded = apply_fulfilment(working_copy, parsed.fulfilled_criteria);
    // Computed before the move in the return below. Afterwards the criteria may be gone from
    // working_copy and the total would come out wrong.
    const py::Number total = all_marks(working_copy);
    // The index list is returned just as the model gave it, while the awarded marks come from the
    // cleaned flags. For a rubric of two criteria and the reply 0, 0, 7, the list still holds all
    // three numbers but only the first criterion's mark is awarded.
    co_return EvaluationResult{.rubric = std::move(working_copy),
                               .awarded_marks = awarded,
                               .feedback = parsed.feedback,
                               .total_marks = total,
                               .fulfilled_criteria_indices = parsed.fulfilled_criteria};
  } catch (const std::exception& e) {
    raise_task_error(kEvaluationFailure, e);
  }
}

// --- parse_question_paper ------------------------------------------------------

std::shared_ptr<QuestionPaper> ModelBroker::parseQuestionPaper(const PageTexts& extracted_texts,
                                                               const std::string& subject,
                                                               const std::string& language,
                                                               const std::string& class_level) {
  // The class level is not part of this prompt; it goes into the request's additional info and
  // into the finished paper.
  const std::string user = internal::question_paper_user_prompt(
      subject, language, internal::combined_page_text(extracted_texts));
  try {
    const auto messages = system_and_user(internal::question_paper_system_prompt(subject), user);
    const auto response = _make_api_call<QuestionPaperResponse>(
        kQuestionPaperTask, messages,
        internal::question_paper_additional_info(subject, language, class_level,
                                                 extracted_texts.size()));
    return question_paper_from(parsed_reply(response, "questions"), subject, language, class_level);
  } catch (const std::exception& e) {
    raise_task_error(kQuestionPaperFailure, e);
  }
}

// Subject, language and class level are needed again after the request resumes, to build the
// paper, so the frame must own them.
aio::Task<std::shared_ptr<QuestionPaper>> ModelBroker::parseQuestionPaper_async(
    PageTexts extracted_texts, std::string subject, std::string language, std::string class_level) {
  const std::string user = internal::question_paper_user_prompt(
      subject, language, internal::combined_page_text(extracted_texts));
  try {
    auto messages = system_and_user(internal::question_paper_system_prompt(subject), user);
    const auto response = co_await _make_api_call_async<QuestionPaperResponse>(
        kQuestionPaperTask, std::move(messages),
        internal::question_paper_additional_info(subject, language, class_level,
                                                 extracted_texts.size()));
    co_return question_paper_from(parsed_reply(response, "questions"), subject, language,
                                  class_level);
  } catch (const std::exception& e) {
    raise_task_error(kQuestionPaperFailure, e);
  }
}

// --- parse_answersheet ---------------------------------------------------------

std::shared_ptr<Answersheet> ModelBroker::parseAnswersheet(
    const PageTexts& extracted_texts, const std::shared_ptr<QuestionPaper>& question_paper) {
  require_paper(question_paper);
  const std::string user = answersheet_prompt(extracted_texts, *question_paper);
  try {
    const auto messages = system_and_user(std::string(internal::kAnswersheetSystemPrompt), user);
    const auto response = _make_api_call<AnswersheetResponse>(
        kAnswersheetTask, messages,
        internal::answersheet_additional_info(question_paper->get_question_ids().size(),
                                              extracted_texts.size()));
    // The paper that supplied the question list in the prompt also filters the reply, so an
    // identifier the model made up does not reach the sheet.
    return answersheet_from(parsed_reply(response, "answers"), *question_paper);
  } catch (const std::exception& e) {
    raise_task_error(kAnswersheetFailure, e);
  }
}

aio::Task<std::shared_ptr<Answersheet>> ModelBroker::parseAnswersheet_async(
    PageTexts extracted_texts, std::shared_ptr<QuestionPaper> question_paper) {
  // The shared pointer held by the coroutine keeps the paper alive while the request is pending.
  // The paper itself is not copied, so changes made to it in the meantime are seen when the reply
  // is filtered.
  require_paper(question_paper);
  const std::string user = answersheet_prompt(extracted_texts, *question_paper);
  try {
    auto messages = system_and_user(std::string(internal::kAnswersheetSystemPrompt), user);
    const auto response = co_await _make_api_call_async<AnswersheetResponse>(
        kAnswersheetTask, std::move(messages),
        internal::answersheet_additional_info(question_paper->get_question_ids().size(),
                                              extracted_texts.size()));
    co_return answersheet_from(parsed_reply(response, "answers"), *question_paper);
  } catch (const std::exception& e) {
    raise_task_error(kAnswersheetFailure, e);
  }
}

// --- extract_reference_answer ----------------------------------------------------

OrderedDict<std::string, std::string> ModelBroker::parseReferenceAnswers(
    const PageTexts& extracted_texts, const std::shared_ptr<QuestionPaper>& question_paper) {
  // Declared outside the guard so that entries gathered before a failure can still be returned.
  OrderedDict<std::string, std::string> reference_answers;
  require_paper(question_paper);
  // The identifier that a failure line names: the paper's last question until
  // the reply is read, then the entry being handled.
  std::string q_id = kNoIdentifier;
  const std::vector<std::string> ids = question_paper->get_question_ids();
  // For a paper with Q1, Q2 and Q3 whose request fails, the failure line names Q3, although no
  // single question caused the error.
  if (!ids.empty()) q_id = ids.back();
  const std::string questions_list = internal::question_list_text(*question_paper);
  const std::string combined_text = internal::combined_page_text(extracted_texts);
  const std::string prompt = internal::extraction_user_prompt(questions_list, combined_text);
  try {
    // This task sends one user message and no system message, and its request passes no additional
    // info.
    const std::vector<ChatMessage> messages = {message("user", prompt)};
    const auto response = _make_api_call<ReferenceAnswerKeysResponse>(kExtractionTask, messages);
    for (const ReferenceAnswerModel& item :
         parsed_reply(response, "reference_answers").reference_answers) {
      // Set before the entry is checked or stored, so an error while storing it is reported under
      // its own identifier.
      q_id = item.q_id;
      if (!question_paper->has_question(q_id)) continue;
      // Writes into the caller's paper, so this task has an effect beyond its return value.
      // Entries for unknown identifiers were skipped above and change neither the paper nor the
      // result.
      question_paper->add_reference_answer(q_id, item.reference_answer);
      // A later entry replaces the text of an earlier one: Q1 "a", Q2 "b", Q1 "c" gives Q1 "c"
      // followed by Q2 "b".
      reference_answers[q_id] = item.reference_answer;  // a repeat keeps its first place
    }
  } catch (const std::exception& e) {
    // Unlike the other tasks, this one prints the failure and does not throw. The caller then gets
    // whatever was collected so far, possibly nothing, and answers already added to the paper stay
    // there. An empty result can therefore mean either a failure or a reply without matching
    // entries.
    std::cout << ("[ModelBroker]: Failed to extract reference answer for " + q_id + ": " +
                  e.what() + "\n");
  }
  return reference_answers;
}

}  // namespace corvexa_core
