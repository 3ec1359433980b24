/*
 * Builds the request, runs the retry loops of the blocking and the coroutine client, and turns bad
 * answers into errors. Both post_completion loops hand each Attempt from the Transport to settle,
 * which returns the checked reply, asks for another try after a delay, or throws. A 2xx body goes
 * through checked_reply; read_usage, check_finish_reason and content_json then read single parts
 * of such a reply. Status bodies and quoted content are masked with Transport::redact where their
 * error is built, while check_finish_reason throws raw text that rethrow_masked can replace.
 */
#include "corvexa_core/platform/openai/openai.h"

#include <chrono>
#include <random>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "corvexa_core/platform/openai/internal/bounded_json.h"
#include "corvexa_core/platform/openai/internal/python_text.h"
#include "corvexa_core/platform/openai/internal/retry.h"
#include "corvexa_core/platform/openai/internal/transport.h"
#include "corvexa_core/platform/pytext/json_text.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::openai {
namespace internal {
namespace {

// Wall-clock time, not a steady clock, because a retry-after header may hold a calendar date that
// the delay is worked out against.
double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double random01() {
  // One engine per thread, seeded on its first use, so threads that share a client draw random
  // numbers without a lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

// The text form of a usage member as the official client prints its models:
// ints as digits, a missing or null member as None.
std::string field_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "None";
  // A value of an unexpected type is printed too: a string shows in quotes. Nothing is masked
  // here.
  return py::json_repr(nlohmann::ordered_json(*it));
}

// Gives for example "PromptTokensDetails(audio_tokens=None, cached_tokens=0)". The caller's list
// fixes the order, and members outside it are left out.
std::string details_text(const nlohmann::json& usage, const char* key, const char* type,
                         std::initializer_list<const char*> fields) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_object()) return "None";
  std::string out = std::string(type) + "(";
  bool first = true;
  for (const char* field : fields) {
    if (!first) out += ", ";
    first = false;
    out += std::string(field) + "=" + field_text(*it, field);
  }
  return out + ")";
}

// str() of the reply's CompletionUsage.
std::string usage_text(const nlohmann::json& usage) {
  return "CompletionUsage(completion_tokens=" + field_text(usage, "completion_tokens") +
         ", prompt_tokens=" + field_text(usage, "prompt_tokens") +
         ", total_tokens=" + field_text(usage, "total_tokens") + ", completion_tokens_details=" +
         details_text(usage, "completion_tokens_details", "CompletionTokensDetails",
                      {"accepted_prediction_tokens", "audio_tokens", "reasoning_tokens",
                       "rejected_prediction_tokens"}) +
         ", prompt_tokens_details=" +
         details_text(usage, "prompt_tokens_details", "PromptTokensDetails",
                      {"audio_tokens", "cached_tokens"}) +
         ")";
}

// pydantic shows a long input as its first 25 and last 24 characters.
std::string truncated_input(std::string_view content) {
  // The quotes and escapes added by repr count toward the 50. A content of 74 plain characters
  // becomes 76, so it is cut to 25 + "..." + 24.
  const std::string text = py::repr(content);
  const std::size_t length = py::length(text);
  if (length <= 50) return text;
  std::string head = py::prefix(text, 25);
  // The size of the prefix turns a character count into a byte offset, so the cut does not fall
  // inside a multi-byte character.
  std::string tail = text.substr(py::prefix(text, length - 24).size());
  return head + "..." + tail;
}

// What one try means: the reply, another try after `*delay` seconds, or an error.
std::optional<nlohmann::json> settle(const Transport& transport, Attempt& attempt,
                                     int retries_taken, double* delay) {
  // With max_retries 2, tries 0 and 1 may be followed by another and try 2 is the last, which
  // makes three requests at most.
  const bool retries_left = retries_taken < transport.options().max_retries;
  switch (attempt.failure) {
    case Attempt::Failure::kNone:
      break;
    case Attempt::Failure::kBodyTooLarge:
      throw ResponseTooLargeError("Response body is larger than the client's limit of " +
                                  std::to_string(kMaxResponseBodyBytes >> 20) + " MiB.");
    case Attempt::Failure::kHeadersTooLarge:
      throw ResponseTooLargeError("Response headers are larger than the client's limit of " +
                                  std::to_string(kMaxResponseHeaderBytes >> 10) + " KiB.");
    case Attempt::Failure::kConnection:
    case Attempt::Failure::kTimeout:
      if (retries_left && attempt.retryable) {
        *delay = retry_delay_seconds(retries_taken, {}, now_seconds(), random01());
        return std::nullopt;
      }
      if (attempt.failure == Attempt::Failure::kTimeout) throw APITimeoutError();
      throw APIConnectionError();
  }
  HttpResponse& response = attempt.response;
  // A malformed 2xx body throws SchemaError from checked_reply and so is not tried again.
  if (response.status >= 200 && response.status < 300) return checked_reply(response.body);
  if (retries_left && should_retry(response.status, response.headers)) {
    *delay = retry_delay_seconds(retries_taken, response.headers, now_seconds(), random01());
    return std::nullopt;
  }
  // The body is decoded first, so a key written with JSON escapes is masked too.
  const std::string text = status_error_text(response.status, response.body);
  // The text had to be built in an earlier statement, because the body is moved away here and the
  // order in which arguments are evaluated is not fixed.
  throw APIStatusError(response.status, transport.redact(std::move(response.body)),
                       transport.redact(text));
}

// A usage count as a number that sums cannot overflow; anything else but a
// missing or non-integer member (read as 0) makes the reply malformed.
int64_t token_count(const nlohmann::json& usage, const char* key) {
  auto field = usage.find(key);
  if (field == usage.end() || !field->is_number_integer()) return 0;
  // nlohmann parses non-negative integers as unsigned, so each storage type is compared in its own
  // signedness. 9223372036854775808 would turn negative if it were read as int64_t first; compared
  // as uint64_t it is seen to be too large.
  const bool fits = field->is_number_unsigned()
                        ? field->get<uint64_t>() <= static_cast<uint64_t>(kMaxTokenCount)
                        : field->get<int64_t>() >= 0 && field->get<int64_t>() <= kMaxTokenCount;
  if (!fits) {
    throw SchemaError(std::string("Data returned by API invalid for expected schema: usage.") +
                      key + " is not a token count.");
  }
  return field->get<int64_t>();
}

// Line and column of the 1-based byte `error_byte` of `text`, as pydantic
// reports them.
std::string location_text(std::string_view text, std::size_t error_byte) {
  std::size_t line = 1, column = 0;
  // Counts the bytes before the error. For "not json" with error_byte 2 the loop leaves column 1,
  // and the step after it makes 2.
  for (std::size_t i = 0; i + 1 < error_byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  // An error past the end, as in unfinished JSON, stays at the last column: 74 bytes with
  // error_byte 75 give column 74.
  if (error_byte > 0 && error_byte <= text.size()) ++column;
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

// Builds the value while it notes where and why parsing stopped.
class LocatingParser : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit LocatingParser(nlohmann::json& root) : json_sax_dom_parser(root, false) {}

  // Hides the base class's function instead of overriding it. sax_parse is a template on the
  // handler type, so the parser calls this one, and returning false stops the parse.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception&) {
    error_byte = position;
    // The parser reports a number such as 1e400 as out_of_range, and bad syntax as its parse_error
    // type.
    number_overflow = std::is_same_v<Exception, nlohmann::json::out_of_range>;
    return false;
  }

  std::size_t error_byte = 0;
  bool number_overflow = false;
};

}  // namespace

std::string request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                         std::string_view schema_name, const nlohmann::ordered_json& schema) {
  nlohmann::ordered_json body;
  body["model"] = model;
  // ordered_json keeps its members in a vector, so adding a key to body can move this array. The
  // list must be finished before response_format is added below.
  nlohmann::ordered_json& list = body["messages"] = nlohmann::ordered_json::array();
  for (const ChatMessage& message : messages) {
    nlohmann::ordered_json item;
    item["role"] = message.role;
    item["content"] = message.content;
    // A message without a name omits the key instead of sending null.
    if (message.name) item["name"] = *message.name;
    list.push_back(std::move(item));
  }
  nlohmann::ordered_json& format = body["response_format"];
  format["type"] = "json_schema";
  format["json_schema"]["name"] = schema_name;
  format["json_schema"]["schema"] = schema;
  format["json_schema"]["strict"] = true;
  // Invalid UTF-8 in a message becomes U+FFFD instead of failing the request.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

nlohmann::json checked_reply(std::string_view body) {
  nlohmann::json reply = parse_bounded(body, kMaxBodyDepth);
  if (reply.is_discarded() || !reply.is_object()) {
    throw SchemaError("Data returned by API invalid for expected schema.");
  }
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array()) {
    throw SchemaError("Data returned by API invalid for expected schema.");
  }
  // An empty choices array passes; a single element that is not an object rejects the whole reply.
  for (const nlohmann::json& choice : *choices) {
    if (!choice.is_object()) throw SchemaError("Data returned by API invalid for expected schema.");
  }
  return reply;
}

// A missing member, null and a value of another type all give nullopt, so callers cannot tell them
// apart.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void check_finish_reason(const nlohmann::json& reply, const nlohmann::json& choice) {
  const std::optional<std::string> reason = string_member(choice, "finish_reason");
  // An empty optional compares unequal to both texts, so a reply without a finish reason passes.
  if (reason == "length") {
    std::string text = "Could not parse response content as the length limit was reached";
    auto usage = reply.find("usage");
    if (usage != reply.end() && usage->is_object()) text += " - " + usage_text(*usage);
    // The usage text may repeat strings written by the server, so it needs rethrow_masked before
    // it is shown.
    throw LengthFinishReasonError(text);
  }
  if (reason == "content_filter") throw ContentFilterFinishReasonError();
}

// A missing or null usage gives nullopt, while a usage object that lacks a count gives 0 for it.
std::optional<CompletionUsage> read_usage(const nlohmann::json& reply) {
  auto it = reply.find("usage");
  if (it == reply.end() || !it->is_object()) return std::nullopt;
  CompletionUsage usage;
  usage.prompt_tokens = token_count(*it, "prompt_tokens");
  usage.completion_tokens = token_count(*it, "completion_tokens");
  usage.total_tokens = token_count(*it, "total_tokens");
  return usage;
}

nlohmann::json content_json(std::string_view content, std::string_view schema_name,
                            const Transport& transport) {
  // Whichever comes first in the text is reported: a parse error or the
  // bracket one level too deep.
  const std::optional<std::size_t> too_deep = nesting_overflow_at(content, kMaxContentDepth);
  nlohmann::json value;
  LocatingParser parser(value);
  const bool parsed = nlohmann::json::sax_parse(content, &parser);
  if (parsed && !too_deep) return value;
  std::string reason = "syntax error";
  std::size_t error_byte = parser.error_byte;
  // too_deep is a 0-based offset and error_byte is 1-based, hence the + 1. For 201 opening
  // brackets closed again, offset 200 becomes column 201. In "[x[[[..." the bad byte 2 comes
  // before the deep bracket and stays a syntax error.
  if (too_deep && (parsed || *too_deep + 1 < error_byte)) {
    reason = "recursion limit exceeded";
    error_byte = *too_deep + 1;
  } else if (parser.number_overflow) {
    reason = "number out of range";
  }
  // The content is masked before it is shortened, since a key cut in two would no longer be
  // recognised. The location still refers to the content as received.
  throw SchemaError("1 validation error for " + std::string(schema_name) +
                    "\n  Invalid JSON: " + reason + " at " + location_text(content, error_byte) +
                    " [type=json_invalid, input_value=" +
                    truncated_input(transport.redact(std::string(content))) + ", input_type=str]");
}

// Call this from inside a catch block: a bare throw with no exception in flight ends the program.
// Exceptions of types not caught here pass through unchanged.
void rethrow_masked(const Transport& transport) {
  try {
    throw;
  } catch (const SchemaError& e) {
    throw SchemaError(transport.redact(e.what()));
  } catch (const LengthFinishReasonError& e) {
    throw LengthFinishReasonError(transport.redact(e.what()));
  }
}

}  // namespace internal

OpenAI::OpenAI(std::string api_key, ClientOptions options)
    : transport_(std::make_unique<internal::Transport>(std::move(api_key), std::move(options))) {}

// Defined here because the header just declares Transport, and unique_ptr needs the complete type
// to delete it.
OpenAI::~OpenAI() = default;

// The string belongs to the Transport, so the reference must not outlive the client.
const std::string& OpenAI::base_url() const { return transport_->base_url(); }

nlohmann::json OpenAI::post_completion(const std::string& body) {
  // The loop needs no bound of its own: once retries_taken reaches max_retries, settle either
  // returns a reply or throws.
  for (int retries_taken = 0;; ++retries_taken) {
    internal::Attempt attempt = transport_->send_blocking(body);
    double delay = 0;
    if (auto reply = internal::settle(*transport_, attempt, retries_taken, &delay)) {
      return std::move(*reply);
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
  }
}

AsyncOpenAI::AsyncOpenAI(std::string api_key, ClientOptions options)
    : transport_(std::make_unique<internal::Transport>(std::move(api_key), std::move(options))) {}

AsyncOpenAI::~AsyncOpenAI() = default;

const std::string& AsyncOpenAI::base_url() const { return transport_->base_url(); }

// The body is taken by value so that the coroutine frame owns it across suspensions and retries.
boost::asio::awaitable<nlohmann::json> AsyncOpenAI::post_completion(std::string body) {
  for (int retries_taken = 0;; ++retries_taken) {
    internal::Attempt attempt = co_await transport_->send_async(body);
    // A request cut short by the caller's cancellation is neither retried nor
    // reported as a connection error.
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    double delay = 0;
    if (auto reply = internal::settle(*transport_, attempt, retries_taken, &delay)) {
      co_return std::move(*reply);
    }
    // Waiting on a timer of the coroutine's own executor leaves the loop free for other
    // coroutines, where a sleep would stop them all.
    boost::asio::steady_timer timer(
        co_await boost::asio::this_coro::executor,
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)));
    // A cancellation during this wait leaves as a system_error, because use_awaitable throws on an
    // error code.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace corvexa_core::openai
