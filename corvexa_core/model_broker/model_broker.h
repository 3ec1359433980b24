// ModelBroker is the one object through which the library talks to the
// language model. It builds the prompts of the six model tasks, sends each as
// one structured-output request, turns replies into data-model objects, and
// counts, prices and logs the tokens of every call.
//
// Threads: every operation may be called from several threads at once. The
// blocking tasks and the thread-pool batches run side by side; coroutine
// operations may run in loops of several threads, sharing the broker's
// semaphore and request window (both guarded). The synchronous batches run an
// event loop of their own in the calling thread and refuse to run while one
// is already running there; one broker runs one synchronous batch at a time
// (a second thread's waits for it). The totals may be read at any time.
// Brokers may be built and destroyed on any thread while others log: building
// one points the process-wide token logger at its own file, every later entry
// of every broker goes there, and each entry is written whole to the file that
// was current when its write began.
#ifndef CORVEXA_CORE_MODEL_BROKER_MODEL_BROKER_H_
#define CORVEXA_CORE_MODEL_BROKER_MODEL_BROKER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvexa_core/datastructures/ordered_dict.h"
#include "corvexa_core/datastructures/page_texts.h"
#include "corvexa_core/datastructures/rubric.h"
#include "corvexa_core/model_broker/batch_types.h"
#include "corvexa_core/model_broker/request_window.h"
#include "corvexa_core/model_broker/schemas.h"
#include "corvexa_core/platform/aio/task.h"
#include "corvexa_core/platform/openai/chat_types.h"
#include "corvexa_core/platform/pytext/pytext.h"

// What the broker only names. Using its clients, its semaphore, a returned
// paper or answersheet, or awaiting its coroutines needs their own headers
// (corvexa_core/platform/openai/openai.h, corvexa_core/platform/aio/aio.h,
// corvexa_core/datastructures/...).
namespace spdlog {
class logger;
}
namespace corvexa_core {
namespace openai {
class OpenAI;
class AsyncOpenAI;
}  // namespace openai
namespace tiktoken {
class Encoding;
}
namespace aio {
class Semaphore;
}
}  // namespace corvexa_core

namespace corvexa_core {

class QuestionPaper;
class Answersheet;
namespace internal {
class BrokerTimeSource;
}  // namespace internal

using openai::ChatMessage;

class ModelBroker {
 public:
  // Wall-clock seconds since the epoch, and a coroutine sleep; replaceable so
  // tests of the request window need no real minute.
  using Clock = std::function<double()>;
  using Sleeper = std::function<aio::Task<void>(double seconds)>;

  // Reads OPENAI_API_KEY (py::ValueError when unset or empty), builds both
  // clients, the encoding and the token log (opened for appending whether
  // logging is on or not; a path in a missing directory or naming a directory
  // fails, and the logger keeps its earlier file).
  explicit ModelBroker(std::string token_log_file = "llm_token_usage.log",
                       int max_concurrent_requests = 5, int requests_per_minute = 50,
                       bool enable_logging = false);
  virtual ~ModelBroker();
  ModelBroker(const ModelBroker&) = delete;
  ModelBroker& operator=(const ModelBroker&) = delete;

  // --- token accounting and usage log -------------------------------------

  // Writes `msg` to the token log at `logger_level` when logging is enabled;
  // a record that cannot be written is reported on standard error.
  void log_to_file(const std::string& msg, const std::string& logger_level = "info");
  // Tokens of `text`; characters / 4 when the encoding refuses the text.
  int64_t _count_tokens(const std::string& text) const;
  // Estimate of the input tokens of a message list.
  int64_t _count_message_tokens(const std::vector<ChatMessage>& messages) const;
  // Adds one call to the totals, writes its entry and prints its usage line.
  // Counts that would overflow a sum throw std::overflow_error and change
  // nothing.
  void _log_token_usage(const std::string& task_name, int64_t input_tokens, int64_t output_tokens,
                        const std::string& model, const std::string& additional_info = "");
  // {"total_input_tokens", "total_output_tokens", "total_tokens", "total_cost", "log_file"}.
  nlohmann::ordered_json get_total_usage() const;

  // --- model calls ---------------------------------------------------------

  // One blocking structured request; not limited, not counted in the window.
  // The two model calls are built for the response schemas of schemas.h.
  template <openai::ResponseSchema T>
  openai::ParsedChatCompletion<T> _make_api_call(const std::string& task_name,
                                                 const std::vector<ChatMessage>& messages,
                                                 const std::string& additional_info = "");
  // Waits for room in the 60-second request window, then records the start.
  aio::Task<void> _enforce_rate_limit();
  // One request under a semaphore slot and the request window.
  template <openai::ResponseSchema T>
  aio::Task<openai::ParsedChatCompletion<T>> _make_api_call_async(std::string task_name,
                                                                  std::vector<ChatMessage> messages,
                                                                  std::string additional_info = "");

  // --- model tasks -----------------------------------------------------------
  //
  // The tasks and the batches are virtual so a test can stand in a broker
  // whose calls fail in ways the real service cannot be made to.
  //
  // Each task sends one request and throws std::runtime_error ("Failed to ...:
  // " + cause) when the request or its reply fails. The _async twins send the
  // same request through the semaphore and the request window.

  // A new rubric for one question; an empty reference_answer means none.
  virtual Rubric generateRubric(const std::string& question, double max_marks,
                                const std::string& class_level, const std::string& subject,
                                const std::string& reference_answer = "");
  // A reference answer written from the question and its rubric.
  virtual std::string generateRefAnswer(const std::string& question, const Rubric& rubric,
                                        const std::string& class_level, const std::string& subject);
  // Judges one answer against a copy of `rubric`; the caller's rubric is unchanged.
  virtual EvaluationResult evaluateAnswer(const std::string& student_answer,
                                          const std::string& question, const Rubric& rubric,
                                          const std::string& reference_answer);
  // A new paper of the questions found in the page texts.
  virtual std::shared_ptr<QuestionPaper> parseQuestionPaper(const PageTexts& extracted_texts,
                                                            const std::string& subject,
                                                            const std::string& language,
                                                            const std::string& class_level);
  // Parses the page texts (page number -> text) of a document of reference
  // answers and maps its answers to the questions of `question_paper`. Stores
  // each on the paper and returns identifier -> answer; prints one failure
  // line instead of raising once its prompt is built.
  virtual OrderedDict<std::string, std::string> parseReferenceAnswers(
      const PageTexts& extracted_texts, const std::shared_ptr<QuestionPaper>& question_paper);
  // Parses the page texts (page number -> text) of a student's answersheet
  // and maps the answers to the questions of `question_paper`; returns a new
  // answersheet holding the answers to questions the paper knows.
  virtual std::shared_ptr<Answersheet> parseAnswersheet(
      const PageTexts& extracted_texts, const std::shared_ptr<QuestionPaper>& question_paper);

  virtual aio::Task<Rubric> generateRubric_async(std::string question, double max_marks,
                                                 std::string class_level, std::string subject,
                                                 std::string reference_answer = "");
  virtual aio::Task<std::string> generateRefAnswer_async(std::string question, Rubric rubric,
                                                         std::string class_level,
                                                         std::string subject);
  virtual aio::Task<EvaluationResult> evaluateAnswer_async(std::string student_answer,
                                                           std::string question, Rubric rubric,
                                                           std::string reference_answer);
  virtual aio::Task<std::shared_ptr<QuestionPaper>> parseQuestionPaper_async(
      PageTexts extracted_texts, std::string subject, std::string language,
      std::string class_level);
  virtual aio::Task<std::shared_ptr<Answersheet>> parseAnswersheet_async(
      PageTexts extracted_texts, std::shared_ptr<QuestionPaper> question_paper);

  // --- thread-pool batches -------------------------------------------------

  // Runs `tasks` on a pool of `max_workers` threads (max_concurrent_requests
  // when none); result k belongs to task k. A pool size below 1 throws py::ValueError.
  template <class R>
  std::vector<TaskResult<R>> run_concurrent_tasks(std::vector<std::function<R()>> tasks,
                                                  std::optional<int> max_workers = std::nullopt);
  // generateRubric, generateRefAnswer or evaluateAnswer per item on
  // run_concurrent_tasks; entry k is item k's value or failure text.
  std::vector<TaskResult<Rubric>> generate_rubrics_batch(
      const std::vector<RubricRequest>& questions_data,
      std::optional<int> max_workers = std::nullopt);
  std::vector<TaskResult<std::string>> generate_ref_answers_batch(
      const std::vector<RefAnswerRequest>& ref_answer_data,
      std::optional<int> max_workers = std::nullopt);
  std::vector<TaskResult<EvaluationResult>> evaluate_answers_batch(
      const std::vector<EvaluationRequest>& evaluation_data,
      std::optional<int> max_workers = std::nullopt);

  // --- concurrent batches (coroutines) -------------------------------------

  // One task coroutine per item, all running at once in the caller's loop;
  // record k belongs to item k, a failing item gives its failure record.
  virtual aio::Task<std::vector<RubricBatchRecord>> generate_rubrics_batch_async(
      std::vector<RubricRequest> questions_data);
  virtual aio::Task<std::vector<RefAnswerBatchRecord>> generate_ref_answers_batch_async(
      std::vector<RefAnswerRequest> ref_answer_data);
  virtual aio::Task<std::vector<EvaluationBatchRecord>> evaluate_answers_batch_async(
      std::vector<EvaluationRequest> evaluation_data);

  // --- synchronous batches -------------------------------------------------

  // Runs the matching concurrent batch in a new loop of its own, under a fresh
  // semaphore of max_concurrent_requests slots that is swapped back afterwards.
  // Inside a running loop, or when the run fails as a whole, every item gets
  // the failure record "Sync wrapper error: " + the reason; no request is made.
  virtual std::vector<RubricBatchRecord> generate_rubrics_batch_sync(
      const std::vector<RubricRequest>& questions_data);
  virtual std::vector<RefAnswerBatchRecord> generate_ref_answers_batch_sync(
      const std::vector<RefAnswerRequest>& ref_answer_data);
  virtual std::vector<EvaluationBatchRecord> evaluate_answers_batch_sync(
      const std::vector<EvaluationRequest>& evaluation_data);

  // --- state (attribute names as callers know them) ------------------------

  std::unique_ptr<openai::OpenAI> client;
  std::unique_ptr<openai::AsyncOpenAI> async_client;
  const std::string model = "gpt-5-mini-2025-08-07";
  std::string token_log_file;
  bool is_logging_enabled;
  int max_concurrent_requests;
  int requests_per_minute;
  // Replaced by the synchronous batches for the length of a batch. The
  // library reads and swaps it under a lock of its own; assign it only while
  // no call of this broker runs.
  std::shared_ptr<aio::Semaphore> _request_semaphore;
  // Start times of the requests of the last 60 seconds, in recording order;
  // the same holds for it.
  RequestWindow _rate_limit_timestamps;
  const tiktoken::Encoding* encoding = nullptr;  // process-lifetime encoding
  // The process-wide logger "token_usage". Its sink list belongs to the
  // library; changing it while brokers log is not safe.
  std::shared_ptr<spdlog::logger> token_logger;

  // Totals, readable while calls run; get_total_usage() reads all three at one
  // moment.
  std::atomic<int64_t> total_input_tokens = 0;
  std::atomic<int64_t> total_output_tokens = 0;
  std::atomic<double> total_cost = 0.0;

 private:
  class SyncBatch;                          // runs one synchronous batch; batches.cc
  friend class internal::BrokerTimeSource;  // tests' way to the clock and the sleep

  // Replaces the wall clock and the sleep of the request window.
  void set_time_source(Clock clock, Sleeper sleeper);

  void _setup_token_logger();
  // _request_semaphore as it is now.
  std::shared_ptr<aio::Semaphore> _current_semaphore() const;
  // The pool of run_concurrent_tasks: runs run_task(k) for every k below
  // `count`; a std::exception out of task k becomes failed(k, its text).
  void _run_task_pool(std::size_t count, std::optional<int> max_workers,
                      const std::function<void(std::size_t)>& run_task,
                      const std::function<void(std::size_t, std::string)>& failed);

  mutable std::mutex totals_mutex_;     // the three totals change together under it
  mutable std::mutex semaphore_mutex_;  // guards the library's use of _request_semaphore
  std::mutex window_mutex_;             // guards the library's use of _rate_limit_timestamps
  std::mutex sync_batch_mutex_;         // held for the length of a synchronous batch
  Clock clock_;
  Sleeper sleeper_;
};

}  // namespace corvexa_core

#include "corvexa_core/model_broker/internal/batches_impl.h"  // IWYU pragma: export

#endif  // CORVEXA_CORE_MODEL_BROKER_MODEL_BROKER_H_
