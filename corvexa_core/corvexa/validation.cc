// Input checks of the facade: each throws ValidationError with a fixed text
// and changes nothing.
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {
namespace {

// A regular file after following links; any failure to look counts as no.
bool is_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  std::error_code error;
  return std::filesystem::is_regular_file(std::filesystem::path(path), error);
}

bool ends_with_pdf(const std::string& path) { return py::lower(path).ends_with(".pdf"); }

// Throws the listing message when the paper lacks a requested identifier:
// the missing ones in request order (a repeated one once per repetition),
// the paper's own once each, in the paper's order.
void check_ids_against(const std::vector<std::string>& question_ids, const QuestionPaper& paper) {
  std::vector<std::string> available;  // each once, in the paper's order
  std::unordered_set<std::string> members;
  for (std::string& q_id : paper.get_question_ids()) {
    if (members.insert(q_id).second) available.push_back(std::move(q_id));
  }
  std::vector<std::string> invalid;
  for (const std::string& q_id : question_ids) {
    if (!members.contains(q_id)) invalid.push_back(q_id);
  }
  if (!invalid.empty()) {
    throw ValidationError("Invalid question IDs: " + py::repr(invalid) +
                          ". Available IDs: " + py::repr(available));
  }
}

}  // namespace

void Corvexa::_validate_file_path(const std::string& pdf_path) const {
  if (pdf_path.empty()) throw ValidationError("PDF path must be a non-empty string");
  if (!is_regular_file(pdf_path)) throw ValidationError("PDF file not found: " + pdf_path);
  if (!ends_with_pdf(pdf_path)) throw ValidationError("File must be a PDF: " + pdf_path);
}

void Corvexa::_validate_question_paper_inputs(const std::string& subject,
                                              const std::string& language,
                                              const std::string& class_level) const {
  if (subject.empty()) throw ValidationError("Subject must be a non-empty string");
  if (language.empty()) throw ValidationError("Language must be a non-empty string");
  if (class_level.empty()) throw ValidationError("Class level must be a non-empty string");
}

void Corvexa::_validate_question_paper_loaded() const {
  if (!current_question_paper) {
    throw ValidationError("No question paper loaded. Call process_question_paper() first.");
  }
}

void Corvexa::_validate_question_ids_for_paper(
    const std::vector<std::string>& question_ids,
    const std::shared_ptr<QuestionPaper>& question_paper) const {
  if (question_ids.empty()) throw ValidationError("question_ids must be a non-empty list");
  if (!question_paper) throw ValidationError("question_paper must be a QuestionPaper instance");
  check_ids_against(question_ids, *question_paper);
}

void Corvexa::_validate_question_ids(const std::vector<std::string>& question_ids) const {
  if (question_ids.empty()) throw ValidationError("question_ids must be a non-empty list");
  _validate_question_paper_loaded();
  check_ids_against(question_ids, *current_question_paper);
}

}  // namespace corvexa_core
