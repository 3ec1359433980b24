// Loading .env files of many lines: each line sets a new variable, or (the
// "expanding" cases) also refers to the first one and to an unset one. Every iteration
// starts from the environment the program was started with.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvexa_core/platform/dotenv/dotenv.h"

namespace {

std::string write_env_file(int lines, bool expanding) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("dotenv_bench_" + std::to_string(::getpid()) + "_" +
                                      std::to_string(lines) + (expanding ? "_x" : "") + ".env");
  std::ofstream out(path, std::ios::binary);
  for (int i = 0; i < lines; ++i) {
    out << "DOTENV_BENCH_" << i << "=value " << i;
    if (expanding && i > 0) out << " ${DOTENV_BENCH_0} ${DOTENV_BENCH_UNSET:-none}";
    out << "\n";
  }
  return path.string();
}

void BM_LoadLines(benchmark::State& state, bool expanding) {
  const int lines = static_cast<int>(state.range(0));
  const std::string path = write_env_file(lines, expanding);
  char** const original = environ;
  for (auto _ : state) {
    benchmark::DoNotOptimize(corvexa_core::dotenv::load_dotenv(path));
    state.PauseTiming();
    environ = original;
    state.ResumeTiming();
  }
  std::filesystem::remove(path);
  state.SetItemsProcessed(state.iterations() * lines);
}

}  // namespace

BENCHMARK_CAPTURE(BM_LoadLines, plain, false)
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadLines, expanding, true)
    ->Arg(25'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
