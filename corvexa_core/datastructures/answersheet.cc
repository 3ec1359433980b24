#include "corvexa_core/datastructures/answersheet.h"

#include <utility>

#include "platform/pytext/errors.h"

namespace corvexa_core {

Answer::Answer(std::string q_id, std::string text, std::vector<int64_t> pages)
    : q_id(std::move(q_id)), text(std::move(text)), pages(std::move(pages)) {}

Answersheet::Answersheet(std::string subject, std::string language, std::string class_level)
    : subject(std::move(subject)),
      language(std::move(language)),
      class_level(std::move(class_level)) {}

void Answersheet::add_answer(const std::string& q_id, Answer answer) {
  auto it = answers_.find(q_id);
  if (it != answers_.end()) {
    it->second = std::move(answer);
    return;
  }
  answers_.emplace(q_id, std::move(answer));
}

std::vector<std::string> Answersheet::get_question_ids() const {
  std::vector<std::string> ids;
  ids.reserve(answers_.size());
  for (const auto& [q_id, answer] : answers_) ids.push_back(q_id);
  return ids;
}

bool Answersheet::has_answer(const std::string& q_id) const {
  return answers_.find(q_id) != answers_.end();
}

Answer& Answersheet::get_answer(const std::string& q_id) {
  auto it = answers_.find(q_id);
  if (it == answers_.end()) throw py::KeyError(q_id);
  return it->second;
}

const Answer& Answersheet::get_answer(const std::string& q_id) const {
  auto it = answers_.find(q_id);
  if (it == answers_.end()) throw py::KeyError(q_id);
  return it->second;
}

}  // namespace corvexa_core
