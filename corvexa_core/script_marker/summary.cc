// The answersheet summary, its checks and the console report.
#include <string>

#include "corvexa_core/platform/pytext/json_text.h"
#include "corvexa_core/platform/pytext/pytext.h"
#include "corvexa_core/script_marker/internal/report_text.h"
#include "corvexa_core/script_marker/script_marker.h"

namespace corvexa_core {

using Json = nlohmann::ordered_json;
using py::json_str;
using script_marker_internal::print_tagged;
using script_marker_internal::to_json;

namespace {

// Shared by both reports. It has no final full stop, unlike the ValueError text of
// evaluate_all_answers.
constexpr char kMissingInputs[] = "Answersheet and question paper cannot be None";

// The awarded marks of an evaluated answer, the integer 0 otherwise.
py::Number obtained_marks(const Answer& answer) {
  // The number type carries meaning: an unevaluated answer prints as 0, while an evaluated one
  // that earned nothing prints as 0.0.
  if (!answer.eval_rubric) return py::Number::integer(0);
  return py::Number::real(answer.eval_rubric->get_awarded_marks());
}

}  // namespace

// Every answer must belong to a question of the paper: the lookup of its marks throws for an
// unknown identifier, and no partial summary is returned.
Json ScriptMarker::get_summary(const std::shared_ptr<Answersheet>& answersheet,
                               const std::shared_ptr<QuestionPaper>& question_paper) {
  if (!answersheet || !question_paper) return Json{{"error", kMissingInputs}};
  const std::vector<std::string> paper_ids = question_paper->get_question_ids();
  const std::vector<std::string> sheet_ids = answersheet->get_question_ids();
  const int64_t total_questions = static_cast<int64_t>(paper_ids.size());
  const int64_t attempted_questions = static_cast<int64_t>(sheet_ids.size());

  // The sheet's identifiers are unique, so each entry is appended without the
  // search that ordered_json's own insertion makes.
  Json::object_t attempted_details;
  attempted_details.reserve(sheet_ids.size());
  for (const std::string& q_id : sheet_ids) {
    const Answer& answer = answersheet->get_answer(q_id);
    Json details = Json::object();
    details["pages"] = answer.pages;
    // Counts the text as stored, surrounding whitespace included, whereas validate_processing
    // strips it first.
    details["answer_length"] = static_cast<int64_t>(py::length(answer.text));
    details["question_marks"] = question_paper->get_question(q_id).max_marks;
    details["obtained_marks"] = to_json(obtained_marks(answer));
    attempted_details.emplace_back(q_id, std::move(details));
  }

  // Starts as an integer so that a paper without questions totals 0; the first real addend makes
  // it a float, as in 0 + 4.0 = 4.0.
  py::Number total_marks = py::Number::integer(0);
  for (const std::string& q_id : paper_ids) {
    total_marks = total_marks + py::Number::real(question_paper->get_question(q_id).max_marks);
  }
  // Stays the integer 0 until an evaluated answer is added. With one answer at 2.0 and one not
  // evaluated, the sum is 2.0.
  py::Number obtained = py::Number::integer(0);
  for (const std::string& q_id : sheet_ids) {
    obtained = obtained + obtained_marks(answersheet->get_answer(q_id));
  }

  // Insertion order is kept, and print_summary prints its lines in this order.
  Json summary = Json::object();
  summary["total_questions"] = total_questions;
  summary["attempted_questions"] = attempted_questions;
  summary["total_marks"] = to_json(total_marks);
  summary["obtained_marks"] = to_json(obtained);
  summary["unattempted_questions"] = total_questions - attempted_questions;
  summary["attempted_details"] = std::move(attempted_details);
  return summary;
}

// Only issues make the result invalid. Warnings, such as a low attempt rate, leave it valid.
Json ScriptMarker::validate_processing(const std::shared_ptr<Answersheet>& answersheet,
                                       const std::shared_ptr<QuestionPaper>& question_paper) {
  if (!answersheet || !question_paper) return Json{{"valid", false}, {"error", kMissingInputs}};
  Json issues = Json::array();
  Json warnings = Json::array();
  for (const std::string& q_id : answersheet->get_question_ids()) {
    const Answer& answer = answersheet->get_answer(q_id);
    // Whitespace doesn't count: "  abc " strips to 3 characters and is warned about, while exactly
    // 5 pass.
    if (py::length(py::strip(answer.text)) < 5) {
      warnings.push_back("Answer for " + q_id + " is very short (possible OCR issue)");
    }
    if (answer.pages.empty()) issues.push_back("Answer for " + q_id + " has no page numbers");
  }
  const int64_t total_count = static_cast<int64_t>(question_paper->get_question_ids().size());
  const int64_t attempted_count = static_cast<int64_t>(answersheet->get_question_ids().size());
  // Reported as the integer 0 for a paper without questions and as a float otherwise; the separate
  // double serves the comparison and the message.
  Json attempt_rate = 0;
  double rate = 0.0;
  if (total_count > 0) {
    rate = static_cast<double>(attempted_count) / static_cast<double>(total_count) * 100;
    attempt_rate = rate;
  }
  // The limit is strict: 2 of 4 gives 50.0 and no warning, 1 of 3 warns with 33.3%. A paper
  // without questions keeps 0.0 and so warns too.
  if (rate < 50) {
    warnings.push_back("Low attempt rate: " + py::fixed(rate, 1) + "% (possible parsing issues)");
  }
  Json validation = Json::object();
  // Must be read before the next line moves the list away.
  validation["valid"] = issues.empty();
  validation["issues"] = std::move(issues);
  validation["warnings"] = std::move(warnings);
  validation["attempt_rate"] = std::move(attempt_rate);
  validation["attempted_count"] = attempted_count;
  validation["total_count"] = total_count;
  return validation;
}

// Takes its figures from get_summary and validate_processing and computes none itself. Null
// arguments give one error line, not an exception.
void ScriptMarker::print_summary(const std::shared_ptr<Answersheet>& answersheet,
                                 const std::shared_ptr<QuestionPaper>& question_paper) {
  const Json summary = get_summary(answersheet, question_paper);
  if (summary.contains("error")) {
    print_tagged("Error: " + json_str(summary["error"]));
    return;
  }
  const std::string rule(60, '=');
  // The newline is inside the tagged text, so the tag stands alone on its line and the rule starts
  // the next one.
  print_tagged("\n" + rule);
  print_tagged("ANSWERSHEET PROCESSING SUMMARY");
  print_tagged(rule);
  for (const auto& [key, value] : summary.items()) {
    // Held back for the overview at the end, which prints it per question.
    if (key == "attempted_details") continue;
    // Works on a copy, since the key belongs to the summary; "total_questions" becomes "total
    // questions" before title_case.
    std::string label = key;
    for (char& c : label) {
      if (c == '_') c = ' ';
    }
    print_tagged(script_marker_internal::title_case(label) + ": " + json_str(value));
  }

  // Both arguments are known to be non-null here, so the result has the lists read below; its
  // error form lacks them, and reading a missing key of a const object is undefined.
  const Json validation = validate_processing(answersheet, question_paper);
  if (script_marker_internal::truthy(validation["valid"])) {
    print_tagged("Validation: Passed");
  } else {
    print_tagged("Validation: Issues found");
    for (const Json& issue : validation["issues"]) print_tagged("   " + json_str(issue));
  }
  // Tested apart from validity, since a passed check can still carry warnings.
  if (!validation["warnings"].empty()) {
    print_tagged("Warnings:");
    for (const Json& warning : validation["warnings"]) print_tagged("   " + json_str(warning));
  }

  print_tagged("\nAttempted Questions Overview:");
  // The lookup of each question can't fail here, because get_summary has already made it for the
  // same identifiers.
  for (const auto& [q_id, details] : summary["attempted_details"].items()) {
    const std::string& text = question_paper->get_question(q_id).text;
    // A text of exactly 60 characters is printed whole; one of 61 is cut to 60 and gets the dots.
    const std::string preview = py::length(text) <= 60 ? text : py::prefix(text, 60) + "...";
    print_tagged(q_id + " : " + preview);
    // These keys are printed as they are, underscores included, unlike the labels above.
    for (const auto& [key, value] : details.items()) {
      print_tagged("    " + key + ": " + json_str(value));
    }
  }
  print_tagged(rule);
}

}  // namespace corvexa_core
