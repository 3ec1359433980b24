#include "corvexa_core/platform/openai/internal/http_exchange.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace corvexa_core::openai::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr char kUserAgent[] = "corvexa-openai/1.0";
constexpr std::size_t kReadChunk = 64u << 10;

using ResponseParser = http::response_parser<http::string_body>;

Attempt::Failure failure_of(const Connection& connection) {
  return connection.timed_out() ? Attempt::Failure::kTimeout : Attempt::Failure::kConnection;
}

// What a response the parser refused means.
Attempt::Failure parse_failure(const boost::system::error_code& ec) {
  if (ec == http::error::body_limit) return Attempt::Failure::kBodyTooLarge;
  if (ec == http::error::header_limit) return Attempt::Failure::kHeadersTooLarge;
  return Attempt::Failure::kConnection;
}

// Not eager: a put() that completes the header stops there, so that the
// header's size can be counted.
void start(std::optional<ResponseParser>& parser) {
  parser.emplace();
  parser->body_limit(kMaxResponseBodyBytes);
  parser->header_limit(kMaxResponseHeaderBytes);
}

}  // namespace

std::string request_head(const Endpoint& endpoint, const std::string& api_key,
                         const std::string& body) {
  std::string head = "POST " + endpoint.target + " HTTP/1.1\r\n";
  head += "Host: " + endpoint.host_header + "\r\n";
  head += "Authorization: Bearer " + api_key + "\r\n";
  head += "Content-Type: application/json\r\n";
  head += "Accept: application/json\r\n";
  head += std::string("User-Agent: ") + kUserAgent + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return head;
}

asio::awaitable<Exchange> exchange(Connection& connection, const std::string& head,
                                   const std::string& body, bool reused,
                                   Clock::time_point deadline) {
  Exchange out;
  boost::system::error_code ec;
  connection.arm(deadline);
  const std::vector<asio::const_buffer> request = {asio::buffer(head), asio::buffer(body)};
  co_await connection.write(request, ec);
  if (ec) {
    out.replay = reused && !connection.timed_out();
    out.attempt.failure = failure_of(connection);
    co_return out;
  }

  std::optional<ResponseParser> parser;
  start(parser);
  beast::flat_buffer buffer;
  // The parser drops header fields as it reads them and so checks its limit
  // on what is left; the limit is on the whole header.
  std::size_t header_bytes = 0;
  for (;;) {
    // Parse what has arrived; read more when the parser asks for it.
    while (buffer.size() > 0 && !parser->is_done()) {
      const bool in_header = !parser->is_header_done();
      const std::size_t used = parser->put(buffer.data(), ec);
      buffer.consume(used);
      if (in_header) header_bytes += used;
      if (header_bytes > kMaxResponseHeaderBytes) {
        out.attempt.failure = Attempt::Failure::kHeadersTooLarge;
        co_return out;
      }
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
      } else if (ec) {
        out.attempt.failure = parse_failure(ec);
        co_return out;
      }
    }
    if (!parser->is_header_done() && header_bytes + buffer.size() > kMaxResponseHeaderBytes) {
      out.attempt.failure = Attempt::Failure::kHeadersTooLarge;
      co_return out;
    }
    if (parser->is_done()) {
      // 1xx answers are interim (100 Continue, 103 Early Hints); 101 would
      // end HTTP on this connection and is taken as final.
      const unsigned status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
      start(parser);
      header_bytes = 0;
      continue;
    }
    const std::size_t got = co_await connection.read_some(buffer.prepare(kReadChunk), ec);
    buffer.commit(got);
    if (ec == asio::error::eof && parser->got_some()) {
      parser->put_eof(ec);  // a body that runs to the end of the stream
      if (!ec && parser->is_done()) continue;
      out.attempt.failure = ec ? parse_failure(ec) : Attempt::Failure::kConnection;
      co_return out;
    }
    if (ec) {
      out.attempt.failure = failure_of(connection);
      co_return out;
    }
  }
  connection.disarm();

  http::response<http::string_body> response = parser->release();
  out.attempt.response.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.attempt.response.headers[name] = std::string(field.value());
  }
  out.attempt.response.body = std::move(response.body());
  // Bytes past the response mean the peer is out of step: do not reuse.
  out.keep = response.keep_alive() && response.result_int() != 101 && buffer.size() == 0;
  co_return out;
}

}  // namespace corvexa_core::openai::internal
