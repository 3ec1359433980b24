/*
 * Decides whether a failed HTTP request is worth repeating and how long to wait first, letting
 * response headers overrule the local rules. The wait comes from a header if it parses to a usable
 * value, else from exponential backoff with jitter. The clock reading and the random number are
 * passed in by the caller.
 */
#include "corvexa_core/platform/openai/internal/retry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "corvexa_core/platform/pytext/pytext.h"

namespace corvexa_core::openai::internal {
namespace {

constexpr double kInitialRetryDelay = 0.5;
constexpr double kMaxRetryDelay = 8.0;

const std::string* header(const Headers& headers, const char* name) {
  auto it = headers.find(name);
  return it == headers.end() ? nullptr : &it->second;
}

// float(text) for the plain decimal forms a header carries.
std::optional<double> parse_float(const std::string& text) {
  std::string trimmed = py::strip(text);
  if (trimmed.empty()) return std::nullopt;
  char* end = nullptr;
  double value = std::strtod(trimmed.c_str(), &end);
  // The whole text must be consumed, so "12abc" is no number.
  if (end != trimmed.c_str() + trimmed.size()) return std::nullopt;
  return value;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") as seconds since the epoch.
std::optional<double> parse_http_date(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return std::nullopt;
  std::string zone = py::strip(end);
  if (!zone.empty() && zone != "GMT" && zone != "UTC" && zone != "+0000") return std::nullopt;
  // Reads the fields as UTC, where mktime would apply the local zone.
  return static_cast<double>(timegm(&tm));
}

}  // namespace

bool should_retry(int status_code, const Headers& headers) {
  if (const std::string* value = header(headers, "x-should-retry")) {
    // Only these exact values decide; "True" falls through to the status code.
    if (*value == "true") return true;
    if (*value == "false") return false;
  }
  return status_code == 408 || status_code == 409 || status_code == 429 || status_code >= 500;
}

std::optional<double> retry_after_seconds(const Headers& headers, double now) {
  if (const std::string* ms = header(headers, "retry-after-ms")) {
    // "1500" gives 1.5; text that does not parse falls back to retry-after.
    if (auto value = parse_float(*ms)) return *value / 1000;
  }
  const std::string* value = header(headers, "retry-after");
  if (value == nullptr) return std::nullopt;
  if (auto seconds = parse_float(*value)) return seconds;
  if (auto date = parse_http_date(*value)) return *date - now;
  return std::nullopt;
}

double retry_delay_seconds(int retries_taken, const Headers& headers, double now, double random01) {
  // Past dates come out negative and fail here, as do NaN and long waits: a header asking for 120
  // seconds gets the backoff instead.
  if (auto wish = retry_after_seconds(headers, now); wish && *wish > 0 && *wish <= 60) {
    return *wish;
  }
  // Gives 0.5, 1, 2, 4, then 8 from the fifth attempt on. Jitter only shortens it: 8 becomes 6
  // when random01 is 1.
  const double base =
      std::min(kInitialRetryDelay * std::pow(2.0, std::min(retries_taken, 1000)), kMaxRetryDelay);
  return std::max(0.0, base * (1 - 0.25 * random01));
}

}  // namespace corvexa_core::openai::internal
