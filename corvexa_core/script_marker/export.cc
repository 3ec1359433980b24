// The answersheet export: the list of nine-key entries, written as JSON, or
// the plain-text report.
#include <string>

#include "corvexa_core/platform/fileio/fileio.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/json_dump.h"
#include "corvexa_core/platform/pytext/json_text.h"
#include "corvexa_core/platform/pytext/pytext.h"
#include "corvexa_core/script_marker/internal/collaborators.h"
#include "corvexa_core/script_marker/internal/report_text.h"
#include "corvexa_core/script_marker/script_marker.h"

namespace corvexa_core {

using Json = nlohmann::ordered_json;
using py::json_str;
using script_marker_internal::print_tagged;
using script_marker_internal::require_inputs;
using script_marker_internal::truthy;

namespace {

// The answer is null for a question the student did not attempt; the entry still gets all its
// keys, with empty or zero values for the student's part. The ordered JSON type keeps keys in the
// order of assignment, so moving a line here changes the exported file.
Json answer_entry(const Question& question, const Answer* answer) {
  Json entry = Json::object();
  entry["qid"] = question.q_id;
  entry["question"] = question.text;
  // A reference that is not set becomes JSON null, while an empty text stays an empty string.
  entry["ref_answer"] = question.reference_answer ? Json(*question.reference_answer) : Json();
  entry["student_answer"] = answer ? answer->text : "";
  entry["answer_pages"] = answer ? Json(answer->pages) : Json::array();
  // Guards the rubric and the obtained marks below, which read through answer without checking it
  // again.
  const bool evaluated = answer && answer->eval_rubric;
  entry["rubric"] = evaluated ? answer->eval_rubric->to_list() : Json::array();
  entry["max_marks"] = question.max_marks;
  entry["obtained_marks"] = evaluated ? Json(answer->eval_rubric->get_awarded_marks()) : Json(0);
  entry["feedback"] = answer ? answer->feedback : "";
  return entry;
}

// The "Evaluation" and "Feedback" lines of an answer that carries an
// evaluation record; nothing for one without.
void append_evaluation(std::string& out, const Answer& answer, double max_marks) {
  // An unset or falsy record adds nothing. The marks here come from evaluation_result, whereas
  // answer_entry takes them from eval_rubric, so the two formats depend on different fields of the
  // answer.
  if (!answer.evaluation_result || !truthy(*answer.evaluation_result)) return;
  const Json& record = *answer.evaluation_result;
  if (!record.is_object()) {
    throw py::TypeError("evaluation_result of " + answer.q_id + " is not a mapping");
  }
  // The record is const, and operator[] on a const object must not be given an absent key, so each
  // read sits behind contains(). With neither mark present and a maximum of 4.0, the line reads
  // "Evaluation: 0/4.0 marks".
  const std::string awarded =
      record.contains("awarded_marks") ? json_str(record["awarded_marks"]) : "0";
  const std::string total =
      record.contains("total_marks") ? json_str(record["total_marks"]) : py::repr(max_marks);
  out += "Evaluation: " + awarded + "/" + total + " marks\n";
  if (record.contains("feedback")) out += "Feedback: " + json_str(record["feedback"]) + "\n";
}

std::string text_report(const Answersheet& answersheet, const QuestionPaper& question_paper) {
  std::string out = "PROCESSED STUDENT ANSWERSHEET\n";
  out += std::string(50, '=') + "\n\n";
  // Subject and class are optional, and a value that is unset or empty leaves its line out.
  if (question_paper.subject && !question_paper.subject->empty()) {
    out += "Subject: " + *question_paper.subject + "\n";
  }
  if (question_paper.class_level && !question_paper.class_level->empty()) {
    out += "Class: " + *question_paper.class_level + "\n";
  }
  out += "Total Questions: " + std::to_string(question_paper.get_question_ids().size()) + "\n";
  out += "Attempted Questions: " + std::to_string(answersheet.get_question_ids().size()) + "\n\n";
  // Blocks follow the paper's questions, so unanswered ones are listed too, and an answer whose id
  // is not in the paper gets no block.
  for (const std::string& q_id : question_paper.get_question_ids()) {
    const Question& question = question_paper.get_question(q_id);
    out += "Question: " + question.q_id + "\n";
    out += "Max Marks: " + py::repr(question.max_marks) + "\n";
    out += "Question Text: " + question.text + "\n";
    if (answersheet.has_answer(q_id)) {
      const Answer& answer = answersheet.get_answer(q_id);
      out += "Student Answer (Pages " + py::repr(answer.pages) + "): " + answer.text + "\n";
      append_evaluation(out, answer, question.max_marks);
      out += "Status: \u2705 Attempted\n";
    } else {
      out += "Student Answer: [Not attempted or not found]\n";
      out += "Status: \u274C Not attempted\n";
    }
    out += std::string(40, '-') + "\n\n";
  }
  return out;
}

}  // namespace

Json ScriptMarker::get_answersheet_format(const std::shared_ptr<Answersheet>& answersheet,
                                          const std::shared_ptr<QuestionPaper>& question_paper) {
  // Has to come first, since both pointers are dereferenced below.
  require_inputs(answersheet, question_paper);
  Json answersheet_data = Json::array();
  for (const std::string& q_id : question_paper->get_question_ids()) {
    const Question& question = question_paper->get_question(q_id);
    // Points into the sheet instead of copying the answer, and is used only within this pass of
    // the loop, while the sheet stays unchanged.
    const Answer* answer = answersheet->has_answer(q_id) ? &answersheet->get_answer(q_id) : nullptr;
    answersheet_data.push_back(answer_entry(question, answer));
  }
  return answersheet_data;
}

void ScriptMarker::save_to_file(const std::shared_ptr<Answersheet>& answersheet,
                                const std::shared_ptr<QuestionPaper>& question_paper,
                                const std::string& output_path, const std::string& format) {
  require_inputs(answersheet, question_paper);
  const std::string directory = fileio::directory_part(output_path);
  // A bare file name has no directory part, so there is nothing to create.
  if (!directory.empty()) fileio::make_directories(directory);
  // "JSON" and "json" both select the list of entries; any other format, an unknown word included,
  // gives the text report without an error.
  const std::string content =
      py::lower(format) == "json"
          ? py::json_dumps(get_answersheet_format(answersheet, question_paper))
          : text_report(*answersheet, *question_paper);
  // The content is complete before the file is replaced, so an exception while building it, such
  // as the TypeError from append_evaluation, leaves an existing file as it was, though the
  // directory may already have been made.
  fileio::replace_file(output_path, content);
  print_tagged("Saved processed answersheet data to: " + output_path);
}

}  // namespace corvexa_core
