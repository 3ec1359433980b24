// The value types of a structured chat completion: messages, the response
// schema concept and the parsed completion. Light enough for headers that
// only name them; the clients are in platform/openai/openai.h.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_CHAT_TYPES_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_CHAT_TYPES_H_

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvexa_core::openai {

// One chat message. `name` is sent only when set.
struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::string> name = std::nullopt;
};

// A response schema: a struct that names itself, renders its strict JSON
// Schema and reads itself from the reply JSON (throwing SchemaError).
template <class T>
concept ResponseSchema = requires(const nlohmann::json& reply) {
  { T::schema_name() } -> std::convertible_to<std::string_view>;
  { T::json_schema() } -> std::same_as<nlohmann::ordered_json>;
  { T::from_json(reply) } -> std::same_as<T>;
};

struct CompletionUsage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
};

template <class T>
struct ParsedMessage {
  std::string role = "assistant";
  std::optional<std::string> content;
  std::optional<std::string> refusal;
  std::optional<T> parsed;  // empty when the model refused or sent no content
};

template <class T>
struct ParsedChoice {
  int index = 0;
  std::string finish_reason;
  ParsedMessage<T> message;
};

template <class T>
struct ParsedChatCompletion {
  std::string id;
  std::string model;
  std::vector<ParsedChoice<T>> choices;
  std::optional<CompletionUsage> usage;
};

}  // namespace corvexa_core::openai

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_CHAT_TYPES_H_
