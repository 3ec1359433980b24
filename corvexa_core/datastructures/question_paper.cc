/*
 * Stores questions in an insertion-ordered map under their own identifier and serves lookups,
 * reference answers and the mark total from it. Callers can edit the same map through
 * get_all_questions, so identifiers and totals are read from it on each call and not cached. A
 * question must be added before its reference answer, or add_reference_answer passes on the
 * py::KeyError from get_question.
 */
#include "corvexa_core/datastructures/question_paper.h"

#include <utility>

#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core {

Question::Question(std::string q_id, std::string text, double max_marks)
    : q_id(std::move(q_id)), text(std::move(text)), max_marks(max_marks) {}

QuestionPaper::QuestionPaper(std::optional<std::string> subject,
                             std::optional<std::string> language,
                             std::optional<std::string> class_level)
    : subject(std::move(subject)),
      language(std::move(language)),
      class_level(std::move(class_level)) {}

void QuestionPaper::add_question(Question question) {
  // The map takes the key by reference while the question is moved from, so the key is copied out
  // first and does not depend on when the move happens.
  const std::string q_id = question.q_id;
  questions_.insert_or_assign(q_id, std::move(question));
}

void QuestionPaper::add_reference_answer(const std::string& q_id, std::string text) {
  get_question(q_id).set_reference_answer(std::move(text));
}

std::vector<std::string> QuestionPaper::get_question_ids() const {
  std::vector<std::string> ids;
  ids.reserve(questions_.size());
  for (const auto& [q_id, question] : questions_) ids.push_back(q_id);
  return ids;
}

bool QuestionPaper::has_question(const std::string& q_id) const {
  return questions_.contains(q_id);
}

Question& QuestionPaper::get_question(const std::string& q_id) {
  auto entry = questions_.find(q_id);
  if (entry == questions_.end()) throw py::KeyError(q_id);
  return entry->second;
}

const Question& QuestionPaper::get_question(const std::string& q_id) const {
  auto entry = questions_.find(q_id);
  if (entry == questions_.end()) throw py::KeyError(q_id);
  return entry->second;
}

double QuestionPaper::get_total_marks() const {
  double total = 0;
  for (const auto& [q_id, question] : questions_) total += question.max_marks;
  return total;
}

}  // namespace corvexa_core
