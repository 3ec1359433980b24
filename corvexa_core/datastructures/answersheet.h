// One student's answers to one question paper. Answersheets are shared
// through std::shared_ptr; an answer is owned by its sheet.
#ifndef CORVEXA_CORE_DATASTRUCTURES_ANSWERSHEET_H_
#define CORVEXA_CORE_DATASTRUCTURES_ANSWERSHEET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvexa_core/datastructures/ordered_dict.h"
#include "corvexa_core/datastructures/rubric.h"

namespace corvexa_core {

class Answer {
 public:
  Answer(std::string q_id, std::string text, std::vector<int64_t> pages);

  std::string q_id;
  std::string text;
  std::vector<int64_t> pages;         // page numbers the answer stands on
  std::optional<Rubric> eval_rubric;  // none until evaluated
  std::string feedback;
  // An evaluation record ("awarded_marks", "total_marks", "feedback") that
  // reports read when present; nothing in the library sets it.
  std::optional<nlohmann::ordered_json> evaluation_result;

  void set_eval_rubric(Rubric rubric) { eval_rubric = std::move(rubric); }
  void set_feedback(std::string text) { feedback = std::move(text); }
};

class Answersheet {
 public:
  using AnswerMap = OrderedDict<std::string, Answer>;

  Answersheet(std::optional<std::string> subject, std::optional<std::string> language,
              std::optional<std::string> class_level);

  // Each may be none (a JSON import hands on null as it is).
  std::optional<std::string> subject;
  std::optional<std::string> language;
  std::optional<std::string> class_level;

  // Adds an answer; a repeated identifier replaces it and keeps its first position.
  void add_answer(const std::string& q_id, Answer answer);
  // Identifiers of the added answers, in insertion order.
  std::vector<std::string> get_question_ids() const;
  bool has_answer(const std::string& q_id) const;
  // The answer of a known identifier; throws py::KeyError otherwise. The
  // reference stays valid while the sheet lives.
  Answer& get_answer(const std::string& q_id);
  const Answer& get_answer(const std::string& q_id) const;

 private:
  AnswerMap answers_;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_DATASTRUCTURES_ANSWERSHEET_H_
