// The HTTP side of the clients: one try of a completion request over a pool
// of keep-alive connections. Retries, errors and parsing live in openai.cc.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_TRANSPORT_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_TRANSPORT_H_

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvexa_core/platform/openai/internal/retry.h"
#include "corvexa_core/platform/openai/openai.h"

namespace boost::asio {
class io_context;
}

namespace corvexa_core::openai::internal {

struct HttpResponse {
  int status = 0;
  Headers headers;  // lower-case names
  std::string body;
};

// What one try gave: a response, or no response and why.
struct Attempt {
  enum class Failure { kNone, kConnection, kTimeout, kBodyTooLarge, kHeadersTooLarge };
  Failure failure = Failure::kNone;
  bool retryable = true;  // false when trying again cannot help (bad URL or key)
  HttpResponse response;
};

// Thread-safe. Blocking tries run on one loop thread shared by the whole
// process while the caller waits; its idle connections close after a few
// seconds. At exit that loop finishes what is queued on it and stops; a
// blocking try made later (from a static object's destructor) fails.
// Coroutine tries use connections bound to the awaiting coroutine's
// execution context; when such a context is destroyed, its idle connections
// are closed with it. Either way an idle connection is checked before reuse,
// and one deadline (the time-out from the try's start) bounds resolution,
// connect, handshake, write and read.
class Transport {
 public:
  Transport(std::string api_key, ClientOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const std::string& base_url() const;
  const ClientOptions& options() const;

  // POSTs `body` to {base}/chat/completions once. An idle connection that
  // the server has closed is passed over, and a request whose write failed
  // on a reused connection is sent again on another, both within the try;
  // any other failure ends the try.
  Attempt send_blocking(const std::string& body);
  boost::asio::awaitable<Attempt> send_async(std::string body);

  // `text` with every occurrence of the key masked.
  std::string redact(std::string text) const;

  struct State;  // defined in transport.cc

 private:
  std::shared_ptr<State> state_;
};

// The loop of the blocking tries: one thread for the whole process, started
// on first use, stopped at exit before OpenSSL's exit-time cleanup.
boost::asio::io_context& blocking_context();

}  // namespace corvexa_core::openai::internal

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_TRANSPORT_H_
