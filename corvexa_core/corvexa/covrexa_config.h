// CovrexaConfig: every setting of a Corvexa facade, as one aggregate. Build it
// with designated initializers; unnamed settings keep their defaults:
//
//   auto config = std::make_shared<CovrexaConfig>(CovrexaConfig{
//       .extractor_type = "mathpix", .mathpix_app_id = "id", .dpi = 300});
//
// A plain value with no behaviour beyond to_dict(); nothing is checked here:
// an unknown extractor type or a non-positive dpi reaches the components as
// given. Not synchronized: one owner changes it at a time.
#ifndef CORVEXA_CORE_CORVEXA_COVREXA_CONFIG_H_
#define CORVEXA_CORE_CORVEXA_COVREXA_CONFIG_H_

#include <optional>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace corvexa_core {

// The dpi setting: any number, stored converted to int. A fraction is dropped
// toward zero (300.7 -> 300, -1.5 -> -1), true is 1. NaN throws py::ValueError;
// infinity, and any value outside the range of int, std::overflow_error.
// Texts, null and other non-numbers do not compile.
class Dpi {
 public:
  template <class T>
  requires std::is_arithmetic_v<T> Dpi(T value)
      : value_(convert(value)) {}  // NOLINT: implicit by design

  operator int() const { return value_; }  // NOLINT
  int value() const { return value_; }

 private:
  template <class T>
  static int convert(T value) {
    if constexpr (std::is_same_v<T, bool>) {
      return value ? 1 : 0;
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      return from_integer(static_cast<long long>(value));
    } else if constexpr (std::is_integral_v<T>) {
      return from_unsigned(static_cast<unsigned long long>(value));
    } else {
      return from_floating(static_cast<long double>(value));
    }
  }
  static int from_integer(long long value);
  static int from_unsigned(unsigned long long value);
  static int from_floating(long double value);

  int value_;
};

struct CovrexaConfig {
  // Back end of the extraction client: "aws", "openai", "gemini" or "mathpix".
  std::string extractor_type = "aws";
  // Cloud region of the "aws" back end.
  std::string extractor_region = "us-east-1";
  // Credentials; exported to OPENAI_API_KEY, AWS_ACCESS_KEY_ID,
  // AWS_SECRET_ACCESS_KEY, GEMINI_API_KEY, MATHPIX_APP_ID and MATHPIX_APP_KEY
  // when those are unset or empty. An empty text counts as not given.
  std::optional<std::string> openai_api_key = std::nullopt;
  std::optional<std::string> aws_access_key_id = std::nullopt;
  std::optional<std::string> aws_secret_access_key = std::nullopt;
  std::optional<std::string> gemini_api_key = std::nullopt;
  std::optional<std::string> mathpix_app_id = std::nullopt;
  std::optional<std::string> mathpix_app_key = std::nullopt;
  // Path of the model broker's token-usage log.
  std::string token_log_file = "llm_token_usage.log";
  // Whether the model broker writes entries to that log.
  bool enable_llm_token_logging = false;
  // Resolution at which the extraction client renders pages.
  Dpi dpi = 150;

  // The ten settings other than enable_llm_token_logging, in declaration
  // order, credentials included (null when unset); a fresh object.
  nlohmann::ordered_json to_dict() const;
};

}  // namespace corvexa_core

#endif  // CORVEXA_CORE_CORVEXA_COVREXA_CONFIG_H_
