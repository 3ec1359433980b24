// Construction, the two setters and the PDF intake of ExamSetter.
#include "corvexa_core/exam_setter/exam_setter.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "corvexa_core/exam_setter/internal/console.h"
#include "corvexa_core/platform/dotenv/dotenv.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {

using internal::print_line;

ExamSetter::ExamSetter(std::shared_ptr<ExtractorClient> extractor_client,
                       std::shared_ptr<ModelBroker> model_broker) {
  dotenv::load_dotenv();
  // The parameter has the member's name, so `this->` is what makes this an assignment to the
  // member. A bare name on both sides would move the parameter into itself and leave the member
  // null.
  this->extractor_client = std::move(extractor_client);
  this->model_broker = std::move(model_broker);
}

void ExamSetter::set_extractor_client(std::shared_ptr<ExtractorClient> extractor_client) {
  // The test comes before the move, so a refused null leaves the current client in place.
  if (!extractor_client) {
    throw py::TypeError("extractor_client must be an instance of ExtractorClient");
  }
  this->extractor_client = std::move(extractor_client);
}

void ExamSetter::set_model_broker(std::shared_ptr<ModelBroker> model_broker) {
  if (!model_broker) throw py::TypeError("model_broker must be an instance of ModelBroker");
  this->model_broker = std::move(model_broker);
}

std::shared_ptr<QuestionPaper> ExamSetter::process_pdf(
    const std::string& pdf_path, const std::string& subject, const std::string& language,
    const std::string& class_level, std::optional<std::vector<int>> page_numbers) {
  // The error_code overload returns false when the path's status can't be read, instead of
  // throwing filesystem_error. Missing, unreadable and empty paths and directories therefore all
  // end in the same FileNotFoundError.
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(pdf_path, ignored)) {
    throw py::FileNotFoundError("PDF file not found: " + pdf_path);
  }

  print_line("Processing question paper PDF: " + pdf_path);
  print_line("Subject: " + subject);
  print_line("Language: " + language);
  print_line("Class Level: " + class_level);
  print_line("Using extractor client");
  print_line("Step 1/2: Extracting text from PDF...");
  if (page_numbers && !page_numbers->empty()) {
    print_line("Processing pages: " + py::repr(*page_numbers));
  } else {
    print_line("Processing all pages");
  }

  // extracted_texts is assigned only once the client returns, so a failed extraction keeps the
  // previous pages, while a switch of extractor made before the failure stays.
  try {
    const std::string recommended = ExtractorClient::get_recommended_extractor_for_subject(subject);
    // Resolved inside the try block so that a null client is reported as an extraction failure,
    // with the same prefix as the others.
    ExtractorClient& client = internal::require(extractor_client, "change_extractor");
    client.change_extractor(recommended);
    // The client reads every page for an empty list, as it does for none.
    extracted_texts = client.process_pdf(pdf_path, page_numbers.value_or(std::vector<int>{}));
    print_line("Successfully extracted text from " + std::to_string(extracted_texts->size()) +
               " pages");
  } catch (const std::exception& e) {
    // Must come before the wrapping: a cancellation leaves here with its own type, which a caller
    // awaiting cancellation could not recognise in a plain runtime_error.
    internal::rethrow_if_cancellation(e);
    throw std::runtime_error("Failed to extract text from PDF: " + std::string(e.what()));
  }

  print_line("Step 2/2: Parsing questions using AI...");

  try {
    ModelBroker& broker = internal::require(model_broker, "parseQuestionPaper");
    std::shared_ptr<QuestionPaper> paper =
        broker.parseQuestionPaper(*extracted_texts, subject, language, class_level);
    // These three are written only after the broker returns. If parsing throws, they still
    // describe the earlier paper although extracted_texts already holds the new pages.
    processed_subject = subject;
    processed_language = language;
    processed_class_level = class_level;
    const QuestionPaper& parsed = internal::require(paper, "get_question_ids");
    print_line("Successfully parsed " + std::to_string(parsed.get_question_ids().size()) +
               " questions");
    // py::str keeps the fraction of a whole number, so marks of 5, 5, 4 and 6 print as 20.0.
    print_line("Total marks: " + py::str(parsed.get_total_marks()));
    return paper;
  } catch (const std::exception& e) {
    internal::rethrow_if_cancellation(e);
    throw std::runtime_error("Failed to parse questions: " + std::string(e.what()));
  }
}

}  // namespace corvexa_core
