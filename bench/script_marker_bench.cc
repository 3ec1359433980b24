// The answersheet pipeline end to end against the stand-in model server.
//
// BM_ProcessPdf40Answers: a four-page answersheet PDF of 40 answers, read by
//   the real extraction client, parsed by one model call and evaluated in one
//   batch of 40 under 5 slots, every reply after 100 ms. The goal is a wall
//   time within 5 % of (1 + ceil(40 / 5)) * 0.1 s = 0.9 s and under 1 ms of
//   the caller's CPU per answer (extraction, prompts, JSON, tokens, storing).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/script_marker/script_marker.h"
#include "tests/support/model_server.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/server_environment.h"
#include "tests/support/stdout_capture.h"

namespace {

using corvexa_core::Answersheet;
using corvexa_core::Criterion;
using corvexa_core::ExtractorClient;
using corvexa_core::ModelBroker;
using corvexa_core::Question;
using corvexa_core::QuestionPaper;
using corvexa_core::Rubric;
using corvexa_core::ScriptMarker;
using testing_support::ModelServer;
using testing_support::Reply;

// The page arithmetic below puts 40 / 4 = 10 answers on each page. The goal counter is worked out
// from these values too, so they can be changed together without editing the formulas, except that
// the counter writes the latency as 0.1.
constexpr int kAnswers = 40;
constexpr int kSlots = 5;
constexpr int kPages = 4;
constexpr auto kLatency = std::chrono::milliseconds(100);

// Counts only the CPU time of the thread that calls it. Time spent waiting for replies and work
// done on other threads do not show up in a difference of two readings.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string q_id(int n) { return std::string("Q").append(std::to_string(n)); }

std::string answer_text(int n) {
  return "Answer " + std::to_string(n) +
         ": photosynthesis turns light, water and carbon dioxide into glucose and oxygen "
         "inside the chloroplasts of the leaf.";
}

std::shared_ptr<QuestionPaper> paper() {
  auto p = std::make_shared<QuestionPaper>("Biology", "English", "Grade 10");
  for (int n = 1; n <= kAnswers; ++n) {
    // The maximum of 4.0 equals the sum of the two criteria below, 2.0 + 2.0, and
    // evaluation_reply() awards exactly that.
    Question q(q_id(n), "Explain step " + std::to_string(n) + " of photosynthesis.", 4.0);
    q.set_rubric(Rubric({Criterion("Names the inputs", 2.0), Criterion("Names the outputs", 2.0)}));
    q.set_reference_answer("Light, water and carbon dioxide become glucose and oxygen.");
    p->add_question(std::move(q));
  }
  return p;
}

// Ten answers per page.
std::vector<std::string> pages() {
  std::vector<std::string> out(kPages);
  for (int n = 1; n <= kAnswers; ++n) {
    // Multiplying before dividing gives a zero-based page in integer arithmetic: n = 10 gives 36 /
    // 40 = 0, n = 11 gives 40 / 40 = 1 and n = 40 gives 156 / 40 = 3, the last index.
    out[(n - 1) * kPages / kAnswers] += q_id(n) + " " + answer_text(n) + "\n";
  }
  return out;
}

// Repeats the ids and texts that pages() writes into the PDF, so the parse reply agrees with the
// sheet. The page formula is the one used there plus 1, because page_numbers count from 1: answer
// 11 is on page 2.
Reply answersheet_reply() {
  nlohmann::json answers = nlohmann::json::array();
  for (int n = 1; n <= kAnswers; ++n) {
    answers.push_back({{"q_id", q_id(n)},
                       {"answer_text", answer_text(n)},
                       {"page_numbers", {(n - 1) * kPages / kAnswers + 1}}});
  }
  Reply reply = Reply::json_content({{"answers", answers}});
  reply.usage = Reply::Usage{1500, 900};
  reply.delay = kLatency;
  return reply;
}

// One reply serves all 40 evaluations: it names both criteria of the rubric by position, 0 and 1,
// and gives the full 4.0 marks.
Reply evaluation_reply() {
  Reply reply = Reply::json_content(
      {{"fulfilled_criteria", {0, 1}}, {"awarded_marks", 4.0}, {"feedback", "Complete."}});
  reply.usage = Reply::Usage{400, 60};
  reply.delay = kLatency;
  return reply;
}

void BM_ProcessPdf40Answers(benchmark::State& state) {
  ModelServer server;
  const Reply parse = answersheet_reply();
  const Reply evaluation = evaluation_reply();
  // The schema name in the request selects the reply, since parsing and evaluation reach the same
  // server. Any name other than AnswersheetResponse gets the evaluation reply, and a request
  // without a schema name makes at() throw.
  server.set_fallback([&](const testing_support::ReceivedRequest& request) {
    const std::string schema =
        request.body.at("response_format").at("json_schema").at("name").get<std::string>();
    return schema == "AnswersheetResponse" ? parse : evaluation;
  });
  testing_support::ServerEnvironment environment(server, "sk-bench-key");
  const std::string dir = testing_support::make_temp_dir();
  const std::string pdf = dir + "/answersheet.pdf";
  // The PDF, broker, marker and paper are made once, before the loop, so their cost stays out of
  // the measurements and every iteration works on the same question paper.
  testing_support::write_pdf(pdf, pages());
  // A window wide enough that only the slots limit the batch across iterations.
  auto broker = std::make_shared<ModelBroker>(dir + "/tokens.log", kSlots,
                                              /*requests_per_minute=*/1000000, false);
  ScriptMarker marker(std::make_shared<ExtractorClient>(), broker);
  const std::shared_ptr<QuestionPaper> question_paper = paper();

  double wall_total = 0.0;
  double wall_worst = 0.0;
  double cpu_total = 0.0;
  int unevaluated = 0;
  for (auto _ : state) {
    // Created before the clocks are read, so that setting up the capture is not counted in wall or
    // cpu.
    testing_support::StdoutCapture silence;
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    std::shared_ptr<Answersheet> sheet = marker.process_pdf(pdf, question_paper);
    // The CPU clock starts after the wall clock and is read before it, so the CPU interval lies
    // inside the wall interval.
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    for (const std::string& id : sheet->get_question_ids()) {
      unevaluated += sheet->get_answer(id).eval_rubric ? 0 : 1;
    }
    // Answers absent from the sheet count as unevaluated as well. A sheet of 38 ids, one without
    // an evaluation, gives 1 + 2 = 3; a complete run leaves the counter at 0.
    unevaluated += kAnswers - static_cast<int>(sheet->get_question_ids().size());
    wall_total += wall;
    wall_worst = std::max(wall_worst, wall);
    cpu_total += cpu;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["wall_s_mean"] = wall_total / iterations;
  state.counters["wall_s_worst"] = wall_worst;
  // Adding kSlots - 1 rounds the integer division up: (40 + 5 - 1) / 5 = 8 batches, plus one parse
  // call, times 0.1 s = 0.9 s. The 0.1 has to follow kLatency.
  state.counters["goal_wall_s"] = (1 + (kAnswers + kSlots - 1) / kSlots) * 0.1;
  state.counters["max_in_flight"] = static_cast<double>(server.max_in_flight());
  // Seconds become milliseconds, spread over 5 * 40 = 200 answers in a full run.
  state.counters["cpu_ms_per_answer"] = cpu_total * 1e3 / (iterations * kAnswers);
  state.counters["unevaluated"] = unevaluated;
  std::filesystem::remove_all(dir);
}
// Real time is reported because the calling thread spends most of a run waiting for delayed
// replies, which CPU time would miss.
BENCHMARK(BM_ProcessPdf40Answers)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
