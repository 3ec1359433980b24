// The question-paper JSON import and the switch of the current paper. Both
// report every failure as ValidationError.
#include <exception>
#include <optional>
#include <string>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_output.h"
#include "corvexa_core/corvexa/internal/question_paper_json.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {
namespace {

using facade_detail::count_text;
using facade_detail::print_line;
using Json = nlohmann::ordered_json;

// An absent text becomes a JSON null, so the "subject" and "class_level" keys stand in the summary
// entry even for a paper that has neither.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Runs `build` (which prints the import's lines) behind the readiness guard;
// a failure other than ValidationError becomes one.
template <class Build>
std::shared_ptr<QuestionPaper> import_paper(const Corvexa& facade, Build build) {
  try {
    // The readiness check sits inside the try because its own error is not a ValidationError: an
    // unconfigured facade then answers with the prefix added below, and `build` neither runs nor
    // prints.
    facade._validate_configured();
    return build();
  } catch (const ValidationError&) {
    // Refusals keep their own wording. This handler must come before the std::exception one, which
    // would also match and put the prefix in front of them.
    throw;
  } catch (const std::exception& e) {
    throw ValidationError(std::string("Failed to create QuestionPaper from JSON: ") + e.what());
  }
}

}  // namespace

std::shared_ptr<QuestionPaper> Corvexa::question_paper_from_json(const std::string& json_text) {
  return import_paper(*this, [&] { return internal::question_paper_from_json_text(json_text); });
}

// Without this overload a string literal would convert equally well to std::string and to a JSON
// value, and the call would be ambiguous.
std::shared_ptr<QuestionPaper> Corvexa::question_paper_from_json(const char* json_text) {
  // A null pointer is no text: it is read as a null document.
  if (json_text == nullptr) return question_paper_from_json(nlohmann::ordered_json(nullptr));
  return import_paper(*this, [&] { return internal::question_paper_from_json_text(json_text); });
}

std::shared_ptr<QuestionPaper> Corvexa::question_paper_from_json(
    const nlohmann::ordered_json& document) {
  return import_paper(*this, [&] { return internal::question_paper_from_json_document(document); });
}

std::shared_ptr<QuestionPaper> Corvexa::question_paper_from_json(const nlohmann::json& document) {
  return import_paper(*this, [&] { return internal::question_paper_from_json_document(document); });
}

std::shared_ptr<QuestionPaper> Corvexa::change_question_paper(
    std::shared_ptr<QuestionPaper> question_paper) {
  // Unlike the import, the single handler also wraps the ValidationErrors thrown here, so a null
  // paper reads "Failed to change question paper: question_paper must be a QuestionPaper
  // instance".
  try {
    _validate_configured();
    // The null test has to precede the count below, which dereferences the pointer. Both checks
    // run before anything is printed or assigned, so a refused paper leaves the current one in
    // place.
    if (!question_paper) throw ValidationError("question_paper must be a QuestionPaper instance");
    if (question_paper->get_question_ids().empty()) {
      throw ValidationError("Question paper must contain at least one question");
    }
    print_line("Changing question paper...");
    // The facade shares the paper with the caller; no copy is made, and the same pointer is
    // returned.
    current_question_paper = question_paper;
    const size_t total_questions = question_paper->get_question_ids().size();
    const double total_marks = question_paper->get_total_marks();
    print_line("Question paper changed successfully!");
    print_line("New question paper has " + count_text(total_questions) + " questions");
    // The repr form keeps the decimal part, so a total of 5 prints as "5.0".
    print_line("Total marks: " + py::repr(total_marks));
    Json entry = Json::object();
    entry["status"] = "success";
    entry["total_questions"] = total_questions;
    entry["total_marks"] = total_marks;
    entry["subject"] = text_or_null(question_paper->subject);
    entry["class_level"] = text_or_null(question_paper->class_level);
    // Only this key is written: entries of other operations stay, and a later switch overwrites
    // the earlier one.
    last_processing_summary["question_paper_change"] = std::move(entry);
    return question_paper;
  } catch (const std::exception& e) {
    throw ValidationError(std::string("Failed to change question paper: ") + e.what());
  }
}

}  // namespace corvexa_core
