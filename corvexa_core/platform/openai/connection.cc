/*
 * Opens a plain or TLS connection under a deadline and tells whether an idle one can still carry a
 * request. A timer enforces the deadline by closing the socket, which makes the pending operation
 * fail; the flag it sets then tells a time-out from other failures. The timer's handler shares a
 * small state block with the connection, so it can still run after a disarm, a new arm or the
 * connection's end and do nothing.
 */
#include "corvexa_core/platform/openai/internal/connection.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvexa_core/platform/openai/internal/resolver.h"

namespace corvexa_core::openai::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What the deadline's handler may touch: it outlives the connection.
struct Connection::Watch {
  tcp::socket* socket = nullptr;  // null once the connection is gone
  unsigned generation = 0;        // bumped by every arm()
  bool fired = false;
};

Connection::Connection(const asio::any_io_executor& executor)
    : watch_(std::make_shared<Watch>()), timer_(executor) {}

// The derived class's socket is already destroyed here, so a handler still queued must find null
// instead of its address.
Connection::~Connection() { watch_->socket = nullptr; }

void Connection::arm(Clock::time_point deadline) {
  Watch& watch = *watch_;
  watch.socket = &socket();
  watch.fired = false;
  // Cancelling the timer cannot recall a handler already queued with success, so this number
  // decides: if arm() made it 1 and disarm() made it 2, the old handler returns without closing
  // anything.
  const unsigned generation = ++watch.generation;
  timer_.expires_at(deadline);
  timer_.async_wait([watch = watch_, generation](const boost::system::error_code& ec) {
    if (ec || watch->socket == nullptr || watch->generation != generation) return;
    watch->fired = true;
    boost::system::error_code ignored;
    watch->socket->close(ignored);
  });
}

void Connection::disarm() {
  // Leaves fired as it is, so timed_out() still answers for the last deadline.
  ++watch_->generation;
  timer_.cancel();
}

bool Connection::timed_out() const { return watch_->fired; }

bool Connection::usable() {
  tcp::socket& s = socket();
  if (!s.is_open() || watch_->fired) return false;
  char byte;
  // Peeking takes nothing from the stream. A result of 0 means the peer closed and 1 means bytes
  // are already waiting, so only "would block" marks an idle connection fit for reuse.
  const ssize_t got = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

asio::awaitable<void> Connection::handshake(const Endpoint&, boost::system::error_code& ec) {
  // Clears whatever set_option() left in ec, so open_connection() does not take it for a failed
  // handshake.
  ec = {};
  co_return;
}

namespace {

class PlainConnection final : public Connection {
 public:
  explicit PlainConnection(const asio::any_io_executor& executor)
      : Connection(executor), socket_(executor) {}

  asio::awaitable<void> write(const std::vector<asio::const_buffer>& data,
                              boost::system::error_code& ec) override {
    co_await asio::async_write(socket_, data, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<std::size_t> read_some(asio::mutable_buffer into,
                                         boost::system::error_code& ec) override {
    co_return co_await socket_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  }

 protected:
  tcp::socket& socket() override { return socket_; }

 private:
  tcp::socket socket_;
};

}  // namespace

asio::awaitable<std::unique_ptr<Connection>> open_connection(const Endpoint& endpoint,
                                                             asio::ssl::context* tls,
                                                             Clock::time_point deadline,
                                                             Attempt::Failure* failure) {
  auto executor = co_await asio::this_coro::executor;
  Resolution resolution = co_await resolve(endpoint.host, endpoint.port, deadline);
  if (resolution.status != Resolution::Status::kOk) {
    *failure = resolution.status == Resolution::Status::kTimeout ? Attempt::Failure::kTimeout
                                                                 : Attempt::Failure::kConnection;
    co_return nullptr;
  }
  std::unique_ptr<Connection> connection;
  if (endpoint.tls) {
    connection = make_tls_connection(executor, *tls);
  } else {
    connection = std::make_unique<PlainConnection>(executor);
  }
  auto failed = [&](const boost::system::error_code&) {
    *failure = connection->timed_out() ? Attempt::Failure::kTimeout : Attempt::Failure::kConnection;
    return nullptr;
  };
  boost::system::error_code ec;
  // The lookup had the same absolute deadline, so its time is already spent here. On success the
  // timer stays armed, and the deadline keeps running for the caller until disarm() or another
  // arm().
  connection->arm(deadline);
  co_await asio::async_connect(connection->socket(), resolution.endpoints,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(ec);
  connection->socket().set_option(tcp::no_delay(true), ec);
  co_await connection->handshake(endpoint, ec);
  if (ec) co_return failed(ec);
  *failure = Attempt::Failure::kNone;
  co_return connection;
}

}  // namespace corvexa_core::openai::internal
