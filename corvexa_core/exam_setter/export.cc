// The export of a question paper: the input-data mapping, written as JSON,
// or the plain-text report.
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/exam_setter/internal/console.h"
#include "corvexa_core/platform/fileio/fileio.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/json_dump.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {
namespace {

constexpr char kNoPaper[] = "Question paper cannot be None.";

// A default-constructed json value is null, so an absent text is exported as null while an empty
// string stays "".
nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

// A question without a rubric gives an empty array, not null, so a reader of the export can always
// loop over "rubric".
nlohmann::ordered_json rubric_entries(const Question& question) {
  return question.rubric ? question.rubric->to_list() : nlohmann::ordered_json::array();
}

// Unlike the JSON form, the report leaves out the line of an absent or empty subject, class level
// or reference answer. It shows neither rubrics nor answer pages.
std::string text_report(const QuestionPaper& paper) {
  std::string out = "PROCESSED QUESTION PAPER\n";
  out += std::string(50, '=') + "\n\n";
  if (paper.subject && !paper.subject->empty()) out += "Subject: " + *paper.subject + "\n";
  if (paper.class_level && !paper.class_level->empty()) {
    out += "Class Level: " + *paper.class_level + "\n";
  }
  out += "Total Questions: " + std::to_string(paper.get_question_ids().size()) + "\n";
  out += "Total Marks: " + py::str(paper.get_total_marks()) + "\n\n";
  // The running number is the position in the paper and is independent of the identifier: a first
  // question called "Q7" is headed "Question 1: Q7".
  size_t i = 1;
  for (const std::string& q_id : paper.get_question_ids()) {
    const Question& question = paper.get_question(q_id);
    out += "Question " + std::to_string(i++) + ": " + question.q_id + "\n";
    out += "Marks: " + py::str(question.max_marks) + "\n";
    out += "Text: " + question.text + "\n";
    if (question.reference_answer && !question.reference_answer->empty()) {
      out += "Reference Answer: " + *question.reference_answer + "\n";
    }
    out += std::string(40, '-') + "\n\n";
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ExamSetter::get_input_data_format(
    const std::shared_ptr<QuestionPaper>& question_paper, const std::string& answer_pages) {
  if (!question_paper) throw py::ValueError(kNoPaper);
  const QuestionPaper& paper = *question_paper;
  nlohmann::ordered_json questions = nlohmann::ordered_json::array();
  for (const std::string& q_id : paper.get_question_ids()) {
    const Question& question = paper.get_question(q_id);
    // Starts as null and becomes an object at the first key. ordered_json keeps insertion order,
    // so the order of these assignments is the order of the keys in the file.
    nlohmann::ordered_json entry;
    entry["qid"] = question.q_id;
    entry["question"] = question.text;
    entry["max_marks"] = question.max_marks;
    // Always empty: the mapping describes the paper, which holds no student's answer.
    entry["student_answer"] = "";
    // An absent reference answer becomes "", so here it can't be told apart from an empty one.
    entry["ref_answer"] = question.reference_answer.value_or("");
    entry["rubric"] = rubric_entries(question);
    questions.push_back(std::move(entry));
  }
  nlohmann::ordered_json data;
  data["class"] = text_or_null(paper.class_level);
  data["subject"] = text_or_null(paper.subject);
  data["answer_pages"] = answer_pages;
  data["questions"] = std::move(questions);
  return data;
}

void ExamSetter::save_to_file(const std::shared_ptr<QuestionPaper>& question_paper,
                              const std::string& output_path, const std::string& answer_pages,
                              const std::string& format) {
  if (!question_paper) throw py::ValueError(kNoPaper);
  const std::string directory = fileio::directory_part(output_path);
  // A bare file name such as "paper.json" has no directory part, so there is nothing to create.
  if (!directory.empty()) fileio::make_directories(directory);

  // The whole content is built before the file is touched.
  const std::string content =
      py::lower(format) == "json"
          ? py::json_dumps(get_input_data_format(question_paper, answer_pages))
          : text_report(*question_paper);
  // Reached only with complete content: if building the JSON or the report throws, an existing
  // file at this path is untouched, though directories created above remain.
  fileio::replace_file(output_path, content);
  // Comes last so that the message is printed only after the file has been replaced.
  internal::print_line("Saved processed data to: " + output_path);
}

}  // namespace corvexa_core
