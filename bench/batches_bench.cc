// Batch throughput and request limiting of the model broker against the
// stand-in model server.
//
// BM_RubricsBatchSync: 50 rubric items, 5 slots, every reply after 100 ms.
//   The goal is a wall time within 5 % of ceil(50 / 5) * 0.1 s = 1.0 s, at
//   most 5 requests in flight, and under 1 ms of the caller's CPU per request.
// BM_RateLimitFakeClock: 11 items with requests_per_minute 10 on a fake
//   clock; the eleventh request starts 60 s after the first.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/platform/aio/aio.h"
#include "tests/support/broker_time_source.h"
#include "tests/support/model_server.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/server_environment.h"
#include "tests/support/stdout_capture.h"

namespace aio = corvexa_core::aio;

namespace {

using corvexa_core::ModelBroker;
using corvexa_core::RubricBatchRecord;
using corvexa_core::RubricRequest;
using testing_support::ModelServer;
using testing_support::Reply;

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::vector<RubricRequest> rubric_items(int count) {
  std::vector<RubricRequest> items;
  for (int n = 0; n < count; ++n) {
    // Built by appending: GCC 12 at -O3 misreads `"literal" + std::string&&`
    // as an overlapping copy (-Wrestrict).
    const std::string number = std::to_string(n + 1);
    std::string q_id = "Q";
    q_id += number;
    std::string question = "Explain the process of photosynthesis, part ";
    question.append(number).append(".");
    items.push_back({q_id, question, 5.0, "Grade 10", "Biology", ""});
  }
  return items;
}

Reply rubric_reply(std::chrono::milliseconds delay) {
  Reply reply = Reply::json_content({{"criteria", {{{"statement", "s"}, {"mark", 1.0}}}}});
  reply.usage = Reply::Usage{120, 30};
  reply.delay = delay;
  return reply;
}

int count_failures(const std::vector<RubricBatchRecord>& records) {
  int failures = 0;
  for (const RubricBatchRecord& r : records) failures += r.success ? 0 : 1;
  return failures;
}

void BM_RubricsBatchSync(benchmark::State& state) {
  constexpr int kItems = 50;
  constexpr int kSlots = 5;
  ModelServer server;
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    return rubric_reply(std::chrono::milliseconds(100));
  });
  testing_support::ServerEnvironment environment(server, "sk-bench-key");
  const std::string dir = testing_support::make_temp_dir();
  // A window wide enough that only the slots limit the batch.
  ModelBroker broker(dir + "/tokens.log", kSlots, /*requests_per_minute=*/1000000, false);
  const std::vector<RubricRequest> items = rubric_items(kItems);

  double wall_total = 0.0;
  double wall_worst = 0.0;
  double cpu_total = 0.0;
  int failures = 0;
  for (auto _ : state) {
    testing_support::StdoutCapture silence;  // the usage line of every call
    const auto wall_start = std::chrono::steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    std::vector<RubricBatchRecord> records = broker.generate_rubrics_batch_sync(items);
    const double cpu = thread_cpu_seconds() - cpu_start;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    benchmark::DoNotOptimize(records);
    failures += count_failures(records);
    wall_total += wall;
    wall_worst = std::max(wall_worst, wall);
    cpu_total += cpu;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["wall_s_mean"] = wall_total / iterations;
  state.counters["wall_s_worst"] = wall_worst;
  state.counters["goal_wall_s"] = 1.0;
  state.counters["max_in_flight"] = static_cast<double>(server.max_in_flight());
  state.counters["cpu_ms_per_request"] = cpu_total * 1e3 / (iterations * kItems);
  state.counters["connections"] = static_cast<double>(server.connections_accepted());
  state.counters["failures"] = failures;
}
BENCHMARK(BM_RubricsBatchSync)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

// The fake clock moves only when the broker sleeps. Each clock read is one
// pass of the request window; a sleep right after a read delays that request,
// so a request starts at its read time plus the sleep that followed it.
struct FakeClock {
  double now = 1'700'000'000.0;
  std::vector<double> starts;
};

aio::Task<void> fake_sleep(FakeClock* clock, double seconds) {
  clock->now += seconds;
  clock->starts.back() += seconds;
  co_return;
}

void BM_RateLimitFakeClock(benchmark::State& state) {
  constexpr int kItems = 11;
  ModelServer server;
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    return rubric_reply(std::chrono::milliseconds(0));
  });
  testing_support::ServerEnvironment environment(server, "sk-bench-key");
  const std::string dir = testing_support::make_temp_dir();
  const std::vector<RubricRequest> items = rubric_items(kItems);

  double first_to_tenth = 0.0;
  double first_to_eleventh = 0.0;
  int failures = 0;
  for (auto _ : state) {
    // A new broker each time: the request window outlives batches.
    ModelBroker broker(dir + "/tokens.log", 5, /*requests_per_minute=*/10, false);
    FakeClock clock;
    testing_support::set_time_source(
        broker,
        [&clock] {
          clock.starts.push_back(clock.now);
          return clock.now;
        },
        [&clock](double seconds) { return fake_sleep(&clock, seconds); });
    testing_support::StdoutCapture silence;
    std::vector<RubricBatchRecord> records = broker.generate_rubrics_batch_sync(items);
    failures += count_failures(records);
    if (clock.starts.size() == kItems) {
      first_to_tenth = clock.starts[9] - clock.starts[0];
      first_to_eleventh = clock.starts[10] - clock.starts[0];
    }
    state.counters["clock_reads"] = static_cast<double>(clock.starts.size());
  }
  state.counters["start10_minus_start1_s"] = first_to_tenth;
  state.counters["start11_minus_start1_s"] = first_to_eleventh;
  state.counters["requests_total"] = static_cast<double>(server.request_count());
  state.counters["failures"] = failures;
}
BENCHMARK(BM_RateLimitFakeClock)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
