// Accessors, saved reports and console reports of the facade.
#include <exception>
#include <string>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_output.h"
#include "corvexa_core/exam_setter/exam_setter.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/platform/pytext/pytext.h"
#include "corvexa_core/script_marker/script_marker.h"

namespace corvexa_core {
namespace {

using facade_detail::print_line;
using Json = nlohmann::ordered_json;

// Case is ignored: "JSON" and "Txt" pass, while "" and "jsonl" are refused. The text is only
// checked, so callers hand on the spelling they were given.
void validate_format(const std::string& format) {
  const std::string lowered = py::lower(format);
  if (lowered != "json" && lowered != "txt") {
    throw ValidationError("Format must be 'json' or 'txt'");
  }
}

void validate_answersheet(const std::shared_ptr<Answersheet>& answersheet) {
  if (!answersheet) throw ValidationError("answersheet must be an Answersheet instance");
}

}  // namespace

// Shares ownership instead of copying, so a change made through the result also shows in the
// facade's paper. Null until a paper is set.
std::shared_ptr<QuestionPaper> Corvexa::get_current_question_paper() const {
  return current_question_paper;
}

Json Corvexa::get_processing_summary() const { return last_processing_summary; }

Json Corvexa::get_token_usage_summary() const {
  // The broker's presence decides, not a finished configure(): once a broker exists its totals are
  // returned, even if later set-up failed.
  if (!model_broker) {
    Json summary = Json::object();
    summary["status"] = "not_configured";
    return summary;
  }
  return model_broker->get_total_usage();
}

void Corvexa::save_question_paper(const std::string& output_path, const std::string& format) {
  try {
    // The order fixes which error wins: configuration, then paper, then format. All three run
    // before the exam setter is called, so a refused save writes nothing.
    _validate_configured();
    _validate_question_paper_loaded();
    validate_format(format);
    // The exam setter folds the format's case itself.
    exam_setter->save_to_file(current_question_paper, output_path, /*answer_pages=*/"", format);
  } catch (const ValidationError&) {
    // Must stand before the std::exception handler, which would otherwise catch this too and add
    // the "Failed to save" prefix to a plain input error.
    throw;
  } catch (const std::exception& e) {
    // A facade that is not configured ends here as well, because that error is not a
    // ValidationError.
    throw ProcessingError(std::string("Failed to save question paper: ") + e.what());
  }
}

void Corvexa::save_answersheet(const std::shared_ptr<Answersheet>& answersheet,
                               const std::string& output_path, const std::string& format) {
  try {
    _validate_configured();
    _validate_question_paper_loaded();
    // Comes before the format check, so a null sheet is reported even when the format is wrong
    // too.
    validate_answersheet(answersheet);
    validate_format(format);
    script_marker->save_to_file(answersheet, current_question_paper, output_path, format);
  } catch (const ValidationError&) {
    throw;
  } catch (const std::exception& e) {
    throw ProcessingError(std::string("Failed to save answersheet: ") + e.what());
  }
}

void Corvexa::print_question_paper_summary() {
  // Unlike the saves, input errors get no handler of their own: each std::exception becomes one
  // printed line and the caller sees no throw.
  try {
    _validate_configured();
    _validate_question_paper_loaded();
    exam_setter->print_summary(current_question_paper);
  } catch (const std::exception& e) {
    print_line(std::string("Error printing summary: ") + e.what());
  }
}

void Corvexa::print_answersheet_summary(const std::shared_ptr<Answersheet>& answersheet) {
  try {
    _validate_configured();
    _validate_question_paper_loaded();
    validate_answersheet(answersheet);
    script_marker->print_summary(answersheet, current_question_paper);
  } catch (const std::exception& e) {
    print_line(std::string("Error printing answersheet summary: ") + e.what());
  }
}

}  // namespace corvexa_core
