// The HTTP side of the clients: one try of a completion request over a pool
// of keep-alive connections. Retries, errors and parsing live in openai.cc.
#ifndef PLATFORM_OPENAI_INTERNAL_TRANSPORT_H_
#define PLATFORM_OPENAI_INTERNAL_TRANSPORT_H_

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/openai/internal/retry.h"
#include "platform/openai/openai.h"

namespace openai::internal {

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

// Thread-safe. Blocking tries run each on a connection of their own, in
// that connection's own io_context on the calling thread; idle connections
// wait in a mutex-guarded pool. Coroutine tries use connections bound to
// the awaiting coroutine's execution context; when such a context is
// destroyed, its idle connections are closed with it.
class Transport {
 public:
  Transport(std::string api_key, ClientOptions options);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  const std::string& base_url() const;
  const ClientOptions& options() const;

  // POSTs `body` to {base}/chat/completions once. A reused connection that
  // fails before any byte of an answer is replaced by a fresh one within
  // the same try.
  Attempt send_blocking(const std::string& body);
  boost::asio::awaitable<Attempt> send_async(std::string body);

  // `text` with every occurrence of the key masked.
  std::string redact(std::string text) const;

  struct State;  // defined in transport.cc

 private:
  std::shared_ptr<State> state_;
};

}  // namespace openai::internal

#endif  // PLATFORM_OPENAI_INTERNAL_TRANSPORT_H_
