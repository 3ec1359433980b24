// Building a client: what a broker pays twice at construction, before any
// request. Goal: under 1 ms for either kind of address.
//
// A batch through the async client: 50 requests, 5 slots, a server that
// answers after 100 ms. The wall time should stay within 5 % of
// ceil(50 / 5) * 100 ms = 1.0 s, and the client's own CPU time per request
// (measured on the client thread; the server runs on its own) under 1 ms.
//
// 32 blocking calls at once from 32 threads, then what the client keeps:
// threads and descriptors it added (the server's own are not counted), right
// after the calls and once idle connections have expired.
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/aio/gather.h"
#include "corvexa_core/platform/openai/openai.h"
#include "tests/support/model_server.h"

namespace aio = corvexa_core::aio;
namespace openai = corvexa_core::openai;

namespace {

// Drives the async and the blocking client against an in-process model server that gives each
// request the same delayed JSON reply, and times bare client construction separately. The async
// path runs from the benchmark loop through batch() to one_request(), with one semaphore shared by
// the tasks of a batch. Results leave as benchmark counters, and a batch with too few parsed
// replies marks its run as failed.
constexpr int kRequests = 50;
constexpr int kSlots = 5;

// The reply type for parse<Answer>. json_schema() and from_json() must agree on the one required
// key, "text", which the canned replies below also carry.
struct Answer {
  std::string text;
  static std::string_view schema_name() { return "Answer"; }
  static nlohmann::ordered_json json_schema() {
    return nlohmann::ordered_json::parse(
        R"({"additionalProperties": false, "properties": {"text": {"title": "Text",
        "type": "string"}}, "required": ["text"], "title": "Answer", "type": "object"})");
  }
  // at() and get() throw on a missing key or a non-string value, so a malformed reply never
  // becomes an empty Answer.
  static Answer from_json(const nlohmann::json& reply) {
    return Answer{reply.at("text").get<std::string>()};
  }
};

// Counts only the calling thread's CPU time, so waiting for the server adds nothing. For example,
// 2 s and 500,000,000 ns give 2.5.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The coroutine keeps bare pointers, so the client and the semaphore must outlive the task.
aio::Task<int> one_request(openai::AsyncOpenAI* client, aio::Semaphore* semaphore, int k) {
  // A named local lives until the coroutine ends, so the slot is held across the whole request
  // below.
  aio::SemaphoreSlot slot = co_await aio::SemaphoreSlot::take(*semaphore);
  std::vector<openai::ChatMessage> messages = {{"system", "You answer briefly."},
                                               {"user", "Question number " + std::to_string(k)}};
  auto completion = co_await client->parse<Answer>("gpt-bench", std::move(messages));
  co_return completion.choices.at(0).message.parsed ? 1 : 0;
}

// The semaphore lives in this frame, and gather is awaited before the frame ends, so the tasks'
// pointers to it stay valid.
aio::Task<int> batch(openai::AsyncOpenAI* client) {
  aio::Semaphore semaphore(kSlots);
  std::vector<aio::Task<int>> tasks;
  for (int k = 0; k < kRequests; ++k) tasks.push_back(one_request(client, &semaphore, k));
  int parsed = 0;
  // The gather is awaited once, before the first pass. An outcome without a value adds 0: 49
  // parsed replies and one failure sum to 49, which the caller's check rejects.
  for (const auto& outcome : co_await aio::gather(std::move(tasks))) {
    parsed += outcome.value.value_or(0);
  }
  co_return parsed;
}

// Server and client are built outside the timed loop, so the iterations share them and
// construction is not measured.
void BM_AsyncBatch50Through5Slots(benchmark::State& state) {
  testing_support::ModelServer server;
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    testing_support::Reply reply =
        testing_support::Reply::json_content({{"text", "A short answer."}});
    reply.usage = testing_support::Reply::Usage{120, 8};
    reply.delay = std::chrono::milliseconds(100);
    return reply;
  });
  openai::ClientOptions options;
  options.base_url = server.base_url();
  openai::AsyncOpenAI client("sk-bench", options);

  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    // The CPU readings enclose the wall readings, which keeps the CPU clock calls out of the wall
    // time.
    const double cpu_start = thread_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    const int parsed = aio::run(batch(&client));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    cpu += thread_cpu_seconds() - cpu_start;
    if (parsed != kRequests) state.SkipWithError("a request failed");
  }
  const double batches = static_cast<double>(state.iterations());
  state.counters["wall_s_per_batch"] = wall / batches;
  // Seconds over all batches become milliseconds per request: 0.1 s over 5 batches is 0.1 / 5 / 50
  // * 1e3 = 0.4 ms.
  state.counters["client_cpu_ms_per_request"] = cpu / batches / kRequests * 1e3;
  state.counters["server_max_in_flight"] = static_cast<double>(server.max_in_flight());
}
BENCHMARK(BM_AsyncBatch50Through5Slots)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Entries of a /proc/self directory: threads or open descriptors.
double proc_entries(const char* dir) {
  // Listing /proc/self/fd opens a descriptor that is counted too; it cancels out when two counts
  // are subtracted.
  double n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

void BM_Blocking32ConcurrentCalls(benchmark::State& state) {
  constexpr int kCalls = 32;
  for (auto _ : state) {
    testing_support::ModelServer server;
    server.set_fallback([](const testing_support::ReceivedRequest&) {
      testing_support::Reply reply =
          testing_support::Reply::json_content({{"text", "A short answer."}});
      reply.delay = std::chrono::milliseconds(50);  // so that all 32 overlap
      return reply;
    });
    openai::ClientOptions options;
    options.base_url = server.base_url();
    // The baseline is taken after the server starts and before the client exists, so the
    // differences leave out the threads the server already has.
    const double threads_before = proc_entries("/proc/self/task");
    const double fds_before = proc_entries("/proc/self/fd");
    openai::OpenAI client("sk-bench", options);
    int parsed = 0;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int k = 0; k < kCalls; ++k) {
      threads.emplace_back([&, k] {
        auto completion =
            client.parse<Answer>("gpt-bench", {{"user", "Question number " + std::to_string(k)}});
        // Locked only after the reply has arrived, so the calls themselves still overlap.
        std::lock_guard<std::mutex> lock(mu);
        parsed += completion.choices.at(0).message.parsed ? 1 : 0;
      });
    }
    // Joining makes parsed final and removes the 32 caller threads from the counts below.
    for (auto& thread : threads) thread.join();
    if (parsed != kCalls) state.SkipWithError("a request failed");
    // The server's accepted sockets that are still open are its own.
    auto server_sockets = [&] {
      // Evaluated afresh at each call, since connections may close during the sleep. With 32
      // accepted and none closed, 32 descriptors are subtracted.
      return static_cast<double>(server.connections_accepted() - server.connections_closed());
    };
    state.counters["threads_after_calls"] = proc_entries("/proc/self/task") - threads_before;
    state.counters["fds_after_calls"] =
        proc_entries("/proc/self/fd") - fds_before - server_sockets();
    state.counters["server_connections"] = static_cast<double>(server.connections_accepted());
    // The client stays alive during the wait, so a drop in the counts does not come from its
    // destructor.
    std::this_thread::sleep_for(std::chrono::milliseconds(6500));
    state.counters["threads_after_idle"] = proc_entries("/proc/self/task") - threads_before;
    state.counters["fds_after_idle"] =
        proc_entries("/proc/self/fd") - fds_before - server_sockets();
  }
}
BENCHMARK(BM_Blocking32ConcurrentCalls)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Each iteration times the constructor, the base_url() call and the destructor; the options are
// prepared once, outside the loop.
template <class Client>
void construct_clients(benchmark::State& state, const char* base_url) {
  openai::ClientOptions options;
  options.base_url = base_url;
  for (auto _ : state) {
    Client client("sk-bench", options);
    std::string base = client.base_url();
    benchmark::DoNotOptimize(base);
  }
}

void BM_BlockingClientConstruction(benchmark::State& state, const char* base_url) {
  construct_clients<openai::OpenAI>(state, base_url);
}
void BM_AsyncClientConstruction(benchmark::State& state, const char* base_url) {
  construct_clients<openai::AsyncOpenAI>(state, base_url);
}
// The loop sends no request, so nothing has to listen at this address.
BENCHMARK_CAPTURE(BM_BlockingClientConstruction, http, "http://127.0.0.1:9/v1")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BlockingClientConstruction, https, "https://api.openai.com/v1")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AsyncClientConstruction, https, "https://api.openai.com/v1")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
