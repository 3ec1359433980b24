// Shared fixture of the facade's tests: a stand-in model server that answers
// each task by its response schema, the environment pointed at it (and put
// back afterwards), a scratch directory, and PDFs written into it.
#ifndef CORVEXA_CORE_CORVEXA_INTERNAL_FACADE_TEST_FIXTURE_H_
#define CORVEXA_CORE_CORVEXA_INTERNAL_FACADE_TEST_FIXTURE_H_

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/corvexa/corvexa.h"
#include "tests/support/model_server.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {

// The variables the facade reads or exports.
inline const char* const kEnvironment[] = {
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY",
    "GEMINI_API_KEY", "MATHPIX_APP_ID",  "MATHPIX_APP_KEY",
};

// What a successful configure() prints with the default configuration.
inline constexpr char kConfiguredLines[] =
    "Configuring Corvexa...\n"
    "Initializing model broker...\n"
    "model broker initialized\n"
    "Initializing aws extractor client...\n"
    "Extractor client initialized\n"
    "Initializing exam setter...\n"
    "Initializing script marker...\n"
    "All handlers initialized\n"
    "Corvexa configured successfully!\n";

class FacadeTest : public ::testing::Test {
 protected:
  // Runs `call` and returns the text of the Error it threw, "(no error)" when none.
  template <class Error, class Call>
  static std::string error_of(Call call) {
    try {
      call();
    } catch (const Error& e) {
      return e.what();
    }
    return "(no error)";
  }

  using Json = nlohmann::ordered_json;
  // Builds the content of the reply to one request of a schema.
  using ContentFor = std::function<nlohmann::json(const testing_support::ReceivedRequest&)>;

  void SetUp() override {
    for (const char* name : kEnvironment) {
      const char* value = std::getenv(name);
      if (value != nullptr) saved_[name] = value;
      unsetenv(name);
    }
    setenv("OPENAI_API_KEY", "sk-test-key", 1);
    setenv("OPENAI_BASE_URL", server.base_url().c_str(), 1);
    dir = testing_support::make_temp_dir();
    server.set_fallback(
        [this](const testing_support::ReceivedRequest& request) { return reply_for(request); });
  }

  void TearDown() override {
    for (const char* name : kEnvironment) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // Answers requests whose schema is `schema_name` with `content_for`.
  void answer(const std::string& schema_name, ContentFor content_for) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[schema_name] = std::move(content_for);
  }
  void answer(const std::string& schema_name, nlohmann::json content) {
    answer(schema_name, [content](const testing_support::ReceivedRequest&) { return content; });
  }

  // Every request's usage: 100 prompt and 20 completion tokens, so each
  // call prints "-> <task>: 120 tokens ($0.000027)".
  static std::string usage_line(const std::string& task) {
    return "-> " + task + ": 120 tokens ($0.000027)\n";
  }

  std::shared_ptr<CovrexaConfig> make_config() {
    auto config = std::make_shared<CovrexaConfig>();
    config->token_log_file = dir + "/tokens.log";
    return config;
  }

  // A configured facade; what configure prints is dropped.
  std::unique_ptr<Corvexa> configured() {
    auto facade = std::make_unique<Corvexa>();
    testing_support::StdoutCapture quiet;
    facade->configure(make_config());
    return facade;
  }

  std::string write_pdf(const std::string& name, const std::vector<std::string>& pages) {
    const std::string path = dir + "/" + name;
    testing_support::write_pdf(path, pages);
    return path;
  }

  static std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // A paper of `questions` (identifier, text, max marks), in order.
  static std::shared_ptr<QuestionPaper> paper_of(
      const std::vector<std::tuple<std::string, std::string, double>>& questions) {
    auto paper = std::make_shared<QuestionPaper>("Physics", "English", "Grade 10");
    for (const auto& [q_id, text, marks] : questions)
      paper->add_question(Question(q_id, text, marks));
    return paper;
  }

  testing_support::ModelServer server;
  std::string dir;

 private:
  testing_support::Reply reply_for(const testing_support::ReceivedRequest& request) {
    std::string name;
    if (request.body.is_object()) {
      name = request.body.value(nlohmann::json::json_pointer("/response_format/json_schema/name"),
                                std::string());
    }
    ContentFor content_for;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto found = answers_.find(name);
      if (found != answers_.end()) content_for = found->second;
    }
    testing_support::Reply reply = testing_support::Reply::json_content(
        content_for ? content_for(request) : testing_support::content_for_schema(request.body));
    reply.usage = testing_support::Reply::Usage{100, 20};
    return reply;
  }

  std::mutex mutex_;
  std::map<std::string, ContentFor> answers_;
  std::map<std::string, std::string> saved_;
};

}  // namespace corvexa_core::testing

#endif  // CORVEXA_CORE_CORVEXA_INTERNAL_FACADE_TEST_FIXTURE_H_
