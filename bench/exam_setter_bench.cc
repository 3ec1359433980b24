// The exam setter's paper-wide stages against the stand-in model server.
//
// BM_PaperRubrics, BM_PaperReferenceAnswers: a 40-question paper, the default
//   5 slots, every reply after 100 ms. The goal for each stage is a wall time
//   within 5 % of ceil(40 / 5) * 0.1 s = 0.8 s and under 1 ms of the caller's
//   CPU per question (prompts, JSON, tokens, selection, storing, lines).

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "corvexa_core/exam_setter/exam_setter.h"
#include "tests/support/model_server.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/server_environment.h"
#include "tests/support/stdout_capture.h"

namespace {

using corvexa_core::Criterion;
using corvexa_core::ExamSetter;
using corvexa_core::ExtractorClient;
using corvexa_core::ModelBroker;
using corvexa_core::Question;
using corvexa_core::QuestionPaper;
using corvexa_core::Rubric;
using testing_support::ModelServer;
using testing_support::ReceivedRequest;
using testing_support::Reply;

constexpr int kQuestions = 40;
constexpr int kSlots = 5;
constexpr auto kLatency = std::chrono::milliseconds(100);
constexpr double kGoalSeconds = ((kQuestions + kSlots - 1) / kSlots) * 0.1;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A rubric for a rubric request, a reference answer for the other kind.
Reply reply_for(const ReceivedRequest& request) {
  const std::string schema =
      request.body.at("response_format").at("json_schema").at("name").get<std::string>();
  Reply reply = schema == "RubricResponse"
                    ? Reply::json_content(
                          {{"criteria",
                            {{{"statement", "Names the process and its inputs"}, {"mark", 2.0}},
                             {{"statement", "Explains each stage in order"}, {"mark", 2.0}},
                             {{"statement", "Gives a correct example"}, {"mark", 1.0}}}}})
                    : Reply::json_content(
                          {{"reference_answer",
                            "Photosynthesis turns light, water and carbon dioxide into glucose and "
                            "oxygen in the chloroplasts of green plants."}});
  reply.usage = Reply::Usage{400, 120};
  reply.delay = kLatency;
  return reply;
}

std::shared_ptr<QuestionPaper> paper_of(int questions, bool with_rubrics) {
  auto paper = std::make_shared<QuestionPaper>("Biology", "English", "Grade 10");
  for (int n = 1; n <= questions; ++n) {
    Question question(std::string("Q").append(std::to_string(n)),
                      "Explain the process of photosynthesis, part " + std::to_string(n) + ".",
                      5.0);
    if (with_rubrics) {
      question.set_rubric(
          Rubric({Criterion("Names the process", 2.0), Criterion("Explains each stage", 2.0),
                  Criterion("Gives an example", 1.0)}));
    }
    paper->add_question(std::move(question));
  }
  return paper;
}

template <class Stage>
void run_stage(benchmark::State& state, bool with_rubrics, Stage stage) {
  ModelServer server;
  server.set_fallback(reply_for);
  testing_support::ServerEnvironment environment(server, "sk-bench-key");
  const std::string dir = testing_support::make_temp_dir();
  // The default 5 slots; a request window wide enough that only the slots
  // limit the stage (the default 50 per minute would hold back the second
  // stage of one paper and every later iteration).
  auto broker = std::make_shared<ModelBroker>(dir + "/tokens.log", kSlots,
                                              /*requests_per_minute=*/1000000, false);
  ExamSetter setter(std::make_shared<ExtractorClient>(), broker);

  double wall_total = 0.0;
  double wall_worst = 0.0;
  double cpu_total = 0.0;
  size_t generated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<QuestionPaper> paper = paper_of(kQuestions, with_rubrics);
    state.ResumeTiming();
    testing_support::StdoutCapture silence;  // the progress and usage lines
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    generated += stage(setter, paper);
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    wall_total += wall;
    wall_worst = std::max(wall_worst, wall);
    cpu_total += cpu;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["wall_s_mean"] = wall_total / iterations;
  state.counters["wall_s_worst"] = wall_worst;
  state.counters["goal_wall_s"] = kGoalSeconds;
  state.counters["worst_over_goal_pct"] = (wall_worst / kGoalSeconds - 1.0) * 100.0;
  state.counters["cpu_ms_per_question"] = cpu_total * 1e3 / (iterations * kQuestions);
  state.counters["max_in_flight"] = static_cast<double>(server.max_in_flight());
  state.counters["generated_per_run"] = static_cast<double>(generated) / iterations;
}

void BM_PaperRubrics(benchmark::State& state) {
  run_stage(state, /*with_rubrics=*/false,
            [](ExamSetter& setter, const std::shared_ptr<QuestionPaper>& paper) {
              return setter.generate_rubrics_for_all_questions(paper).size();
            });
}
BENCHMARK(BM_PaperRubrics)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PaperReferenceAnswers(benchmark::State& state) {
  run_stage(state, /*with_rubrics=*/true,
            [](ExamSetter& setter, const std::shared_ptr<QuestionPaper>& paper) {
              return setter.generate_reference_answers_for_all_questions(paper).size();
            });
}
BENCHMARK(BM_PaperReferenceAnswers)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
