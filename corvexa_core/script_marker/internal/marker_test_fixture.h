// Shared fixture of the script marker's tests: a stand-in model server that
// answers the parse and evaluation requests as each test scripts them, a
// broker and an extraction client pointed at it, and paper builders.
#ifndef CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_MARKER_TEST_FIXTURE_H_
#define CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_MARKER_TEST_FIXTURE_H_

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/script_marker/script_marker.h"
#include "tests/support/broker_test_fixture.h"
#include "tests/support/model_server.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/stdout_capture.h"

namespace corvexa_core::testing {

// The usage line the broker prints for every scripted reply (1000 + 500 tokens).
inline std::string usage_line(const std::string& task) {
  return "-> " + task + ": 1500 tokens ($0.000450)\n";
}

class MarkerTest : public BrokerTest {
 protected:
  MarkerTest() : routes_(std::make_shared<Routes>()) {}

  void SetUp() override {
    BrokerTest::SetUp();
    // One slot: batch requests go out, and print, in item order.
    broker = std::shared_ptr<ModelBroker>(make_broker(/*max_concurrent=*/1, 1000));
    extractor = std::make_shared<ExtractorClient>();
    marker = std::make_unique<ScriptMarker>(extractor, broker);
    // The server's thread may still run the fallback while the fixture goes,
    // so the fallback owns the routes it reads.
    server.set_fallback([routes = routes_](const testing_support::ReceivedRequest& request) {
      return routes->route(request);
    });
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    BrokerTest::TearDown();
  }

  // The answers the parse request returns: {q_id, answer_text, page_numbers}.
  void parse_returns(nlohmann::json answers) {
    std::lock_guard<std::mutex> lock(routes_->mutex);
    routes_->parse_reply = with_usage(testing_support::Reply::json_content({{"answers", answers}}));
  }
  void parse_replies_with(testing_support::Reply reply) {
    std::lock_guard<std::mutex> lock(routes_->mutex);
    routes_->parse_reply = std::move(reply);
  }
  // An evaluation request whose body holds `marker_text` gets `reply`; the
  // others fulfil criterion 0 with the feedback "Good start.".
  void evaluation_for(std::string marker_text, testing_support::Reply reply) {
    std::lock_guard<std::mutex> lock(routes_->mutex);
    routes_->evaluation_rules.emplace_back(std::move(marker_text), std::move(reply));
  }
  static testing_support::Reply evaluation_reply(std::vector<int> fulfilled,
                                                 const std::string& feedback) {
    return with_usage(testing_support::Reply::json_content(
        {{"fulfilled_criteria", fulfilled}, {"awarded_marks", 0.0}, {"feedback", feedback}}));
  }
  static testing_support::Reply with_usage(testing_support::Reply reply) {
    reply.usage = testing_support::Reply::Usage{1000, 500};
    return reply;
  }

  // Q1 (4 marks, two criteria of 2) and Q2 (3 marks, one criterion) with
  // rubrics and reference answers; Q3 (5 marks) with neither.
  static std::shared_ptr<QuestionPaper> biology_paper() {
    auto paper = std::make_shared<QuestionPaper>("Biology", "English", "Grade 10");
    Question q1("Q1", "Describe photosynthesis.", 4.0);
    q1.set_rubric(Rubric({Criterion("Mentions light", 2.0), Criterion("Mentions sugar", 2.0)}));
    q1.set_reference_answer("Plants turn light into sugar.");
    Question q2("Q2", "Name the organelle of respiration.", 3.0);
    q2.set_rubric(Rubric({Criterion("Names the mitochondrion", 3.0)}));
    q2.set_reference_answer("The mitochondrion.");
    paper->add_question(std::move(q1));
    paper->add_question(std::move(q2));
    paper->add_question(Question("Q3", "Explain osmosis.", 5.0));
    return paper;
  }

  std::string pdf(const std::vector<std::string>& pages, const std::string& name = "sheet.pdf") {
    const std::string path = dir + "/" + name;
    testing_support::write_pdf(path, pages);
    return path;
  }

  std::shared_ptr<ModelBroker> broker;
  std::shared_ptr<ExtractorClient> extractor;
  std::unique_ptr<ScriptMarker> marker;

 private:
  // What the stand-in answers: the parse reply and the evaluation rules.
  struct Routes {
    testing_support::Reply route(const testing_support::ReceivedRequest& request) {
      std::lock_guard<std::mutex> lock(mutex);
      const std::string schema =
          request.body.at("response_format").at("json_schema").at("name").get<std::string>();
      if (schema == "AnswersheetResponse") return parse_reply;
      for (const auto& [marker_text, reply] : evaluation_rules) {
        if (request.raw_body.find(marker_text) != std::string::npos) return reply;
      }
      return evaluation_reply({0}, "Good start.");
    }

    std::mutex mutex;
    testing_support::Reply parse_reply =
        with_usage(testing_support::Reply::json_content({{"answers", nlohmann::json::array()}}));
    std::vector<std::pair<std::string, testing_support::Reply>> evaluation_rules;
  };

  std::shared_ptr<Routes> routes_;
};

// A broker whose synchronous and concurrent evaluation batches are replaced
// by `records` or by throwing `failure`, for roads the real broker never takes.
class ScriptedBatchBroker : public ModelBroker {
 public:
  using ModelBroker::ModelBroker;

  std::vector<EvaluationBatchRecord> evaluate_answers_batch_sync(
      const std::vector<EvaluationRequest>& items) override {
    seen_items = items;
    if (!failure.empty()) throw std::runtime_error(failure);
    return records;
  }
  aio::Task<std::vector<EvaluationBatchRecord>> evaluate_answers_batch_async(
      std::vector<EvaluationRequest> items) override {
    seen_items = items;
    if (!failure.empty()) throw std::runtime_error(failure);
    co_return records;
  }

  std::vector<EvaluationBatchRecord> records;
  std::string failure;
  std::vector<EvaluationRequest> seen_items;
};

}  // namespace corvexa_core::testing

#endif  // CORVEXA_CORE_SCRIPT_MARKER_INTERNAL_MARKER_TEST_FIXTURE_H_
