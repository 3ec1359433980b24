/*
 * Turns a base URL into the host, port, Host header and request path that a chat completion call
 * needs. A form the parser does not accept returns early, and only a URL that reaches the end is
 * marked valid, so the other fields count only when that flag is set. The URL comes from the
 * options first, then from the environment, then from the built-in default.
 */
#include "corvexa_core/platform/openai/internal/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace corvexa_core::openai::internal {
namespace {

constexpr char kDefaultBaseUrl[] = "https://api.openai.com/v1";

// An IPv4 address in dotted form or an IPv6 address.
bool is_address(const std::string& host) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
         inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

}  // namespace

Endpoint parse_base_url(const std::string& url) {
  Endpoint endpoint;
  // Lowercased only to match the scheme; the offsets fit url too, which keeps the case of its
  // path.
  std::string lower = url;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t rest = 0;
  if (lower.rfind("https://", 0) == 0) {
    endpoint.tls = true;
    rest = 8;
  } else if (lower.rfind("http://", 0) == 0) {
    rest = 7;
  } else {
    return endpoint;
  }
  const std::size_t slash = url.find_first_of("/?#", rest);
  const std::string authority = url.substr(rest, slash == std::string::npos ? slash : slash - rest);
  std::string path = slash == std::string::npos ? "" : url.substr(slash);
  if (const std::size_t cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  while (!path.empty() && path.back() == '/') path.pop_back();

  std::string host_part = authority;
  if (const std::size_t at = host_part.rfind('@'); at != std::string::npos) {
    host_part = host_part.substr(at + 1);  // user info is not sent
  }
  std::string port;
  if (!host_part.empty() && host_part.front() == '[') {
    const std::size_t close = host_part.find(']');
    if (close == std::string::npos) return endpoint;
    endpoint.host = host_part.substr(1, close - 1);
    if (close + 1 < host_part.size()) {
      if (host_part[close + 1] != ':') return endpoint;
      port = host_part.substr(close + 2);
    }
  } else {
    // Without a colon, substr(0, npos) keeps the whole text as the host. "h:" leaves port empty,
    // which later selects the default.
    const std::size_t colon = host_part.rfind(':');
    endpoint.host = host_part.substr(0, colon);
    if (colon != std::string::npos) port = host_part.substr(colon + 1);
  }
  if (endpoint.host.empty()) return endpoint;
  if (!port.empty() &&
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return endpoint;
  }
  const std::string default_port = endpoint.tls ? "443" : "80";
  endpoint.port = port.empty() ? default_port : port;
  const std::string bracketed =
      host_part.front() == '[' ? "[" + endpoint.host + "]" : endpoint.host;
  endpoint.host_header =
      endpoint.port == default_port ? bracketed : bracketed + ":" + endpoint.port;
  endpoint.target = path + "/chat/completions";
  endpoint.host_is_address = is_address(endpoint.host);
  endpoint.valid = true;
  return endpoint;
}

std::string chosen_base_url(const ClientOptions& options) {
  if (!options.base_url.empty()) return options.base_url;
  const char* env = std::getenv("OPENAI_BASE_URL");
  // A variable set to an empty string counts as unset.
  return env != nullptr && *env != '\0' ? env : kDefaultBaseUrl;
}

}  // namespace corvexa_core::openai::internal
