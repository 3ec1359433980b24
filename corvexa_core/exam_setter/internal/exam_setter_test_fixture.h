// Shared fixture of the exam setter's tests: a stand-in model server with the
// environment pointed at it, a temporary directory, a real broker and a real
// extraction client, and helpers for replies, papers and captured output.
#ifndef CORVEXA_CORE_EXAM_SETTER_INTERNAL_EXAM_SETTER_TEST_FIXTURE_H_
#define CORVEXA_CORE_EXAM_SETTER_INTERNAL_EXAM_SETTER_TEST_FIXTURE_H_

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/exam_setter/exam_setter.h"
#include "tests/support/model_server.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/server_environment.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {

// Runs `call` and returns what it threw, which must be of type E.
template <class E, class F>
std::string error_of(F call) {
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

using testing_support::ReceivedRequest;
using testing_support::Reply;
using testing_support::StdoutCapture;

// Every scripted success reply reports these counts, so its usage line is
// "-> <task>: 150 tokens ($0.000045)".
inline constexpr int64_t kPromptTokens = 100;
inline constexpr int64_t kCompletionTokens = 50;

inline std::string usage_line(const std::string& task) {
  return "-> " + task + ": 150 tokens ($0.000045)\n";
}

inline Reply with_usage(Reply reply) {
  reply.usage = Reply::Usage{kPromptTokens, kCompletionTokens};
  return reply;
}

inline Reply rubric_reply(const std::vector<std::pair<std::string, double>>& criteria) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [statement, mark] : criteria) {
    list.push_back({{"statement", statement}, {"mark", mark}});
  }
  return with_usage(Reply::json_content({{"criteria", list}}));
}

inline Reply ref_answer_reply(const std::string& text) {
  return with_usage(Reply::json_content({{"reference_answer", text}}));
}

struct ParsedQuestion {
  std::string q_id;
  std::string text;
  double max_marks;
};

inline Reply paper_reply(const std::vector<ParsedQuestion>& questions) {
  nlohmann::json list = nlohmann::json::array();
  for (const ParsedQuestion& q : questions) {
    list.push_back({{"q_id", q.q_id}, {"question_text", q.text}, {"max_marks", q.max_marks}});
  }
  return with_usage(Reply::json_content({{"questions", list}}));
}

// A 400 reply; the broker's task raises "Failed to ...: " + kServiceError.
inline Reply service_error() {
  return Reply::status_error(400, R"({"error": {"message": "bad item"}})");
}
inline constexpr char kServiceError[] = "Error code: 400 - {'error': {'message': 'bad item'}}";

// The lines of `output` split into the exam setter's own lines, kept in
// order, and the broker's usage lines ("-> ..."), sorted: a concurrent batch
// prints its usage lines in the order its replies arrive.
struct SplitOutput {
  std::string own;
  std::vector<std::string> usage;
};

inline SplitOutput split_output(const std::string& output) {
  SplitOutput split;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-> ", 0) == 0) {
      split.usage.push_back(line);
    } else {
      split.own += line + "\n";
    }
  }
  std::sort(split.usage.begin(), split.usage.end());
  return split;
}

// `output` with the counts of every failed call's usage line replaced by N
// and C: a failed call is counted by its prompt, whose size the test does not fix.
inline std::string mask_failed_usage(const std::string& output) {
  std::string out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    const size_t failed = line.find("_FAILED: ");
    if (line.rfind("-> ", 0) == 0 && failed != std::string::npos) {
      line = line.substr(0, failed) + "_FAILED: N tokens ($C)";
    }
    out += line + "\n";
  }
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class ExamSetterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = testing_support::make_temp_dir();
    broker = std::make_shared<ModelBroker>(dir + "/tokens.log");
    extractor = std::make_shared<ExtractorClient>();
    setter = std::make_unique<ExamSetter>(extractor, broker);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // A PDF of `pages` in the test directory.
  std::string write_pdf(const std::string& name, const std::vector<std::string>& pages) {
    const std::string path = dir + "/" + name;
    testing_support::write_pdf(path, pages);
    return path;
  }

  testing_support::ModelServer server;
  testing_support::ServerEnvironment environment{server, "sk-test-key"};
  std::string dir;
  std::shared_ptr<ModelBroker> broker;
  std::shared_ptr<ExtractorClient> extractor;
  std::unique_ptr<ExamSetter> setter;
};

// A paper of Physics, Grade 9, with `questions` and nothing generated yet.
inline std::shared_ptr<QuestionPaper> make_paper(const std::vector<ParsedQuestion>& questions) {
  auto paper = std::make_shared<QuestionPaper>("Physics", "English", "Grade 9");
  for (const ParsedQuestion& q : questions) {
    paper->add_question(Question(q.q_id, q.text, q.max_marks));
  }
  return paper;
}

}  // namespace corvexa_core::testing

#endif  // CORVEXA_CORE_EXAM_SETTER_INTERNAL_EXAM_SETTER_TEST_FIXTURE_H_
