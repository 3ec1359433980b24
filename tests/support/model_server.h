// A stand-in model server for tests: a real HTTP/1.1 server on 127.0.0.1
// (an ephemeral port) that answers scripted replies and records what it
// received. It runs its own thread; every method is thread-safe.
//
// A request is answered with the next scripted Reply; when none is left, with
// what the fallback builds from the request; else with a 500. Only
// POST /v1/chat/completions is served; any other target gets a 404 (still
// recorded) and takes no scripted reply.
#ifndef TESTS_SUPPORT_MODEL_SERVER_H_
#define TESTS_SUPPORT_MODEL_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// One scripted reply. By default a 200 chat completion whose message content
// is `content` (usage included unless `usage` is empty).
struct Reply {
  int status = 200;
  std::string content = "{}";          // the message content (JSON text)
  std::optional<std::string> refusal;  // sets message.refusal, content null
  std::string finish_reason = "stop";
  struct Usage {
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
  };
  std::optional<Usage> usage;                  // none: the reply has no usage field
  bool content_null = false;                   // message.content is null
  std::optional<std::string> raw_body;         // sent as the body instead of a completion
  std::map<std::string, std::string> headers;  // extra response headers
  std::chrono::milliseconds delay{0};          // wait before answering
  // Before `delay`, wait until the server has received this many requests in
  // all, this one included (at most 10 s): requests that overlap whatever the
  // scheduler does.
  size_t hold_until_requests = 0;
  bool truncate_body = false;    // promise more bytes than are sent, then close
  bool drop_connection = false;  // close without answering
  // Answer as if kept alive, then close; the connection counts as closed once
  // the client's side has received the end of the stream.
  bool close_after_reply = false;
  // Read only the request's header, then reset the connection; the request
  // is recorded without its body.
  bool reset_before_body = false;
  std::vector<int> interim;  // 1xx answers sent before the reply

  static Reply json_content(const nlohmann::json& content);
  static Reply status_error(int status, std::string body);
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  nlohmann::json body;                         // null when the body is not JSON
  std::string raw_body;
  size_t connection = 0;  // the connection it came on: 1 for the first accepted
};

class ModelServer {
 public:
  struct Options {
    bool https = false;  // serve TLS with a certificate made at start
    uint16_t port = 0;   // 0: an ephemeral port
    // Wait before reading each request, and before the TLS handshake (a
    // request over unread_bytes_bound() stalls the client's write for it).
    // Hours: a server that accepts and never answers.
    std::chrono::milliseconds read_delay{0};
    // SO_RCVBUF of the accepted connections in bytes; 0 keeps the kernel's
    // default, which grows with the traffic.
    int receive_buffer = 0;
  };
  ModelServer();
  explicit ModelServer(Options options);
  ~ModelServer();
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  // "http://127.0.0.1:PORT/v1" (or https://...).
  std::string base_url() const;
  // The same with the host name "localhost" (which the certificate also
  // names). The server listens on 127.0.0.1 only.
  std::string localhost_base_url() const;
  uint16_t port() const;
  // PEM of the certificate of the HTTPS mode (empty otherwise); write it to a
  // file and point SSL_CERT_FILE at it to trust the server.
  std::string certificate_pem() const;

  // Scripted replies are served in order; when none are left, `fallback`
  // (if set) builds the reply from the request, else a 500 (also when the
  // fallback throws). The fallback runs on the server's thread and must not
  // block.
  void enqueue(Reply reply);
  void set_fallback(std::function<Reply(const ReceivedRequest&)> fallback);

  std::vector<ReceivedRequest> requests() const;
  size_t request_count() const;
  size_t connections_accepted() const;
  // Connections that have ended, by either side.
  size_t connections_closed() const;
  // More bytes than a client on this host can have written into a
  // connection to this server that the server has not read: twice the sum
  // of the client's send buffer (`client_send_buffer`, as getsockopt reports
  // one set with SO_SNDBUF; else the largest the kernel grows one to,
  // net.ipv4.tcp_wmem) and this server's receive buffer as the kernel
  // reports it. A write of more stalls until the server reads. Throws
  // std::runtime_error when the kernel's limits cannot be read.
  size_t unread_bytes_bound(std::optional<size_t> client_send_buffer = std::nullopt) const;
  // When the first connection was accepted; the epoch when none was.
  std::chrono::steady_clock::time_point first_accept_time() const;
  // Largest number of requests that were being answered at the same time: a
  // request counts from when it has been read until its reply is sent (or its
  // connection dropped).
  size_t max_in_flight() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Content that fits the JSON Schema under the request's
// response_format.json_schema.schema: texts "text", numbers 1.0, integers 0,
// booleans false, arrays of one element, objects with every property;
// "$ref"s into the schema are followed. An empty object when the request has
// no schema.
nlohmann::json content_for_schema(const nlohmann::json& request_body);

// `text` with every byte written as a JSON \u escape, for reply bodies that
// must decode to it.
std::string json_escaped(std::string_view text);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_MODEL_SERVER_H_
