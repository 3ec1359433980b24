// Template definitions of ModelBroker's model calls. Built once per response
// schema in model_calls.cc; the broker's own files include this for the
// helpers below.
#ifndef CORVEXA_CORE_MODEL_BROKER_INTERNAL_MODEL_BROKER_IMPL_H_
#define CORVEXA_CORE_MODEL_BROKER_INTERNAL_MODEL_BROKER_IMPL_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvexa_core/model_broker/model_broker.h"
#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/openai/openai.h"

namespace corvexa_core::internal {

// The output tokens of a completion and its input tokens: the service's
// usage when it sent one, else the estimate and the reply text's tokens.
template <class T, class CountTokens>
std::pair<int64_t, int64_t> accounted_tokens(const openai::ParsedChatCompletion<T>& response,
                                             int64_t estimate, const CountTokens& count_tokens) {
  if (response.usage.has_value()) {
    return {response.usage->prompt_tokens, response.usage->completion_tokens};
  }
  if (response.choices.empty()) throw std::out_of_range("list index out of range");
  const std::optional<std::string>& content = response.choices[0].message.content;
  return {estimate, count_tokens(content.value_or(""))};
}

// Accounts one answered call. `input_tokens` holds the estimate on entry and
// the accounted input tokens on return. A reply whose counts do not fit the
// totals is refused (std::overflow_error) and leaves the estimate in place,
// so the call is accounted as a failed one.
template <class Broker, class T>
void account_call(Broker& broker, const std::string& task_name,
                  const openai::ParsedChatCompletion<T>& response, int64_t& input_tokens,
                  const std::string& additional_info) {
  const auto [in, out] =
      accounted_tokens(response, input_tokens,
                       [&broker](const std::string& text) { return broker._count_tokens(text); });
  broker._log_token_usage(task_name, in, out, broker.model, additional_info);
  input_tokens = in;
}

// Accounts one failed call: its input tokens, no output, the error's text.
template <class Broker>
void account_failure(Broker& broker, const std::string& task_name, int64_t input_tokens,
                     const std::exception& error) {
  broker._log_token_usage(task_name + "_FAILED", input_tokens, 0, broker.model,
                          "Error: " + std::string(error.what()));
}

}  // namespace corvexa_core::internal

namespace corvexa_core {

template <openai::ResponseSchema T>
openai::ParsedChatCompletion<T> ModelBroker::_make_api_call(
    const std::string& task_name, const std::vector<ChatMessage>& messages,
    const std::string& additional_info) {
  int64_t input_tokens = _count_message_tokens(messages);
  try {
    openai::ParsedChatCompletion<T> response = client->parse<T>(model, messages);
    internal::account_call(*this, task_name, response, input_tokens, additional_info);
    return response;
  } catch (const std::exception& e) {
    internal::account_failure(*this, task_name, input_tokens, e);
    throw;
  }
}

template <openai::ResponseSchema T>
aio::Task<openai::ParsedChatCompletion<T>> ModelBroker::_make_api_call_async(
    std::string task_name, std::vector<ChatMessage> messages, std::string additional_info) {
  // The semaphore of this moment is the one released, even if the attribute
  // is replaced while the call runs.
  std::shared_ptr<aio::Semaphore> semaphore = _current_semaphore();
  aio::SemaphoreSlot slot = co_await aio::SemaphoreSlot::take(*semaphore);
  co_await _enforce_rate_limit();
  int64_t input_tokens = _count_message_tokens(messages);
  try {
    openai::ParsedChatCompletion<T> response =
        co_await async_client->parse<T>(model, std::move(messages));
    internal::account_call(*this, task_name, response, input_tokens, additional_info);
    co_return response;
  } catch (const std::exception& e) {
    if (aio::is_cancellation(e)) throw;
    internal::account_failure(*this, task_name, input_tokens, e);
    throw;
  }
}

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_MODEL_BROKER_INTERNAL_MODEL_BROKER_IMPL_H_
