/*
 * Drives a ModelBroker against the fixture's local model server and checks what calls leave
 * behind: the printed usage line, the token log, the totals, the semaphore and the request window.
 * A typical test queues replies, starts capturing standard output, makes the call and compares
 * whole texts, with log timestamps masked first. Tests of the request window replace the clock and
 * the sleep, so waits are recorded instead of spent. The token logger is shared by the whole
 * process, so the broker built last decides which file receives entries, and tests with several
 * brokers depend on the order in which they are built.
 */
#include "corvexa_core/model_broker/model_broker.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvexa_core/datastructures/answersheet.h"
#include "corvexa_core/datastructures/question_paper.h"
#include "corvexa_core/model_broker/internal/token_encoding.h"
#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/aio/gather.h"
#include "corvexa_core/platform/openai/errors.h"
#include "corvexa_core/platform/openai/openai.h"
#include "corvexa_core/platform/pytext/errors.h"
#include "tests/support/broker_test_fixture.h"
#include "tests/support/broker_time_source.h"
#include "tests/support/model_server.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/token_log.h"

namespace corvexa_core::testing {
namespace {

using testing_support::Reply;
using testing_support::StdoutCapture;

// Several tests rely on these messages being estimated at 20 tokens, which costs $0.000003 as
// input. Changing either text changes the expected usage lines, the log entries and the overflow
// error text below.
const std::vector<ChatMessage> kMessages = {{"system", "You are an examiner.", std::nullopt},
                                            {"user", "Write a reference answer.", std::nullopt}};

// One whole record: the masked stamp, the banner message with its own closing line break, and the
// line break that ends a record. That is why it closes with two.
const char kBanner[] =
    "TS | \n\n=====================\nNEW MODEL BROKER SESSION STARTED\n=====================\n\n";

// A token-log file with every record's timestamp replaced by "TS", so that
// whole files can be compared.
std::string stamped_as_ts(const std::string& log) {
  // The stamp matches only at the start of the text or after a line break, and $1 puts that line
  // break back. Multi-line messages therefore keep their shape, and a date inside a line is left
  // alone.
  static const std::regex stamp(R"((^|\n)\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| )");
  return std::regex_replace(log, stamp, "$1TS | ");
}

// A reply that fits ReferenceAnswerResponse. Without `usage` the broker has no service counts and
// must fall back on its own estimate, so passing std::nullopt selects that path.
Reply answer_reply(std::optional<Reply::Usage> usage) {
  Reply reply;
  reply.content = R"({"reference_answer": "Force is mass times acceleration."})";
  reply.usage = usage;
  return reply;
}

// The arguments are taken by value and so live in the coroutine frame. The task does not depend on
// the lambda that created it, only on the vector behind `sleeps`, which must outlive the run.
aio::Task<void> record_sleep(std::vector<double>* sleeps, double seconds) {
  sleeps->push_back(seconds);
  co_return;
}

// --- construction --------------------------------------------------------------

TEST_F(BrokerTest, ConstructsWithDefaults) {
  // The default log path is relative, so the broker has to be built inside the test's own
  // directory or the log would land wherever the tests were started. The working directory belongs
  // to the process, so it is restored on both the normal and the throwing path before anything
  // else runs.
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // The broker can be neither copied nor moved. An empty optional lets it be built in place inside
  // the try block and still be used after it.
  std::optional<ModelBroker> broker;
  try {
    broker.emplace();
  } catch (...) {
    std::filesystem::current_path(previous);
    throw;
  }
  std::filesystem::current_path(previous);

  EXPECT_EQ(broker->model, "gpt-5-mini-2025-08-07");
  EXPECT_EQ(broker->token_log_file, "llm_token_usage.log");
  EXPECT_FALSE(broker->is_logging_enabled);
  EXPECT_EQ(broker->max_concurrent_requests, 5);
  EXPECT_EQ(broker->requests_per_minute, 50);
  EXPECT_EQ(broker->_request_semaphore->available(), 5u);
  EXPECT_TRUE(broker->_rate_limit_timestamps.empty());
  EXPECT_EQ(broker->encoding->name(), "o200k_base");
  EXPECT_EQ(broker->client->base_url(), server.base_url());
  EXPECT_EQ(broker->async_client->base_url(), server.base_url());
  EXPECT_EQ(broker->get_total_usage().dump(),
            R"({"total_input_tokens":0,"total_output_tokens":0,"total_tokens":0,)"
            R"("total_cost":0.0,"log_file":"llm_token_usage.log"})");
  // The log is opened (created) even with logging off, and stays empty.
  EXPECT_TRUE(std::filesystem::exists(dir + "/llm_token_usage.log"));
  EXPECT_EQ(read_file(dir + "/llm_token_usage.log"), "");
}

// An unset key and an empty one must give the same error. The log file must not exist afterwards
// either, which shows that the key is checked before the log is opened.
TEST_F(BrokerTest, RefusesMissingOrEmptyKey) {
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "unset" : "empty");
    if (unset) {
      unsetenv("OPENAI_API_KEY");
    } else {
      setenv("OPENAI_API_KEY", "", 1);
    }
    try {
      make_broker();
      ADD_FAILURE() << "constructed without a key";
    } catch (const py::ValueError& e) {
      EXPECT_STREQ(e.what(), "OPENAI_API_KEY environment variable is required");
    }
    EXPECT_FALSE(std::filesystem::exists(log_path));
  }
}

TEST_F(BrokerTest, TokenLogThatCannotBeOpenedFailsConstruction) {
  const std::string in_missing_dir = dir + "/missing/tokens.log";
  // The log is opened whether or not logging is enabled, so both settings must fail alike. The
  // missing directory must not be created as a side effect.
  for (bool logging : {false, true}) {
    SCOPED_TRACE(logging);
    try {
      ModelBroker broker(in_missing_dir, 5, 50, logging);
      ADD_FAILURE() << "constructed with a log in a missing directory";
    } catch (const py::FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()),
                "[Errno 2] No such file or directory: '" + in_missing_dir + "'");
    }
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));
    // Here the path names an existing directory, which cannot be opened as a log file.
    EXPECT_THROW(ModelBroker(dir, 5, 50, logging), std::runtime_error);
  }
}

// A relative log path is named in the error as an absolute one.
TEST_F(BrokerTest, TokenLogOpenErrorNamesTheAbsolutePath) {
  std::filesystem::create_directory(dir + "/sub");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // Read back after the change instead of using `dir`, because the system reports the resolved
  // path, which differs from `dir` if that goes through a symbolic link.
  const std::string cwd = std::filesystem::current_path().string();
  // The path is made absolute and tidied as text before it is reported: "./sub/../missing//x.log"
  // loses its dot steps and its doubled slash, and "sub/" loses its trailing slash. An empty path
  // becomes the working directory itself, so it fails as a directory and not as a missing file.
  const struct {
    std::string path;
    std::string text;
  } cases[] = {
      {"missing/x.log", "[Errno 2] No such file or directory: '" + cwd + "/missing/x.log'"},
      {"./sub/../missing//x.log",
       "[Errno 2] No such file or directory: '" + cwd + "/missing/x.log'"},
      {"", "[Errno 21] Is a directory: '" + cwd + "'"},
      {".", "[Errno 21] Is a directory: '" + cwd + "'"},
      {"sub/", "[Errno 21] Is a directory: '" + cwd + "/sub'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      ModelBroker broker(c.path);
      ADD_FAILURE() << "constructed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Restored only after the loop, since the relative cases are resolved against the working
  // directory when each broker is built.
  std::filesystem::current_path(previous);
}

// The shared logger may switch files only once the new one is open. If it let go of the old file
// first, the failed second construction would silence the first broker, and "still here" would be
// lost.
TEST_F(BrokerTest, FailedConstructionLeavesTheEarlierLogAttached) {
  auto broker = make_broker(5, 50, true);
  EXPECT_THROW(ModelBroker(dir + "/missing/tokens.log", 5, 50, true), std::runtime_error);
  broker->log_to_file("still here");
  EXPECT_EQ(stamped_as_ts(read_file(log_path)), std::string(kBanner) + "TS | still here\n");
}

// Page texts come from the data model; the broker's headers do not bring in
// the extraction client.
TEST(BrokerDependenciesTest, PageTextsComeFromTheDataModel) {
#ifdef CORVEXA_CORE_OCR_EXTRACTOR_EXTRACTOR_CLIENT_H_
  // The macro is the include guard of the extraction client's header, so it is defined here only
  // if one of the includes above pulled that header in.
  ADD_FAILURE() << "the broker's headers include the extraction client";
#endif
  // Checked at compile time: a change of the page-text type stops the build instead of failing a
  // test.
  static_assert(std::is_same_v<PageTexts, std::map<int, std::string>>);
}

// A model name the encoding table does not know must still yield an encoding, because token
// estimates are needed whatever the model.
TEST(TokenEncodingTest, UnknownModelFallsBackToCl100k) {
  EXPECT_EQ(internal::encoding_or_fallback("gpt-5-mini-2025-08-07").name(), "o200k_base");
  EXPECT_EQ(internal::encoding_or_fallback("no-such-model").name(), "cl100k_base");
}

// --- token counting --------------------------------------------------------------

TEST_F(BrokerTest, CountsMessageTokens) {
  auto broker = make_broker();
  struct Case {
    std::vector<ChatMessage> messages;
    int64_t tokens;
  };
  // The expected values fit 2 tokens for the list, 4 for a message with empty content, and the
  // content's tokens on top; the name adds one here. The last case is 2 + 4 + 2 + 4 = 12.
  const Case cases[] = {
      {{}, 2},
      {{{"user", "", std::nullopt}}, 6},
      {{{"user", "", "examiner"}}, 7},
      // "hello world" is two tokens.
      {{{"system", "hello world", std::nullopt}, {"user", "", std::nullopt}}, 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(broker->_count_message_tokens(c.messages), c.tokens);
  }
}

// The fallback divides whole characters, not bytes, and rounds down. The 13 characters of the
// special token give 3. In the last case 19 characters give 4, where its 20 bytes would have given
// 5.
TEST_F(BrokerTest, CountsTokensWithCharacterFallback) {
  auto broker = make_broker();
  EXPECT_EQ(broker->_count_tokens(""), 0);
  EXPECT_EQ(broker->_count_tokens("hello world"), 2);
  // Special-token text is refused by the encoding: characters / 4.
  EXPECT_EQ(broker->_count_tokens("<|endoftext|>"), 3);
  // 19 characters (20 bytes).
  EXPECT_EQ(broker->_count_tokens("<|endoftext|> h\xC3\xA9llo"), 4);
}

// --- blocking model call ---------------------------------------------------------

TEST_F(BrokerTest, CallWithUsageIsAccountedWithTheServiceCounts) {
  auto broker = make_broker(5, 50, true);
  server.enqueue(answer_reply(Reply::Usage{1000, 1000}));
  StdoutCapture out;

  auto response = broker->_make_api_call<ReferenceAnswerResponse>("generate_reference_answer",
                                                                  kMessages, "Question: Q1");

  ASSERT_TRUE(response.choices.at(0).message.parsed.has_value());
  EXPECT_EQ(response.choices[0].message.parsed->reference_answer,
            "Force is mass times acceleration.");
  // The prices implied are $0.15 per million input tokens and $0.60 per million output tokens:
  // 1000 of each cost $0.000150 + $0.000600 = $0.000750.
  EXPECT_EQ(out.take(), "-> generate_reference_answer: 2000 tokens ($0.000750)\n");
  EXPECT_EQ(stamped_as_ts(read_file(log_path)),
            std::string(kBanner) +
                "TS | \n\n*********************\nTASK: generate_reference_answer | \n"
                "MODEL: gpt-5-mini-2025-08-07 | \nINPUT_TOKENS: 1000 | \n"
                "OUTPUT_TOKENS: 1000 | \nTOTAL_TOKENS: 2000 | \nCOST: $0.000750"
                " | INFO: Question: Q1\n");

  ASSERT_EQ(server.request_count(), 1u);
  // nlohmann::json keeps object keys sorted, so this copy serves for looking up values only. Key
  // order has to be checked on the raw body, parsed as ordered_json.
  const nlohmann::json body = server.requests()[0].body;
  EXPECT_EQ(body["model"], "gpt-5-mini-2025-08-07");
  EXPECT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "ReferenceAnswerResponse");
  // The schema goes out with its keys in their rendered order.
  const nlohmann::ordered_json sent = nlohmann::ordered_json::parse(server.requests()[0].raw_body);
  EXPECT_EQ(sent["response_format"]["json_schema"]["schema"].dump(),
            ReferenceAnswerResponse::json_schema().dump());
  // A blocking call never enters the request window, so nothing may be recorded there.
  EXPECT_TRUE(broker->_rate_limit_timestamps.empty());
}

// With no counts from the service, input is the estimate of the messages and output is counted
// from the reply text. For the first case that is 20 and 12 tokens, or $0.000003 + $0.0000072,
// printed as $0.000010. Null content counts as zero output, and the call still succeeds: its line
// carries no _FAILED.
TEST_F(BrokerTest, CallWithoutUsageCountsTheEstimateAndTheReplyText) {
  struct Case {
    const char* name;
    bool content_null;
    int64_t output;
    const char* line;
  };
  for (const Case c :
       {Case{"reply text", false, 12, "-> generate_reference_answer: 32 tokens ($0.000010)\n"},
        Case{"null content", true, 0, "-> generate_reference_answer: 20 tokens ($0.000003)\n"}}) {
    SCOPED_TRACE(c.name);
    auto broker = make_broker();
    Reply reply = answer_reply(std::nullopt);
    reply.content_null = c.content_null;
    server.enqueue(reply);
    StdoutCapture out;

    broker->_make_api_call<ReferenceAnswerResponse>("generate_reference_answer", kMessages);

    // The estimate of kMessages is 20 tokens; the reply text is 12.
    const nlohmann::ordered_json usage = broker->get_total_usage();
    EXPECT_EQ(usage["total_input_tokens"], 20);
    EXPECT_EQ(usage["total_output_tokens"], c.output);
    EXPECT_EQ(out.take(), c.line);
  }
}

// Logging controls only the file entry. With it off, the usage line is still printed, the totals
// still grow and the log file still exists, but it stays empty. Info text is appended unchanged,
// including its own bars and line breaks, and empty info leaves out the INFO part altogether.
TEST_F(BrokerTest, UsageEntryWithAndWithoutInfoAndLogging) {
  struct Case {
    bool logging;
    std::string info;
    std::string log;  // expected file after the banner; empty: nothing at all
  };
  const std::string entry =
      "TS | \n\n*********************\nTASK: evaluate_answer | \n"
      "MODEL: gpt-5-mini-2025-08-07 | \nINPUT_TOKENS: 2000 | \n"
      "OUTPUT_TOKENS: 0 | \nTOTAL_TOKENS: 2000 | \nCOST: $0.000300";
  const Case cases[] = {
      {true, "", entry + "\n"},
      {true, "Q3 | line one\nline two", entry + " | INFO: Q3 | line one\nline two\n"},
      {false, "Q3", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info);
    // Must be set before make_broker(), which opens this path. Logs are opened for appending, so a
    // file shared between cases would still hold the previous case's records.
    log_path = dir + "/usage" + std::to_string(n++) + ".log";
    auto broker = make_broker(5, 50, c.logging);
    StdoutCapture out;
    broker->_log_token_usage("evaluate_answer", 2000, 0, broker->model, c.info);
    EXPECT_EQ(out.take(), "-> evaluate_answer: 2000 tokens ($0.000300)\n");
    EXPECT_TRUE(std::filesystem::exists(log_path));
    EXPECT_EQ(stamped_as_ts(read_file(log_path)), c.logging ? kBanner + c.log : "");
    EXPECT_EQ(broker->get_total_usage()["total_input_tokens"], 2000);
  }
}

TEST_F(BrokerTest, FailingCallLogsAFailedEntryAndRethrowsTheSameError) {
  struct Case {
    const char* name;
    Reply reply;
    // typeid objects live as long as the program, so holding a reference to one in the table is
    // fine.
    const std::type_info& error_type;
    const char* error_start;
  };
  Reply mismatched;
  // The key is "answer" where the schema requires "answers", so the request succeeds but its reply
  // cannot be turned into an AnswersheetResponse.
  mismatched.content = R"({"answer": []})";
  // These counts must not show up anywhere. A failed call is accounted with the estimate, 20 input
  // tokens and no output, even when the service did report usage.
  mismatched.usage = Reply::Usage{700, 30};
  const Case cases[] = {
      {"status 400", Reply::status_error(400, R"({"error": {"message": "bad request"}})"),
       typeid(openai::APIStatusError), "Error code: 400"},
      {"reply that does not fit", mismatched, typeid(openai::SchemaError),
       "1 validation error for AnswersheetResponse\nanswers\n  Field required"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_path = dir + "/failed" + std::to_string(n++) + ".log";
    auto broker = make_broker(5, 50, true);
    server.enqueue(c.reply);
    StdoutCapture out;
    std::string error_text;
    try {
      // The info "Paper: P1" does not reach the log. The failed entry carries "Error: " and the
      // error text in its place.
      broker->_make_api_call<AnswersheetResponse>("parse_answersheet", kMessages, "Paper: P1");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      // Applied to a reference to a polymorphic class, typeid gives the type actually thrown. The
      // comparison would therefore fail if the broker wrapped the error or rethrew a sliced copy.
      EXPECT_EQ(typeid(e), c.error_type);
      error_text = e.what();
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(error_text.rfind(c.error_start, 0), 0u) << error_text;

    // The estimate of kMessages: 20 tokens, $0.000003.
    EXPECT_EQ(out.take(), "-> parse_answersheet_FAILED: 20 tokens ($0.000003)\n");
    EXPECT_EQ(stamped_as_ts(read_file(log_path)),
              std::string(kBanner) +
                  "TS | \n\n*********************\nTASK: parse_answersheet_FAILED | \n"
                  "MODEL: gpt-5-mini-2025-08-07 | \nINPUT_TOKENS: 20 | \nOUTPUT_TOKENS: 0 | \n"
                  "TOTAL_TOKENS: 20 | \nCOST: $0.000003 | INFO: Error: " +
                  error_text + "\n");
    const nlohmann::ordered_json usage = broker->get_total_usage();
    EXPECT_EQ(usage["total_input_tokens"], 20);
    EXPECT_EQ(usage["total_output_tokens"], 0);
  }
}

TEST_F(BrokerTest, FailingLogWriteIsReportedOnceAndTheCallReturns) {
  // Every write to /dev/full fails with ENOSPC.
  log_path = "/dev/full";
  // The report quotes the message on one line with its line breaks escaped, hence the doubled
  // backslashes. Opening /dev/full succeeds and only writing fails, which is why construction gets
  // as far as the banner.
  const std::string banner_report =
      "--- Logging error ---\nOSError: [Errno 28] No space left on device\nMessage: "
      "'\\n\\n=====================\\nNEW MODEL BROKER SESSION STARTED\\n"
      "=====================\\n'\nArguments: ()\n";
  ::testing::internal::CaptureStderr();
  auto broker = make_broker(5, 50, true);  // the banner is lost, the broker is built
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), banner_report);

  ::testing::internal::CaptureStderr();
  broker->log_to_file("entry");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "--- Logging error ---\nOSError: [Errno 28] No space left on device\nMessage: "
            "'entry'\nArguments: ()\n");

  // A successful call whose entry cannot be written returns its reply and is
  // counted once.
  server.enqueue(answer_reply(Reply::Usage{1000, 1000}));
  StdoutCapture out;
  ::testing::internal::CaptureStderr();
  auto response =
      broker->_make_api_call<ReferenceAnswerResponse>("generate_reference_answer", kMessages);
  const std::string reported = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.choices.at(0).message.parsed->reference_answer,
            "Force is mass times acceleration.");
  EXPECT_EQ(out.take(), "-> generate_reference_answer: 2000 tokens ($0.000750)\n");
  EXPECT_EQ(reported,
            "--- Logging error ---\nOSError: [Errno 28] No space left on device\nMessage: "
            "'\\n\\n*********************\\nTASK: generate_reference_answer | \\n"
            "MODEL: gpt-5-mini-2025-08-07 | \\nINPUT_TOKENS: 1000 | \\nOUTPUT_TOKENS: 1000 | \\n"
            "TOTAL_TOKENS: 2000 | \\nCOST: $0.000750'\nArguments: ()\n");
  // A log failure treated as a failed call would add a second, estimated entry on top of these
  // counts. Exactly 1000 and 1000 shows that the call was accounted once.
  const nlohmann::ordered_json usage = broker->get_total_usage();
  EXPECT_EQ(usage["total_input_tokens"], 1000);
  EXPECT_EQ(usage["total_output_tokens"], 1000);
}

// Counts that do not fit the totals make the reply a failed call, accounted
// with the estimate, with a clear error; nothing overflows.
TEST_F(BrokerTest, UsageCountsThatOverflowTheTotalsAreRefused) {
  constexpr int64_t kMax = INT64_MAX;
  // The body is written out as raw text so that the usage object can hold arbitrary numbers,
  // including a total that disagrees with its parts.
  auto reply_with = [](const std::string& usage) {
    Reply reply;
    reply.raw_body =
        R"({"id": "c1", "object": "chat.completion", "model": "m", "choices": [{"index": 0,
            "finish_reason": "stop", "message": {"role": "assistant", "content":
            "{\"reference_answer\": \"F\"}"}}], "usage": )" +
        usage + "}";
    return reply;
  };
  {
    auto broker = make_broker();
    // Each count fits in an int64_t on its own, but INT64_MAX + 1 does not. The check has to cover
    // the sum of input and output, not just each running total.
    server.enqueue(reply_with(R"({"prompt_tokens": 9223372036854775807, "completion_tokens": 1,
                                  "total_tokens": 0})"));
    StdoutCapture out;
    try {
      broker->_make_api_call<ReferenceAnswerResponse>("parse_answersheet", kMessages);
      ADD_FAILURE() << "no error";
    } catch (const std::overflow_error& e) {
      EXPECT_STREQ(e.what(),
                   "Token counts out of range: input_tokens=9223372036854775807, "
                   "output_tokens=1");
    }
    // The refused counts left the totals at zero, so the failure entry with its 20 estimated
    // tokens still fits and becomes the only one counted.
    EXPECT_EQ(out.take(), "-> parse_answersheet_FAILED: 20 tokens ($0.000003)\n");
    EXPECT_EQ(broker->get_total_usage()["total_tokens"], 20);
  }
  {
    // Totals near the limit: the next call and its failure entry are both
    // refused, and the totals stay as they were.
    auto broker = make_broker();
    // Leaves room for exactly 10 more tokens. The reply's 5 + 6 = 11 is one too many, and the 20
    // tokens of the failure entry do not fit either. This call prints its own usage line before
    // the capture starts, so the captured output can be expected to be empty.
    broker->_log_token_usage("first", kMax - 10, 0, broker->model);
    server.enqueue(reply_with(R"({"prompt_tokens": 5, "completion_tokens": 6,
                                  "total_tokens": 11})"));
    StdoutCapture out;
    try {
      aio::run(
          broker->_make_api_call_async<ReferenceAnswerResponse>("parse_answersheet", kMessages));
      ADD_FAILURE() << "no error";
    } catch (const std::overflow_error& e) {
      // The error that gets out is the one raised while writing the failure entry, so it names the
      // estimate, 20 and 0, and not the reply's 5 and 6.
      EXPECT_STREQ(e.what(), "Token counts out of range: input_tokens=20, output_tokens=0");
    }
    EXPECT_EQ(out.take(), "");
    EXPECT_EQ(broker->get_total_usage()["total_tokens"], kMax - 10);
  }
}

// --- totals and the shared logger -----------------------------------------------

TEST_F(BrokerTest, SummaryAfterTwoCalls) {
  auto broker = make_broker();
  server.enqueue(answer_reply(Reply::Usage{1000, 1000}));
  server.enqueue(answer_reply(Reply::Usage{1000, 1000}));
  StdoutCapture out;
  broker->_make_api_call<ReferenceAnswerResponse>("generate_reference_answer", kMessages);
  broker->_make_api_call<ReferenceAnswerResponse>("generate_reference_answer", kMessages);

  const nlohmann::ordered_json usage = broker->get_total_usage();
  std::vector<std::string> keys;
  for (const auto& item : usage.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total_input_tokens", "total_output_tokens",
                                            "total_tokens", "total_cost", "log_file"}));
  EXPECT_EQ(usage["total_input_tokens"], 2000);
  EXPECT_EQ(usage["total_output_tokens"], 2000);
  EXPECT_EQ(usage["total_tokens"], 4000);
  // The cost is a sum of binary fractions, so it is compared within a tolerance: 2 x $0.000750 =
  // $0.0015.
  EXPECT_NEAR(usage["total_cost"].get<double>(), 0.0015, 1e-12);
  EXPECT_EQ(usage["log_file"], log_path);
}

// Four threads with 25 calls each make 100 calls, so each token total must reach 100 x 1000 =
// 100000 and the cost 100 x $0.000750 = $0.075. A lost update would leave a total short.
TEST_F(BrokerTest, TotalsLoseNoUpdateFromSeveralThreads) {
  auto broker = make_broker();
  constexpr int kThreads = 4;
  constexpr int kCallsPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        broker->_log_token_usage("generate_rubric", 1000, 1000, broker->model);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const nlohmann::ordered_json usage = broker->get_total_usage();
  EXPECT_EQ(usage["total_input_tokens"], 100000);
  EXPECT_EQ(usage["total_output_tokens"], 100000);
  EXPECT_NEAR(usage["total_cost"].get<double>(), 0.075, 1e-9);
}

TEST_F(BrokerTest, SecondBrokerDivertsTheFirstBrokersEntries) {
  auto first = make_broker(5, 50, true);
  const std::string second_log = dir + "/second.log";
  StdoutCapture out;
  first->log_to_file("before");
  const std::string first_log = stamped_as_ts(read_file(log_path));
  EXPECT_EQ(first_log, std::string(kBanner) + "TS | before\n");

  // The second broker logs nothing itself, but the first one's entries now
  // reach its file.
  ModelBroker second(second_log, 5, 50, false);
  first->log_to_file("after");
  // Dropped because the enabled flag belongs to the broker, while the file belongs to the shared
  // logger. For the same reason the second file holds no banner, yet does receive the first
  // broker's "after".
  second.log_to_file("from second");
  EXPECT_EQ(stamped_as_ts(read_file(log_path)), first_log);
  EXPECT_EQ(stamped_as_ts(read_file(second_log)), "TS | after\n");
}

// Brokers are built, log and go away on eight threads at once, half of them
// with logging on. Every entry lands whole in some broker's file and none is
// lost; every file starts with its own broker's banner (when it has one) and
// holds no other banner; a broker built after the others gets all later entries.
TEST_F(BrokerTest, BrokersBuiltOnSeveralThreadsWhileOthersLog) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  constexpr int kEntries = 10;
  // The bare message, without the stamp and the record's closing line break that kBanner includes,
  // because the log is split into messages before it is compared.
  const std::string banner =
      "\n\n=====================\nNEW MODEL BROKER SESSION STARTED\n=====================\n";
  const std::string entry =
      "\n\n*********************\nTASK: evaluate_answer | \nMODEL: gpt-5-mini-2025-08-07 | "
      "\nINPUT_TOKENS: 100 | \nOUTPUT_TOKENS: 20 | \nTOTAL_TOKENS: 120 | \nCOST: $0.000027 | "
      "INFO: Max marks: 2.0";
  const auto path_of = [&](int thread, int round) {
    return dir + "/t" + std::to_string(thread) + "-r" + std::to_string(round) + ".log";
  };
  const auto logging_of = [](int thread) { return thread % 2 == 0; };

  StdoutCapture out;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        ModelBroker broker(path_of(t, r), 5, 50, logging_of(t));
        for (int e = 0; e < kEntries; ++e) {
          broker._log_token_usage("evaluate_answer", 100, 20, broker.model, "Max marks: 2.0");
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Built only after the other threads are joined, so no later construction can divert its entries
  // and its file can be compared exactly.
  ModelBroker last(log_path, 5, 50, true);
  for (int e = 0; e < kEntries; ++e) {
    last._log_token_usage("evaluate_answer", 100, 20, last.model, "Max marks: 2.0");
  }

  int entries = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int r = 0; r < kRounds; ++r) {
      SCOPED_TRACE(path_of(t, r));
      const auto messages =
          testing_support::token_log_messages(read_file(path_of(t, r)), {banner, entry});
      ASSERT_TRUE(messages.has_value());
      const auto banners = std::count(messages->begin(), messages->end(), banner);
      EXPECT_EQ(banners, logging_of(t) ? 1 : 0);
      if (logging_of(t)) {
        EXPECT_EQ(messages->front(), banner);
      }
      // Entries are summed over the files and not checked per file, because a broker built
      // meanwhile on another thread may have received them.
      entries += static_cast<int>(messages->size() - banners);
    }
  }
  // Only the even threads write entries: 4 threads x 20 brokers x 10 entries = 800.
  EXPECT_EQ(entries, kThreads / 2 * kRounds * kEntries);
  std::vector<std::string> expected_last(1, banner);
  expected_last.resize(1 + kEntries, entry);
  EXPECT_EQ(testing_support::token_log_messages(read_file(log_path), {banner, entry}),
            expected_last);

  // Every broker prints its usage lines, each whole.
  const std::string usage_lines = out.take();
  const std::string line = "-> evaluate_answer: 120 tokens ($0.000027)\n";
  // Usage lines are printed whether or not logging is on, so all 160 brokers of the threads and
  // the last one count: 161 x 10 = 1610 lines. Since the lines are equal in length, cutting the
  // output at that length exposes any two that were mixed.
  EXPECT_EQ(usage_lines.size(), line.size() * (kThreads * kRounds + 1) * kEntries);
  for (std::size_t at = 0; at < usage_lines.size(); at += line.size()) {
    ASSERT_EQ(usage_lines.substr(at, line.size()), line);
  }
}

TEST_F(BrokerTest, LogLevelNames) {
  struct Case {
    const char* level;
    const char* record;  // nullptr: nothing written
  };
  // Level names are matched without regard to case. Debug records are dropped, and an unknown
  // level is still written, with its name in capitals put before the message so that it is not
  // lost.
  const Case cases[] = {
      {"info", "msg"},    {"INFO", "msg"},    {"Warn", "msg"},
      {"warning", "msg"}, {"Error", "msg"},   {"critical", "msg"},
      {"debug", nullptr}, {"DEBUG", nullptr}, {"notice", "[NOTICE] msg"},
  };
  auto broker = make_broker(5, 50, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    const std::string before = read_file(log_path);
    broker->log_to_file("msg", c.level);
    // The log only grows, so what follows the earlier length is what this one call added.
    const std::string added = read_file(log_path).substr(before.size());
    EXPECT_EQ(stamped_as_ts(added), c.record ? "TS | " + std::string(c.record) + "\n" : "");
  }
  // The flag is read at the time of the call, so turning it off takes effect on a broker already
  // built.
  broker->is_logging_enabled = false;
  const std::string before = read_file(log_path);
  for (const Case& c : cases) broker->log_to_file("msg", c.level);
  EXPECT_EQ(read_file(log_path), before);
}

// --- request window and asynchronous call ----------------------------------------

TEST_F(BrokerTest, RequestWindowOfCallsOneAfterTheOther) {
  auto broker = make_broker(5, 2);
  double now = 0;
  std::vector<double> sleeps;
  testing_support::set_time_source(
      *broker, [&] { return now; }, [&](double seconds) { return record_sleep(&sleeps, seconds); });
  // With a limit of 2, the calls at 0 and 1 pass. At 2 the window is full and its oldest time is 2
  // seconds old, so the call sleeps 60 - 2 = 58. The fake sleep does not move the clock, so the
  // call is recorded at 2 next to the two times still in the window.
  for (double t : {0.0, 1.0, 2.0}) {
    now = t;
    aio::run(broker->_enforce_rate_limit());
  }
  EXPECT_EQ(sleeps, (std::vector<double>{58.0}));
  EXPECT_EQ(broker->_rate_limit_timestamps, (std::vector<double>{0, 1, 2}));

  // At 61 the times 0 and 1 are 61 and 60 seconds old and are dropped. Only 2 remains, which is
  // below the limit, so no further sleep is recorded.
  now = 61;
  aio::run(broker->_enforce_rate_limit());
  EXPECT_EQ(sleeps, (std::vector<double>{58.0}));
  EXPECT_EQ(broker->_rate_limit_timestamps, (std::vector<double>{2, 61}));
}

TEST_F(BrokerTest, RequestWindowPruning) {
  struct Case {
    const char* name;
    std::vector<double> window;
    double now;
    std::vector<double> sleeps;
    std::vector<double> after;
  };
  // The wait is 60 seconds less the age of the oldest time: at 50, with 10 the oldest, 60 - 40 =
  // 20. The last case stores the times out of order, so taking the first entry would wait 30
  // instead. The stored order is kept.
  const Case cases[] = {
      {"a time exactly 60 s old is dropped", {0, 30}, 60, {}, {30, 60}},
      {"a full window of old times empties", {0, 1}, 61, {}, {61}},
      {"a full window waits for its oldest time", {10, 20}, 50, {20}, {10, 20, 50}},
      {"the oldest time is the smallest, not the first", {20, 10}, 50, {20}, {20, 10, 50}},
  };
  auto broker = make_broker(5, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> sleeps;
    // The lambdas refer to this pass's `c` and `sleeps`, so they must be installed anew in each
    // pass before the broker uses them.
    testing_support::set_time_source(
        *broker, [&] { return c.now; },
        [&](double seconds) { return record_sleep(&sleeps, seconds); });
    broker->_rate_limit_timestamps = c.window;
    aio::run(broker->_enforce_rate_limit());
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(broker->_rate_limit_timestamps, c.after);
  }
}

TEST_F(BrokerTest, AsyncCallIsAccountedAndRecordedInTheWindow) {
  auto broker = make_broker(5, 50, true);
  // A fixed clock makes the recorded start time predictable.
  testing_support::set_time_source(
      *broker, [] { return 1000.0; }, [](double) -> aio::Task<void> { co_return; });
  server.enqueue(answer_reply(Reply::Usage{1000, 1000}));
  server.enqueue(answer_reply(Reply::Usage{1000, 1000}));
  StdoutCapture out;

  broker->_make_api_call<ReferenceAnswerResponse>("generate_reference_answer", kMessages);
  EXPECT_TRUE(broker->_rate_limit_timestamps.empty());

  auto response = aio::run(broker->_make_api_call_async<ReferenceAnswerResponse>(
      "generate_reference_answer", kMessages, "Question: Q1"));
  ASSERT_TRUE(response.choices.at(0).message.parsed.has_value());
  // Only the asynchronous call is recorded. The blocking call before it has been accounted in the
  // log and the output but not here.
  EXPECT_EQ(broker->_rate_limit_timestamps, (std::vector<double>{1000.0}));
  EXPECT_EQ(out.take(),
            "-> generate_reference_answer: 2000 tokens ($0.000750)\n"
            "-> generate_reference_answer: 2000 tokens ($0.000750)\n");
  const std::string entry =
      "TS | \n\n*********************\nTASK: generate_reference_answer | \n"
      "MODEL: gpt-5-mini-2025-08-07 | \nINPUT_TOKENS: 1000 | \n"
      "OUTPUT_TOKENS: 1000 | \nTOTAL_TOKENS: 2000 | \nCOST: $0.000750";
  EXPECT_EQ(stamped_as_ts(read_file(log_path)),
            kBanner + entry + "\n" + entry + " | INFO: Question: Q1\n");
  EXPECT_EQ(broker->_request_semaphore->available(), 5u);
}

TEST_F(BrokerTest, SixthConcurrentCallWaitsForASlot) {
  auto broker = make_broker(5, 50);
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    Reply reply = answer_reply(Reply::Usage{10, 10});
    reply.hold_until_requests = 5;  // the first five are answered once all five are in
    // Keeps the first five requests open long enough for a sixth to be seen beside them if the
    // semaphore let it through, which would raise max_in_flight() to 6.
    reply.delay = std::chrono::milliseconds(200);
    return reply;
  });
  StdoutCapture out;
  std::vector<aio::Task<openai::ParsedChatCompletion<ReferenceAnswerResponse>>> calls;
  for (int i = 0; i < 6; ++i) {
    // Creating the tasks here only collects them; gather() runs them side by side in one loop,
    // which is what makes them compete for the slots.
    calls.push_back(broker->_make_api_call_async<ReferenceAnswerResponse>(
        "generate_reference_answer", kMessages));
  }
  auto outcomes = aio::run(aio::gather(std::move(calls)));

  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.value.has_value());
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_EQ(server.max_in_flight(), 5u);
  EXPECT_EQ(broker->_request_semaphore->available(), 5u);
  EXPECT_EQ(broker->_rate_limit_timestamps.size(), 6u);
}

TEST_F(BrokerTest, WithOneSlotAndAFullWindowCallsWaitForTheSlot) {
  auto broker = make_broker(1, 1);
  std::vector<double> sleeps;
  std::vector<size_t> waiting_for_slot;  // while each sleep lasts
  testing_support::set_time_source(
      *broker, [] { return 100.0; },
      [&](double seconds) -> aio::Task<void> {
        sleeps.push_back(seconds);
        co_await aio::sleep(0);  // lets the other call run up to where it waits
        waiting_for_slot.push_back(broker->_request_semaphore->waiting());
      });
  // One recorded time fills a window of limit 1. At the fixed time 100 it is 10 seconds old, so a
  // call must wait 50.
  broker->_rate_limit_timestamps = {90.0};
  server.enqueue(answer_reply(Reply::Usage{10, 10}));
  server.enqueue(answer_reply(Reply::Usage{10, 10}));
  StdoutCapture out;
  std::vector<aio::Task<openai::ParsedChatCompletion<ReferenceAnswerResponse>>> calls;
  for (int i = 0; i < 2; ++i) {
    calls.push_back(broker->_make_api_call_async<ReferenceAnswerResponse>(
        "generate_reference_answer", kMessages));
  }
  auto outcomes = aio::run(aio::gather(std::move(calls)));

  for (const auto& outcome : outcomes) EXPECT_TRUE(outcome.value.has_value());
  // The second call waits for the slot while the first sleeps in the window,
  // then passes the window itself.
  EXPECT_EQ(sleeps, (std::vector<double>{50.0, 50.0}));
  // A call takes its slot before it enters the window and keeps it while sleeping there. During
  // the first sleep the second call is therefore queued on the semaphore, and during the second
  // sleep nobody is left waiting.
  EXPECT_EQ(waiting_for_slot, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(broker->_rate_limit_timestamps, (std::vector<double>{90.0, 100.0, 100.0}));
}

// With a single slot the calls reach the server one after the other, so the queued 401 goes to
// "first". If the failing call kept its slot, "second" would wait for it forever.
TEST_F(BrokerTest, FailingAsyncCallFreesItsSlot) {
  auto broker = make_broker(1, 50);
  server.enqueue(Reply::status_error(401, R"({"error": {"message": "no key"}})"));
  server.enqueue(answer_reply(Reply::Usage{1000, 1000}));
  StdoutCapture out;
  std::vector<aio::Task<openai::ParsedChatCompletion<ReferenceAnswerResponse>>> calls;
  calls.push_back(broker->_make_api_call_async<ReferenceAnswerResponse>("first", kMessages));
  calls.push_back(broker->_make_api_call_async<ReferenceAnswerResponse>("second", kMessages));
  auto outcomes = aio::run(aio::gather(std::move(calls)));

  ASSERT_EQ(outcomes.size(), 2u);
  // gather() hands back a failure as part of its task's outcome, so one failing call does not hide
  // the result of the other.
  ASSERT_TRUE(outcomes[0].error);
  EXPECT_THROW(std::rethrow_exception(outcomes[0].error), openai::APIStatusError);
  EXPECT_TRUE(outcomes[1].value.has_value());
  EXPECT_EQ(broker->_request_semaphore->available(), 1u);
  const std::string printed = out.take();
  EXPECT_EQ(printed.rfind("-> first_FAILED: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("\n-> second: 2000 tokens ($0.000750)\n"), std::string::npos);
}

}  // namespace
}  // namespace corvexa_core::testing
