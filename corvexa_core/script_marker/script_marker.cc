// Construction and the answersheet pipeline: extraction, parsing, evaluation.
#include "corvexa_core/script_marker/script_marker.h"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"
#include "corvexa_core/script_marker/internal/collaborators.h"
#include "corvexa_core/script_marker/internal/report_text.h"

namespace corvexa_core {

using script_marker_internal::print_line;
using script_marker_internal::print_tagged;
using script_marker_internal::require;

namespace {

constexpr char kExtractionFailure[] = "Failed to extract text from PDF: ";
constexpr char kParseFailure[] = "Failed to parse answers: ";

// Raises `prefix` + the cause's text; a cancelled coroutine's error passes unchanged.
[[noreturn]] void raise_stage_error(const char* prefix, const std::exception& cause) {
  // The bare throw passes on the exception being handled with its type intact. It needs an active
  // handler, so this function may be called only from inside a catch block.
  if (aio::is_cancellation(cause)) throw;
  throw std::runtime_error(prefix + std::string(cause.what()));
}

// The error_code overload turns a failed lookup into false instead of an exception. A directory is
// therefore reported as not found, just like a missing path.
void require_pdf_file(const std::string& pdf_path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(pdf_path, error)) {
    throw py::FileNotFoundError("PDF file not found: " + pdf_path);
  }
}

// Steps 2 to 6 of both forms: the opening lines.
void print_opening(const std::string& start_line, const std::string& pdf_path,
                   const std::shared_ptr<QuestionPaper>& question_paper,
                   const std::optional<std::vector<int>>& page_numbers) {
  print_tagged(start_line);
  print_tagged("Processing PDF: " + pdf_path);
  // A null paper is rejected here with std::invalid_argument, after the first two lines are
  // printed. Both callers dereference the paper right afterwards, so this check has to stay ahead
  // of extract_pages.
  const size_t questions = require(question_paper, "get_question_ids").get_question_ids().size();
  print_tagged("Questions: " + std::to_string(questions));
  print_tagged("Step 1/3: Extracting text from PDF...");
  // An empty list means the same as no list, which matches the empty vector handed to process_pdf
  // later.
  if (page_numbers && !page_numbers->empty()) {
    print_tagged("Processing pages: " + py::repr(*page_numbers));
  } else {
    print_tagged("Processing all pages");
  }
}

// The extraction stage, shared by both forms; the client's switch stays.
void extract_pages(ScriptMarker& marker, const std::string& pdf_path,
                   const QuestionPaper& question_paper,
                   const std::optional<std::vector<int>>& page_numbers) {
  try {
    const std::string extractor =
        ExtractorClient::get_recommended_extractor_for_subject(py::str(question_paper.subject));
    // The check sits inside the try block, so a missing client is reported as "Failed to extract
    // text from PDF: 'NoneType' object has no attribute 'change_extractor'".
    ExtractorClient& client = require(marker.extractor_client, "change_extractor");
    client.change_extractor(extractor);
    // The texts are stored on the marker, where the parsing stage reads them. If process_pdf
    // throws, the value from an earlier run stays in place.
    marker.extracted_texts =
        client.process_pdf(pdf_path, page_numbers.value_or(std::vector<int>{}));
    print_tagged("Successfully extracted text from " +
                 std::to_string(marker.extracted_texts->size()) + " pages");
  } catch (const std::exception& e) {
    raise_stage_error(kExtractionFailure, e);
  }
}

}  // namespace

// Null collaborators are accepted here and raise an error only when a stage needs them, so work
// that uses neither can run on a marker without them.
ScriptMarker::ScriptMarker(std::shared_ptr<ExtractorClient> extractor_client,
                           std::shared_ptr<ModelBroker> model_broker)
    : extractor_client(std::move(extractor_client)), model_broker(std::move(model_broker)) {}

// Runs the three stages in order, each on the result of the one before. A missing file or paper
// raises its own error type, while extraction and parsing failures become std::runtime_error with
// the stage's prefix.
std::shared_ptr<Answersheet> ScriptMarker::process_pdf(
    const std::string& pdf_path, std::shared_ptr<QuestionPaper> question_paper,
    std::optional<std::vector<int>> page_numbers) {
  require_pdf_file(pdf_path);
  print_opening("Starting complete answersheet processing...", pdf_path, question_paper,
                page_numbers);
  extract_pages(*this, pdf_path, *question_paper, page_numbers);

  print_tagged("Step 2/3: Parsing student answers using AI...");
  std::shared_ptr<Answersheet> answersheet;
  try {
    answersheet = require(model_broker, "parseAnswersheet")
                      .parseAnswersheet(*extracted_texts, question_paper);
    // A null answersheet from the broker is caught here too and reported as a parsing failure, so
    // evaluation does not receive one.
    const size_t answers = require(answersheet, "get_question_ids").get_question_ids().size();
    print_tagged("Successfully parsed " + std::to_string(answers) + " student answers");
  } catch (const std::exception& e) {
    raise_stage_error(kParseFailure, e);
  }

  print_tagged("Step 3/3: Evaluating all answers...");
  // Outside the try block, so an evaluation error leaves without a stage prefix. The same
  // answersheet object is passed on and then returned.
  evaluate_all_answers(answersheet, question_paper);
  print_tagged("Complete answersheet processing finished successfully!");
  return answersheet;
}

// The arguments are taken by value because the coroutine may outlive the caller's expression, and
// references could dangle once it suspends.
aio::Task<std::shared_ptr<Answersheet>> ScriptMarker::process_pdf_async(
    std::string pdf_path, std::shared_ptr<QuestionPaper> question_paper,
    std::optional<std::vector<int>> page_numbers) {
  require_pdf_file(pdf_path);
  print_opening("Starting complete answersheet processing (async)...", pdf_path, question_paper,
                page_numbers);
  // This stage is the same blocking call as in the synchronous form. The coroutine can suspend
  // only at the parsing and evaluation awaits below.
  extract_pages(*this, pdf_path, *question_paper, page_numbers);

  print_tagged("Step 2/3: Parsing student answers using async AI processing...");
  std::shared_ptr<Answersheet> answersheet;
  try {
    // A cancellation raised during this await also reaches the handler, where raise_stage_error
    // lets it through without the parsing prefix.
    answersheet = co_await require(model_broker, "parseAnswersheet_async")
                      .parseAnswersheet_async(*extracted_texts, question_paper);
    const size_t answers = require(answersheet, "get_question_ids").get_question_ids().size();
    print_line("Successfully parsed " + std::to_string(answers) + " student answers");
  } catch (const std::exception& e) {
    raise_stage_error(kParseFailure, e);
  }

  print_tagged("Step 3/3: Evaluating all answers using concurrent async processing...");
  // Awaited before the closing line is printed, so that line appears only when evaluation ended
  // without an exception.
  co_await _evaluate_all_answers_async(answersheet, question_paper);
  print_tagged("Complete async answersheet processing finished successfully!");
  co_return answersheet;
}

}  // namespace corvexa_core
