#include "corvexa_core/datastructures/answersheet.h"

#include <utility>

#include "corvexa_core/datastructures/internal/keyed.h"

namespace corvexa_core {

Answer::Answer(std::string q_id, std::string text, std::vector<int64_t> pages)
    : q_id(std::move(q_id)), text(std::move(text)), pages(std::move(pages)) {}

Answersheet::Answersheet(std::optional<std::string> subject, std::optional<std::string> language,
                         std::optional<std::string> class_level)
    : subject(std::move(subject)),
      language(std::move(language)),
      class_level(std::move(class_level)) {}

void Answersheet::add_answer(const std::string& q_id, Answer answer) {
  internal::put(answers_, q_id, std::move(answer));
}

std::vector<std::string> Answersheet::get_question_ids() const { return internal::keys(answers_); }

bool Answersheet::has_answer(const std::string& q_id) const {
  return answers_.find(q_id) != answers_.end();
}

Answer& Answersheet::get_answer(const std::string& q_id) { return internal::at(answers_, q_id); }

const Answer& Answersheet::get_answer(const std::string& q_id) const {
  return internal::at(answers_, q_id);
}

}  // namespace corvexa_core
