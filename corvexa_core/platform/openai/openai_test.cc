/*
 * Drives both clients through parse() against a local ModelServer and checks the parsed values,
 * the exact error texts and the server's counts of requests and connections. Replies are queued,
 * or a fallback is set, before the calls they answer. ClientTest cases run once for each Kind,
 * mostly through call(), which makes a fresh client; tests about connection reuse keep one client
 * of their own. The request counts show whether a retry took place, since the caller sees just the
 * final outcome. The remaining suites cover the base URL, threads, coroutines, cancellation and
 * the delay calculation.
 */
#include "corvexa_core/platform/openai/openai.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/aio/gather.h"
#include "corvexa_core/platform/openai/internal/retry.h"
#include "tests/support/model_server.h"

namespace corvexa_core::openai {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::json_escaped;
using testing_support::ModelServer;
using testing_support::Reply;

// The masking tests search error texts for this value whole and for its first 8 characters.
constexpr char kKey[] = "sk-test-0123456789abcdef";

// A small response schema: {"verdict": str, "score": int}.
struct Verdict {
  std::string verdict;
  int64_t score = 0;

  static std::string_view schema_name() { return "Verdict"; }
  // The schema is sent as part of the request, and SendsTheStructuredOutputRequest compares it
  // with its key order.
  static nlohmann::ordered_json json_schema() {
    return nlohmann::ordered_json::parse(R"({"additionalProperties": false,
      "properties": {"verdict": {"title": "Verdict", "type": "string"},
                     "score": {"title": "Score", "type": "integer"}},
      "required": ["verdict", "score"], "title": "Verdict", "type": "object"})");
  }
  static Verdict from_json(const nlohmann::json& reply) {
    // Checked in this order before any value is read, so a reply that lacks both fields names
    // verdict. Without the check, at() would throw nlohmann's own exception instead of a
    // SchemaError.
    for (const char* field : {"verdict", "score"}) {
      if (!reply.contains(field)) {
        throw SchemaError(std::string("1 validation error for Verdict\n") + field +
                          "\n  Field required");
      }
    }
    return Verdict{reply.at("verdict").get<std::string>(), reply.at("score").get<int64_t>()};
  }
};
// Fails here, in one place, if Verdict stops meeting the concept that parse() requires.
static_assert(ResponseSchema<Verdict>);

// One message has no name and one has, so the request test covers both the omitted and the written
// key.
const std::vector<ChatMessage> kMessages = {
    {"system", "You mark answers.", std::nullopt},
    {"user", "Mark this: 2 + 2 = 4", std::string("pupil")},
};

enum class Kind { kBlocking, kAsync };

// Keeps the client's default of 2 retries but cuts its 600 second time limit to 10, so that a
// hanging request fails the test soon.
ClientOptions options_for(const ModelServer& server, int max_retries = 2,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  ClientOptions options;
  options.base_url = server.base_url();
  options.max_retries = max_retries;
  options.timeout = timeout;
  return options;
}

// One parse() call through a fresh client of the given kind.
ParsedChatCompletion<Verdict> call(Kind kind, const ClientOptions& options) {
  // The client lives for this one call, so no kept-alive connection is carried over to the next.
  if (kind == Kind::kBlocking) {
    OpenAI client(kKey, options);
    return client.parse<Verdict>("gpt-test", kMessages);
  }
  AsyncOpenAI client(kKey, options);
  // run() drives the coroutine to its end before it returns, so the client outlives the request.
  return aio::run(client.parse<Verdict>("gpt-test", kMessages));
}

class ClientTest : public ::testing::TestWithParam<Kind> {};
// Each test runs twice, and the function below names the two runs Blocking and Async in the
// output.
INSTANTIATE_TEST_SUITE_P(BothClients, ClientTest, ::testing::Values(Kind::kBlocking, Kind::kAsync),
                         [](const auto& info) {
                           return info.param == Kind::kBlocking ? "Blocking" : "Async";
                         });

TEST_P(ClientTest, SendsTheStructuredOutputRequest) {
  ModelServer server;
  server.enqueue(Reply::json_content({{"verdict", "ok"}, {"score", 1}}));
  call(GetParam(), options_for(server));

  ASSERT_EQ(server.request_count(), 1u);
  const testing_support::ReceivedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  // The client appends /chat/completions to the base URL, which already ends in /v1.
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  EXPECT_EQ(request.headers.at("accept"), "application/json");
  // Just the presence of the header is checked, not its value.
  EXPECT_TRUE(request.headers.count("user-agent"));
  // nlohmann reads a braced list of string-and-value pairs as an object and other lists as an
  // array. That is why messages becomes an array of two objects here.
  nlohmann::ordered_json expected = {
      {"model", "gpt-test"},
      {"messages",
       {{{"role", "system"}, {"content", "You mark answers."}},
        {{"role", "user"}, {"content", "Mark this: 2 + 2 = 4"}, {"name", "pupil"}}}},
      {"response_format",
       {{"type", "json_schema"},
        {"json_schema",
         {{"name", "Verdict"}, {"schema", Verdict::json_schema()}, {"strict", true}}}}}};
  // Key order matters too: compare the bodies as ordered documents.
  EXPECT_EQ(nlohmann::ordered_json::parse(request.raw_body).dump(), expected.dump());
}

TEST_P(ClientTest, ReadsTheParsedReply) {
  ModelServer server;
  Reply reply = Reply::json_content({{"verdict", "correct"}, {"score", 3}});
  // The two counts are prompt and completion tokens. The total of 18 expected below is 11 + 7 as
  // the server reports it; the client reads total_tokens and does not add.
  reply.usage = Reply::Usage{11, 7};
  server.enqueue(reply);
  ParsedChatCompletion<Verdict> completion = call(GetParam(), options_for(server));

  ASSERT_EQ(completion.choices.size(), 1u);
  const ParsedMessage<Verdict>& message = completion.choices[0].message;
  ASSERT_TRUE(message.parsed.has_value());
  EXPECT_EQ(message.parsed->verdict, "correct");
  EXPECT_EQ(message.parsed->score, 3);
  // The client hands the content on as received. Its keys are in alphabetical order, as
  // nlohmann::json stores them, although the test gives verdict first.
  EXPECT_EQ(message.content, R"({"score":3,"verdict":"correct"})");
  EXPECT_EQ(completion.choices[0].finish_reason, "stop");
  ASSERT_TRUE(completion.usage.has_value());
  EXPECT_EQ(completion.usage->prompt_tokens, 11);
  EXPECT_EQ(completion.usage->completion_tokens, 7);
  EXPECT_EQ(completion.usage->total_tokens, 18);
  EXPECT_EQ(completion.model, "gpt-test");
}

// With a refusal there is no content to parse, and that must not end in a schema error.
TEST_P(ClientTest, RefusalGivesNoParsedValueAndNoError) {
  ModelServer server;
  Reply reply;
  reply.refusal = "I can't help with that.";
  server.enqueue(reply);
  ParsedChatCompletion<Verdict> completion = call(GetParam(), options_for(server));
  const ParsedMessage<Verdict>& message = completion.choices.at(0).message;
  EXPECT_FALSE(message.parsed.has_value());
  EXPECT_FALSE(message.content.has_value());
  EXPECT_EQ(message.refusal, "I can't help with that.");
  // The reply carries no usage, which must read as absent and not as three zeros.
  EXPECT_FALSE(completion.usage.has_value());
}

struct ErrorCase {
  const char* name;
  // A function instead of a stored Reply, so that a large body, such as the one over 64 MiB, is
  // built when its case runs and does not stay in the table.
  std::function<Reply()> reply;
  std::string text;
  enum Type { kStatus, kConnection, kTimeout, kSchema, kLength, kContentFilter, kTooLarge } type;
};

// A default reply with one member changed.
Reply changed(const std::function<void(Reply&)>& change) {
  Reply reply;
  change(reply);
  return reply;
}

// Supplies the numbers that the length_limit case expects to find printed in its error text.
Reply with_usage(Reply reply) {
  reply.usage = Reply::Usage{11, 7};
  return reply;
}

// Built once and shared by the runs of both clients. The expected columns follow the JSON parser:
// "not json" fails at column 2, because after the n it looks for the u of null.
const std::vector<ErrorCase>& error_cases() {
  static const std::vector<ErrorCase> cases = {
      {"json_status_body",
       [] {
         // The expected text shows the body in Python form: null becomes None, true becomes True,
         // and "it's" keeps double quotes because it holds a single one.
         return Reply::status_error(
             401, R"({"error": {"message": "Invalid key", "type": "invalid_request_error",
                      "code": null, "n": [1, 2.5, true, false, "it's"]}})");
       },
       "Error code: 401 - {'error': {'message': 'Invalid key', 'type': 'invalid_request_error', "
       "'code': None, 'n': [1, 2.5, True, False, \"it's\"]}}",
       ErrorCase::kStatus},
      {"text_status_body", [] { return Reply::status_error(400, "  Bad request\n"); },
       "Bad request", ErrorCase::kStatus},
      {"empty_status_body", [] { return Reply::status_error(404, ""); }, "Error code: 404",
       ErrorCase::kStatus},
      {"dropped_connection",
       [] {
         Reply reply;
         // The client gets no response at all, so there is neither a status nor a body to report.
         reply.drop_connection = true;
         return reply;
       },
       "Connection error.", ErrorCase::kConnection},
      {"truncated_body",
       [] {
         Reply reply;
         // A body that ends too early counts as a connection failure, not as malformed JSON.
         reply.truncate_body = true;
         return reply;
       },
       "Connection error.", ErrorCase::kConnection},
      {"slow_answer",
       [] {
         Reply reply;
         // Five times the 300 ms limit that the test sets for time-out cases, so the limit runs
         // out well before the answer.
         reply.delay = std::chrono::milliseconds(1500);
         return reply;
       },
       "Request timed out.", ErrorCase::kTimeout},
      {"content_not_json",
       [] { return with_usage(changed([](Reply& r) { r.content = "not json"; })); },
       "1 validation error for Verdict\n  Invalid JSON: syntax error at line 1 column 2 "
       "[type=json_invalid, input_value='not json', input_type=str]",
       ErrorCase::kSchema},
      {"long_content_not_json",
       [] {
         // The object is left open after 13 + 60 + 1 = 74 bytes, so the error lies past the end
         // and is reported at column 74. The head shown is the quote mark and 24 characters; the
         // tail is 22 x, the double quote and the closing quote mark.
         return changed(
             [](Reply& r) { r.content = "{\"verdict\": \"" + std::string(60, 'x') + "\""; });
       },
       "1 validation error for Verdict\n  Invalid JSON: syntax error at line 1 column 74 "
       "[type=json_invalid, input_value='{\"verdict\": \"xxxxxxxxxxx...xxxxxxxxxxxxxxxxxxxxxx\"', "
       "input_type=str]",
       ErrorCase::kSchema},
      {"field_missing",
       [] {
         // The content is valid JSON without a score, so the error comes from Verdict::from_json
         // and not from the JSON parser.
         return Reply::json_content({{"verdict", "ok"}});
       },
       "1 validation error for Verdict\nscore\n  Field required", ErrorCase::kSchema},
      {"not_a_completion",
       [] { return changed([](Reply& r) { r.raw_body = "<html>oops</html>"; }); },
       "Data returned by API invalid for expected schema.", ErrorCase::kSchema},
      {"length_limit",
       [] { return with_usage(changed([](Reply& r) { r.finish_reason = "length"; })); },
       "Could not parse response content as the length limit was reached - "
       "CompletionUsage(completion_tokens=7, prompt_tokens=11, total_tokens=18, "
       "completion_tokens_details=None, prompt_tokens_details=None)",
       ErrorCase::kLength},
      {"length_limit_without_usage",
       [] { return changed([](Reply& r) { r.finish_reason = "length"; }); },
       "Could not parse response content as the length limit was reached", ErrorCase::kLength},
      {"content_filter",
       [] { return changed([](Reply& r) { r.finish_reason = "content_filter"; }); },
       "Could not parse response content as the request was rejected by the content filter",
       ErrorCase::kContentFilter},
      {"content_number_out_of_range",
       [] { return changed([](Reply& r) { r.content = R"({"verdict": "ok", "score": 1e400})"; }); },
       "1 validation error for Verdict\n  Invalid JSON: number out of range at line 1 column 32 "
       "[type=json_invalid, input_value='{\"verdict\": \"ok\", \"score\": 1e400}', "
       "input_type=str]",
       ErrorCase::kSchema},
      {"content_nested_too_deep",
       [] {
         return changed(
             [](Reply& r) { r.content = std::string(201, '[') + std::string(201, ']'); });
       },
       "1 validation error for Verdict\n  Invalid JSON: recursion limit exceeded at line 1 column "
       "201 [type=json_invalid, "
       "input_value='[[[[[[[[[[[[[[[[[[[[[[[[...]]]]]]]]]]]]]]]]]]]]]]]', "
       "input_type=str]",
       ErrorCase::kSchema},
      {"syntax_error_before_the_nesting_limit",
       [] { return changed([](Reply& r) { r.content = "[x" + std::string(300, '['); }); },
       "1 validation error for Verdict\n  Invalid JSON: syntax error at line 1 column 2 "
       "[type=json_invalid, input_value='[x[[[[[[[[[[[[[[[[[[[[[[...[[[[[[[[[[[[[[[[[[[[[[[', "
       "input_type=str]",
       ErrorCase::kSchema},
      {"usage_count_past_int64",
       [] {
         return changed([](Reply& r) {
           // The prompt count is one more than INT64_MAX. The empty choices array leaves no
           // content to parse, so the usage is what fails.
           r.raw_body = R"({"choices": [], "usage": {"prompt_tokens": 9223372036854775808,
                           "completion_tokens": 1, "total_tokens": 1}})";
         });
       },
       "Data returned by API invalid for expected schema: usage.prompt_tokens is not a token "
       "count.",
       ErrorCase::kSchema},
      {"negative_usage_count",
       [] {
         return changed([](Reply& r) {
           // This count fits an int64_t but is below zero, which reaches the signed branch of
           // token_count.
           r.raw_body = R"({"choices": [], "usage": {"prompt_tokens": 1,
                           "completion_tokens": -9223372036854775807, "total_tokens": 1}})";
         });
       },
       "Data returned by API invalid for expected schema: usage.completion_tokens is not a token "
       "count.",
       ErrorCase::kSchema},
      {"reply_nested_too_deep",
       [] {
         return changed([](Reply& r) {
           // The 513 arrays alone exceed the 512 levels allowed in a reply. The body then counts
           // as not JSON, and the error is the same as for an HTML page.
           r.raw_body =
               R"({"choices": [], "x": )" + std::string(513, '[') + std::string(513, ']') + "}";
         });
       },
       "Data returned by API invalid for expected schema.", ErrorCase::kSchema},
      {"body_over_the_cap",
       [] {
         // One byte over the cap: 67108865 blanks.
         return changed([](Reply& r) { r.raw_body = std::string(kMaxResponseBodyBytes + 1, ' '); });
       },
       "Response body is larger than the client's limit of 64 MiB.", ErrorCase::kTooLarge},
      {"headers_over_the_cap",
       [] {
         return changed([](Reply& r) {
           // Two fields: one field holds less than 64 KiB.
           r.headers["x-padding-1"] = std::string(kMaxResponseHeaderBytes / 2, 'p');
           // The two values add up to exactly 65536 bytes, so the field names and line ends take
           // the headers over the limit.
           r.headers["x-padding-2"] = std::string(kMaxResponseHeaderBytes / 2, 'p');
         });
       },
       "Response headers are larger than the client's limit of 64 KiB.", ErrorCase::kTooLarge},
  };
  return cases;
}

// Tests the dynamic type, since the catch block of the caller holds the error as its base class.
bool has_type(const std::exception& e, ErrorCase::Type type) {
  switch (type) {
    case ErrorCase::kStatus:
      return dynamic_cast<const APIStatusError*>(&e) != nullptr;
    case ErrorCase::kConnection:
      // A time-out is ruled out explicitly, so that it cannot pass for a dropped connection.
      return dynamic_cast<const APIConnectionError*>(&e) != nullptr &&
             dynamic_cast<const APITimeoutError*>(&e) == nullptr;
    case ErrorCase::kTimeout:
      return dynamic_cast<const APITimeoutError*>(&e) != nullptr;
    case ErrorCase::kSchema:
      return dynamic_cast<const SchemaError*>(&e) != nullptr;
    case ErrorCase::kLength:
      return dynamic_cast<const LengthFinishReasonError*>(&e) != nullptr;
    case ErrorCase::kContentFilter:
      return dynamic_cast<const ContentFilterFinishReasonError*>(&e) != nullptr;
    case ErrorCase::kTooLarge:
      return dynamic_cast<const ResponseTooLargeError*>(&e) != nullptr;
  }
  // Each enumerator returns in the switch, so this is reached just for a value outside the enum.
  return false;
}

TEST_P(ClientTest, EachFailureRaisesItsErrorText) {
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    // One reply is enough because the call below allows no retries, so the first failure reaches
    // the caller at once.
    server.enqueue(c.reply());
    // Only the time-out case needs a short limit; the others get room for a loaded machine.
    const auto timeout = c.type == ErrorCase::kTimeout ? std::chrono::milliseconds(300)
                                                       : std::chrono::milliseconds(10'000);
    try {
      call(GetParam(), options_for(server, /*max_retries=*/0, timeout));
      // ADD_FAILURE records the failure and goes on, so the cases after this one still run.
      ADD_FAILURE() << "no error";
    } catch (const OpenAIError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      EXPECT_TRUE(has_type(e, c.type)) << typeid(e).name();
      // Holds for each case, whether or not the server echoed the key.
      EXPECT_THAT(e.what(), Not(HasSubstr(kKey)));
    }
  }
}

TEST_P(ClientTest, StatusErrorKeepsCodeAndBodyAndMasksAnEchoedKey) {
  ModelServer server;
  // Here the key stands in the body in plain form; the next test covers the form with JSON
  // escapes.
  const std::string body = std::string(R"({"error": {"message": "Bad key )") + kKey + "\"}}";
  server.enqueue(Reply::status_error(401, body));
  try {
    call(GetParam(), options_for(server));
    FAIL() << "no error";
  } catch (const APIStatusError& e) {
    EXPECT_EQ(e.status_code(), 401);
    EXPECT_EQ(std::string(e.what()), "Error code: 401 - {'error': {'message': 'Bad key ***'}}");
    // The body is masked separately from the message, so it needs its own check.
    EXPECT_THAT(e.body(), Not(HasSubstr(kKey)));
  }
  EXPECT_EQ(server.request_count(), 1u);  // a 401 is not retried
}

TEST_P(ClientTest, KeyIsMaskedAfterDecodingInEveryErrorText) {
  // A search of the raw body would miss the key in this form. It appears once the JSON is decoded,
  // so the masking has to come after that.
  const std::string escaped = json_escaped(kKey);
  struct Case {
    const char* name;
    Reply reply;
    std::string text;
  };
  Reply length_reply;
  length_reply.finish_reason = "length";
  // Written out as raw JSON because the key has to stand where a token count belongs. The error
  // text prints that member as a string in quotes, which is how a key could reach it.
  length_reply.raw_body = R"({"choices": [{"index": 0, "finish_reason": "length",
      "message": {"role": "assistant", "content": "{}"}}], "usage": {"prompt_tokens": 1,
      "completion_tokens": 2, "total_tokens": 3, "prompt_tokens_details": {"audio_tokens": ")" +
                          escaped + R"(", "cached_tokens": 0}}})";
  // In the shortening case the content is 15 x, the 24-character key and 60 y. Cut before masking,
  // the first 25 characters would hold the quote mark, the x and 9 characters of the key. Masked
  // first, they hold the quote mark, the x, three asterisks and 6 y.
  const std::vector<Case> cases = {
      {"escaped_in_status_body",
       Reply::status_error(401, R"({"error": {"message": "Bad key )" + escaped + "\"}}"),
       "Error code: 401 - {'error': {'message': 'Bad key ***'}}"},
      {"echoed_in_short_content", changed([](Reply& r) { r.content = std::string("key ") + kKey; }),
       "1 validation error for Verdict\n  Invalid JSON: syntax error at line 1 column 1 "
       "[type=json_invalid, input_value='key ***', input_type=str]"},
      // Masked before the text is shortened, so no piece of the key shows.
      {"echoed_across_the_shortening",
       changed([](Reply& r) { r.content = std::string(15, 'x') + kKey + std::string(60, 'y'); }),
       "1 validation error for Verdict\n  Invalid JSON: syntax error at line 1 column 1 "
       "[type=json_invalid, input_value='xxxxxxxxxxxxxxx***yyyyyy...yyyyyyyyyyyyyyyyyyyyyyy', "
       "input_type=str]"},
      {"escaped_in_length_usage", length_reply,
       "Could not parse response content as the length limit was reached - "
       "CompletionUsage(completion_tokens=2, prompt_tokens=1, total_tokens=3, "
       "completion_tokens_details=None, prompt_tokens_details=PromptTokensDetails("
       "audio_tokens='***', cached_tokens=0))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    server.enqueue(c.reply);
    try {
      call(GetParam(), options_for(server, /*max_retries=*/0));
      ADD_FAILURE() << "no error";
    } catch (const OpenAIError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      // Looks for the first 8 characters rather than the whole key, so that a piece left by
      // shortening is caught too.
      EXPECT_THAT(e.what(), Not(HasSubstr(std::string(kKey).substr(0, 8))));
    }
  }
}

// A million levels of nesting in an error body and in a reply: the error text
// is the body itself, as for any body that is not JSON, and nothing recurses.
TEST_P(ClientTest, MillionLevelBodiesEndInTheirErrors) {
  // Two million bytes in all, far below the 64 MiB cap, so the nesting limit is what these bodies
  // meet.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  {
    ModelServer server;
    server.enqueue(Reply::status_error(400, deep));
    try {
      call(GetParam(), options_for(server, /*max_retries=*/0));
      ADD_FAILURE() << "no error";
    } catch (const APIStatusError& e) {
      EXPECT_EQ(e.status_code(), 400);
      // Compared inside EXPECT_TRUE so that a mismatch does not print both texts of two million
      // characters.
      EXPECT_TRUE(std::string(e.what()) == deep);
    }
  }
  // The nesting stands once beside the choices and once inside a choice; both must be refused
  // while the reply is parsed.
  const std::vector<std::string> replies = {R"({"choices": [], "x": )" + deep + "}",
                                            R"({"choices": [{"x": )" + deep + "}]}"};
  for (const std::string& body : replies) {
    ModelServer server;
    server.enqueue(changed([&](Reply& r) { r.raw_body = body; }));
    try {
      call(GetParam(), options_for(server, /*max_retries=*/0));
      ADD_FAILURE() << "no error";
    } catch (const SchemaError& e) {
      EXPECT_STREQ(e.what(), "Data returned by API invalid for expected schema.");
    }
  }
  {
    ModelServer server;
    // The brackets are now text inside the content string, so the reply itself is shallow and
    // passes. The lower limit for content then applies, and the error names the 201st bracket.
    server.enqueue(changed([&](Reply& r) { r.content = deep; }));
    try {
      call(GetParam(), options_for(server, /*max_retries=*/0));
      ADD_FAILURE() << "no error";
    } catch (const SchemaError& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr("Invalid JSON: recursion limit exceeded at line 1 column 201"));
    }
  }
}

// Nesting up to the bound is still read as JSON.
TEST_P(ClientTest, ErrorBodyAtTheNestingBoundIsDecoded) {
  ModelServer server;
  // Exactly 512 levels, the deepest that is still decoded. The "Error code: 400 - " prefix below
  // proves it, as a deeper body would be shown without it.
  server.enqueue(Reply::status_error(400, std::string(512, '[') + std::string(512, ']')));
  try {
    call(GetParam(), options_for(server, /*max_retries=*/0));
    FAIL() << "no error";
  } catch (const APIStatusError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Error code: 400 - " + std::string(512, '[') + std::string(512, ']'));
  }
}

TEST_P(ClientTest, InterimAnswersAreSkipped) {
  for (const std::vector<int>& interim :
       std::vector<std::vector<int>>{{100}, {103}, {100, 103, 102}}) {
    SCOPED_TRACE(interim.size());
    ModelServer server;
    Reply reply = Reply::json_content({{"verdict", "final"}, {"score", 4}});
    // The server sends these statuses ahead of the final answer to the same request.
    reply.interim = interim;
    server.enqueue(reply);
    ParsedChatCompletion<Verdict> completion =
        call(GetParam(), options_for(server, /*max_retries=*/0));
    EXPECT_EQ(completion.choices.at(0).message.parsed->verdict, "final");
    // With no retries allowed, a single request shows that the interim statuses were read past and
    // not taken for the answer.
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST_P(ClientTest, ReplyOverTheCapIsNotRetried) {
  ModelServer server;
  // A fallback answers however many requests arrive, so an unwanted retry would be served and
  // would show in the count.
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    return changed([](Reply& r) { r.raw_body = std::string(kMaxResponseBodyBytes + 1, ' '); });
  });
  // Two retries are allowed, so the single request is the client's choice and not forced by the
  // options.
  EXPECT_THROW(call(GetParam(), options_for(server, /*max_retries=*/2)), ResponseTooLargeError);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_P(ClientTest, ServerErrorIsRetriedToSuccess) {
  ModelServer server;
  server.enqueue(
      changed([](Reply& r) { r.status = 500; }));  // default backoff: about half a second
  server.enqueue(Reply::json_content({{"verdict", "ok"}, {"score", 2}}));
  ParsedChatCompletion<Verdict> completion = call(GetParam(), options_for(server));
  EXPECT_EQ(completion.choices.at(0).message.parsed->score, 2);
  // The failed request and one retry.
  EXPECT_EQ(server.request_count(), 2u);
}

// Makes a failed reply whose retry header asks for a wait of 5 ms, so that the table below does
// not spend half a second or more on each backoff.
Reply quick_retry(int status, std::map<std::string, std::string> extra = {}) {
  Reply reply;
  reply.status = status;
  reply.headers = std::move(extra);
  // emplace leaves an existing entry alone, so a case may pass its own retry-after-ms in extra.
  reply.headers.emplace("retry-after-ms", "5");
  return reply;
}

TEST_P(ClientTest, RetriesFollowStatusAndHeaders) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int max_retries;
    std::size_t requests;
    bool success;
  };
  const Reply ok = Reply::json_content({{"verdict", "ok"}, {"score", 1}});
  // A dropped connection brings no headers, so its case waits for the ordinary backoff of about
  // half a second.
  Reply dropped;
  dropped.drop_connection = true;
  // Each list ends with a good reply, so a client that retries too often would succeed and fail
  // the check. In retries_run_out, the first request and 2 retries make 3 and the good reply is
  // not reached. The x-should-retry header overrules the status in both directions: false stops a
  // 500, true repeats a 400.
  const std::vector<Case> cases = {
      {"408_409_then_ok", {quick_retry(408), quick_retry(409), ok}, 2, 3, true},
      {"429_503_then_ok", {quick_retry(429), quick_retry(503), ok}, 2, 3, true},
      {"retries_run_out", {quick_retry(500), quick_retry(502), quick_retry(500), ok}, 2, 3, false},
      {"no_retries_allowed", {quick_retry(500), ok}, 0, 1, false},
      {"400_not_retried", {quick_retry(400), ok}, 2, 1, false},
      {"server_says_no", {quick_retry(500, {{"x-should-retry", "false"}}), ok}, 2, 1, false},
      {"server_says_yes", {quick_retry(400, {{"x-should-retry", "true"}}), ok}, 2, 2, true},
      {"connection_error_retried", {dropped, ok}, 1, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    // Queued in the order in which the requests are to receive them.
    for (const Reply& reply : c.replies) server.enqueue(reply);
    bool succeeded = true;
    try {
      call(GetParam(), options_for(server, c.max_retries));
    } catch (const OpenAIError& e) {
      succeeded = false;
    }
    EXPECT_EQ(succeeded, c.success);
    EXPECT_EQ(server.request_count(), c.requests);
  }
}

TEST_P(ClientTest, ReusesOneConnectionForSequentialRequests) {
  ModelServer server;
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    return Reply::json_content({{"verdict", "ok"}, {"score", 1}});
  });
  const ClientOptions options = options_for(server);
  // The client is made once outside the loop, not through call(), because its connections end with
  // it.
  if (GetParam() == Kind::kBlocking) {
    OpenAI client(kKey, options);
    for (int i = 0; i < 20; ++i) client.parse<Verdict>("gpt-test", kMessages);
  } else {
    AsyncOpenAI client(kKey, options);
    // The client is passed as a parameter because parameters are copied into the coroutine frame,
    // while captures would stay in the lambda object.
    auto many = [](AsyncOpenAI* client) -> aio::Task<void> {
      for (int i = 0; i < 20; ++i) co_await client->parse<Verdict>("gpt-test", kMessages);
    };
    // All 20 requests run in one loop, since a new loop would open a connection of its own.
    aio::run(many(&client));
  }
  EXPECT_EQ(server.request_count(), 20u);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

TEST_P(ClientTest, StaleReusedConnectionIsReplacedWithoutARetry) {
  ModelServer server;
  Reply first = Reply::json_content({{"verdict", "first"}, {"score", 1}});
  first.close_after_reply = true;  // the kept-alive connection dies while idle
  server.enqueue(first);
  server.enqueue(Reply::json_content({{"verdict", "second"}, {"score", 2}}));
  // With no retries allowed, the second call can succeed just if replacing the dead connection
  // does not count as a retry.
  const ClientOptions options = options_for(server, /*max_retries=*/0);
  // Waits until the server has closed its end, so that the second request is sure to meet a dead
  // connection.
  auto closed = [&] {
    while (server.connections_closed() == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::string second;
  if (GetParam() == Kind::kBlocking) {
    OpenAI client(kKey, options);
    client.parse<Verdict>("gpt-test", kMessages);
    closed();
    second = client.parse<Verdict>("gpt-test", kMessages).choices.at(0).message.parsed->verdict;
  } else {
    AsyncOpenAI client(kKey, options);
    auto twice = [&](AsyncOpenAI* client) -> aio::Task<std::string> {
      co_await client->parse<Verdict>("gpt-test", kMessages);
      // This blocks the loop's thread, so the loop handles no events between the close and the
      // second request.
      closed();
      auto completion = co_await client->parse<Verdict>("gpt-test", kMessages);
      co_return completion.choices.at(0).message.parsed->verdict;
    };
    second = aio::run(twice(&client));
  }
  EXPECT_EQ(second, "second");
  EXPECT_EQ(server.request_count(), 2u);
  // The dead connection and its replacement.
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // nullopt removes the variable, while an empty string sets it to empty; the base URL test uses
  // both.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string at once, because the pointer from getenv may become invalid when the
    // variable is changed below.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means that the variable did not exist before, so it is removed again and not
    // set to an empty text.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Not a copy: the name must outlive this object, which the string literals passed in this file
  // do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_P(ClientTest, TrustsOnlyACertificateItWasGiven) {
  ModelServer server(ModelServer::Options{.https = true});
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    return Reply::json_content({{"verdict", "ok"}, {"score", 1}});
  });
  {
    // Takes away a certificate bundle that the surrounding environment may name. The client is
    // created inside call(), while the variable is unset.
    ScopedEnv no_bundle("SSL_CERT_FILE", std::nullopt);
    try {
      call(GetParam(), options_for(server, /*max_retries=*/0));
      ADD_FAILURE() << "an untrusted certificate was accepted";
    } catch (const APIConnectionError& e) {
      EXPECT_STREQ(e.what(), "Connection error.");
    }
  }
  // The handshake fails before the request goes out, so the server does not see the authorization
  // header.
  EXPECT_EQ(server.request_count(), 0u);

  // The process id keeps test processes that run at the same time from sharing one file.
  const std::filesystem::path bundle = std::filesystem::temp_directory_path() /
                                       ("openai_test_ca_" + std::to_string(::getpid()) + ".pem");
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // client reads it.
  std::ofstream(bundle) << server.certificate_pem();
  {
    ScopedEnv trusted("SSL_CERT_FILE", bundle.string());
    // The certificate has to be accepted under both of the server's base URLs.
    for (const std::string& base : {server.base_url(), server.localhost_base_url()}) {
      SCOPED_TRACE(base);
      ClientOptions options = options_for(server);
      options.base_url = base;
      EXPECT_EQ(call(GetParam(), options).choices.at(0).message.parsed->verdict, "ok");
    }
  }
  std::filesystem::remove(bundle);
  // One request for each of the two base URLs; the refused attempt added none.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST_P(ClientTest, RefusesATrustedCertificateThatDoesNotNameTheHost) {
  ModelServer server(ModelServer::Options{.https = true});
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    return Reply::json_content({{"verdict", "ok"}, {"score", 1}});
  });
  const std::filesystem::path bundle =
      std::filesystem::temp_directory_path() /
      ("openai_test_ca_name_" + std::to_string(::getpid()) + ".pem");
  std::ofstream(bundle) << server.certificate_pem();
  // The certificate is trusted for the whole test, so the wrong host name is the one reason left
  // for a refusal.
  ScopedEnv trusted("SSL_CERT_FILE", bundle.string());
  // "127.1" is a host name that the resolver maps to 127.0.0.1; the
  // certificate names only 127.0.0.1 and localhost.
  ClientOptions options = options_for(server, /*max_retries=*/0);
  options.base_url = "https://127.1:" + std::to_string(server.port()) + "/v1";
  try {
    call(GetParam(), options);
    ADD_FAILURE() << "a certificate for another host was accepted";
  } catch (const APIConnectionError& e) {
    EXPECT_STREQ(e.what(), "Connection error.");
  }
  // The refusal came during the handshake, before a request was sent.
  EXPECT_EQ(server.request_count(), 0u);
  // The same certificate is accepted for a host it names.
  options.base_url = server.localhost_base_url();
  // Shows that the bundle was in force, so the refusal above was not caused by a missing
  // certificate.
  EXPECT_EQ(call(GetParam(), options).choices.at(0).message.parsed->verdict, "ok");
  std::filesystem::remove(bundle);
}

TEST(ClientSetupTest, BaseUrlComesFromTheEnvironmentElseThePublicService) {
  {
    ScopedEnv unset("OPENAI_BASE_URL", std::nullopt);
    // The temporary client lives until the end of the statement, long enough for the returned
    // reference. No request is sent here.
    EXPECT_EQ(OpenAI(kKey).base_url(), "https://api.openai.com/v1");
    EXPECT_EQ(AsyncOpenAI(kKey).base_url(), "https://api.openai.com/v1");
  }
  {
    // A variable that is set but empty counts as not set.
    ScopedEnv empty("OPENAI_BASE_URL", "");
    EXPECT_EQ(OpenAI(kKey).base_url(), "https://api.openai.com/v1");
  }
  ModelServer server;
  server.enqueue(Reply::json_content({{"verdict", "ok"}, {"score", 1}}));
  // The request below shows that the URL from the environment is used for sending and not merely
  // reported by base_url().
  ScopedEnv set("OPENAI_BASE_URL", server.base_url());
  OpenAI client(kKey);
  EXPECT_EQ(client.base_url(), server.base_url());
  EXPECT_EQ(client.parse<Verdict>("gpt-test", kMessages).choices.at(0).message.parsed->verdict,
            "ok");
}

TEST(ClientSetupTest, UnusableBaseUrlIsAConnectionError) {
  ClientOptions options;
  options.base_url = "ftp://127.0.0.1/v1";
  // Made outside the try block: the constructor accepts the URL, and the error has to come from
  // the parse() call.
  OpenAI client(kKey, options);
  try {
    client.parse<Verdict>("gpt-test", kMessages);
    FAIL() << "no error";
  } catch (const APIConnectionError& e) {
    EXPECT_STREQ(e.what(), "Connection error.");
  }
}

TEST(BlockingClientTest, ServesSeveralThreadsAtOnce) {
  ModelServer server;
  // Sends the user's text back as the verdict, so a reply handed to the wrong thread can be told
  // apart.
  server.set_fallback([](const testing_support::ReceivedRequest& request) {
    Reply reply =
        Reply::json_content({{"verdict", request.body["messages"][1]["content"]}, {"score", 1}});
    // A short delay makes requests from the four threads overlap.
    reply.delay = std::chrono::milliseconds(5);
    return reply;
  });
  OpenAI client(kKey, options_for(server));
  std::vector<std::thread> threads;
  // Each thread writes to its own element, and the vector is read after the joins, so no lock is
  // needed.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string text = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto completion = client.parse<Verdict>("gpt-test", {{"system", "s"}, {"user", text}});
        if (completion.choices.at(0).message.parsed->verdict != text) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  // 4 threads with 10 requests each.
  EXPECT_EQ(server.request_count(), 40u);
  // At most one connection for each thread, which shows reuse. An upper bound, since threads that
  // happen not to overlap can share one.
  EXPECT_LE(server.connections_accepted(), 4u);
}

TEST(AsyncClientTest, ServesManyCoroutinesAndSuccessiveLoops) {
  ModelServer server;
  server.set_fallback([](const testing_support::ReceivedRequest& request) {
    // The text is the request's number, from which its round follows: "3" waits for 8 * (0 + 1) =
    // 8 requests, "103" for 16 and "207" for 24. No reply of a round can come before the whole
    // round has been sent.
    const std::string text = request.body["messages"][1]["content"];
    Reply reply = Reply::json_content({{"verdict", text}, {"score", 1}});
    // Answered once the whole batch of 8 (round * 100 + i) has been sent.
    reply.hold_until_requests = 8 * (std::stoul(text) / 100 + 1);
    return reply;
  });
  AsyncOpenAI client(kKey, options_for(server));
  // The text is taken by value, so each coroutine owns the one it was started with.
  auto one = [](AsyncOpenAI* client, std::string text) -> aio::Task<std::string> {
    std::vector<ChatMessage> messages = {{"system", "s"}, {"user", text}};
    auto completion = co_await client->parse<Verdict>("gpt-test", std::move(messages));
    co_return completion.choices.at(0).message.parsed->verdict;
  };
  // Captures the client by reference, which holds because the client and this lambda outlive each
  // run() below.
  auto batch = [&](int round) -> aio::Task<std::vector<std::string>> {
    std::vector<aio::Task<std::string>> tasks;
    for (int i = 0; i < 8; ++i) tasks.push_back(one(&client, std::to_string(round * 100 + i)));
    auto outcomes = co_await aio::gather(std::move(tasks));
    std::vector<std::string> texts;
    // A failed request leaves the word "failed" in its place, so the later texts keep their
    // positions and the comparison shows which one went wrong.
    for (auto& outcome : outcomes) texts.push_back(outcome.value.value_or("failed"));
    co_return texts;
  };
  // Both batches run in one loop, as the second can reuse connections only there.
  auto two_batches = [&]() -> aio::Task<std::vector<std::string>> {
    auto first = co_await batch(0);
    auto second = co_await batch(1);
    first.insert(first.end(), second.begin(), second.end());
    co_return first;
  };
  std::vector<std::string> texts = aio::run(two_batches());
  for (int i = 0; i < 8; ++i) {
    // The results come back in the order of the tasks, not in the order of the answers.
    EXPECT_EQ(texts[i], std::to_string(i));
    EXPECT_EQ(texts[8 + i], std::to_string(100 + i));
  }
  // All 8 requests of a batch were open at the same time, and the two batches did not overlap.
  EXPECT_EQ(server.max_in_flight(), 8u);
  EXPECT_EQ(server.connections_accepted(), 8u);  // the second batch reused them

  // A new loop cannot use the old loop's sockets; it opens its own.
  EXPECT_EQ(aio::run(batch(2)).at(7), "207");
  // The 8 connections of the first loop and 8 new ones.
  EXPECT_EQ(server.connections_accepted(), 16u);
}

TEST(AsyncClientTest, CancelledRequestEndsInTheCancellationNotAClientError) {
  ModelServer server;
  server.set_fallback([](const testing_support::ReceivedRequest&) {
    Reply reply = Reply::json_content({{"verdict", "ok"}, {"score", 1}});
    reply.delay = std::chrono::hours(1);  // still unanswered when the caller gives up
    return reply;
  });
  // Without retries, a wrongly handled cancellation would show as a connection error; with 2 it
  // would show as a second request.
  for (int max_retries : {0, 2}) {
    SCOPED_TRACE(max_retries);
    AsyncOpenAI client(kKey, options_for(server, max_retries));
    boost::asio::cancellation_signal signal;  // outlives the loop
    std::exception_ptr error;
    // The server is shared by both passes, so the counts are compared with the value at the start
    // of each.
    const std::size_t requests_before = server.request_count();
    auto main = [&]() -> aio::Task<void> {
      auto executor = co_await boost::asio::this_coro::executor;
      // Started on its own with the slot bound to its completion handler, so that the signal
      // cancels this request and not the coroutine that sends it.
      boost::asio::co_spawn(executor, client.parse<Verdict>("gpt-test", kMessages),
                            boost::asio::bind_cancellation_slot(
                                signal.slot(), [&](std::exception_ptr e, auto) { error = e; }));
      while (server.request_count() == requests_before) co_await aio::sleep(0.001);
      // Sent after the server has the request, so the cancellation meets it in flight. A coroutine
      // started with co_spawn responds to the terminal type by default.
      signal.emit(boost::asio::cancellation_type::terminal);
    };
    aio::run(main());
    // Has to stop the test when it fails, because rethrowing a null exception_ptr is undefined.
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      // The caller sees the code with which Asio's own operations report a cancellation.
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a cancellation: " << e.what();
    }
    EXPECT_EQ(server.request_count(), requests_before + 1);  // and not tried again
  }
}

TEST(RetryPolicyTest, DelayFollowsBackoffAndServerWishes) {
  // The time and the random number are passed in, so the expected delays are exact and the test
  // does not wait.
  const double now = 1'700'000'000;
  char date[64];
  const std::time_t later = static_cast<std::time_t>(now) + 10;
  // Writes a moment 10 seconds after now in the date form of HTTP headers; its row expects a delay
  // of 10.0.
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
  struct Case {
    int retries_taken;
    internal::Headers headers;
    double random01;
    double delay;
  };
  // Without headers the wait doubles from 0.5 and stops at 8, where six doublings would give 32. A
  // random number of 1.0 takes off a quarter, so 2.0 becomes 1.5. retry-after-ms wins over
  // retry-after: 250 ms gives 0.25 despite the 9 seconds. The values 61, 0 and "soon" are not
  // followed, and the delay falls back to 0.5.
  const std::vector<Case> cases = {
      {0, {}, 0.0, 0.5},
      {1, {}, 0.0, 1.0},
      {2, {}, 1.0, 1.5},
      {6, {}, 0.0, 8.0},
      {0, {{"retry-after", "3"}}, 0.5, 3.0},
      {0, {{"retry-after", "2.5"}}, 0.5, 2.5},
      {0, {{"retry-after-ms", "250"}, {"retry-after", "9"}}, 0.5, 0.25},
      {0, {{"retry-after", date}}, 0.5, 10.0},
      {0, {{"retry-after", "61"}}, 0.0, 0.5},
      {0, {{"retry-after", "0"}}, 0.0, 0.5},
      {0, {{"retry-after", "soon"}}, 0.0, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retries_taken);
    EXPECT_DOUBLE_EQ(internal::retry_delay_seconds(c.retries_taken, c.headers, now, c.random01),
                     c.delay);
  }
}

}  // namespace
}  // namespace corvexa_core::openai
