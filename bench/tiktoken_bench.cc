// Encoding throughput on a large mixed text, the time and peak memory of
// 16 MB runs of one letter and of white space and of 16 MB texts of other
// kinds, and the cost of the first load of o200k_base.
//
// The text is the one scripts/tiktoken-fixture.mjs times the reference on:
// the fixture texts that no encoding refuses, each followed by "\n\n",
// repeated to at least 4,000,000 bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvexa_core/platform/tiktoken/internal/embedded_data.h"
#include "corvexa_core/platform/tiktoken/internal/rank_table.h"
#include "corvexa_core/platform/tiktoken/tiktoken.h"

namespace tiktoken = corvexa_core::tiktoken;

namespace {

const std::string& mixed_text() {
  static const std::string text = [] {
    std::ifstream in(TIKTOKEN_FIXTURE);
    const nlohmann::json fixture = nlohmann::json::parse(in);
    std::string unit;
    for (const auto& entry : fixture) {
      if (!entry.at("refused").empty()) continue;
      unit += entry.at("text").get<std::string>() + "\n\n";
    }
    std::string out;
    while (out.size() < 4'000'000) out += unit;
    return out;
  }();
  return text;
}

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The process's peak resident size since the last reset_peak_resident().
double peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Runs once: the first get_encoding of a process pays for checking, parsing
// and indexing the ranks and compiling the split pattern.
void BM_FirstLoadO200k(benchmark::State& state) {
  for (auto _ : state) {
    const double rss_before = resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    const tiktoken::Encoding& encoding = tiktoken::get_encoding("o200k_base");
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(&encoding);
    state.counters["load_ms"] = std::chrono::duration<double, std::milli>(stop - start).count();
    state.counters["rss_delta_MB"] = (resident_bytes() - rss_before) / 1e6;
  }
}
BENCHMARK(BM_FirstLoadO200k)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);

void BM_Encode(benchmark::State& state, const char* name) {
  const tiktoken::Encoding& encoding = tiktoken::get_encoding(name);
  const std::string& text = mixed_text();
  size_t tokens = 0;
  for (auto _ : state) {
    const std::vector<tiktoken::Rank> ids = encoding.encode(text);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK_CAPTURE(BM_Encode, cl100k_base, "cl100k_base")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Encode, o200k_base, "o200k_base")->Unit(benchmark::kMillisecond);

// Times encoding `text`; peak_bytes_per_byte is the peak resident growth
// during encode over the text's size.
void measure_encode(benchmark::State& state, const char* name, const std::string& text) {
  const tiktoken::Encoding& encoding = tiktoken::get_encoding(name);
  double peak = 0;
  size_t tokens = 0;
  for (auto _ : state) {
    reset_peak_resident();
    const double before = resident_bytes();
    const std::vector<tiktoken::Rank> ids = encoding.encode(text);
    peak = std::max(peak, peak_resident_bytes() - before);
    tokens = ids.size();
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["peak_bytes_per_byte"] = peak / static_cast<double>(text.size());
}

// One piece of 16 MB: a run of one letter, or of spaces (all but its last
// space make one piece).
void BM_EncodeRun(benchmark::State& state, const char* name, char c) {
  measure_encode(state, name, std::string(16 << 20, c));
}
// 16 MB of one piece with no structure: random lowercase letters, or random
// ASCII punctuation; of random words; and of English prose for the
// per-byte cost to compare: one paragraph over and over (all it looks up
// stays in cache), and words drawn from a vocabulary.
std::string random_text(const char* alphabet, size_t size) {
  const size_t count = std::char_traits<char>::length(alphabet);
  std::string text(size, ' ');
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : text) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c = alphabet[(state >> 33) % count];
  }
  return text;
}

// Random lowercase "words" of 2 to 10 letters between spaces: short pieces
// as in prose, but spread over the vocabulary at random.
std::string random_words(size_t size) {
  std::string text = random_text("abcdefghijklmnopqrstuvwxyz", size);
  uint64_t state = 12345;
  for (size_t i = 0;;) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    i += 3 + (state >> 33) % 9;
    if (i >= size) break;
    text[i] = ' ';
  }
  return text;
}

// English words drawn at random, the frequent ones often (a Zipf law over
// rank order), from the encoding's own tokens " word"; a comma or a full
// stop and a line break now and then. Prose with a vocabulary, so that what
// it looks up does not all stay in cache.
std::string vocabulary_prose(const char* name, size_t size) {
  const tiktoken::RankTable ranks = tiktoken::RankTable::parse(tiktoken::embedded_ranks(name));
  std::vector<std::string> words;
  std::vector<double> total;  // of the weights up to each word
  for (tiktoken::Rank rank = 0; rank < ranks.size(); ++rank) {
    const std::string_view token = ranks.token(rank);
    if (token.size() < 3 || token[0] != ' ') continue;
    if (!std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
      continue;
    }
    words.emplace_back(token);
    total.push_back((total.empty() ? 0 : total.back()) +
                    1.0 / static_cast<double>(words.size() + 9));
  }
  std::string text;
  uint64_t state = 42;
  while (text.size() < size) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double at = static_cast<double>(state >> 11) / 9007199254740992.0 * total.back();
    text += words[std::upper_bound(total.begin(), total.end(), at) - total.begin()];
    if ((state >> 20) % 12 == 0) text += (state >> 30) % 2 == 0 ? "," : ".\n";
  }
  text.resize(size);
  return text;
}

std::string prose_text(size_t size) {
  const std::string unit =
      "The examination was held in the main hall on a cold morning in early March. "
      "Each student had three hours to answer six questions, and most of them wrote "
      "steadily until the bell, although a few left early, looking pleased with "
      "themselves or, perhaps, simply tired of the whole affair.\n";
  std::string text;
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

void BM_EncodeText(benchmark::State& state, const char* name, int kind) {
  measure_encode(state, name,
                 kind == 0   ? prose_text(16 << 20)
                 : kind == 1 ? random_text("abcdefghijklmnopqrstuvwxyz", 16 << 20)
                 : kind == 2 ? random_text("!#$%&()*+,-./:;<=>?@[]^_`{|}~", 16 << 20)
                 : kind == 3 ? random_words(16 << 20)
                             : vocabulary_prose(name, 16 << 20));
}
BENCHMARK_CAPTURE(BM_EncodeText, cl100k_base_prose, "cl100k_base", 0)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, o200k_base_prose, "o200k_base", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, cl100k_base_vocabulary_prose, "cl100k_base", 4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, o200k_base_vocabulary_prose, "o200k_base", 4)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, cl100k_base_random_letters, "cl100k_base", 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, o200k_base_random_letters, "o200k_base", 1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, cl100k_base_random_punctuation, "cl100k_base", 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, o200k_base_random_punctuation, "o200k_base", 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, cl100k_base_random_words, "cl100k_base", 3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeText, o200k_base_random_words, "o200k_base", 3)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(BM_EncodeRun, cl100k_base_letter, "cl100k_base", 'a')
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeRun, o200k_base_letter, "o200k_base", 'a')
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeRun, cl100k_base_space, "cl100k_base", ' ')
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeRun, o200k_base_space, "o200k_base", ' ')->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
