// Template bodies of corvexa_core/platform/openai/openai.h. Include openai.h, not this file.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_OPENAI_IMPL_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_OPENAI_IMPL_H_

#include <string>
#include <string_view>
#include <utility>

#include "corvexa_core/platform/openai/openai.h"  // the declarations; it includes this file at its end

namespace corvexa_core::openai {
namespace internal {

// Raises LengthFinishReasonError or ContentFilterFinishReasonError for the
// finish reason of `choice`; `reply` supplies the usage of the length error.
void check_finish_reason(const nlohmann::json& reply, const nlohmann::json& choice);
// The usage of the reply, if it has one.
std::optional<CompletionUsage> read_usage(const nlohmann::json& reply);
// The message content read as JSON; SchemaError in pydantic's wording when
// it is not JSON, with the transport's key masked in the quoted content.
nlohmann::json content_json(std::string_view content, std::string_view schema_name,
                            const Transport& transport);
// Called from a handler: rethrows the current error with the transport's key
// masked in its text.
[[noreturn]] void rethrow_masked(const Transport& transport);
// read_completion without the masking.
template <class T>
ParsedChatCompletion<T> read_completion_unmasked(const nlohmann::json& reply,
                                                 const Transport& transport);
// Everything of a choice but `parsed`.
template <class T>
ParsedChoice<T> read_choice(const nlohmann::json& choice);

// Text of a member that is a string, else nullopt.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key);

template <class T>
ParsedChoice<T> read_choice(const nlohmann::json& choice) {
  ParsedChoice<T> out;
  if (auto it = choice.find("index"); it != choice.end() && it->is_number_integer()) {
    out.index = it->template get<int>();
  }
  out.finish_reason = string_member(choice, "finish_reason").value_or("");
  static const nlohmann::json kNoMessage = nlohmann::json::object();
  auto message_it = choice.find("message");
  const nlohmann::json& message =
      message_it != choice.end() && message_it->is_object() ? *message_it : kNoMessage;
  out.message.role = string_member(message, "role").value_or("assistant");
  out.message.content = string_member(message, "content");
  out.message.refusal = string_member(message, "refusal");
  return out;
}

// Reads every choice as the official client's parse() does: a finish reason
// of "length" or "content_filter" raises; content is parsed unless it is
// empty or the model refused.
template <class T>
ParsedChatCompletion<T> read_completion(const nlohmann::json& reply, const Transport& transport) {
  try {
    return read_completion_unmasked<T>(reply, transport);
  } catch (const OpenAIError&) {
    rethrow_masked(transport);
  }
}

template <class T>
ParsedChatCompletion<T> read_completion_unmasked(const nlohmann::json& reply,
                                                 const Transport& transport) {
  ParsedChatCompletion<T> completion;
  completion.id = string_member(reply, "id").value_or("");
  completion.model = string_member(reply, "model").value_or("");
  completion.usage = read_usage(reply);
  for (const nlohmann::json& choice : reply.at("choices")) {
    check_finish_reason(reply, choice);
    ParsedChoice<T> parsed_choice = read_choice<T>(choice);
    const ParsedMessage<T>& message = parsed_choice.message;
    if (message.content && !message.content->empty() && !message.refusal) {
      nlohmann::json content = content_json(*message.content, T::schema_name(), transport);
      try {
        parsed_choice.message.parsed.emplace(T::from_json(content));
      } catch (const nlohmann::json::exception& e) {
        throw SchemaError("1 validation error for " + std::string(T::schema_name()) + "\n  " +
                          e.what());
      }
    }
    completion.choices.push_back(std::move(parsed_choice));
  }
  return completion;
}

template <class T>
boost::asio::awaitable<ParsedChatCompletion<T>> finish_parse(
    boost::asio::awaitable<nlohmann::json> reply, const Transport* transport) {
  co_return read_completion<T>(co_await std::move(reply), *transport);
}

}  // namespace internal

template <ResponseSchema T>
ParsedChatCompletion<T> OpenAI::parse(std::string_view model,
                                      const std::vector<ChatMessage>& messages) {
  return internal::read_completion<T>(
      post_completion(internal::request_body(model, messages, T::schema_name(), T::json_schema())),
      *transport_);
}

// Not a coroutine itself: the body is built here, so `model` and `messages`
// need not outlive the call.
template <ResponseSchema T>
boost::asio::awaitable<ParsedChatCompletion<T>> AsyncOpenAI::parse(
    std::string_view model, std::vector<ChatMessage> messages) {
  return internal::finish_parse<T>(
      post_completion(internal::request_body(model, messages, T::schema_name(), T::json_schema())),
      transport_.get());
}

}  // namespace corvexa_core::openai

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_OPENAI_IMPL_H_
