// The summary, the checks and the console report of a question paper.
#include <memory>
#include <string>
#include <vector>

#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/exam_setter/internal/console.h"
#include "corvexa_core/platform/pytext/json_text.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {

using internal::print_line;

namespace {

// Shared by get_summary and validate_processing, so a missing paper is reported with the same text
// under "error" by both.
constexpr char kNoPaper[] = "No question paper provided";
// Both limits are compared with py::length, which counts characters and not bytes, so accented or
// Cyrillic text is measured by what a reader sees.
constexpr size_t kPreviewLength = 80;
constexpr size_t kShortText = 10;

// A text of exactly 80 characters comes back whole, while one of 81 becomes its first 80 plus
// "...", so a result can be 83 characters long. Line breaks inside the text are kept.
std::string preview(const std::string& text) {
  if (py::length(text) <= kPreviewLength) return text;
  return py::prefix(text, kPreviewLength) + "...";
}

}  // namespace

// Without a paper the result holds "error" and nothing else; print_summary relies on that key to
// tell the two outcomes apart.
nlohmann::ordered_json ExamSetter::get_summary(
    const std::shared_ptr<QuestionPaper>& question_paper) {
  nlohmann::ordered_json summary;
  if (!question_paper) {
    summary["error"] = kNoPaper;
    return summary;
  }
  const QuestionPaper& paper = *question_paper;
  const QuestionPaper::QuestionMap& questions = paper.get_all_questions();
  summary["total_questions"] = questions.size();
  summary["total_marks"] = paper.get_total_marks();
  summary["question_ids"] = paper.get_question_ids();
  // The map's identifiers are unique, so each is appended without the
  // search that ordered_json's own insertion makes.
  nlohmann::ordered_json::object_t distribution;
  // Entries follow the iteration order of the question map, and the reserve avoids regrowing the
  // vector that backs ordered_json's object.
  distribution.reserve(questions.size());
  for (const auto& [q_id, question] : questions)
    distribution.emplace_back(q_id, question.max_marks);
  summary["marks_distribution"] = std::move(distribution);
  // Made an array explicitly, so that it dumps as [] and not as null when nothing was extracted.
  nlohmann::ordered_json pages = nlohmann::ordered_json::array();
  if (extracted_texts) {
    for (const auto& entry : *extracted_texts) pages.push_back(entry.first);
  }
  summary["extracted_pages"] = std::move(pages);
  return summary;
}

// Issues make a paper invalid; warnings are reported beside them and leave `valid` true.
nlohmann::ordered_json ExamSetter::validate_processing(
    const std::shared_ptr<QuestionPaper>& question_paper) {
  nlohmann::ordered_json result;
  if (!question_paper) {
    result["valid"] = false;
    result["error"] = kNoPaper;
    return result;
  }
  const QuestionPaper& paper = *question_paper;
  std::vector<std::string> issues;
  std::vector<std::string> warnings;
  for (const std::string& q_id : paper.get_question_ids()) {
    const Question& question = paper.get_question(q_id);
    if (question.max_marks <= 0) issues.push_back("Question " + q_id + " has no marks assigned");
    // Surrounding whitespace does not count: "  Ten chars!\n" strips to exactly 10 characters and
    // passes, nine characters do not.
    if (py::length(py::strip(question.text)) < kShortText) {
      warnings.push_back("Question " + q_id + " has very short text (possible OCR issue)");
    }
  }
  const double total_marks = paper.get_total_marks();
  // Reached by a paper without questions, and by marks that cancel out: 2.0 and -2.0 total 0,
  // although just the second question is an issue by itself.
  if (total_marks == 0) issues.push_back("Total marks is 0");

  result["valid"] = issues.empty();
  result["issues"] = issues;
  result["warnings"] = warnings;
  result["total_marks"] = total_marks;
  result["question_count"] = paper.get_question_ids().size();
  return result;
}

void ExamSetter::print_summary(const std::shared_ptr<QuestionPaper>& question_paper) {
  const nlohmann::ordered_json summary = get_summary(question_paper);
  // Returning here also guarantees that question_paper is not null when the overview below
  // dereferences it.
  if (summary.contains("error")) {
    print_line("Error: " + py::json_str(summary["error"]));
    return;
  }
  const std::string rule(60, '=');
  print_line("\n" + rule);
  print_line("QUESTION PAPER PROCESSING SUMMARY");
  print_line(rule);
  print_line("Total Questions: " + py::json_str(summary["total_questions"]));
  print_line("Total Marks: " + py::json_str(summary["total_marks"]));
  print_line("Processed Pages: " + py::json_str(summary["extracted_pages"]));

  const nlohmann::ordered_json validation = validate_processing(question_paper);
  if (validation["valid"].get<bool>()) {
    print_line("Validation: Passed");
  } else {
    print_line("Validation: Issues found");
    for (const auto& issue : validation["issues"]) print_line("   " + issue.get<std::string>());
  }
  // Tested apart from the verdict, because a paper that passed can still carry warnings.
  if (!validation["warnings"].empty()) {
    print_line("Warnings:");
    for (const auto& warning : validation["warnings"]) {
      print_line("   " + warning.get<std::string>());
    }
  }

  print_line("\nQuestions Overview:");
  for (const auto& [q_id, marks] : summary["marks_distribution"].items()) {
    const Question& question = question_paper->get_question(q_id);
    print_line("   " + q_id + ": " + preview(question.text) + " (" + py::json_str(marks) +
               " marks)");
  }
  print_line(rule);
}

}  // namespace corvexa_core
