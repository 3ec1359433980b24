// The whole marking road through the facade against the stand-in model
// server: a 40-question paper PDF is processed, given rubrics and reference
// answers, and one 40-answer sheet is marked against it.
//
// BM_MarkingRoad: every reply after 100 ms, 5 slots. The road makes 1 parse,
//   three batches of 40 requests (ceil(40 / 5) = 8 rounds each) and 1 parse,
//   so the goal is a wall time within 5 % of (1 + 3 * 8 + 1) * 0.1 s = 2.6 s,
//   and under 1 ms of the caller's CPU per model request (extraction
//   included). The broker's 50-requests-per-minute window is widened after
//   configure: it would otherwise hold the 120 batch requests for over two
//   minutes and measure the window, not the library.
//
// BM_ProcessQuestionPaper/N: process_question_paper of a one-page PDF whose
//   parse reply holds N questions, every reply at once. The caller's CPU per
//   question (reading the reply, building the paper, its summary) should not
//   grow with N: the 100,000-question figure within 1.5x of the 1,000 one.
//
// BM_ProcessAnswersheet/N: process_answersheet of a one-page PDF whose parse
//   reply holds N answers to the current paper's N questions, each then
//   evaluated (N + 1 requests, 5 slots, every reply at once). The same goal
//   for the CPU per answer: the 10,000-answer figure within 1.5x of the
//   1,000 one.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/model_broker/model_broker.h"
#include "tests/support/model_server.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/server_environment.h"
#include "tests/support/stdout_capture.h"

namespace {

using corvexa_core::Corvexa;
using corvexa_core::CovrexaConfig;
using testing_support::ModelServer;
using testing_support::ReceivedRequest;
using testing_support::Reply;

constexpr int kQuestions = 40;
constexpr int kSlots = 5;  // the facade's broker's
constexpr std::chrono::milliseconds kLatency{100};
// One round of model requests per parse, ceil(kQuestions / kSlots) per batch.
constexpr int kRoundsPerRoad = 1 + 3 * ((kQuestions + kSlots - 1) / kSlots) + 1;
constexpr double kGoalSeconds = kRoundsPerRoad * std::chrono::duration<double>(kLatency).count();

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string q_id(int n) { return std::string("Q").append(std::to_string(n)); }

// The content a model would send for the request's schema.
nlohmann::json content_for(const ReceivedRequest& request) {
  std::string schema;
  if (request.body.is_object()) {
    schema = request.body.value(nlohmann::json::json_pointer("/response_format/json_schema/name"),
                                std::string());
  }
  nlohmann::json content;
  if (schema == "QuestionPaperResponse") {
    content["questions"] = nlohmann::json::array();
    for (int n = 1; n <= kQuestions; ++n) {
      content["questions"].push_back({{"q_id", q_id(n)},
                                      {"question_text", "Explain topic " + std::to_string(n)},
                                      {"max_marks", 4.0}});
    }
  } else if (schema == "RubricResponse") {
    content["criteria"] = {{{"statement", "Names the idea"}, {"mark", 2.0}},
                           {{"statement", "Explains it"}, {"mark", 2.0}}};
  } else if (schema == "ReferenceAnswerResponse") {
    content["reference_answer"] = "The idea, explained with an example.";
  } else if (schema == "AnswersheetResponse") {
    content["answers"] = nlohmann::json::array();
    for (int n = 1; n <= kQuestions; ++n) {
      content["answers"].push_back({{"q_id", q_id(n)},
                                    {"answer_text", "My answer to topic " + std::to_string(n)},
                                    {"page_numbers", {1 + (n - 1) / 10}}});
    }
  } else if (schema == "EvaluationResponse") {
    content = {{"fulfilled_criteria", {0}}, {"awarded_marks", 2.0}, {"feedback", "Good start."}};
  } else {
    content = testing_support::content_for_schema(request.body);
  }
  return content;
}

// Pages of ten numbered lines each.
std::vector<std::string> pages_of(const std::string& line_start) {
  std::vector<std::string> pages(kQuestions / 10);
  for (int n = 1; n <= kQuestions; ++n) {
    pages[(n - 1) / 10] += q_id(n) + " " + line_start + " " + std::to_string(n) + "\n";
  }
  return pages;
}

void BM_MarkingRoad(benchmark::State& state) {
  ModelServer server;
  server.set_fallback([](const ReceivedRequest& request) {
    Reply reply = Reply::json_content(content_for(request));
    reply.usage = Reply::Usage{400, 120};
    reply.delay = kLatency;
    return reply;
  });
  testing_support::ServerEnvironment environment(server, "sk-bench-key");
  const std::string dir = testing_support::make_temp_dir();
  const std::string paper_pdf = dir + "/paper.pdf";
  const std::string sheet_pdf = dir + "/sheet.pdf";
  testing_support::write_pdf(paper_pdf, pages_of("Explain topic"));
  testing_support::write_pdf(sheet_pdf, pages_of("My answer to topic"));

  Corvexa corvexa;
  {
    testing_support::StdoutCapture silence;
    corvexa.configure(
        std::make_shared<CovrexaConfig>(CovrexaConfig{.token_log_file = dir + "/tokens.log"}));
  }
  corvexa.model_broker->requests_per_minute = 1'000'000;
  if (corvexa.model_broker->max_concurrent_requests != kSlots) {
    state.SkipWithError("the facade's broker does not have kSlots slots");
    return;
  }

  double wall_total = 0.0;
  double wall_worst = 0.0;
  double cpu_total = 0.0;
  size_t requests = 0;
  int awarded_answers = 0;
  for (auto _ : state) {
    const size_t requests_before = server.request_count();
    testing_support::StdoutCapture silence;
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    auto paper = corvexa.process_question_paper(paper_pdf, "History", "English", "Grade 10");
    corvexa.generate_rubrics(paper);
    corvexa.generate_reference_answers(paper);
    auto sheet = corvexa.process_answersheet(sheet_pdf);
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    for (const std::string& id : sheet->get_question_ids()) {
      awarded_answers += sheet->get_answer(id).eval_rubric ? 1 : 0;
    }
    requests += server.request_count() - requests_before;
    wall_total += wall;
    wall_worst = std::max(wall_worst, wall);
    cpu_total += cpu;
  }
  const double iterations = static_cast<double>(state.iterations());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["wall_s_mean"] = wall_total / iterations;
  state.counters["wall_s_worst"] = wall_worst;
  state.counters["goal_wall_s"] = kGoalSeconds;
  state.counters["requests_per_road"] = static_cast<double>(requests) / iterations;
  state.counters["cpu_ms_per_request"] = cpu_total * 1e3 / static_cast<double>(requests);
  state.counters["evaluated_per_road"] = awarded_answers / iterations;
  state.counters["max_in_flight"] = static_cast<double>(server.max_in_flight());
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_MarkingRoad)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// A facade configured against `server`, its window wide enough that only the
// slots limit a batch.
void configure_for_bench(Corvexa& corvexa, const std::string& dir) {
  testing_support::StdoutCapture silence;
  corvexa.configure(
      std::make_shared<CovrexaConfig>(CovrexaConfig{.token_log_file = dir + "/tokens.log"}));
  corvexa.model_broker->requests_per_minute = 1'000'000;
}

void BM_ProcessQuestionPaper(benchmark::State& state) {
  const int questions = static_cast<int>(state.range(0));
  nlohmann::json content;
  content["questions"] = nlohmann::json::array();
  for (int n = 1; n <= questions; ++n) {
    content["questions"].push_back({{"q_id", q_id(n)},
                                    {"question_text", "Explain topic " + std::to_string(n)},
                                    {"max_marks", 4.0}});
  }
  Reply parse = Reply::json_content(content);
  parse.usage = Reply::Usage{400, 120};
  ModelServer server;
  server.set_fallback([&](const ReceivedRequest&) { return parse; });
  testing_support::ServerEnvironment environment(server, "sk-bench-key");
  const std::string dir = testing_support::make_temp_dir();
  const std::string pdf = dir + "/paper.pdf";
  testing_support::write_pdf(pdf, {"Q1 Explain topic 1\n"});
  Corvexa corvexa;
  configure_for_bench(corvexa, dir);

  double cpu_total = 0.0;
  size_t parsed = 0;
  for (auto _ : state) {
    testing_support::StdoutCapture silence;
    const double cpu_start = thread_cpu_seconds();
    auto paper = corvexa.process_question_paper(pdf, "History", "English", "Grade 10");
    cpu_total += thread_cpu_seconds() - cpu_start;
    parsed += paper->get_question_ids().size();
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_question"] = cpu_total * 1e6 / (iterations * questions);
  state.counters["questions_per_run"] = static_cast<double>(parsed) / iterations;
}
BENCHMARK(BM_ProcessQuestionPaper)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_ProcessAnswersheet(benchmark::State& state) {
  const int answers = static_cast<int>(state.range(0));
  auto paper = std::make_shared<corvexa_core::QuestionPaper>("History", "English", "Grade 10");
  nlohmann::json content;
  content["answers"] = nlohmann::json::array();
  for (int n = 1; n <= answers; ++n) {
    corvexa_core::Question question(q_id(n), "Explain topic " + std::to_string(n), 4.0);
    question.set_rubric(corvexa_core::Rubric({corvexa_core::Criterion("Names the idea", 2.0),
                                              corvexa_core::Criterion("Explains it", 2.0)}));
    question.set_reference_answer("The idea, explained with an example.");
    paper->add_question(std::move(question));
    content["answers"].push_back({{"q_id", q_id(n)},
                                  {"answer_text", "My answer to topic " + std::to_string(n)},
                                  {"page_numbers", {1}}});
  }
  Reply parse = Reply::json_content(content);
  parse.usage = Reply::Usage{1500, 900};
  Reply evaluation = Reply::json_content(
      {{"fulfilled_criteria", {0}}, {"awarded_marks", 2.0}, {"feedback", "Good start."}});
  evaluation.usage = Reply::Usage{400, 60};
  ModelServer server;
  server.set_fallback([&](const ReceivedRequest& request) {
    const bool is_parse =
        request.body.value(nlohmann::json::json_pointer("/response_format/json_schema/name"),
                           std::string()) == "AnswersheetResponse";
    return is_parse ? parse : evaluation;
  });
  testing_support::ServerEnvironment environment(server, "sk-bench-key");
  const std::string dir = testing_support::make_temp_dir();
  const std::string pdf = dir + "/sheet.pdf";
  testing_support::write_pdf(pdf, {"Q1 My answer to topic 1\n"});
  Corvexa corvexa;
  configure_for_bench(corvexa, dir);
  corvexa.current_question_paper = paper;

  double cpu_total = 0.0;
  int evaluated = 0;
  for (auto _ : state) {
    testing_support::StdoutCapture silence;
    const double cpu_start = thread_cpu_seconds();
    auto sheet = corvexa.process_answersheet(pdf);
    cpu_total += thread_cpu_seconds() - cpu_start;
    for (const std::string& id : sheet->get_question_ids()) {
      evaluated += sheet->get_answer(id).eval_rubric ? 1 : 0;
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["cpu_us_per_answer"] = cpu_total * 1e6 / (iterations * answers);
  state.counters["evaluated_per_run"] = evaluated / iterations;
  state.counters["max_in_flight"] = static_cast<double>(server.max_in_flight());
}
BENCHMARK(BM_ProcessAnswersheet)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
