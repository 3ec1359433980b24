/*
 * Performs one try of a completion request over HTTP/1.1, with a blocking and a coroutine entry
 * that share the same exchange code. A try takes an idle connection or creates one, opens it if
 * new, writes the request, reads the answer, and puts the connection back when it can be used
 * again. Network failures are returned as Attempt values. The State is held through a shared_ptr;
 * its mutex guards the idle pools and the TLS context. PoolJanitor removes a context's pooled
 * connections when that context shuts down.
 */
#include "platform/openai/internal/transport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace openai::internal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr char kDefaultBaseUrl[] = "https://api.openai.com/v1";
constexpr char kUserAgent[] = "corvexa-openai/1.0";
// Applies to each idle list separately: the blocking one and the one of each execution context.
constexpr std::size_t kMaxIdleConnections = 100;
// The official clients give the connect phase 5 s of the time-out.
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(5);

// Where requests go, taken apart from the base URL.
struct Endpoint {
  bool valid = false;
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // host[:port], brackets kept
  std::string target;       // path of the completions endpoint
  bool host_is_address = false;
};

Endpoint parse_base_url(const std::string& url) {
  Endpoint endpoint;
  // The lower-case copy serves only to match the scheme. It has the same length as `url`, so
  // `rest` is a valid position in both, and the path keeps its case.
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
  // When no path follows, `slash` is npos and, used as a length, takes the rest of the string.
  const std::string authority = url.substr(rest, slash == std::string::npos ? slash : slash - rest);
  std::string path = slash == std::string::npos ? "" : url.substr(slash);
  // Query and fragment are cut before trailing slashes are dropped, so "/v1/?x=1" becomes "/v1"
  // and the target "/v1/chat/completions".
  if (const std::size_t cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
  while (!path.empty() && path.back() == '/') path.pop_back();

  std::string host_part = authority;
  // Searches from the end, so an @ inside the user info does not cut the host short.
  if (const std::size_t at = host_part.rfind('@'); at != std::string::npos) {
    host_part = host_part.substr(at + 1);  // user info is not sent
  }
  std::string port;
  // Brackets enclose an IPv6 address, whose own colons must not be taken for the port separator.
  // After the closing bracket only a colon and a port may follow.
  if (!host_part.empty() && host_part.front() == '[') {
    const std::size_t close = host_part.find(']');
    if (close == std::string::npos) return endpoint;
    endpoint.host = host_part.substr(1, close - 1);
    if (close + 1 < host_part.size()) {
      if (host_part[close + 1] != ':') return endpoint;
      port = host_part.substr(close + 2);
    }
  } else {
    const std::size_t colon = host_part.rfind(':');
    // Without a colon the length is npos and the whole text is the host.
    endpoint.host = host_part.substr(0, colon);
    if (colon != std::string::npos) port = host_part.substr(colon + 1);
  }
  if (endpoint.host.empty()) return endpoint;
  // A colon with nothing after it counts as no port and gets the default below.
  if (!port.empty() &&
      !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return endpoint;
  }
  const std::string default_port = endpoint.tls ? "443" : "80";
  endpoint.port = port.empty() ? default_port : port;
  const std::string bracketed =
      host_part.front() == '[' ? "[" + endpoint.host + "]" : endpoint.host;
  // The default port is left out of the Host header: with TLS, 443 gives just the host, while 8443
  // gives host:8443.
  endpoint.host_header =
      endpoint.port == default_port ? bracketed : bracketed + ":" + endpoint.port;
  endpoint.target = path + "/chat/completions";
  boost::system::error_code ec;
  // Only classifies the host; no lookup is made. The result later decides between numeric
  // resolution and DNS, and whether SNI is sent.
  asio::ip::make_address(endpoint.host, ec);
  endpoint.host_is_address = !ec;
  // Set last, so the early returns above hand back an endpoint that is still marked invalid.
  endpoint.valid = true;
  return endpoint;
}

std::string chosen_base_url(const ClientOptions& options) {
  if (!options.base_url.empty()) return options.base_url;
  const char* env = std::getenv("OPENAI_BASE_URL");
  // A variable that is set but empty counts as unset.
  return env != nullptr && *env != '\0' ? env : kDefaultBaseUrl;
}

// One keep-alive connection. Exactly one of the streams is set.
struct Connection {
  std::unique_ptr<asio::io_context>
      own_context;  // blocking only; declared first to outlive the streams
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;  // bytes read past the last response

  // Time-outs and the raw socket belong to the TCP layer, under TLS or not. One of the streams
  // must already exist, so this may be called only after open() has created it.
  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }
};

// One exchange on one connection.
struct Exchange {
  Attempt attempt;
  bool stale = false;  // a reused connection failed before any answer byte
  bool keep = false;   // the connection may serve the next request
};

Attempt::Failure failure_of(const beast::error_code& ec) {
  if (ec == beast::error::timeout) return Attempt::Failure::kTimeout;
  if (ec == http::error::body_limit) return Attempt::Failure::kBodyTooLarge;
  if (ec == http::error::header_limit) return Attempt::Failure::kHeadersTooLarge;
  // Everything else counts as a connection failure, including a peer that closes early.
  return Attempt::Failure::kConnection;
}

// A trust store: the system's, plus SSL_CERT_FILE when it names a file.
// Building one reads the whole certificate bundle, so each is built on the
// first TLS connection that needs it and then shared by the whole process;
// a bundle file that changes is read again.
std::shared_ptr<ssl::context> shared_trust_store() {
  std::string key;
  const char* file = std::getenv("SSL_CERT_FILE");
  const bool use_file = file != nullptr && *file != '\0';
  if (use_file) {
    key = file;
    struct stat info {};
    if (::stat(file, &info) == 0) {
      // Size and modification time join the path in the key, so a changed file leads to a new
      // store. The NUL separates them from the path, which cannot contain one. If stat fails, the
      // key is the path alone.
      key += '\0' + std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
             std::to_string(info.st_mtim.tv_nsec);
    }
  }
  static std::mutex mu;
  // Never destroyed: connections may outlive other static objects.
  static auto* stores = new std::map<std::string, std::shared_ptr<ssl::context>>;
  // Held while a store is built, so threads that need the same one wait for it and do not read the
  // bundle twice.
  std::lock_guard<std::mutex> lock(mu);
  // A first lookup inserts a null entry. It is filled only after loading has finished, so if
  // building throws, the next caller tries again.
  std::shared_ptr<ssl::context>& store = (*stores)[key];
  if (store == nullptr) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    std::error_code exists_error;
    if (use_file && std::filesystem::is_regular_file(file, exists_error)) {
      boost::system::error_code ec;
      tls->load_verify_file(file, ec);  // an unreadable bundle adds nothing
    }
    store = std::move(tls);
  }
  return store;
}

}  // namespace

struct Transport::State {
  std::string api_key;
  ClientOptions options;
  std::string base_url;
  Endpoint endpoint;
  bool key_is_sendable = true;
  std::shared_ptr<ssl::context> tls;  // guarded by mu; set on the first TLS connection

  std::mutex mu;
  std::vector<std::unique_ptr<Connection>> idle_blocking;  // guarded by mu, most recent last
  // The key is a bare address. PoolJanitor must erase an entry while its context shuts down, or a
  // later context at the same address would be given sockets of the old one.
  std::map<asio::execution_context*, std::vector<std::unique_ptr<Connection>>>
      idle_async;  // guarded by mu; only contexts that are still alive

  ssl::context& trust_store() {
    std::lock_guard<std::mutex> lock(mu);
    // Looked up once for a Transport and then kept, so a bundle that changes later is picked up by
    // a new Transport and not by this one.
    if (tls == nullptr) tls = shared_trust_store();
    return *tls;
  }

  std::chrono::milliseconds connect_timeout() const {
    // A time-out of 2 s allows 2 s for connecting, one of 60 s allows 5 s.
    return std::min(options.timeout, kConnectTimeout);
  }

  // A null `context` means the blocking pool. Returns null when nothing is idle, which tells the
  // caller to create a connection.
  std::unique_ptr<Connection> take_idle(asio::execution_context* context) {
    std::lock_guard<std::mutex> lock(mu);
    auto& list = context == nullptr ? idle_blocking : idle_async[context];
    if (list.empty()) return nullptr;
    // The most recently used connection goes first, as the server is least likely to have closed
    // it for idleness.
    std::unique_ptr<Connection> connection = std::move(list.back());
    list.pop_back();
    return connection;
  }

  void put_idle(asio::execution_context* context, std::unique_ptr<Connection> connection) {
    std::lock_guard<std::mutex> lock(mu);
    auto& list = context == nullptr ? idle_blocking : idle_async[context];
    // When the list is full the connection is not stored and closes as its owner goes out of
    // scope.
    if (list.size() < kMaxIdleConnections) list.push_back(std::move(connection));
  }

  // Called when `context` goes away: its sockets must not outlive it.
  void drop_idle(asio::execution_context* context) {
    // Declared before the lock, so it is destroyed after the lock is released and the sockets
    // close outside the mutex.
    std::vector<std::unique_ptr<Connection>> doomed;
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = idle_async.find(context); it != idle_async.end()) {
      doomed = std::move(it->second);
      idle_async.erase(it);
    }
  }
};

namespace {

// Closes a context's idle pooled connections when the context shuts down.
class PoolJanitor : public asio::execution_context::service {
 public:
  // Asio finds the service by this id, which gives each context a single PoolJanitor.
  static asio::execution_context::id id;

  explicit PoolJanitor(asio::execution_context& context) : service(context) {}

  // Called for each new coroutine connection, so it first drops entries whose State is gone and
  // then skips one already listed; the list stays as short as the number of live States.
  void watch(const std::shared_ptr<Transport::State>& state) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(states_, [](const auto& w) { return w.expired(); });
    for (const auto& w : states_) {
      if (w.lock() == state) return;
    }
    states_.push_back(state);
  }

 private:
  // Asio shuts down a context's services before it destroys them, so the sockets still have their
  // own service when they are closed here.
  void shutdown() override {
    std::vector<std::weak_ptr<Transport::State>> states;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The list is taken out under the lock and walked without it, so mu_ is not held while
      // drop_idle takes the State's mutex.
      states.swap(states_);
    }
    for (const auto& w : states) {
      // The pointers are weak: a State that is already gone took its connections with it and is
      // skipped.
      if (auto state = w.lock()) state->drop_idle(&context());
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Transport::State>> states_;
};

asio::execution_context::id PoolJanitor::id;

template <class Stream>
asio::awaitable<Exchange> exchange_on(Stream& stream, Connection& connection,
                                      const Transport::State& state, const std::string& body,
                                      bool reused) {
  Exchange out;
  beast::error_code ec;
  http::request<http::string_body> request{http::verb::post, state.endpoint.target, 11};
  request.set(http::field::host, state.endpoint.host_header);
  request.set(http::field::authorization, "Bearer " + state.api_key);
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "application/json");
  request.set(http::field::user_agent, kUserAgent);
  request.keep_alive(true);
  request.body() = body;
  // Sets the length header from the body, so it has to come after the body is assigned.
  request.prepare_payload();

  connection.lowest().expires_after(state.options.timeout);
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A server may close an idle connection at any moment, so a failed write on a reused one asks
    // for another connection. A time-out does not, because the try has already spent its
    // allowance.
    out.stale = reused && ec != beast::error::timeout;
    out.attempt.failure = failure_of(ec);
    co_return out;
  }

  // One deadline for the whole answer, interim answers included.
  connection.lowest().expires_after(state.options.timeout);
  std::optional<http::response_parser<http::string_body>> parser;
  bool answered = false;  // an interim answer came before this one
  for (;;) {
    // A parser handles one message only, so an interim answer needs a fresh one for what follows,
    // with the limits set again before reading.
    parser.emplace();
    parser->body_limit(kMaxResponseBodyBytes);
    parser->header_limit(kMaxResponseHeaderBytes);
    co_await http::async_read(stream, connection.buffer, *parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Stale only if not one byte has come, interim answers included. A reused connection closed
      // before the first byte is stale; the same close on a new connection is reported as
      // kConnection.
      out.stale = reused && ec != beast::error::timeout && !answered && !parser->got_some();
      out.attempt.failure = failure_of(ec);
      co_return out;
    }
    const unsigned status = parser->get().result_int();
    // 1xx answers are interim (100 Continue, 103 Early Hints); 101 would end
    // HTTP on this connection and is taken as final.
    if (status < 100 || status >= 200 || status == 101) break;
    // From here on the server has clearly seen the request, so a later failure must not cause a
    // silent resend.
    answered = true;
  }
  // The deadline belongs to this answer; the next exchange on the connection sets its own.
  connection.lowest().expires_never();
  http::response<http::string_body> response = parser->release();
  out.attempt.response.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Names are stored in lower case for lookup, and a repeated header keeps its last value.
    out.attempt.response.headers[name] = std::string(field.value());
  }
  out.attempt.response.body = std::move(response.body());
  // The server may decline reuse in its answer, and after 101 the connection no longer speaks
  // HTTP.
  out.keep = response.keep_alive() && response.result_int() != 101;
  co_return out;
}

// Opens `connection` (TCP, then TLS with peer and host-name checks) on the
// current executor. Returns the failure, if any.
asio::awaitable<Attempt::Failure> open(Connection& connection, Transport::State& state) {
  auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;
  const Endpoint& endpoint = state.endpoint;
  tcp::resolver resolver(executor);
  // For a literal address numeric_host keeps the resolver from asking DNS.
  auto flags = endpoint.host_is_address ? tcp::resolver::numeric_host : tcp::resolver::flags();
  auto results = co_await resolver.async_resolve(endpoint.host, endpoint.port, flags,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Attempt::Failure::kConnection;
  if (endpoint.tls) {
    // The stream is bound to the awaiting coroutine's executor, which is why idle coroutine
    // connections are pooled by context.
    connection.secure =
        std::make_unique<beast::ssl_stream<beast::tcp_stream>>(executor, state.trust_store());
  } else {
    connection.plain = std::make_unique<beast::tcp_stream>(executor);
  }
  // Set once and not renewed, so the TCP connect and the TLS handshake share this one allowance.
  connection.lowest().expires_after(state.connect_timeout());
  co_await connection.lowest().async_connect(results,
                                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failure_of(ec);
  // Sends small writes without delay. A failure here is not fatal: the handshake overwrites `ec`,
  // and a plain connection returns success regardless.
  connection.lowest().socket().set_option(tcp::no_delay(true), ec);
  if (endpoint.tls) {
    // Names in SNI only; addresses are checked against the certificate's IP entries.
    if (!endpoint.host_is_address &&
        !SSL_set_tlsext_host_name(connection.secure->native_handle(), endpoint.host.c_str())) {
      co_return Attempt::Failure::kConnection;
    }
    // verify_peer checks the certificate chain and the callback checks that it was issued for this
    // host. Both have to be in place before the handshake.
    connection.secure->set_verify_mode(ssl::verify_peer);
    connection.secure->set_verify_callback(ssl::host_name_verification(endpoint.host));
    co_await connection.secure->async_handshake(ssl::stream_base::client,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failure_of(ec);
  }
  co_return Attempt::Failure::kNone;
}

// Opens the connection when it is new, then exchanges one request.
asio::awaitable<Exchange> exchange(Connection& connection, Transport::State& state,
                                   const std::string& body, bool reused) {
  // The connection, state and body come in by reference, so the caller must keep them alive until
  // this coroutine has finished. A reused connection skips opening because its stream is already
  // connected.
  if (!reused) {
    Exchange out;
    out.attempt.failure = co_await open(connection, state);
    if (out.attempt.failure != Attempt::Failure::kNone) co_return out;
  }
  if (connection.secure)
    co_return co_await exchange_on(*connection.secure, connection, state, body, reused);
  co_return co_await exchange_on(*connection.plain, connection, state, body, reused);
}

// Runs one exchange on the connection's own io_context, on this thread.
Exchange exchange_blocking(Connection& connection, Transport::State& state, const std::string& body,
                           bool reused) {
  asio::io_context& context = *connection.own_context;
  // The run() of an earlier exchange left the context stopped. Without a restart, run() would
  // return at once for a reused connection and the request would not be sent.
  context.restart();
  Exchange result;
  std::exception_ptr error;
  asio::co_spawn(context, exchange(connection, state, body, reused),
                 [&](std::exception_ptr e, Exchange x) {
                   error = e;
                   result = std::move(x);
                 });
  // Returns once the context has no work left, so the handler has filled `error` and `result` by
  // then.
  context.run();
  if (error) std::rethrow_exception(error);
  return result;
}

Attempt unusable_request() {
  Attempt attempt;
  attempt.failure = Attempt::Failure::kConnection;
  // The cause is a bad URL or key, which another try would meet again.
  attempt.retryable = false;
  return attempt;
}

}  // namespace

Transport::Transport(std::string api_key, ClientOptions options)
    : state_(std::make_shared<State>()) {
  state_->api_key = std::move(api_key);
  state_->options = std::move(options);
  state_->base_url = chosen_base_url(state_->options);
  state_->endpoint = parse_base_url(state_->base_url);
  state_->key_is_sendable =
      state_->api_key.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

Transport::~Transport() = default;

const std::string& Transport::base_url() const { return state_->base_url; }
const ClientOptions& Transport::options() const { return state_->options; }

Attempt Transport::send_blocking(const std::string& body) {
  State& state = *state_;
  if (!state.endpoint.valid || !state.key_is_sendable) return unusable_request();
  for (;;) {
    std::unique_ptr<Connection> connection = state.take_idle(nullptr);
    const bool reused = connection != nullptr;
    if (!reused) {
      connection = std::make_unique<Connection>();
      // Each blocking connection has its own loop, so threads sending at the same time do not run
      // each other's handlers.
      connection->own_context = std::make_unique<asio::io_context>(1);
    }
    Exchange result = exchange_blocking(*connection, state, body, reused);
    if (result.stale) continue;  // the pool runs dry, so this ends with a fresh connection
    // Any other connection is destroyed at the end of this round, which closes it.
    if (result.keep && result.attempt.failure == Attempt::Failure::kNone) {
      state.put_idle(nullptr, std::move(connection));
    }
    return std::move(result.attempt);
  }
}

asio::awaitable<Attempt> Transport::send_async(std::string body) {
  // This copy keeps the State alive if the Transport is destroyed while the coroutine is
  // suspended. The Transport must still exist when the coroutine first runs, as state_ is read
  // only then.
  std::shared_ptr<State> state = state_;
  if (!state->endpoint.valid || !state->key_is_sendable) co_return unusable_request();
  auto executor = co_await asio::this_coro::executor;
  // The context's address selects the pool, so a connection is reused only on the loop its socket
  // belongs to.
  asio::execution_context* context = &asio::query(executor, asio::execution::context);
  for (;;) {
    std::unique_ptr<Connection> connection = state->take_idle(context);
    const bool reused = connection != nullptr;
    if (!reused) {
      connection = std::make_unique<Connection>();
      // Registered before the connection can reach the pool, so no pooled connection is left
      // without a janitor for its context.
      asio::use_service<PoolJanitor>(*context).watch(state);
    }
    Exchange result = co_await exchange(*connection, *state, body, reused);
    // Each stale connection has already left the pool and is not put back, so the loop moves on to
    // the next idle one or a new one, which is not reported as stale.
    if (result.stale) continue;
    if (result.keep && result.attempt.failure == Attempt::Failure::kNone) {
      state->put_idle(context, std::move(connection));
    }
    co_return std::move(result.attempt);
  }
}

std::string Transport::redact(std::string text) const {
  const std::string& key = state_->api_key;
  // An empty key would match at each position, and the loop below would keep inserting asterisks
  // without end.
  if (key.empty()) return text;
  // The search goes on 3 characters further, just past the mask, so a key made of asterisks is not
  // found again in its own replacement. With the key "abc", "x abc y" becomes "x *** y".
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

}  // namespace openai::internal
