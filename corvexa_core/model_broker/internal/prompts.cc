/*
 * Turns the constant item lists of the header into finished prompt strings. The list-based
 * functions pack their arguments into a SlotValues of borrowed views and hand it to assemble,
 * which walks the list and asks value_of for the text behind a slot. A few log notes are
 * concatenated by hand instead. The last four functions render pages, questions and rubric
 * criteria into blocks that fit the combined text, question list and rubric slots. Nothing is kept
 * between calls.
 */
#include "corvexa_core/model_broker/internal/prompts.h"

#include <string>

#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::internal {

namespace {

// The switch has no default, so a compiler with switch warnings on points out a Slot enumerator
// that was added without a case here. The returned view borrows the caller's text and copies
// nothing.
std::string_view value_of(Slot slot, const SlotValues& values) {
  switch (slot) {
    case Slot::kQuestion:
      return values.question;
    case Slot::kReferenceAnswer:
      return values.reference_answer;
    case Slot::kStudentAnswer:
      return values.student_answer;
    case Slot::kClassLevel:
      return values.class_level;
    case Slot::kSubject:
      return values.subject;
    case Slot::kLanguage:
      return values.language;
    case Slot::kMaxMarks:
      return values.max_marks;
    case Slot::kRubricText:
      return values.rubric_text;
    case Slot::kQuestionsList:
      return values.questions_list;
    case Slot::kCombinedText:
      return values.combined_text;
  }
  // Reached only when slot holds a value outside the enumerators, as a cast could produce; the
  // empty view then adds nothing to the prompt.
  return {};
}

}  // namespace

std::string assemble(std::span<const PromptItem> items, const SlotValues& values) {
  std::string out;
  for (const PromptItem& item : items) {
    // Both branches are string_view, so the text is copied once, straight into out. An inserted
    // value is not scanned again: a question that happens to contain a slot's name goes through
    // unchanged.
    out += item.is_slot ? value_of(item.slot, values) : item.literal;
  }
  return out;
}

std::string rubric_user_prompt(std::string_view question, std::string_view reference_answer,
                               std::string_view class_level, std::string_view subject,
                               std::string_view max_marks) {
  // The designated initializers have to follow the field order of SlotValues, not the order of the
  // parameters. Class level, subject and max marks each occur twice in this list, and the one
  // value given here fills both places.
  return assemble(kRubricUserItems, {.question = question,
                                     .reference_answer = reference_answer,
                                     .class_level = class_level,
                                     .subject = subject,
                                     .max_marks = max_marks});
}

std::string rubric_additional_info(std::string_view max_marks, std::string_view subject) {
  return assemble(kRubricInfoItems, {.subject = subject, .max_marks = max_marks});
}

std::string ref_answer_user_prompt(std::string_view question, std::string_view class_level,
                                   std::string_view subject, std::string_view rubric_text) {
  return assemble(kRefAnswerUserItems, {.question = question,
                                        .class_level = class_level,
                                        .subject = subject,
                                        .rubric_text = rubric_text});
}

std::string ref_answer_system_prompt(std::string_view subject) {
  return assemble(kRefAnswerSystemItems, {.subject = subject});
}

std::string ref_answer_additional_info(std::string_view subject, std::string_view class_level) {
  return assemble(kRefAnswerInfoItems, {.class_level = class_level, .subject = subject});
}

std::string question_paper_user_prompt(std::string_view subject, std::string_view language,
                                       std::string_view combined_text) {
  return assemble(kQuestionPaperUserItems,
                  {.subject = subject, .language = language, .combined_text = combined_text});
}

std::string question_paper_system_prompt(std::string_view subject) {
  return assemble(kQuestionPaperSystemItems, {.subject = subject});
}

std::string question_paper_additional_info(std::string_view subject, std::string_view language,
                                           std::string_view class_level, size_t pages) {
  // The page count is a number while SlotValues holds only text, so this note is built without an
  // item list. Subject Maths, language English, class 8 and 3 pages give "Subject: Maths,
  // Language: English, Class: 8, Pages: 3".
  std::string out = "Subject: ";
  out += subject;
  out += ", Language: ";
  out += language;
  out += ", Class: ";
  out += class_level;
  out += ", Pages: ";
  out += std::to_string(pages);
  return out;
}

std::string evaluation_user_prompt(std::string_view question, std::string_view reference_answer,
                                   std::string_view student_answer, std::string_view rubric_text) {
  return assemble(kEvaluationUserItems, {.question = question,
                                         .reference_answer = reference_answer,
                                         .student_answer = student_answer,
                                         .rubric_text = rubric_text});
}

std::string evaluation_additional_info(std::string_view max_marks) {
  return "Max marks: " + std::string(max_marks);
}

std::string answersheet_user_prompt(std::string_view questions_list,
                                    std::string_view combined_text) {
  return assemble(kAnswersheetUserItems,
                  {.questions_list = questions_list, .combined_text = combined_text});
}

std::string answersheet_additional_info(size_t questions, size_t pages) {
  return "Questions available: " + std::to_string(questions) + ", Pages: " + std::to_string(pages);
}

std::string extraction_user_prompt(std::string_view questions_list,
                                   std::string_view combined_text) {
  return assemble(kExtractionUserItems,
                  {.questions_list = questions_list, .combined_text = combined_text});
}

std::string combined_page_text(const PageTexts& extracted_texts) {
  std::string out;
  for (const auto& [page, text] : extracted_texts) {  // std::map: ascending pages
    out += "\n--- Page ";
    out += std::to_string(page);
    out += " ---\n";
    out += text;
    out += "\n";
  }
  return out;
}

std::string question_list_text(const QuestionPaper& question_paper) {
  std::string out;
  bool first = true;
  for (const std::string& q_id : question_paper.get_question_ids()) {
    const Question& question = question_paper.get_question(q_id);
    if (!first) out += "\n";
    first = false;
    out += "- ";
    out += question.q_id;
    out += ": ";
    out += question.text;
    out += "\n";
  }
  return out;
}

std::string ref_answer_rubric_text(const Rubric& rubric) {
  std::string out;
  for (size_t i = 0; i < rubric.criteria.size(); ++i) {
    const Criterion& criterion = rubric.criteria[i];
    if (i) out += "\n";
    out += "- ";
    out += criterion.statement;
    out += " (";
    // std::to_string would print a floating-point mark with six decimals, such as 2.500000, and
    // that text would go into the prompt as it stands.
    out += py::repr(criterion.mark);
    out += " marks)";
  }
  return out;
}

std::string evaluation_criteria_text(const Rubric& rubric) {
  std::string out;
  for (size_t i = 0; i < rubric.criteria.size(); ++i) {
    const Criterion& criterion = rubric.criteria[i];
    if (i) out += "\n";
    // The printed number is the position in rubric.criteria, and kEvaluationUserItems asks the
    // model to answer with these 0-based indices. Reading a reply therefore needs the same
    // criteria in the same order: index 1 means the second criterion.
    out += std::to_string(i);
    out += ": ";
    out += criterion.statement;
    out += " (";
    out += py::repr(criterion.mark);
    out += " marks)";
  }
  return out;
}

}  // namespace corvexa_core::internal
