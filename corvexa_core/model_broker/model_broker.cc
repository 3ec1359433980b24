// Construction, token accounting, the token log and the request window of
// ModelBroker. The model calls are templates in internal/model_broker_impl.h.
#include "corvexa_core/model_broker/model_broker.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "corvexa_core/model_broker/internal/token_encoding.h"
#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/openai/openai.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"
#include "corvexa_core/platform/tiktoken/tiktoken.h"

namespace corvexa_core {
namespace {

constexpr const char* kLoggerName = "token_usage";
constexpr const char* kRecordPattern = "%Y-%m-%d %H:%M:%S | %v";
constexpr const char* kStartBanner =
    "\n\n=====================\nNEW MODEL BROKER SESSION STARTED\n=====================\n";

// os.path.abspath: `path` against the working directory, with "." and ".."
// parts and repeated slashes taken out.
std::string absolute_path(const std::string& path) {
  std::string joined = path;
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    joined = path.empty() ? cwd : cwd + "/" + path;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= joined.size()) {
    std::size_t end = joined.find('/', start);
    if (end == std::string::npos) end = joined.size();
    const std::string part = joined.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // POSIX keeps exactly two leading slashes.
  std::string out = joined.rfind("//", 0) == 0 && joined.rfind("///", 0) != 0 ? "/" : "";
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() || out == "/" ? out + "/" : out;
}

// A sink that appends to one file, opened when the sink is built by its
// absolute path, as the host's file handler does. Unlike spdlog's own file
// sinks it never creates a missing directory. Writes are unbuffered; a record
// that cannot be written is reported on standard error, like the host's
// logging does, and the caller goes on.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(const std::string& path) {
    const std::string absolute = absolute_path(path);
    file_ = std::fopen(absolute.c_str(), "ab");
    if (file_ == nullptr) {
      const int err = errno;
      const std::string text = py::os_error_text(err, absolute);
      if (err == ENOENT) throw py::FileNotFoundError(text);
      throw std::runtime_error(text);
    }
    std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~AppendFileSink() override { std::fclose(file_); }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t record;
    formatter_->format(msg, record);
    if (std::fwrite(record.data(), 1, record.size(), file_) != record.size()) {
      const int err = errno;
      std::clearerr(file_);
      const std::string report =
          "--- Logging error ---\nOSError: " + py::os_error_text(err) +
          "\nMessage: " + py::repr(std::string_view(msg.payload.data(), msg.payload.size())) +
          "\nArguments: ()\n";
      std::fwrite(report.data(), 1, report.size(), stderr);
    }
  }
  void flush_() override {}

 private:
  std::FILE* file_ = nullptr;
};

// Points the process-wide logger at `file` and returns the logger, created on
// first use. The logger's one sink is a process-wide switch that holds the
// current file; a write and a swap take the switch's lock, so a write that
// began on the earlier file ends there whole (the switch keeps that file open
// until then) and every later write goes to `file`. The logger's own sink list
// is set when the logger is created and touched again only when the host has
// changed it.
std::shared_ptr<spdlog::logger> attach_token_log(std::shared_ptr<spdlog::sinks::sink> file) {
  static std::mutex mutex;
  static const auto current_file = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::lock_guard<std::mutex> lock(mutex);
  std::shared_ptr<spdlog::logger> logger = spdlog::get(kLoggerName);
  if (logger == nullptr) {
    logger = std::make_shared<spdlog::logger>(kLoggerName, current_file);
    spdlog::register_logger(logger);
  }
  std::vector<spdlog::sink_ptr>& sinks = logger->sinks();
  if (sinks.size() != 1 || sinks.front() != current_file) sinks.assign({current_file});
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  current_file->set_sinks({std::move(file)});
  return logger;
}

double wall_clock_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

namespace internal {

const tiktoken::Encoding& encoding_or_fallback(std::string_view model) {
  try {
    return tiktoken::encoding_for_model(model);
  } catch (...) {
    return tiktoken::get_encoding("cl100k_base");
  }
}

}  // namespace internal

ModelBroker::ModelBroker(std::string token_log_file, int max_concurrent_requests,
                         int requests_per_minute, bool enable_logging) {
  const char* api_key = std::getenv("OPENAI_API_KEY");
  if (api_key == nullptr || *api_key == '\0') {
    throw py::ValueError("OPENAI_API_KEY environment variable is required");
  }
  client = std::make_unique<openai::OpenAI>(api_key);
  async_client = std::make_unique<openai::AsyncOpenAI>(api_key);
  this->token_log_file = std::move(token_log_file);
  is_logging_enabled = enable_logging;
  this->max_concurrent_requests = max_concurrent_requests;
  this->requests_per_minute = requests_per_minute;
  if (max_concurrent_requests < 0) {
    throw py::ValueError("Semaphore initial value must be >= 0");
  }
  _request_semaphore =
      std::make_shared<aio::Semaphore>(static_cast<std::size_t>(max_concurrent_requests));
  _rate_limit_timestamps.clear();
  encoding = &internal::encoding_or_fallback(model);
  _setup_token_logger();
  total_input_tokens = 0;
  total_output_tokens = 0;
  total_cost = 0.0;
  clock_ = wall_clock_seconds;
  sleeper_ = [](double seconds) { return aio::sleep(seconds); };
}

ModelBroker::~ModelBroker() = default;

// --- token accounting and usage log ------------------------------------------

void ModelBroker::_setup_token_logger() {
  // The file is opened before anything changes, so a path that cannot be
  // opened fails this broker and leaves the logger on the earlier file.
  auto sink = std::make_shared<AppendFileSink>(token_log_file);
  sink->set_level(spdlog::level::info);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kRecordPattern));
  // The banner goes straight into the new file before it is attached, so it
  // heads this broker's file even while other brokers are being built.
  if (is_logging_enabled) {
    sink->log(spdlog::details::log_msg(kLoggerName, spdlog::level::info, kStartBanner));
  }
  token_logger = attach_token_log(std::move(sink));
}

void ModelBroker::log_to_file(const std::string& msg, const std::string& logger_level) {
  if (!is_logging_enabled) return;
  const std::string level = py::lower(logger_level);
  if (level == "debug") {
    token_logger->log(spdlog::level::debug, msg);
  } else if (level == "info") {
    token_logger->log(spdlog::level::info, msg);
  } else if (level == "warning" || level == "warn") {
    token_logger->log(spdlog::level::warn, msg);
  } else if (level == "error") {
    token_logger->log(spdlog::level::err, msg);
  } else if (level == "critical") {
    token_logger->log(spdlog::level::critical, msg);
  } else {
    // Appended piece by piece: `"[" + std::string&&` inserts at the front, which
    // GCC 12 at -O3 misreads as an overlapping copy (-Wrestrict).
    std::string line = "[";
    line.append(py::upper(logger_level)).append("] ").append(msg);
    token_logger->log(spdlog::level::info, line);
  }
}

int64_t ModelBroker::_count_tokens(const std::string& text) const {
  try {
    return static_cast<int64_t>(encoding->encode(text).size());
  } catch (const std::exception&) {
    return static_cast<int64_t>(py::length(text) / 4);
  }
}

int64_t ModelBroker::_count_message_tokens(const std::vector<ChatMessage>& messages) const {
  int64_t total_tokens = 0;
  for (const ChatMessage& message : messages) {
    total_tokens += 4;
    total_tokens += _count_tokens(message.content);
    if (message.name.has_value()) total_tokens += 1;
  }
  total_tokens += 2;
  return total_tokens;
}

void ModelBroker::_log_token_usage(const std::string& task_name, int64_t input_tokens,
                                   int64_t output_tokens, const std::string& model,
                                   const std::string& additional_info) {
  const double input_cost = static_cast<double>(input_tokens) / 1000 * 0.00015;
  const double output_cost = static_cast<double>(output_tokens) / 1000 * 0.0006;
  const double cost = input_cost + output_cost;
  int64_t total_tokens = 0;
  {
    // Counts that would overflow a sum are refused before anything changes.
    std::lock_guard<std::mutex> lock(totals_mutex_);
    int64_t new_input = 0, new_output = 0, new_total = 0;
    if (__builtin_add_overflow(input_tokens, output_tokens, &total_tokens) ||
        __builtin_add_overflow(total_input_tokens.load(), input_tokens, &new_input) ||
        __builtin_add_overflow(total_output_tokens.load(), output_tokens, &new_output) ||
        __builtin_add_overflow(new_input, new_output, &new_total)) {
      throw std::overflow_error(
          "Token counts out of range: input_tokens=" + std::to_string(input_tokens) +
          ", output_tokens=" + std::to_string(output_tokens));
    }
    total_input_tokens = new_input;
    total_output_tokens = new_output;
    total_cost += cost;
  }
  const std::string total = std::to_string(total_tokens);
  const std::string cost_text = py::fixed(cost, 6);

  std::string entry = "\n\n*********************\nTASK: " + task_name + " | \nMODEL: " + model +
                      " | \nINPUT_TOKENS: " + std::to_string(input_tokens) +
                      " | \nOUTPUT_TOKENS: " + std::to_string(output_tokens) +
                      " | \nTOTAL_TOKENS: " + total + " | \nCOST: $" + cost_text;
  if (!additional_info.empty()) entry += " | INFO: " + additional_info;
  log_to_file(entry, "info");

  std::cout << ("-> " + task_name + ": " + total + " tokens ($" + cost_text + ")\n");
}

nlohmann::ordered_json ModelBroker::get_total_usage() const {
  std::lock_guard<std::mutex> lock(totals_mutex_);
  nlohmann::ordered_json usage;
  const int64_t input = total_input_tokens;
  const int64_t output = total_output_tokens;
  usage["total_input_tokens"] = input;
  usage["total_output_tokens"] = output;
  usage["total_tokens"] = input + output;
  usage["total_cost"] = total_cost.load();
  usage["log_file"] = token_log_file;
  return usage;
}

// --- request window ------------------------------------------------------------

aio::Task<void> ModelBroker::_enforce_rate_limit() {
  const double current_time = clock_();
  double wait_time = 0;
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    _rate_limit_timestamps.prune(current_time, 60);
    if (!_rate_limit_timestamps.empty() &&
        static_cast<int64_t>(_rate_limit_timestamps.size()) >= requests_per_minute) {
      wait_time = 60 - (current_time - _rate_limit_timestamps.oldest());
    }
  }
  if (wait_time > 0) co_await sleeper_(wait_time);
  std::lock_guard<std::mutex> lock(window_mutex_);
  _rate_limit_timestamps.record(current_time);
}

std::shared_ptr<aio::Semaphore> ModelBroker::_current_semaphore() const {
  std::lock_guard<std::mutex> lock(semaphore_mutex_);
  return _request_semaphore;
}

void ModelBroker::set_time_source(Clock clock, Sleeper sleeper) {
  clock_ = std::move(clock);
  sleeper_ = std::move(sleeper);
}

}  // namespace corvexa_core
