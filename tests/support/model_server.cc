/*
 * Runs a small HTTP or HTTPS chat-completion server on one background thread, and lets test
 * threads script its replies and inspect what arrived. Accept starts one coroutine per connection;
 * Serve then loops over reading a request, recording it, picking a reply and writing it. Sockets,
 * timers and the set of live connections belong to the server thread alone, while scripted
 * replies, recorded requests and counters are shared under one mutex. Construction returns with
 * the port already listening, and destruction posts a shutdown to the server thread and joins it.
 * A separate recursive filler builds content that fits a request's JSON Schema.
 */
#include "tests/support/model_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace testing_support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// The JSON is stored as text because a completion carries its message content as a string: {"a":1}
// reaches the client as "{\"a\":1}".
Reply Reply::json_content(const nlohmann::json& content) {
  Reply reply;
  reply.content = content.dump();
  return reply;
}

// Setting raw_body, even to an empty string, makes BodyFor send it verbatim instead of building
// its own error object.
Reply Reply::status_error(int status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.raw_body = std::move(body);
  return reply;
}

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so the coroutines below test `ec` and leave through their own cleanup.
constexpr auto kUseAwaitable = asio::as_tuple(asio::use_awaitable);
// Set on the parser in place of Beast's much smaller default for requests. A body over 64 MiB
// fails the read, which ends the connection without a reply.
constexpr uint64_t kBodyLimit = 64 * 1024 * 1024;
// How long a held reply waits for the requests it waits for, and a closing
// connection for the client to see its end, before going on regardless.
constexpr auto kWaitLimit = std::chrono::seconds(10);
// Pause between two looks at a condition that has no event to wait for: the request count of a
// held reply, and the TCP state in EndStream.
constexpr auto kPollStep = std::chrono::milliseconds(1);

// The largest number in a file of /proc/sys (one or more numbers).
size_t LargestKernelSetting(const char* path) {
  // A file that cannot be opened yields no numbers, so `largest` stays 0 and the check below
  // throws. For a file holding "4096 16384 4194304" the result is 4194304.
  std::ifstream in(path);
  size_t largest = 0;
  size_t value = 0;
  while (in >> value) largest = std::max(largest, value);
  if (largest == 0) throw std::runtime_error(std::string("model server: cannot read ") + path);
  return largest;
}

// The ordered JSON type keeps the keys as inserted, giving
// {"error":{"message":...,"type":...,"param":null,"code":null}}.
std::string ErrorBody(const std::string& message, const std::string& type) {
  nlohmann::ordered_json body;
  body["error"] = {{"message", message}, {"type", type}, {"param", nullptr}, {"code", nullptr}};
  return body.dump();
}

std::string ToLower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char holding a byte above 0x7f can have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// --- Self-signed certificate for the HTTPS mode ---------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};

// The pointer from BIO_get_mem_data refers to memory the BIO still owns, so the bytes are copied
// into a string before the BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

// Turns a failed OpenSSL call into an exception. It leaves Impl's constructor before the server
// thread starts, so no thread needs joining on that path.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("model server certificate: ") + what);
}

// A P-256 key and a certificate for 127.0.0.1 and localhost, valid from now
// for one day, both as PEM.
std::pair<std::string, std::string> MakeSelfSignedCertificate() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation failed");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  Check(cert != nullptr, "X509_new failed");
  // X.509 versions count from zero: 2 means v3, the version that allows the subjectAltName
  // extension added below.
  Check(X509_set_version(cert.get(), 2) == 1, "version");
  uint64_t serial = 0;
  Check(RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) == 1, "serial");
  // The shift clears the top bit of the random number, so the serial stays below 2^63 and fits in
  // eight bytes as a positive integer.
  Check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1) == 1, "serial");
  // Starts the validity a minute in the past, so a client whose clock is slightly behind does not
  // see a certificate that is not valid yet.
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                   0) == 1,
        "subject");
  // Issuer and subject are the same name, as the certificate is signed with its own key; a client
  // can therefore trust it directly as its own root.
  Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  Check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, matching the self-signed setup, for the
  // extension builder to refer to.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san =
      X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  Check(san != nullptr, "subjectAltName");
  // X509_add_ext stores a copy, so `san` is still owned here. It is freed before the result is
  // checked, because Check may throw and nothing else would release it.
  int added = X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  Check(added == 1, "subjectAltName");
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would invalidate it. Success is tested with > 0 since X509_sign returns the signature's size.
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing failed");

  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_mem()));
  Check(cert_bio && key_bio, "BIO_new failed");
  Check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "writing certificate");
  // The null cipher writes the key unencrypted, so the TLS context can load it without a password
  // callback.
  Check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ==
            1,
        "writing key");
  return {BioText(cert_bio.get()), BioText(key_bio.get())};
}

// --- content_for_schema ---------------------------------------------------

nlohmann::json FillSchema(const nlohmann::json& schema, const nlohmann::json& root, int depth) {
  // Tries $ref, const, enum and the combinators in that order before looking at the type, so the
  // most specific keyword decides. The depth limit ends schemas that refer to themselves: the root
  // is depth 0, and a call at depth 33 returns null. `root` is handed down unchanged because
  // references are resolved from the top.
  if (depth > 32 || !schema.is_object()) return nullptr;
  if (auto ref = schema.find("$ref"); ref != schema.end() && ref->is_string()) {
    const std::string& text = ref->get_ref<const std::string&>();
    if (text.empty() || text[0] != '#') return nullptr;
    // Dropping the '#' leaves a JSON pointer: "#/$defs/Item" becomes "/$defs/Item", and "#" alone
    // becomes the empty pointer, which names the root itself.
    nlohmann::json::json_pointer pointer(text.substr(1));
    if (!root.contains(pointer)) return nullptr;
    return FillSchema(root.at(pointer), root, depth + 1);
  }
  if (auto c = schema.find("const"); c != schema.end()) return *c;
  if (auto e = schema.find("enum"); e != schema.end() && e->is_array() && !e->empty()) {
    return e->front();
  }
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    auto options = schema.find(key);
    if (options == schema.end() || !options->is_array() || options->empty()) continue;
    for (const auto& option : *options) {
      // Skips the null branch of an optional value, so [{"type":"null"},{"type":"string"}] yields
      // "text". An option without a type, such as a $ref, compares as "" and is taken.
      if (option.value("type", "") != "null") return FillSchema(option, root, depth + 1);
    }
    return nullptr;
  }

  std::string type;
  if (auto t = schema.find("type"); t != schema.end()) {
    if (t->is_string()) {
      type = t->get<std::string>();
    } else if (t->is_array()) {
      // Of several allowed types the first that is not null wins: ["null","integer"] gives
      // integer. If only null is listed, `type` becomes "null" and falls through to the final
      // return.
      for (const auto& name : *t) {
        if (name.is_string() && name != "null") {
          type = name.get<std::string>();
          break;
        }
      }
      if (type.empty()) type = "null";
    }
  } else if (schema.contains("properties")) {
    // A schema that names no type is classified by its keywords: "properties" implies an object,
    // "items" an array.
    type = "object";
  } else if (schema.contains("items")) {
    type = "array";
  }

  if (type == "string") return "text";
  if (type == "number") return 1.0;
  if (type == "integer") return 0;
  if (type == "boolean") return false;
  if (type == "array") {
    nlohmann::json items = schema.contains("items") ? FillSchema(schema["items"], root, depth + 1)
                                                    : nlohmann::json(nullptr);
    // Wraps the element even when it is itself an array, so an array of string arrays becomes
    // [["text"]]. Without "items" the result is [null].
    return nlohmann::json::array({items});
  }
  if (type == "object") {
    nlohmann::json object = nlohmann::json::object();
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      for (const auto& [name, property] : props->items()) {
        object[name] = FillSchema(property, root, depth + 1);
      }
    }
    return object;
  }
  // Reached for type "null", for an unknown type name and for a schema with none of the keywords
  // handled above.
  return nullptr;
}

}  // namespace

// Accepts any recorded body, including the null stored for one that is not JSON. The schema is
// passed as its own root, so "#/$defs/..." is looked up inside the schema and not from the top of
// the request.
nlohmann::json content_for_schema(const nlohmann::json& request_body) {
  const nlohmann::json::json_pointer pointer("/response_format/json_schema/schema");
  if (!request_body.is_object() || !request_body.contains(pointer)) {
    return nlohmann::json::object();
  }
  const nlohmann::json& schema = request_body.at(pointer);
  return FillSchema(schema, schema, 0);
}

// --- The server -----------------------------------------------------------

// All sockets, timers and coroutines live on `io`, run by `thread`; the
// fields under `mu` are shared with the callers' threads.
struct ModelServer::Impl {
  // One accepted connection, known to the server so that shutdown can close it.
  struct Connection {
    explicit Connection(asio::any_io_executor executor) : timer(executor) {}
    virtual ~Connection() = default;
    virtual tcp::socket& socket() = 0;  // the TCP layer under the stream
    // Cancelling the timer and closing the socket make the pending wait, read or write complete
    // with an error, which resumes the coroutine. Errors are ignored because this can run twice
    // for one connection, first from Shutdown and then from Forget.
    void close() {
      boost::system::error_code ignored;
      timer.cancel();
      socket().shutdown(tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
    }
    // Also used for read_delay, for polling a held reply and in EndStream. One timer is enough
    // because the connection's coroutine waits for one thing at a time.
    asio::steady_timer timer;  // waits out Reply::delay
    size_t number = 0;         // 1 for the first accepted
  };
  struct PlainConnection : Connection {
    // The executor is read from `s` before `s` is moved from, since a base class is initialized
    // ahead of the members. TlsConnection relies on the same order.
    explicit PlainConnection(tcp::socket s) : Connection(s.get_executor()), stream(std::move(s)) {}
    tcp::socket& socket() override { return stream; }
    tcp::socket stream;
  };
  struct TlsConnection : Connection {
    TlsConnection(tcp::socket s, asio::ssl::context& context)
        : Connection(s.get_executor()), stream(std::move(s), context) {}
    tcp::socket& socket() override { return stream.next_layer(); }
    asio::ssl::stream<tcp::socket> stream;
  };

  // All of this runs on the caller's thread; the server thread starts on the last line, once the
  // listener and the first coroutine are in place. A failure before that reaches the caller as an
  // exception.
  explicit Impl(Options opts) : options(opts), acceptor(io) {
    if (options.https) {
      auto [cert, key] = MakeSelfSignedCertificate();
      certificate = cert;
      tls.emplace(asio::ssl::context::tls_server);
      tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3);
      tls->use_certificate_chain(asio::buffer(cert));
      tls->use_private_key(asio::buffer(key), asio::ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
    acceptor.open(endpoint.protocol());
    // Lets a fixed port be bound again while connections of an earlier server on it are still in
    // TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true));
    // Set before listen(), so that every accepted connection has it.
    if (options.receive_buffer > 0) {
      acceptor.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
      // Asio halves what Linux reports; the kernel's own figure is wanted.
      int reported = 0;
      socklen_t size = sizeof reported;
      // Linux doubles the size it is asked for, so a setting of 8192 is normally reported as
      // 16384. unread_bytes_bound needs that larger figure.
      if (::getsockopt(acceptor.native_handle(), SOL_SOCKET, SO_RCVBUF, &reported, &size) != 0) {
        throw std::runtime_error("model server: cannot read SO_RCVBUF");
      }
      receive_buffer = static_cast<size_t>(reported);
    }
    acceptor.bind(endpoint);
    acceptor.listen();
    // Read back after bind, because with port 0 the kernel has chosen the number. It does not
    // change once the thread runs, so port() reads it without the lock.
    bound_port = acceptor.local_endpoint().port();
    // Must come before io.run(), which returns as soon as it has no work; the pending accept is
    // what keeps it running.
    asio::co_spawn(io, Accept(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // Shutdown is posted instead of called because `stopping`, `live` and the sockets may only be
    // touched on the server thread. The join returns once the last coroutine has ended, and only
    // then are the members destroyed.
    asio::post(io, [this] { Shutdown(); });
    thread.join();
  }

  // Runs on the server thread: every pending operation ends with an error,
  // so every coroutine returns and io.run() finishes.
  void Shutdown() {
    // Set before anything is closed. A wait that had already completed reports no error, so the
    // coroutines test this flag after their waits as well.
    stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // Walks a copy that holds its own references, so removing entries from `live`, as Forget does,
    // cannot disturb the loop.
    for (const auto& connection : std::set<std::shared_ptr<Connection>>(live)) {
      connection->close();
    }
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitable);
      if (stopping || !acceptor.is_open()) co_return;
      // A failed accept, for example of a connection aborted early, does not stop the server; only
      // shutdown ends the loop.
      if (ec) continue;
      size_t number;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (connections == 0) first_accept = std::chrono::steady_clock::now();
        // Numbers start at 1 and are given before any TLS handshake, so a connection whose
        // handshake fails is counted too.
        number = ++connections;
      }
      boost::system::error_code ignored;
      // Turns off Nagle's algorithm, so that a small reply following interim answers goes out
      // without waiting for an acknowledgement.
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls) {
        auto connection = std::make_shared<TlsConnection>(std::move(socket), *tls);
        connection->number = number;
        // Registered before its coroutine starts, so Shutdown can find the connection and Forget's
        // erase succeeds and counts it.
        live.insert(connection);
        asio::co_spawn(io, ServeTls(connection), asio::detached);
      } else {
        auto connection = std::make_shared<PlainConnection>(std::move(socket));
        connection->number = number;
        live.insert(connection);
        // Serve gets the stream by reference; the shared pointer passed beside it keeps the
        // connection, and with it the stream, alive while the coroutine runs.
        asio::co_spawn(io, Serve(connection->stream, connection), asio::detached);
      }
    }
  }

  asio::awaitable<void> ServeTls(std::shared_ptr<TlsConnection> connection) {
    if (options.read_delay.count() > 0) {
      connection->timer.expires_after(options.read_delay);
      co_await connection->timer.async_wait(kUseAwaitable);
      if (stopping) {
        Forget(connection);
        co_return;
      }
    }
    auto [ec] =
        co_await connection->stream.async_handshake(asio::ssl::stream_base::server, kUseAwaitable);
    if (ec || stopping) {
      Forget(connection);
      co_return;
    }
    // Serve calls Forget when it finishes, so this path needs no cleanup of its own.
    co_await Serve(connection->stream, connection);
  }

  // Ends a connection and counts it as closed. The count rises after the socket is closed and only
  // if the entry was still in `live`, so one connection counts once.
  void Forget(const std::shared_ptr<Connection>& connection) {
    connection->close();
    if (live.erase(connection) > 0) {
      std::lock_guard<std::mutex> lock(mu);
      ++closed;
    }
  }

  // Whether the next scripted reply resets the connection after the header
  // in `head`; if so it is taken and the request recorded without a body.
  bool TakeResetBeforeBody(const http::request<http::string_body>& head, size_t connection) {
    std::lock_guard<std::mutex> lock(mu);
    // Looks only at the front of the queue, and the pop happens under the same lock, so the reply
    // tested is the one removed. Otherwise the queue stays as it is for TakeReply.
    if (scripted.empty() || !scripted.front().reset_before_body) return false;
    scripted.pop_front();
    ReceivedRequest received;
    received.connection = connection;
    received.method = std::string(head.method_string());
    received.target = std::string(head.target());
    for (const auto& field : head) {
      received.headers[ToLower(std::string(field.name_string()))] = std::string(field.value());
    }
    requests.push_back(std::move(received));
    return true;
  }

  // Answers requests on one connection until it closes or a reply ends it.
  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream, std::shared_ptr<Connection> connection) {
    // Lives outside the loop because a read may bring in bytes of the next request; they must
    // still be there when the next parser starts.
    boost::beast::flat_buffer buffer;
    for (;;) {
      if (options.read_delay.count() > 0) {
        connection->timer.expires_after(options.read_delay);
        co_await connection->timer.async_wait(kUseAwaitable);
        if (stopping) break;
      }
      // A parser handles a single message, so each request gets a new one. It is kept across the
      // two reads below: the header first, then the rest of the body.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [head_ec, head_bytes] =
          co_await http::async_read_header(stream, buffer, parser, kUseAwaitable);
      if (head_ec || stopping) break;
      if (TakeResetBeforeBody(parser.get(), connection->number)) {
        boost::system::error_code ignored;
        // With a linger time of zero, the close in Forget aborts the connection with a reset
        // instead of ending it in the normal way.
        connection->socket().set_option(asio::socket_base::linger(true, 0), ignored);
        break;
      }
      auto [read_ec, read_bytes] = co_await http::async_read(stream, buffer, parser, kUseAwaitable);
      if (read_ec || stopping) break;
      http::request<http::string_body> request = parser.release();

      // From here each way out of the loop body must call EndRequest first, or `in_flight` stays
      // too high. It precedes TakeReply, so a request that shows up as recorded is already counted
      // as in flight.
      BeginRequest();
      nlohmann::json model;
      Reply reply = TakeReply(request, connection->number, &model);
      const auto hold_ends = std::chrono::steady_clock::now() + kWaitLimit;
      // The request was recorded by TakeReply, so it counts itself: with a value of 3, the first
      // two requests poll here and the third passes at once, releasing them. Waiting on the timer
      // leaves the single server thread free to read the others.
      while (reply.hold_until_requests > RequestCount() &&
             std::chrono::steady_clock::now() < hold_ends && !stopping) {
        connection->timer.expires_after(kPollStep);
        co_await connection->timer.async_wait(kUseAwaitable);
      }
      if (stopping) {
        EndRequest();
        break;
      }
      if (reply.delay.count() > 0) {
        connection->timer.expires_after(reply.delay);
        co_await connection->timer.async_wait(kUseAwaitable);
        if (stopping) {
          EndRequest();
          break;
        }
      }
      // Tested after the hold and the delay, so a scripted drop can be made to happen late or
      // while other requests overlap.
      if (reply.drop_connection) {
        EndRequest();
        break;
      }

      // The interim heads are joined into one write. {100, 103} gives two heads, each ended by an
      // empty line, and the second carries a Link field.
      if (!reply.interim.empty()) {
        std::string heads;
        for (int status : reply.interim) {
          heads += "HTTP/1.1 " + std::to_string(status) + " Interim\r\n";
          if (status == 103) heads += "Link: </style.css>; rel=preload\r\n";
          heads += "\r\n";
        }
        auto [interim_ec, interim_bytes] =
            co_await asio::async_write(stream, asio::buffer(heads), kUseAwaitable);
        if (interim_ec) {
          EndRequest();
          break;
        }
      }

      bool keep_alive = request.keep_alive();
      std::string body = BodyFor(reply, model);
      http::response<http::string_body> response;
      response.version(request.version());
      response.result(static_cast<unsigned>(reply.status));
      response.set(http::field::content_type, "application/json");
      // Replaces a field of the same name, so a reply can override the Content-Type above.
      // Content-Length is set later and wins over a value given here.
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.keep_alive(keep_alive);

      // A body of 100 bytes is announced as 116 and 50 are sent. The extra 16 keep the reply
      // incomplete even when the body is empty.
      if (reply.truncate_body) {
        // Promise the whole body, send half of it, then close.
        response.content_length(body.size() + 16);
        // Used to write the header alone; the response's own body stays empty, and the partial
        // text goes to the stream directly.
        http::response_serializer<http::string_body> serializer(response);
        auto [head_ec, head_bytes] =
            co_await http::async_write_header(stream, serializer, kUseAwaitable);
        if (!head_ec) {
          std::string part = body.substr(0, body.size() / 2);
          co_await asio::async_write(stream, asio::buffer(part), kUseAwaitable);
        }
        EndRequest();
        break;
      }

      response.body() = std::move(body);
      response.prepare_payload();
      auto [write_ec, write_bytes] = co_await http::async_write(stream, response, kUseAwaitable);
      EndRequest();
      // Runs before Forget, so by the time connections_closed() counts this connection the client
      // has normally received the end of the stream.
      if (!write_ec && reply.close_after_reply) co_await EndStream(*connection);
      if (write_ec || !keep_alive || reply.close_after_reply || stopping) break;
    }
    Forget(connection);
  }

  // Sends the end of the stream and waits until the client has acknowledged
  // it: from then on the client's socket reports the end to a read.
  asio::awaitable<void> EndStream(Connection& connection) {
    boost::system::error_code ignored;
    tcp::socket& socket = connection.socket();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    while (!stopping && std::chrono::steady_clock::now() < give_up) {
      tcp_info info{};
      socklen_t size = sizeof info;
      // FIN_WAIT1 means the end has been sent but not acknowledged; the acknowledgement moves the
      // socket to another state and ends the loop. A failing getsockopt ends it too, since the
      // state can no longer be followed.
      if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
          info.tcpi_state != TCP_FIN_WAIT1) {
        break;
      }
      connection.timer.expires_after(kPollStep);
      co_await connection.timer.async_wait(kUseAwaitable);
    }
  }

  // Counts recorded requests, including those answered with a 404 and those reset before their
  // body.
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(mu);
    return requests.size();
  }

  void BeginRequest() {
    std::lock_guard<std::mutex> lock(mu);
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
  }

  void EndRequest() {
    std::lock_guard<std::mutex> lock(mu);
    --in_flight;
  }

  // Records the request, which came on connection number `connection`, and
  // picks its reply; `*model` is the body's "model".
  Reply TakeReply(const http::request<http::string_body>& request, size_t connection,
                  nlohmann::json* model) {
    ReceivedRequest received;
    received.connection = connection;
    received.method = std::string(request.method_string());
    received.target = std::string(request.target());
    for (const auto& field : request) {
      // Lower-case keys let tests look up a header whatever case the client used. A field that is
      // sent twice keeps its last value.
      received.headers[ToLower(std::string(field.name_string()))] = std::string(field.value());
    }
    received.raw_body = request.body();
    // With exceptions off, invalid JSON gives a discarded value, which the next line turns into
    // null so that tests and fallbacks see an ordinary JSON value.
    received.body = nlohmann::json::parse(received.raw_body, nullptr, /*allow_exceptions=*/false);
    if (received.body.is_discarded()) received.body = nullptr;
    *model = received.body.is_object() ? received.body.value("model", nlohmann::json()) : nullptr;

    // Cuts off a query string, so "/v1/chat/completions?x=1" is still served. Without a '?' find
    // returns npos and the whole target is kept.
    std::string path = received.target.substr(0, received.target.find('?'));
    bool served_target = received.method == "POST" && path == "/v1/chat/completions";

    std::function<Reply(const ReceivedRequest&)> fallback_copy;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Recorded before the target is checked, so unserved requests are visible as well; the 404
      // then returns before the script is touched.
      requests.push_back(received);
      if (!served_target) {
        return Reply::status_error(
            404, ErrorBody("Not found: " + received.method + " " + path, "invalid_request_error"));
      }
      if (!scripted.empty()) {
        Reply reply = std::move(scripted.front());
        scripted.pop_front();
        return reply;
      }
      // Copied so that it can be called after the lock is released. A fallback that calls
      // requests() or enqueue() on this server would otherwise deadlock on the mutex.
      fallback_copy = fallback;
    }
    if (fallback_copy) {
      // An exception escaping from here would end the coroutine before EndRequest and Forget,
      // leaving the counters and `live` wrong; it is answered as a 500 instead.
      try {
        return fallback_copy(received);
      } catch (const std::exception& e) {
        return Reply::status_error(
            500, ErrorBody(std::string("The fallback failed: ") + e.what(), "server_error"));
      }
    }
    return Reply::status_error(500,
                               ErrorBody("The model server has no reply left", "server_error"));
  }

  std::string BodyFor(const Reply& reply, const nlohmann::json& model) {
    // raw_body takes precedence over status, content and usage. Only replies that get past both
    // returns are numbered as completions.
    if (reply.raw_body) return *reply.raw_body;
    if (reply.status != 200) {
      return ErrorBody("Scripted error " + std::to_string(reply.status), "server_error");
    }

    size_t number;
    {
      std::lock_guard<std::mutex> lock(mu);
      number = ++completions;
    }
    nlohmann::ordered_json message;
    message["role"] = "assistant";
    if (reply.refusal || reply.content_null) {
      message["content"] = nullptr;
    } else {
      message["content"] = reply.content;
    }
    message["refusal"] = reply.refusal ? nlohmann::ordered_json(*reply.refusal) : nullptr;

    nlohmann::ordered_json choice;
    choice["index"] = 0;
    choice["message"] = message;
    choice["finish_reason"] = reply.finish_reason;

    nlohmann::ordered_json completion;
    completion["id"] = "chatcmpl-test-" + std::to_string(number);
    completion["object"] = "chat.completion";
    completion["created"] = static_cast<int64_t>(std::time(nullptr));
    completion["model"] = model;
    completion["choices"] = nlohmann::ordered_json::array({choice});
    if (reply.usage) {
      // The total is derived, not scripted: 12 prompt and 30 completion tokens give 42.
      completion["usage"] = {
          {"prompt_tokens", reply.usage->prompt_tokens},
          {"completion_tokens", reply.usage->completion_tokens},
          {"total_tokens", reply.usage->prompt_tokens + reply.usage->completion_tokens}};
    }
    return completion.dump();
  }

  const Options options;
  std::string certificate;
  std::optional<asio::ssl::context> tls;
  // Declared before `acceptor` and `live`, so it is built before the sockets and timers that use
  // it and destroyed after them.
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t bound_port = 0;
  size_t receive_buffer = 0;  // as the kernel reports it; 0 when not set
  std::thread thread;

  // Server thread only.
  bool stopping = false;
  std::set<std::shared_ptr<Connection>> live;

  mutable std::mutex mu;
  std::deque<Reply> scripted;
  std::function<Reply(const ReceivedRequest&)> fallback;
  std::vector<ReceivedRequest> requests;
  size_t connections = 0;
  size_t closed = 0;
  std::chrono::steady_clock::time_point first_accept;
  size_t in_flight = 0;
  size_t max_in_flight = 0;
  size_t completions = 0;
};

ModelServer::ModelServer() : ModelServer(Options{}) {}

ModelServer::ModelServer(Options options) : impl_(std::make_unique<Impl>(options)) {}

// Defined here because the unique_ptr needs the complete Impl type to delete it.
ModelServer::~ModelServer() = default;

std::string ModelServer::base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) +
         "/v1";
}

std::string ModelServer::localhost_base_url() const {
  return std::string(impl_->tls ? "https" : "http") + "://localhost:" + std::to_string(port()) +
         "/v1";
}

uint16_t ModelServer::port() const { return impl_->bound_port; }

std::string ModelServer::certificate_pem() const { return impl_->certificate; }

void ModelServer::enqueue(Reply reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->scripted.push_back(std::move(reply));
}

// Takes effect from the next request that finds the script empty; an empty function removes the
// fallback.
void ModelServer::set_fallback(std::function<Reply(const ReceivedRequest&)> fallback) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fallback = std::move(fallback);
}

// Returns a copy, so the caller can examine it while the server goes on recording.
std::vector<ReceivedRequest> ModelServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

size_t ModelServer::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
}

size_t ModelServer::connections_accepted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->connections;
}

size_t ModelServer::connections_closed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->closed;
}

// For a client send buffer of 16384 and a reported receive buffer of 8192 the bound is 2 * 24576 =
// 49152 bytes. The kernel's files are read only for a side whose size is not known.
size_t ModelServer::unread_bytes_bound(std::optional<size_t> client_send_buffer) const {
  // Unless set, a socket's send buffer grows up to tcp_wmem's largest.
  const size_t send = client_send_buffer ? *client_send_buffer
                                         : LargestKernelSetting("/proc/sys/net/ipv4/tcp_wmem");
  // Without SO_RCVBUF the receive buffer grows up to tcp_rmem's largest.
  const size_t receive = impl_->receive_buffer > 0
                             ? impl_->receive_buffer
                             : LargestKernelSetting("/proc/sys/net/ipv4/tcp_rmem");
  // Twice what the buffers hold: the kernel lets a segment past a full one.
  return 2 * (send + receive);
}

std::chrono::steady_clock::time_point ModelServer::first_accept_time() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->first_accept;
}

size_t ModelServer::max_in_flight() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->max_in_flight;
}

std::string json_escaped(std::string_view text) {
  std::string out;
  char unit[8];
  for (unsigned char c : text) {
    std::snprintf(unit, sizeof unit, "\\u%04x", c);
    out += unit;
  }
  return out;
}

}  // namespace testing_support
