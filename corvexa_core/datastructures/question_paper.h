// A question paper and its questions. Papers are shared through
// std::shared_ptr; a question is owned by its paper.
#ifndef CORVEXA_CORE_DATASTRUCTURES_QUESTION_PAPER_H_
#define CORVEXA_CORE_DATASTRUCTURES_QUESTION_PAPER_H_

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/ordered_map.hpp>

#include "corvexa_core/datastructures/rubric.h"

namespace corvexa_core {

class Question {
 public:
  Question(std::string q_id, std::string text, double max_marks);

  std::string q_id;
  std::string text;
  double max_marks;
  std::optional<Rubric> rubric;                 // none until set
  std::optional<std::string> reference_answer;  // none until set

  void set_rubric(Rubric value) { rubric = std::move(value); }
  void set_reference_answer(std::string value) { reference_answer = std::move(value); }
};

class QuestionPaper {
 public:
  // Ordered identifier -> question; the order is the order of first insertion.
  using QuestionMap = nlohmann::ordered_map<std::string, Question>;

  QuestionPaper(std::optional<std::string> subject, std::optional<std::string> language,
                std::optional<std::string> class_level);

  // Each may be none (a JSON import hands on null as it is).
  std::optional<std::string> subject;
  std::optional<std::string> language;
  std::optional<std::string> class_level;

  // Adds a question; a repeated identifier replaces the question and keeps
  // its first position.
  void add_question(Question question);
  // Stores `text` as the reference answer of question `q_id`; throws
  // py::KeyError when the paper has no such question.
  void add_reference_answer(const std::string& q_id, std::string text);
  // Identifiers in insertion order.
  std::vector<std::string> get_question_ids() const;
  bool has_question(const std::string& q_id) const;
  // The question of a known identifier; throws py::KeyError otherwise. The
  // reference stays valid until a question with a new identifier is added.
  Question& get_question(const std::string& q_id);
  const Question& get_question(const std::string& q_id) const;
  // Questions may be changed through the mutable map, and inserted; erase
  // none through it (the identifier index would fall out of step).
  QuestionMap& get_all_questions() { return questions_; }
  const QuestionMap& get_all_questions() const { return questions_; }
  // Sum of the questions' max_marks.
  double get_total_marks() const;

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // Whether positions_ describes questions_ (a question inserted through the
  // mutable map puts it out of step until the next add_question).
  bool index_in_step() const;
  // The position of `q_id` in questions_, or kNone.
  size_t position_of(const std::string& q_id) const;

  QuestionMap questions_;
  // Identifier -> position in questions_, so adding and finding a question
  // cost the same however many the paper holds. In step with questions_
  // while both have the same size; otherwise lookups search questions_.
  std::unordered_map<std::string, size_t> positions_;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_DATASTRUCTURES_QUESTION_PAPER_H_
