// Text extraction from PDFs written by the fixture writer.
//
// BM_FiveMegabytePage: one page holding 5 MB of text in lines of about 90
//   characters. The goal is at most 5 s and 300 MB of peak memory, or a
//   refusal (too much text, the page named) in well under a second.
// BM_Realistic300Pages: a 300-page answersheet, a few kilobytes of text per
//   page (questions, answers, indented working, tables of marks). The goal is
//   to be no slower than `pdftotext` on the same file.
// BM_AnswersheetsInThreads/T: four such answersheets, read by one thread in
//   turn (T = 1) or by four threads at once, one each (T = 4).
// Hostile pages, each a few kilobytes, which must end in at most 5 s and
//   300 MB of peak memory, with their text or refused (too much work):
//   BM_FanOutForms/L: a form that draws a form twice, L levels deep (2^L - 1
//     form draws, no text);
//   BM_FanOutGlyphForms/L: the same with one glyph in the last form, so
//     drawn 2^(L-1) times;
//   BM_FanOutSoftMasks/L: the same with soft masks, each setting two that
//     draw the next (read three times: what poppler leaves behind when the
//     drawing is cut off shows in the peak);
//   BM_NestedSaves/N: N nested saves of the graphics state (`q`).
//
// Counters: peak_rss_mb is the process's peak resident memory during the
// benchmark, peak_growth_mb that less rss_before_mb, the resident memory at
// its start (the fixture is written by a child process and memory freed
// before is handed back, so small cases show too); refused says whether the page was refused. Set
// CORVEXA_BENCH_FIXTURES to a directory to keep the PDFs there (to time
// another tool on the same files).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvexa_core/ocr_extractor/extractor_client.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/process_memory.h"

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

// A field of /proc/self/status in megabytes: VmRSS (resident memory now)
// or VmHWM (its peak since the last reset_peak_resident).
double StatusMb(const std::string& field) {
  const long kb = testing_support::status_kb(field);
  return kb < 0 ? 0 : static_cast<double>(kb) / 1024;
}

// Runs `write` in a child process, so that what writing a fixture takes
// stays out of this process's memory figures.
void WriteInChild(const std::function<void()>& write) {
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    int code = 0;
    try {
      write();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("cannot write the benchmark's fixture");
  }
}

// Reads `pdf` once per iteration, then sets the memory counters and whether
// (and how) the read was refused.
void ReadAndReport(benchmark::State& state, const std::string& pdf) {
  testing_support::reset_peak_resident();
  const double rss_before = StatusMb("VmRSS");
  bool refused = false;
  size_t chars = 0;
  for (auto _ : state) {
    try {
      PageTexts texts = ExtractorClient().process_pdf(pdf);
      chars = 0;
      for (const auto& [page, text] : texts) chars += text.size();
    } catch (const corvexa_core::py::ValueError& error) {
      refused = true;
      state.SetLabel(error.what());
    }
  }
  const double peak = StatusMb("VmHWM");
  state.counters["rss_before_mb"] = rss_before;
  state.counters["peak_rss_mb"] = peak;
  state.counters["peak_growth_mb"] = peak - rss_before;
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["text_bytes"] = static_cast<double>(chars);
}

void BM_FiveMegabytePage(benchmark::State& state) {
  const std::string dir = FixtureDir();
  const std::string pdf = dir + "/five_megabytes.pdf";
  WriteInChild([&] {
    Dice dice(1);
    std::string text;
    while (text.size() < 5'000'000) text.append(Sentence(dice, 90)).append("\n");
    testing_support::write_pdf(pdf, {text});
  });
  ReadAndReport(state, pdf);
  RemoveFixtures(dir);
}
BENCHMARK(BM_FiveMegabytePage)->UseRealTime()->Unit(benchmark::kMillisecond);

// Writes a 300-page answersheet (in a child process); returns the bytes of
// text written.
size_t WriteAnswersheet(const std::string& pdf, uint64_t seed) {
  Dice dice(seed);
  std::vector<std::string> pages;
  size_t written = 0;
  for (int page = 1; page <= 300; ++page) {
    pages.push_back(AnswerPage(page, dice));
    written += pages.back().size();
  }
  WriteInChild([&] { testing_support::write_pdf(pdf, pages); });
  return written;
}

void BM_Realistic300Pages(benchmark::State& state) {
  const std::string dir = FixtureDir();
  const std::string pdf = dir + "/answersheet_300_pages.pdf";
  const size_t written = WriteAnswersheet(pdf, 2);
  testing_support::reset_peak_resident();
  const double rss_before = StatusMb("VmRSS");
  size_t read = 0;
  for (auto _ : state) {
    PageTexts texts = ExtractorClient().process_pdf(pdf);
    read = 0;
    for (const auto& [page, text] : texts) read += text.size();
    benchmark::DoNotOptimize(texts);
  }
  const double peak = StatusMb("VmHWM");
  state.counters["rss_before_mb"] = rss_before;
  state.counters["peak_rss_mb"] = peak;
  state.counters["peak_growth_mb"] = peak - rss_before;
  state.counters["text_bytes"] = static_cast<double>(read);
  state.counters["written_bytes"] = static_cast<double>(written);
  state.counters["pages_per_s"] = benchmark::Counter(
      300.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  RemoveFixtures(dir);
}
BENCHMARK(BM_Realistic300Pages)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AnswersheetsInThreads(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string dir = FixtureDir();
  std::vector<std::string> pdfs;
  for (int i = 0; i < 4; ++i) {
    pdfs.push_back(dir + "/answersheet_" + std::to_string(i + 1) + ".pdf");
    WriteAnswersheet(pdfs.back(), 10 + static_cast<uint64_t>(i));
  }
  auto read = [](const std::string& pdf) {
    PageTexts texts = ExtractorClient().process_pdf(pdf);
    benchmark::DoNotOptimize(texts);
  };
  for (auto _ : state) {
    if (threads == 1) {
      for (const std::string& pdf : pdfs) read(pdf);
      continue;
    }
    std::vector<std::thread> readers;
    for (const std::string& pdf : pdfs) readers.emplace_back(read, pdf);
    for (std::thread& reader : readers) reader.join();
  }
  state.counters["pages_per_s"] = benchmark::Counter(
      1200.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  RemoveFixtures(dir);
}
BENCHMARK(BM_AnswersheetsInThreads)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FanOutForms(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  const std::string dir = FixtureDir();
  const std::string pdf = dir + "/fan_out_forms_" + std::to_string(levels) + ".pdf";
  WriteInChild([&] {
    testing_support::write_content_pdf(pdf, {{"/Fm0 Do"}},
                                       testing_support::fan_out_forms(levels, "0 0 m"));
  });
  ReadAndReport(state, pdf);
  RemoveFixtures(dir);
}
BENCHMARK(BM_FanOutForms)
    ->Arg(16)
    ->Arg(22)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FanOutGlyphForms(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  const std::string dir = FixtureDir();
  const std::string pdf = dir + "/fan_out_glyph_forms_" + std::to_string(levels) + ".pdf";
  WriteInChild([&] {
    testing_support::write_content_pdf(
        pdf, {{"/Fm0 Do"}},
        testing_support::fan_out_forms(levels, "BT /F1 12 Tf 72 700 Td (x) Tj ET"));
  });
  ReadAndReport(state, pdf);
  RemoveFixtures(dir);
}
BENCHMARK(BM_FanOutGlyphForms)
    ->Arg(14)
    ->Arg(19)
    ->Arg(20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FanOutSoftMasks(benchmark::State& state) {
  const int levels = static_cast<int>(state.range(0));
  const std::string dir = FixtureDir();
  const std::string pdf = dir + "/fan_out_soft_masks_" + std::to_string(levels) + ".pdf";
  WriteInChild([&] {
    testing_support::write_content_pdf(
        pdf, {{"/Sm0 gs"}},
        testing_support::fan_out_forms(levels, "BT /F1 12 Tf 72 700 Td (x) Tj ET",
                                       /*soft_masks=*/true));
  });
  ReadAndReport(state, pdf);
  RemoveFixtures(dir);
}
BENCHMARK(BM_FanOutSoftMasks)->Arg(22)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NestedSaves(benchmark::State& state) {
  const int64_t saves = state.range(0);
  const std::string dir = FixtureDir();
  const std::string pdf = dir + "/nested_saves_" + std::to_string(saves) + ".pdf";
  WriteInChild([&] {
    std::string content;
    content.reserve(static_cast<size_t>(2 * saves) + 64);
    for (int64_t i = 0; i < saves; ++i) content += "q ";
    content += "BT /F1 12 Tf 72 700 Td (deep) Tj ET";
    testing_support::write_content_pdf(pdf, {{content}});
  });
  ReadAndReport(state, pdf);
  RemoveFixtures(dir);
}
BENCHMARK(BM_NestedSaves)
    ->Arg(100'000)
    ->Arg(4'000'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
