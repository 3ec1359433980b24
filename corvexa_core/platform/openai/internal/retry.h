// When and how long the client waits before it tries a request again; the
// official clients' rules.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_RETRY_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_RETRY_H_

#include <map>
#include <optional>
#include <string>

namespace corvexa_core::openai::internal {

// Response header names are lower case.
using Headers = std::map<std::string, std::string>;

// Whether a status answer is worth another try: "x-should-retry" true/false
// decides when present; else 408, 409, 429 and 5xx.
bool should_retry(int status_code, const Headers& headers);

// Seconds the server asks for: "retry-after-ms", else "retry-after" as
// seconds or as an HTTP date (relative to `now`, seconds since the epoch).
std::optional<double> retry_after_seconds(const Headers& headers, double now);

// The wait before retry number `retries_taken` + 1: the server's wish when
// 0 < wish <= 60 s, else 0.5 s doubling per retry up to 8 s, times
// (1 - 0.25 * `random01`).
double retry_delay_seconds(int retries_taken, const Headers& headers, double now, double random01);

}  // namespace corvexa_core::openai::internal

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_RETRY_H_
