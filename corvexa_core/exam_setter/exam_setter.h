// ExamSetter is the question-paper workflow: it turns a question-paper PDF
// into a QuestionPaper (text extraction through the shared ExtractorClient,
// question parsing through the ModelBroker), gives every question a marking
// rubric and a reference answer (in one batch of the broker, with a
// one-by-one fallback, or for one question on demand), exports a paper as
// JSON or as a text report, and summarises, checks and prints it.
//
// The extraction client and the model broker are handed in through the
// constructor and shared with their other users; the exam setter never
// creates, copies or closes them, and the setters replace them at run time.
// Every operation reports its progress as lines on standard output that
// begin with "[ExamSetter] ".
//
// Threads: one caller at a time; nothing here is guarded. The synchronous
// paper-wide operations run the broker's own event loop in the calling thread
// and are for callers without a running loop; callers that run their own loop
// await the _async forms instead.
#ifndef CORVEXA_CORE_EXAM_SETTER_EXAM_SETTER_H_
#define CORVEXA_CORE_EXAM_SETTER_EXAM_SETTER_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvexa_core/datastructures/ordered_dict.h"
#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/datastructures/rubric.h"
#include "corvexa_core/model_broker/batch_types.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/ocr_extractor/extractor_client.h"
#include "corvexa_core/platform/aio/aio.h"

namespace corvexa_core {

class ExamSetter {
 public:
  // Identifier -> what this call generated and stored, in storing order.
  using RubricMap = OrderedDict<std::string, Rubric>;
  using ReferenceAnswerMap = OrderedDict<std::string, std::string>;

  // Reads a .env file of the working directory into the process environment
  // (variables already set win; a missing file is no error; a file that
  // cannot be read throws), then keeps both collaborators. Neither pointer is
  // tested here.
  ExamSetter(std::shared_ptr<ExtractorClient> extractor_client,
             std::shared_ptr<ModelBroker> model_broker);

  // Replace a collaborator; a null pointer throws py::TypeError and leaves
  // the attribute unchanged.
  void set_extractor_client(std::shared_ptr<ExtractorClient> extractor_client);
  void set_model_broker(std::shared_ptr<ModelBroker> model_broker);

  // --- intake ------------------------------------------------------------------

  // Extracts the page texts of `pdf_path` (only `page_numbers`, 1-based, when
  // given and not empty) with the extractor recommended for `subject`, which
  // stays switched on the shared client, and has the broker parse them into a
  // new paper. Throws py::FileNotFoundError ("PDF file not found: <path>")
  // before printing anything when the path is not a regular file, and
  // std::runtime_error "Failed to extract text from PDF: <cause>" or "Failed
  // to parse questions: <cause>" when a stage fails.
  std::shared_ptr<QuestionPaper> process_pdf(
      const std::string& pdf_path, const std::string& subject, const std::string& language,
      const std::string& class_level, std::optional<std::vector<int>> page_numbers = std::nullopt);

  // --- rubrics -------------------------------------------------------------------

  // Rubrics for every question without a rubric with criteria, in one
  // synchronous batch of the broker; one question at a time when the batch
  // call itself throws. A failing question is printed and left unchanged.
  // Throws py::ValueError for a null paper.
  RubricMap generate_rubrics_for_all_questions(
      const std::shared_ptr<QuestionPaper>& question_paper);
  // The one-by-one road: one blocking model call per item, failures printed.
  RubricMap _generate_rubrics_sync_fallback(const std::shared_ptr<QuestionPaper>& question_paper,
                                            const std::vector<RubricRequest>& questions_to_process);
  // A new rubric for `q_id`, replacing whatever it had. Throws py::ValueError
  // for a null paper or an unknown identifier, std::runtime_error "Failed to
  // generate rubric for question <q_id>: <cause>" when generation fails.
  Rubric generate_rubric_for_question(const std::shared_ptr<QuestionPaper>& question_paper,
                                      const std::string& q_id);

  // --- reference answers -----------------------------------------------------------

  // Reference answers for every question with a rubric with criteria and no
  // non-blank answer, in one synchronous batch; one at a time when the batch
  // call itself throws. Throws py::ValueError for a null paper.
  ReferenceAnswerMap generate_reference_answers_for_all_questions(
      const std::shared_ptr<QuestionPaper>& question_paper);
  // The one-by-one road of the reference answers.
  ReferenceAnswerMap _generate_ref_answers_sync_fallback(
      const std::shared_ptr<QuestionPaper>& question_paper,
      const std::vector<RefAnswerRequest>& questions_to_process);
  // A new reference answer for `q_id`, replacing the stored one. Throws
  // py::ValueError for a null paper, an unknown identifier or a question
  // without a rubric with criteria; std::runtime_error "Failed to generate
  // reference answer for question <q_id>: <cause>" when generation fails.
  std::string generate_reference_answer_for_question(
      const std::shared_ptr<QuestionPaper>& question_paper, const std::string& q_id);

  // --- coroutine forms ---------------------------------------------------------------

  // The paper-wide operations for callers that run their own loop: they await
  // the broker's concurrent batch in the caller's loop and have no fallback
  // (what the batch throws reaches the caller). Nothing runs until awaited.
  aio::Task<RubricMap> generate_rubrics_for_all_questions_async(
      std::shared_ptr<QuestionPaper> question_paper);
  aio::Task<ReferenceAnswerMap> generate_reference_answers_for_all_questions_async(
      std::shared_ptr<QuestionPaper> question_paper);

  // --- export ------------------------------------------------------------------------

  // {"class", "subject", "answer_pages", "questions": [{"qid", "question",
  // "max_marks", "student_answer", "ref_answer", "rubric": [{"statement",
  // "mark", "is_fulfilled"}...]}...]}. Throws py::ValueError for a null paper.
  nlohmann::ordered_json get_input_data_format(const std::shared_ptr<QuestionPaper>& question_paper,
                                               const std::string& answer_pages = "");
  // Writes the paper to `output_path`: the input-data mapping as JSON when
  // `format` lower-cased is "json", the text report otherwise (a none subject
  // or class level is null there, and has no line here). Missing directories
  // are created first. The file is written as fileio::replace_file does:
  // beside its place and renamed over it, so a failed save leaves the old
  // file as it was, or in place where the directory refuses that. Throws
  // py::ValueError for a null paper and py::OSError (Python's wording) when a
  // directory or the file cannot be written; nothing is printed then.
  void save_to_file(const std::shared_ptr<QuestionPaper>& question_paper,
                    const std::string& output_path, const std::string& answer_pages = "",
                    const std::string& format = "json");

  // --- summary, checks, console report ------------------------------------------------

  // {"total_questions", "total_marks", "question_ids", "marks_distribution",
  // "extracted_pages"} (the pages of this exam setter's latest extraction);
  // {"error": "No question paper provided"} for a null paper.
  nlohmann::ordered_json get_summary(const std::shared_ptr<QuestionPaper>& question_paper);
  // {"valid", "issues", "warnings", "total_marks", "question_count"};
  // {"valid": false, "error": "No question paper provided"} for a null paper.
  nlohmann::ordered_json validate_processing(const std::shared_ptr<QuestionPaper>& question_paper);
  // Prints the summary, the checks and one overview line per question.
  void print_summary(const std::shared_ptr<QuestionPaper>& question_paper);

  // --- state (attribute names as callers know them) --------------------------------

  std::shared_ptr<ExtractorClient> extractor_client;
  std::shared_ptr<ModelBroker> model_broker;
  // The page texts of the latest extraction; none before the first one.
  std::optional<PageTexts> extracted_texts;
  // Subject, language and class level of the latest successfully parsed paper.
  std::optional<std::string> processed_subject;
  std::optional<std::string> processed_language;
  std::optional<std::string> processed_class_level;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_EXAM_SETTER_EXAM_SETTER_H_
