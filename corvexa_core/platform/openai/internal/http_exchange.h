// One HTTP/1.1 request and its response on an open connection.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_HTTP_EXCHANGE_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_HTTP_EXCHANGE_H_

#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvexa_core/platform/openai/internal/connection.h"
#include "corvexa_core/platform/openai/internal/endpoint.h"
#include "corvexa_core/platform/openai/internal/transport.h"

namespace corvexa_core::openai::internal {

struct Exchange {
  Attempt attempt;
  // The request cannot have reached the server whole (its write failed on
  // a reused connection): sending it again costs no try.
  bool replay = false;
  bool keep = false;  // the connection may carry the next request
};

// The head of the completion request for `body`, up to the blank line.
std::string request_head(const Endpoint& endpoint, const std::string& api_key,
                         const std::string& body);

// Sends `head` and `body` and reads the response, all by `deadline`.
boost::asio::awaitable<Exchange> exchange(Connection& connection, const std::string& head,
                                          const std::string& body, bool reused,
                                          Clock::time_point deadline);

}  // namespace corvexa_core::openai::internal

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_HTTP_EXCHANGE_H_
