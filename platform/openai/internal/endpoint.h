// Where the completion requests of a client go, taken apart from its base URL.
#ifndef PLATFORM_OPENAI_INTERNAL_ENDPOINT_H_
#define PLATFORM_OPENAI_INTERNAL_ENDPOINT_H_

#include <string>

#include "platform/openai/openai.h"

namespace openai::internal {

struct Endpoint {
  bool valid = false;  // false: not an http(s) URL with a host and a numeric port
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // host[:port], brackets kept
  std::string target;       // path of the completions endpoint
  bool host_is_address = false;
};

// The base URL a client uses: the option, else OPENAI_BASE_URL, else the
// public service.
std::string chosen_base_url(const ClientOptions& options);

Endpoint parse_base_url(const std::string& url);

}  // namespace openai::internal

#endif  // PLATFORM_OPENAI_INTERNAL_ENDPOINT_H_
