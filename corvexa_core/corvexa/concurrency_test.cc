// Facades built, configured, used and destroyed on several threads at once,
// all writing through the one process-wide token log.
#include <algorithm>
#include <cstddef>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvexa_core/corvexa/corvexa.h"
#include "corvexa_core/corvexa/internal/facade_test_fixture.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/token_log.h"

namespace corvexa_core::testing {
namespace {

using testing_support::StdoutCapture;

const std::string kBanner =
    "\n\n=====================\nNEW MODEL BROKER SESSION STARTED\n=====================\n";

std::string entry(const std::string& task, const std::string& info) {
  return "\n\n*********************\nTASK: " + task +
         " | \nMODEL: gpt-5-mini-2025-08-07 | \nINPUT_TOKENS: 100 | \nOUTPUT_TOKENS: 20 | "
         "\nTOTAL_TOKENS: 120 | \nCOST: $0.000027 | INFO: " +
         info;
}

const std::string kParseEntry = entry("parse_answersheet", "Questions available: 3, Pages: 1");
const std::string kEvaluationEntry = entry("evaluate_answer", "Max marks: 2.0");

// How often each line occurs in `text`.
std::map<std::string, int> line_counts(const std::string& text) {
  std::map<std::string, int> counts;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    ++counts[text.substr(start, end - start)];
    start = end + 1;
  }
  return counts;
}

class ConcurrencyTest : public FacadeTest {
 protected:
  void SetUp() override {
    FacadeTest::SetUp();
    answer(
        "AnswersheetResponse",
        nlohmann::json{
            {"answers",
             {{{"q_id", "Q1"}, {"answer_text", "A push or a pull."}, {"page_numbers", {1}}},
              {{"q_id", "Q2"}, {"answer_text", "Force times distance."}, {"page_numbers", {1}}},
              {{"q_id", "Q3"}, {"answer_text", "Mass times velocity."}, {"page_numbers", {1}}}}}});
    answer("EvaluationResponse",
           nlohmann::json{
               {"fulfilled_criteria", {0}}, {"awarded_marks", 2.0}, {"feedback", "Well done."}});
    sheet_pdf = write_pdf("sheet.pdf", {"Q1 A push or a pull. Q2 Force times distance. Q3 Mass "
                                        "times velocity."});
  }

  // Three questions, each with a rubric and a reference answer.
  static std::shared_ptr<QuestionPaper> markable_paper() {
    auto paper = std::make_shared<QuestionPaper>("Physics", "English", "Grade 10");
    for (const char* q_id : {"Q1", "Q2", "Q3"}) {
      Question question(q_id, std::string("Question ") + q_id, 2.0);
      question.set_rubric(Rubric({Criterion("States the idea", 2.0)}));
      question.set_reference_answer("The reference answer.");
      paper->add_question(question);
    }
    return paper;
  }

  // Builds a facade that logs to `log_file`, marks the sheet with it (one
  // parse and three evaluations) and destroys it.
  void mark_with_new_facade(const std::string& log_file) {
    Corvexa facade;
    auto config = make_config();
    config->token_log_file = log_file;
    config->enable_llm_token_logging = true;
    facade.configure(config);
    facade.current_question_paper = markable_paper();
    const std::shared_ptr<Answersheet> sheet = facade.process_answersheet(sheet_pdf);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->get_question_ids(), (std::vector<std::string>{"Q1", "Q2", "Q3"}));
    EXPECT_EQ(sheet->get_answer("Q3").feedback, "Well done.");
    EXPECT_EQ(facade.get_token_usage_summary()["total_tokens"], 4 * 120);
  }

  std::string sheet_pdf;
};

// Eight threads build, configure and use facades while the others are still
// being configured. Every token-log entry lands whole in some facade's file
// and none is lost; each file starts with its own facade's banner and holds no
// other; the output lines stay whole; a facade configured after all others
// gets every later entry.
TEST_F(ConcurrencyTest, FacadesOnSeveralThreadsMarkWhileOthersAreConfigured) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 8;
  const auto path_of = [&](int thread, int round) {
    return dir + "/t" + std::to_string(thread) + "-r" + std::to_string(round) + ".log";
  };

  StdoutCapture out;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) mark_with_new_facade(path_of(t, r));
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::string together = out.take();

  // The last facade, alone: what one facade prints, and its file's content.
  const std::string last_log = dir + "/last.log";
  mark_with_new_facade(last_log);
  const std::string alone = out.take();
  const std::string log = read_file(last_log);
  EXPECT_EQ(testing_support::token_log_messages(log, {kBanner, kParseEntry, kEvaluationEntry}),
            (std::vector<std::string>{kBanner, kParseEntry, kEvaluationEntry, kEvaluationEntry,
                                      kEvaluationEntry}))
      << log;

  int parses = 0;
  int evaluations = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      SCOPED_TRACE(path_of(t, r));
      const std::string log = read_file(path_of(t, r));
      const auto messages =
          testing_support::token_log_messages(log, {kBanner, kParseEntry, kEvaluationEntry});
      ASSERT_TRUE(messages.has_value()) << log;
      ASSERT_FALSE(messages->empty());
      EXPECT_EQ(messages->front(), kBanner);
      EXPECT_EQ(std::count(messages->begin(), messages->end(), kBanner), 1);
      parses += static_cast<int>(std::count(messages->begin(), messages->end(), kParseEntry));
      evaluations +=
          static_cast<int>(std::count(messages->begin(), messages->end(), kEvaluationEntry));
    }
  }
  EXPECT_EQ(parses, kThreads * kRounds);
  EXPECT_EQ(evaluations, 3 * kThreads * kRounds);

  // Every facade printed what the lone one did, line for line.
  std::map<std::string, int> expected = line_counts(alone);
  for (auto& [line, count] : expected) count *= kThreads * kRounds;
  EXPECT_EQ(line_counts(together), expected);
}

}  // namespace
}  // namespace corvexa_core::testing
