// Corvexa is the library's entry: one object that a host configures once and
// then drives through every workflow of the marking road.
//
//   Corvexa corvexa;
//   corvexa.configure(std::make_shared<CovrexaConfig>(CovrexaConfig{.dpi = 200}));
//   auto paper = corvexa.process_question_paper("paper.pdf", "Physics", "English", "Grade 10");
//   corvexa.generate_rubrics(paper);
//   corvexa.generate_reference_answers(paper);
//   auto sheet = corvexa.process_answersheet("student.pdf");
//   corvexa.save_answersheet(sheet, "out/marks.json");
//
// configure() builds the four components (model broker, extraction client,
// exam setter, script marker) from a CovrexaConfig; the facade keeps the
// current question paper and a processing summary of the latest outcome of
// each operation. Operations print their progress to std::cout and report
// failures as the errors of errors.h, as each operation's comment says.
//
// Threads: every operation is synchronous and runs on the caller's thread.
// One facade serves one caller at a time (nothing in it is locked), but a host
// may give each thread a facade of its own: facades may be built, configured,
// used and destroyed on any threads at any time. They share the process-wide
// token log; each configure() points it at that facade's file, which then
// gets every facade's later entries, each entry whole. Printed lines of
// several threads interleave line by line. The exception is the process
// environment, which is not safe to change while other threads run: the
// first facade reads .env into it, and configure() exports the credentials of
// its config whose variables are unset or empty. Build the first facade, and
// put the credentials in the environment (or configure a facade with them),
// before the threads start.
#ifndef CORVEXA_CORE_CORVEXA_CORVEXA_H_
#define CORVEXA_CORE_CORVEXA_CORVEXA_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvexa_core/corvexa/covrexa_config.h"  // IWYU pragma: export
#include "corvexa_core/corvexa/errors.h"          // IWYU pragma: export
#include "corvexa_core/datastructures/answersheet.h"
#include "corvexa_core/datastructures/ordered_dict.h"
#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/datastructures/rubric.h"

namespace corvexa_core {

class ExamSetter;
class ExtractorClient;
class ModelBroker;
class ScriptMarker;

class Corvexa {
 public:
  // Identifier -> what a generation or a correction produced, in order.
  using RubricMap = OrderedDict<std::string, Rubric>;
  using ReferenceAnswerMap = OrderedDict<std::string, std::string>;

  // An empty facade: not configured, no components, no current paper, an
  // empty processing summary. The first facade of a process reads ".env" of
  // the working directory into the environment (variables already set win);
  // a ".env" that exists but cannot be read throws std::runtime_error.
  Corvexa();
  ~Corvexa();
  Corvexa(const Corvexa&) = delete;
  Corvexa& operator=(const Corvexa&) = delete;

  // --- lifecycle ---------------------------------------------------------

  // Exports the credentials, then builds the model broker, the extraction
  // client and the two workflow objects, printing each step. Keeps `config`
  // (not a copy). Throws ConfigurationError "Failed to configure Corvexa: "
  // + cause; nothing built before a failure is undone.
  void configure(std::shared_ptr<CovrexaConfig> config);
  // True when the last configure succeeded and all four components exist.
  bool is_ready() const;
  // {"status": "not_configured"} before any accepted config; otherwise status,
  // extractor_type, extractor_region, token_log_file, dpi, ready,
  // has_question_paper, read from `config` now. Never holds a credential.
  nlohmann::ordered_json get_configuration_summary() const;

  // The readiness guard: ConfigurationError unless configured and ready.
  void _validate_configured() const;
  // Exports each non-empty credential whose variable is unset or empty.
  void _set_environment_variables(const CovrexaConfig& config);
  // Build one component each; ConfigurationError "Failed to initialize ...".
  void _initialize_model_broker(const CovrexaConfig& config);
  void _initialize_extractor_client(const CovrexaConfig& config);
  void _initialize_handlers();

  // --- input checks (ValidationError; they change and print nothing) -----

  // Non-empty, an existing regular file, a name ending in ".pdf" (any case).
  void _validate_file_path(const std::string& pdf_path) const;
  // Subject, language and class level are not empty.
  void _validate_question_paper_inputs(const std::string& subject, const std::string& language,
                                       const std::string& class_level) const;
  // A current question paper is set.
  void _validate_question_paper_loaded() const;
  // `question_ids` is not empty, the paper is set, and it has every identifier.
  void _validate_question_ids_for_paper(const std::vector<std::string>& question_ids,
                                        const std::shared_ptr<QuestionPaper>& question_paper) const;
  // The same against the current question paper.
  void _validate_question_ids(const std::vector<std::string>& question_ids) const;

  // --- workflows (every failure: ProcessingError "<prefix>" + cause) -----

  // Extracts and parses a question-paper PDF (all pages when `page_numbers`
  // is none) and makes the new paper current.
  std::shared_ptr<QuestionPaper> process_question_paper(
      const std::string& pdf_path, const std::string& subject, const std::string& language,
      const std::string& class_level, std::optional<std::vector<int>> page_numbers = std::nullopt);
  // Rubrics for `question_ids` (generated anew), or, when none or empty, for
  // every question still without one. Returns what was generated.
  RubricMap generate_rubrics(const std::shared_ptr<QuestionPaper>& question_paper,
                             std::optional<std::vector<std::string>> question_ids = std::nullopt);
  // The same for reference answers; questions need a rubric first.
  ReferenceAnswerMap generate_reference_answers(
      const std::shared_ptr<QuestionPaper>& question_paper,
      std::optional<std::vector<std::string>> question_ids = std::nullopt);
  // Extracts, parses and evaluates a student's answersheet against the
  // current paper; the sheet is returned, not kept.
  std::shared_ptr<Answersheet> process_answersheet(
      const std::string& pdf_path, std::optional<std::vector<int>> page_numbers = std::nullopt);

  // --- corrections -------------------------------------------------------

  // Stores the given rubrics (or reference answers) on the named questions of
  // `question_paper`; every identifier is checked first (ValidationError),
  // then entries are applied one by one and a bad one is reported and
  // skipped. Other failures: ProcessingError.
  void update_rubrics_for_questions(const std::shared_ptr<QuestionPaper>& question_paper,
                                    const RubricMap& rubrics_data);
  void update_reference_answers_for_questions(const std::shared_ptr<QuestionPaper>& question_paper,
                                              const ReferenceAnswerMap& reference_answers_data);
  // A rubric from a list of {"statement", "mark"} objects. ValidationError
  // for a broken rule; py::TypeError when `criteria_data` is not a list.
  static Rubric create_rubric_from_dict(const nlohmann::ordered_json& criteria_data);
  // Builds every rubric of {identifier: [criteria...]} first, then applies
  // them through update_rubrics_for_questions. py::TypeError when
  // `rubrics_dict_data` is not an object.
  void update_rubrics_from_dict(const std::shared_ptr<QuestionPaper>& question_paper,
                                const nlohmann::ordered_json& rubrics_dict_data);

  // --- question paper from JSON, paper switch (ValidationError only) -----

  // A new paper from JSON text or from a decoded document; the facade's
  // state is not changed.
  std::shared_ptr<QuestionPaper> question_paper_from_json(const std::string& json_text);
  std::shared_ptr<QuestionPaper> question_paper_from_json(const char* json_text);
  std::shared_ptr<QuestionPaper> question_paper_from_json(const nlohmann::ordered_json& document);
  std::shared_ptr<QuestionPaper> question_paper_from_json(const nlohmann::json& document);
  // Makes `question_paper` (which must hold a question) the current paper.
  std::shared_ptr<QuestionPaper> change_question_paper(
      std::shared_ptr<QuestionPaper> question_paper);

  // --- accessors and reports ---------------------------------------------

  std::shared_ptr<QuestionPaper> get_current_question_paper() const;
  // A copy of the processing summary.
  nlohmann::ordered_json get_processing_summary() const;
  // The broker's usage totals, or {"status": "not_configured"} without a broker.
  nlohmann::ordered_json get_token_usage_summary() const;
  // Writes the current paper (or `answersheet` against it) as "json" or
  // "txt" (any case). ValidationError passes; other failures: ProcessingError.
  void save_question_paper(const std::string& output_path, const std::string& format = "json");
  void save_answersheet(const std::shared_ptr<Answersheet>& answersheet,
                        const std::string& output_path, const std::string& format = "json");
  // Console reports; a failure prints one error line instead of throwing.
  void print_question_paper_summary();
  void print_answersheet_summary(const std::shared_ptr<Answersheet>& answersheet);

  // --- state -------------------------------------------------------------

  // The last configuration that passed configure()'s type test (shared with
  // the caller, read afresh by get_configuration_summary()).
  std::shared_ptr<CovrexaConfig> config;
  bool is_configured = false;
  // The components. The workflow objects share the broker and the client.
  std::shared_ptr<ModelBroker> model_broker;
  std::shared_ptr<ExtractorClient> extractor_client;
  std::shared_ptr<ExamSetter> exam_setter;
  std::shared_ptr<ScriptMarker> script_marker;
  // The paper that answersheets are marked against.
  std::shared_ptr<QuestionPaper> current_question_paper;
  // Operation key -> the latest outcome of that operation.
  nlohmann::ordered_json last_processing_summary = nlohmann::ordered_json::object();
};

// Configures a facade from OPENAI_API_KEY, imports a built-in two-question
// mathematics paper, makes it current and marks "student_answer.pdf" of the
// working directory against it. Prints "Error in JSON workflow: " + cause
// instead of throwing.
void example_json_workflow();

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_CORVEXA_CORVEXA_H_
