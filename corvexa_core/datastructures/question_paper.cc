#include "corvexa_core/datastructures/question_paper.h"

#include <utility>

#include "corvexa_core/datastructures/internal/keyed.h"

namespace corvexa_core {

Question::Question(std::string q_id, std::string text, double max_marks)
    : q_id(std::move(q_id)), text(std::move(text)), max_marks(max_marks) {}

QuestionPaper::QuestionPaper(std::optional<std::string> subject,
                             std::optional<std::string> language,
                             std::optional<std::string> class_level)
    : subject(std::move(subject)),
      language(std::move(language)),
      class_level(std::move(class_level)) {}

bool QuestionPaper::index_in_step() const {
  const QuestionMap::Container& entries = questions_;
  return positions_.size() == entries.size() &&
         (entries.empty() || positions_.count(entries.back().first) != 0);
}

size_t QuestionPaper::position_of(const std::string& q_id) const {
  const QuestionMap::Container& entries = questions_;
  if (index_in_step()) {
    auto it = positions_.find(q_id);
    if (it == positions_.end()) return kNone;
    if (it->second < entries.size() && entries[it->second].first == q_id) return it->second;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first == q_id) return i;
  }
  return kNone;
}

void QuestionPaper::add_question(Question question) {
  // The map's own emplace would search every key first.
  QuestionMap::Container& entries = questions_;
  if (!index_in_step()) {
    positions_.clear();
    for (size_t i = 0; i < entries.size(); ++i) positions_.emplace(entries[i].first, i);
  }
  const size_t position = position_of(question.q_id);
  if (position != kNone) {
    entries[position].second = std::move(question);
    return;
  }
  std::string q_id = question.q_id;
  entries.emplace_back(q_id, std::move(question));
  positions_.emplace(std::move(q_id), questions_.size() - 1);
}

void QuestionPaper::add_reference_answer(const std::string& q_id, std::string text) {
  get_question(q_id).set_reference_answer(std::move(text));
}

std::vector<std::string> QuestionPaper::get_question_ids() const {
  return internal::keys(questions_);
}

bool QuestionPaper::has_question(const std::string& q_id) const {
  return position_of(q_id) != kNone;
}

Question& QuestionPaper::get_question(const std::string& q_id) {
  const size_t position = position_of(q_id);
  if (position == kNone) throw py::KeyError(q_id);
  return static_cast<QuestionMap::Container&>(questions_)[position].second;
}

const Question& QuestionPaper::get_question(const std::string& q_id) const {
  const size_t position = position_of(q_id);
  if (position == kNone) throw py::KeyError(q_id);
  return static_cast<const QuestionMap::Container&>(questions_)[position].second;
}

double QuestionPaper::get_total_marks() const {
  double total = 0;
  for (const auto& [q_id, question] : questions_) total += question.max_marks;
  return total;
}

}  // namespace corvexa_core
