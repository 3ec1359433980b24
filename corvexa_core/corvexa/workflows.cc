// The four workflows: question paper, rubrics, reference answers and
// answersheet. Each runs its checks, prints a start line, calls one workflow
// object, records its outcome and turns every failure into ProcessingError.
#include <exception>
#include <string>
#include <vector>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_output.h"
#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/platform/pytext/json_text.h"
#include "corvexa_core/script_marker/script_marker.h"

namespace corvexa_core {
namespace {

using facade_detail::count_text;
using facade_detail::print_line;
using py::json_str;
using Json = nlohmann::ordered_json;

// An absent page list is stored as JSON null, which keeps it apart from a list that is present.
// {1, 2} becomes [1,2], nullopt becomes null, and a present but empty vector becomes [].
Json pages_or_null(const std::optional<std::vector<int>>& page_numbers) {
  return page_numbers ? Json(*page_numbers) : Json(nullptr);
}

// Writes the error entry under `key` and throws ProcessingError(prefix + cause).
[[noreturn]] void fail(Json& summary, const char* key, const char* prefix,
                       const std::exception& cause) {
  // One string serves both the summary entry and the exception, so a caller who reads
  // last_processing_summary sees exactly the text that was thrown.
  const std::string message = prefix + std::string(cause.what());
  summary[key] = facade_detail::error_entry(message);
  throw ProcessingError(message);
}

// The texts and calls in which rubric and reference-answer generation differ.
template <class Value>
struct GenerationKind {
  const char* start_line;
  // The number of requested identifiers and " specific questions..." are appended to this text, so
  // it has to end with a space.
  const char* specific_prefix;
  const char* warning_prefix;
  const char* count_prefix;
  const char* all_line;
  const char* summary_key;
  const char* completion_line;
  const char* error_prefix;
  // These pointers to members are called on the facade's exam setter. They let one template drive
  // both kinds, with Value as the type of a single generated item.
  Value (ExamSetter::*per_question)(const std::shared_ptr<QuestionPaper>&, const std::string&);
  OrderedDict<std::string, Value> (ExamSetter::*all_questions)(
      const std::shared_ptr<QuestionPaper>&);
};

// The initialisers are matched to the fields by position. The first eight are all plain strings,
// so two swapped texts would still compile and only show up in the output.
const GenerationKind<Rubric> kRubrics = {
    "Starting rubric generation workflow...",    "Generating rubrics for ",
    "Warning: Failed to generate rubric for ",   "Generated rubrics for ",
    "Generating rubrics for all questions...",   "rubric_generation",
    "Rubric generation completed successfully!", "Failed to generate rubrics: ",
    &ExamSetter::generate_rubric_for_question,   &ExamSetter::generate_rubrics_for_all_questions,
};

const GenerationKind<std::string> kReferenceAnswers = {
    "Starting reference answer generation workflow...",
    "Generating reference answers for ",
    "Warning: Failed to generate reference answer for ",
    "Generated reference answers for ",
    "Generating reference answers for all questions...",
    "reference_answer_generation",
    "Reference answer generation completed successfully!",
    "Failed to generate reference answers: ",
    &ExamSetter::generate_reference_answer_for_question,
    &ExamSetter::generate_reference_answers_for_all_questions,
};

// Shared body of generate_rubrics and generate_reference_answers. Named questions are generated
// one by one and may fail singly; without names the exam setter handles the whole paper in one
// call.
template <class Value>
OrderedDict<std::string, Value> generate(
    Corvexa& facade, const GenerationKind<Value>& kind,
    const std::shared_ptr<QuestionPaper>& question_paper,
    const std::optional<std::vector<std::string>>& question_ids) {
  try {
    // The checks sit inside the try block so that a refusal also gets the error prefix and an
    // error entry. This one comes first because the exam setter is dereferenced below.
    facade._validate_configured();
    if (!question_paper) throw ValidationError("question_paper must be a QuestionPaper instance");
    print_line(kind.start_line);
    ExamSetter& setter = *facade.exam_setter;
    OrderedDict<std::string, Value> result;
    // A missing list and an empty list both mean all questions.
    const bool specific = question_ids && !question_ids->empty();
    if (specific) {
      // This check follows the start line, so an unknown identifier leaves that line printed. It
      // rejects the whole call before anything is generated, even when other identifiers are
      // valid.
      facade._validate_question_ids_for_paper(*question_ids, question_paper);
      const std::string requested = count_text(question_ids->size());
      print_line(kind.specific_prefix + requested + " specific questions...");
      size_t generated = 0;
      for (const std::string& q_id : *question_ids) {
        // The inner try turns a failing question into a warning and lets the loop go on; that
        // question is then missing from the result.
        try {
          // A repeated identifier is generated again; the later value wins.
          result.insert_or_assign(q_id, (setter.*kind.per_question)(question_paper, q_id));
          // Counts successful calls, not map entries: {"Q1", "Q1"} reports 2/2 although the result
          // holds one entry.
          ++generated;
        } catch (const std::exception& e) {
          print_line(kind.warning_prefix + q_id + ": " + e.what());
        }
      }
      print_line(kind.count_prefix + count_text(generated) + "/" + requested + " questions");
    } else {
      print_line(kind.all_line);
      // No inner try guards this call, so an exception from it fails the whole workflow.
      result = (setter.*kind.all_questions)(question_paper);
    }
    Json entry = Json::object();
    entry["status"] = "success";
    // The list is stored as requested, with repeats and with questions that ended in a warning.
    entry["target_questions"] = specific ? Json(*question_ids) : Json("all");
    // This is the size of the paper, not of the request: one identifier from a paper of two
    // questions still records 2.
    entry["total_questions"] = question_paper->get_question_ids().size();
    facade.last_processing_summary[kind.summary_key] = std::move(entry);
    print_line(kind.completion_line);
    return result;
  } catch (const std::exception& e) {
    fail(facade.last_processing_summary, kind.summary_key, kind.error_prefix, e);
  }
}

// A number read from a report: the value under `key`, 0 when absent.
Json number_or_zero(const Json& report, const char* key) {
  // Returning Json instead of a double keeps the number's own kind, so a count prints as "3" and a
  // rate as "75.0".
  if (report.is_object() && report.contains(key)) return report.at(key);
  return Json(0);
}

}  // namespace

// Besides returning the paper, a successful run stores it in current_question_paper, which
// process_answersheet needs before it can run.
std::shared_ptr<QuestionPaper> Corvexa::process_question_paper(
    const std::string& pdf_path, const std::string& subject, const std::string& language,
    const std::string& class_level, std::optional<std::vector<int>> page_numbers) {
  static constexpr char kKey[] = "question_paper_processing";
  try {
    _validate_configured();
    _validate_file_path(pdf_path);
    _validate_question_paper_inputs(subject, language, class_level);
    print_line("Starting question paper processing workflow...");
    std::shared_ptr<QuestionPaper> question_paper =
        exam_setter->process_pdf(pdf_path, subject, language, class_level, page_numbers);
    // The null check comes before the assignment, so an earlier current paper survives a run that
    // yields nothing.
    if (!question_paper) throw std::runtime_error("the exam setter returned no question paper");
    // The paper becomes current before its summary is taken, so an exception from get_summary
    // records an error while the new paper stays current.
    current_question_paper = question_paper;
    Json summary = exam_setter->get_summary(question_paper);
    Json entry = Json::object();
    entry["status"] = "success";
    entry["pdf_path"] = pdf_path;
    entry["subject"] = subject;
    entry["language"] = language;
    entry["class_level"] = class_level;
    entry["processed_pages"] = pages_or_null(page_numbers);
    entry["summary"] = std::move(summary);
    last_processing_summary[kKey] = std::move(entry);
    print_line("Question paper processing completed successfully!");
    print_line("Extracted " + count_text(question_paper->get_question_ids().size()) + " questions");
    return question_paper;
  } catch (const std::exception& e) {
    fail(last_processing_summary, kKey, "Failed to process question paper: ", e);
  }
}

Corvexa::RubricMap Corvexa::generate_rubrics(const std::shared_ptr<QuestionPaper>& question_paper,
                                             std::optional<std::vector<std::string>> question_ids) {
  return generate(*this, kRubrics, question_paper, question_ids);
}

Corvexa::ReferenceAnswerMap Corvexa::generate_reference_answers(
    const std::shared_ptr<QuestionPaper>& question_paper,
    std::optional<std::vector<std::string>> question_ids) {
  return generate(*this, kReferenceAnswers, question_paper, question_ids);
}

// Marks the answersheet against current_question_paper, which the caller sets by
// process_question_paper or by direct assignment.
std::shared_ptr<Answersheet> Corvexa::process_answersheet(
    const std::string& pdf_path, std::optional<std::vector<int>> page_numbers) {
  static constexpr char kKey[] = "answersheet_processing";
  try {
    _validate_configured();
    _validate_question_paper_loaded();
    _validate_file_path(pdf_path);
    print_line("Starting answersheet processing workflow...");
    std::shared_ptr<Answersheet> answersheet =
        script_marker->process_pdf(pdf_path, current_question_paper, page_numbers);
    if (!answersheet) throw std::runtime_error("the script marker returned no answersheet");
    // Summary and validation are both computed before the entry is built, so an exception in
    // either leads to an error entry and not to a half-filled success.
    Json summary = script_marker->get_summary(answersheet, current_question_paper);
    Json validation = script_marker->validate_processing(answersheet, current_question_paper);
    Json entry = Json::object();
    entry["status"] = "success";
    entry["pdf_path"] = pdf_path;
    entry["processed_pages"] = pages_or_null(page_numbers);
    // Copied and not moved, because summary and validation are read again for the printed lines
    // below.
    entry["summary"] = summary;
    entry["validation"] = validation;
    last_processing_summary[kKey] = std::move(entry);
    print_line("Answersheet processing completed successfully!");
    print_line("Processed " + json_str(number_or_zero(summary, "attempted_questions")) +
               " student answers");
    print_line("Attempt rate: " + json_str(number_or_zero(validation, "attempt_rate")) + "%");
    // The contains test guards the at() calls. A null or empty warnings value counts as empty, so
    // the heading never appears without a warning under it.
    if (validation.is_object() && validation.contains("warnings") &&
        !validation.at("warnings").empty()) {
      print_line("Validation warnings:");
      for (const Json& warning : validation.at("warnings")) {
        print_line("   \u2022 " + json_str(warning));
      }
    }
    return answersheet;
  } catch (const std::exception& e) {
    fail(last_processing_summary, kKey, "Failed to process answersheet: ", e);
  }
}

}  // namespace corvexa_core
