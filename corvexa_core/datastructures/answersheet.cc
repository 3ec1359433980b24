/*
 * Keeps answers in an insertion-ordered map and hands them out by question identifier. Both
 * get_answer overloads turn a missing identifier into py::KeyError, so a caller that cannot rule
 * out a miss asks has_answer first.
 */
#include "corvexa_core/datastructures/answersheet.h"

#include <utility>

#include "corvexa_core/platform/pytext/errors.h"

namespace corvexa_core {

Answer::Answer(std::string q_id, std::string text, std::vector<int64_t> pages)
    : q_id(std::move(q_id)), text(std::move(text)), pages(std::move(pages)) {}

Answersheet::Answersheet(std::optional<std::string> subject, std::optional<std::string> language,
                         std::optional<std::string> class_level)
    : subject(std::move(subject)),
      language(std::move(language)),
      class_level(std::move(class_level)) {}

// The map key is `q_id` as passed, not `answer.q_id`. Nothing here compares the two, so the caller
// keeps them equal if it relies on both.
void Answersheet::add_answer(const std::string& q_id, Answer answer) {
  answers_.insert_or_assign(q_id, std::move(answer));
}

std::vector<std::string> Answersheet::get_question_ids() const {
  std::vector<std::string> ids;
  ids.reserve(answers_.size());
  for (const auto& [q_id, answer] : answers_) ids.push_back(q_id);
  return ids;
}

bool Answersheet::has_answer(const std::string& q_id) const { return answers_.contains(q_id); }

Answer& Answersheet::get_answer(const std::string& q_id) {
  auto entry = answers_.find(q_id);
  if (entry == answers_.end()) throw py::KeyError(q_id);
  return entry->second;
}

const Answer& Answersheet::get_answer(const std::string& q_id) const {
  auto entry = answers_.find(q_id);
  if (entry == answers_.end()) throw py::KeyError(q_id);
  return entry->second;
}

}  // namespace corvexa_core
