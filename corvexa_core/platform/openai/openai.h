// A client for the chat-completions endpoint with structured output.
//
// OpenAI blocks the calling thread and may be used from several threads at
// once. AsyncOpenAI runs its requests as coroutines of the awaiting loop and
// may be used by many coroutines of one loop. Both keep connections alive and
// reuse them. The API key never appears in an error text or any output, also
// where the server wrote it with JSON escapes.
//
// A reply is read whole into memory up to kMaxResponseBodyBytes of body and
// kMaxResponseHeaderBytes of headers; a larger one raises
// ResponseTooLargeError and is not retried. Interim (1xx) answers are skipped.
// JSON nested deeper than 512 levels in a reply or an error body counts as
// not JSON, so no reply can exhaust the stack.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_OPENAI_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_OPENAI_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "corvexa_core/platform/openai/chat_types.h"  // IWYU pragma: export
#include "corvexa_core/platform/openai/errors.h"

namespace corvexa_core::openai {

inline constexpr std::uint64_t kMaxResponseBodyBytes = 64u << 20;    // 64 MiB
inline constexpr std::uint32_t kMaxResponseHeaderBytes = 64u << 10;  // 64 KiB

// Usage counts are 0..kMaxTokenCount; a reply with another count is malformed
// (SchemaError).
inline constexpr int64_t kMaxTokenCount = INT64_MAX;

struct ClientOptions {
  // Empty: OPENAI_BASE_URL when set, else https://api.openai.com/v1.
  std::string base_url;
  int max_retries = 2;
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
};

namespace internal {
class Transport;  // connection pool and HTTP exchange; defined in the .cc files
// Builds the request body of a structured-output completion.
std::string request_body(std::string_view model, const std::vector<ChatMessage>& messages,
                         std::string_view schema_name, const nlohmann::ordered_json& schema);
// Checks a completion reply and returns its JSON; throws the client errors.
nlohmann::json checked_reply(std::string_view body);
// Reads a checked reply, parsing each choice's content as T; throws the
// finish-reason and schema errors, with the transport's key masked.
template <class T>
ParsedChatCompletion<T> read_completion(const nlohmann::json& reply, const Transport& transport);
}  // namespace internal

class OpenAI {
 public:
  explicit OpenAI(std::string api_key, ClientOptions options = {});
  ~OpenAI();
  OpenAI(const OpenAI&) = delete;
  OpenAI& operator=(const OpenAI&) = delete;

  // beta.chat.completions.parse(model=, messages=, response_format=T).
  template <ResponseSchema T>
  ParsedChatCompletion<T> parse(std::string_view model, const std::vector<ChatMessage>& messages);

  const std::string& base_url() const;

 private:
  // Sends one request (with retries) and returns the checked reply JSON.
  nlohmann::json post_completion(const std::string& body);
  std::unique_ptr<internal::Transport> transport_;
};

class AsyncOpenAI {
 public:
  explicit AsyncOpenAI(std::string api_key, ClientOptions options = {});
  ~AsyncOpenAI();
  AsyncOpenAI(const AsyncOpenAI&) = delete;
  AsyncOpenAI& operator=(const AsyncOpenAI&) = delete;

  // Coroutine form of OpenAI::parse, run on the awaiting coroutine's executor.
  template <ResponseSchema T>
  boost::asio::awaitable<ParsedChatCompletion<T>> parse(std::string_view model,
                                                        std::vector<ChatMessage> messages);

  const std::string& base_url() const;

 private:
  boost::asio::awaitable<nlohmann::json> post_completion(std::string body);
  std::unique_ptr<internal::Transport> transport_;
};

}  // namespace corvexa_core::openai

#include "corvexa_core/platform/openai/internal/openai_impl.h"  // IWYU pragma: export

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_OPENAI_H_
