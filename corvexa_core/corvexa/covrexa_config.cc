/*
 * Converts numbers to the int that a Dpi holds and writes a configuration out as JSON. Dpi's
 * constructor template picks a conversion by argument type, widening the value first so that the
 * range is checked before narrowing. Out-of-range values throw and are not clamped, so a Dpi that
 * exists holds a valid int, which to_dict() then reads.
 */
#include "corvexa_core/corvexa/covrexa_config.h"

#include <climits>
#include <cmath>
#include <stdexcept>
#include <string>

#include "corvexa_core/platform/pytext/errors.h"
#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core {
namespace {

[[noreturn]] void throw_too_large(const std::string& shown) {
  throw std::overflow_error("dpi does not fit in an int: " + shown);
}

}  // namespace

int Dpi::from_integer(long long value) {
  if (value < INT_MIN || value > INT_MAX) throw_too_large(py::repr(static_cast<int64_t>(value)));
  return static_cast<int>(value);
}

int Dpi::from_unsigned(unsigned long long value) {
  // Compared as unsigned, because a value above LLONG_MAX cast to signed could turn negative and
  // be misjudged.
  if (value > static_cast<unsigned long long>(INT_MAX)) throw_too_large(std::to_string(value));
  return static_cast<int>(value);
}

int Dpi::from_floating(long double value) {
  if (std::isnan(value)) throw py::ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw std::overflow_error("cannot convert float infinity to integer");
  // Truncating before the range check lets 2147483647.9 pass as 2147483647, while 2147483648.0
  // throws.
  const long double truncated = std::trunc(value);
  if (truncated < static_cast<long double>(INT_MIN) ||
      truncated > static_cast<long double>(INT_MAX)) {
    throw_too_large(py::repr(static_cast<double>(value)));
  }
  return static_cast<int>(truncated);
}

nlohmann::ordered_json CovrexaConfig::to_dict() const {
  // Keeps unset apart from empty: an unset credential becomes null, an empty one stays a text.
  auto text_or_null = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["extractor_type"] = extractor_type;
  out["extractor_region"] = extractor_region;
  out["openai_api_key"] = text_or_null(openai_api_key);
  out["aws_access_key_id"] = text_or_null(aws_access_key_id);
  out["aws_secret_access_key"] = text_or_null(aws_secret_access_key);
  out["gemini_api_key"] = text_or_null(gemini_api_key);
  out["mathpix_app_id"] = text_or_null(mathpix_app_id);
  out["mathpix_app_key"] = text_or_null(mathpix_app_key);
  out["token_log_file"] = token_log_file;
  out["dpi"] = dpi.value();
  return out;
}

}  // namespace corvexa_core
