// Where the completion requests of a client go, taken apart from its base URL.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_ENDPOINT_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_ENDPOINT_H_

#include <string>

#include "corvexa_core/platform/openai/openai.h"

namespace corvexa_core::openai::internal {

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

}  // namespace corvexa_core::openai::internal

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_ENDPOINT_H_
