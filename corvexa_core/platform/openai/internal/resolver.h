// Name resolution with a deadline. Lookups of host names run on a few
// threads shared by the whole process (started on first use, at most
// kLookupThreads); the awaiting coroutine gives up at its deadline while a
// lookup that hangs runs on, and its result is dropped. Addresses skip the
// lookup.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_RESOLVER_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_RESOLVER_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvexa_core::openai::internal {

inline constexpr int kLookupThreads = 4;

struct Resolution {
  enum class Status { kOk, kFailed, kTimeout };
  Status status = Status::kFailed;
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
};

// Resolves `host` (a name or an address) and the numeric `port`, giving up
// at `deadline`. Runs on the awaiting coroutine's executor, which must run
// its handlers one at a time.
boost::asio::awaitable<Resolution> resolve(std::string host, std::string port,
                                           std::chrono::steady_clock::time_point deadline);

// The lookup the threads run: the system resolver unless a test replaces it.
// An empty list means the name was not found.
using LookupFunction = std::function<std::vector<boost::asio::ip::tcp::endpoint>(
    const std::string& host, const std::string& port)>;
void set_lookup_for_testing(LookupFunction lookup);  // empty: the system resolver again

}  // namespace corvexa_core::openai::internal

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_RESOLVER_H_
