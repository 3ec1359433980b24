// Text extraction from PDFs written by the fixture writer.
//
// BM_FiveMegabytePage: one page holding 5 MB of text in lines of about 90
//   characters. The goal is at most 5 s and 300 MB of peak memory, or a
//   refusal (too much text, the page named) in well under a second.
// BM_Realistic300Pages: a 300-page answersheet, a few kilobytes of text per
//   page (questions, answers, indented working, tables of marks). The goal is
//   to be no slower than `pdftotext` on the same file.
//
// Counters: peak_rss_mb is the process's peak resident memory during the
// benchmark (rss_before_mb at its start, with the fixture written); refused
// says whether the page was refused. Set
// CORVEXA_BENCH_FIXTURES to a directory to keep the PDFs there (to time
// another tool on the same files).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvexa_core/ocr_extractor/extractor_client.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "tests/support/pdf_writer.h"

namespace {

using corvexa_core::ExtractorClient;
using corvexa_core::PageTexts;

// Deterministic pseudo-random numbers (a linear congruential generator).
class Dice {
 public:
  explicit Dice(uint64_t seed) : state_(seed) {}
  size_t Roll(size_t sides) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state_ >> 33) % sides;
  }

 private:
  uint64_t state_;
};

constexpr const char* kWords[] = {
    "the",      "force",   "acting",    "on",        "a",        "body",     "is",
    "equal",    "to",      "rate",      "of",        "change",   "momentum", "Newton's",
    "second",   "law",     "(F",        "=",         "ma)",      "energy",   "conserved,",
    "velocity", "mass",    "therefore", "increases", "friction", "reduces",  "acceleration",
    "when",     "surface", "rough;",    "2.5",       "m/s",      "kg",       "example:",
};

std::string Sentence(Dice& dice, size_t width) {
  std::string line;
  while (line.size() < width) {
    if (!line.empty()) line += ' ';
    line += kWords[dice.Roll(std::size(kWords))];
  }
  return line;
}

// One page of an answersheet: about 3 to 4 kB.
std::string AnswerPage(int page, Dice& dice) {
  std::string text = "Candidate 10";
  text.append(std::to_string(page % 97))
      .append("                                   Page ")
      .append(std::to_string(page))
      .append("\n\n");
  for (int q = 1; q <= 4; ++q) {
    text.append("Q").append(std::to_string(4 * page + q)).append(". ");
    text.append(Sentence(dice, 60)).append("?\n");
    for (int line = 0; line < 6; ++line) text.append(Sentence(dice, 80)).append("\n");
    text.append("    Working: ").append(std::to_string(dice.Roll(90) + 10));
    text.append(" x 9.8 = ").append(std::to_string(dice.Roll(900) + 100)).append(" N\n");
    text.append("Marks:     ").append(std::to_string(dice.Roll(6))).append(" / 5\n\n");
  }
  return text;
}

std::string FixtureDir() {
  const char* keep = std::getenv("CORVEXA_BENCH_FIXTURES");
  if (keep != nullptr && *keep != '\0') {
    std::filesystem::create_directories(keep);
    return keep;
  }
  return testing_support::make_temp_dir();
}

void RemoveFixtures(const std::string& dir) {
  const char* keep = std::getenv("CORVEXA_BENCH_FIXTURES");
  if (keep == nullptr || *keep == '\0') std::filesystem::remove_all(dir);
}

// A line of /proc/self/status in megabytes: VmRSS (resident memory now) or
// VmHWM (its peak since the last ResetPeakRss).
double StatusMb(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == name + ":") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
    status.ignore(1 << 20, '\n');
  }
  return 0;
}
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_FiveMegabytePage(benchmark::State& state) {
  const std::string dir = FixtureDir();
  const std::string pdf = dir + "/five_megabytes.pdf";
  {
    Dice dice(1);
    std::string text;
    while (text.size() < 5'000'000) text.append(Sentence(dice, 90)).append("\n");
    testing_support::write_pdf(pdf, {text});
  }
  ResetPeakRss();
  const double rss_before = StatusMb("VmRSS");
  bool refused = false;
  size_t chars = 0;
  for (auto _ : state) {
    try {
      PageTexts texts = ExtractorClient().process_pdf(pdf);
      chars = texts.at(1).size();
    } catch (const corvexa_core::py::ValueError& error) {
      refused = true;
      state.SetLabel(error.what());
    }
  }
  state.counters["rss_before_mb"] = rss_before;
  state.counters["peak_rss_mb"] = StatusMb("VmHWM");
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["text_bytes"] = static_cast<double>(chars);
  RemoveFixtures(dir);
}
BENCHMARK(BM_FiveMegabytePage)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Realistic300Pages(benchmark::State& state) {
  const std::string dir = FixtureDir();
  const std::string pdf = dir + "/answersheet_300_pages.pdf";
  size_t written = 0;
  {
    Dice dice(2);
    std::vector<std::string> pages;
    for (int page = 1; page <= 300; ++page) {
      pages.push_back(AnswerPage(page, dice));
      written += pages.back().size();
    }
    testing_support::write_pdf(pdf, pages);
  }
  ResetPeakRss();
  const double rss_before = StatusMb("VmRSS");
  size_t read = 0;
  for (auto _ : state) {
    PageTexts texts = ExtractorClient().process_pdf(pdf);
    read = 0;
    for (const auto& [page, text] : texts) read += text.size();
    benchmark::DoNotOptimize(texts);
  }
  state.counters["rss_before_mb"] = rss_before;
  state.counters["peak_rss_mb"] = StatusMb("VmHWM");
  state.counters["text_bytes"] = static_cast<double>(read);
  state.counters["written_bytes"] = static_cast<double>(written);
  state.counters["pages_per_s"] = benchmark::Counter(
      300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  RemoveFixtures(dir);
}
BENCHMARK(BM_Realistic300Pages)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
