// One keep-alive connection to a client's endpoint, plain or TLS, bound to
// the executor it was opened on. Its operations run one at a time on that
// executor. A deadline, once armed, closes the socket when it passes, so
// that whatever operation is waiting ends.
#ifndef CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_CONNECTION_H_
#define CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "corvexa_core/platform/openai/internal/endpoint.h"
#include "corvexa_core/platform/openai/internal/transport.h"

namespace boost::asio::ssl {
class context;
}

namespace corvexa_core::openai::internal {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes all of `data`; errors in `ec`.
  virtual boost::asio::awaitable<void> write(const std::vector<boost::asio::const_buffer>& data,
                                             boost::system::error_code& ec) = 0;
  // Reads what has arrived (at least one byte) into `into`; errors in `ec`.
  virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer into,
                                                        boost::system::error_code& ec) = 0;

  // Closes the socket at `deadline` unless re-armed or disarmed first.
  void arm(Clock::time_point deadline);
  void disarm();  // leaves no wait pending, so an idle loop can finish
  // Whether an armed deadline has closed the socket.
  bool timed_out() const;

  // Whether an idle connection can carry another request: still open, and
  // nothing (no bytes, no end of stream) has come from the peer since.
  bool usable();

  Clock::time_point idle_since;  // set by the pool

 protected:
  explicit Connection(const boost::asio::any_io_executor& executor);
  virtual boost::asio::ip::tcp::socket& socket() = 0;
  // For TLS: sets the peer checks and shakes hands. Errors in `ec`.
  virtual boost::asio::awaitable<void> handshake(const Endpoint& endpoint,
                                                 boost::system::error_code& ec);

 private:
  friend boost::asio::awaitable<std::unique_ptr<Connection>> open_connection(
      const Endpoint&, boost::asio::ssl::context*, Clock::time_point, Attempt::Failure*);
  struct Watch;
  std::shared_ptr<Watch> watch_;
  boost::asio::steady_timer timer_;
};

// Opens a connection to `endpoint` on the current executor by `deadline`:
// resolution, TCP and for https TLS with peer and host-name checks against
// `tls`. On failure returns null and sets `*failure`.
boost::asio::awaitable<std::unique_ptr<Connection>> open_connection(const Endpoint& endpoint,
                                                                    boost::asio::ssl::context* tls,
                                                                    Clock::time_point deadline,
                                                                    Attempt::Failure* failure);

// A trust store: the system's, plus SSL_CERT_FILE when it names a file.
// Building one reads the whole certificate bundle, so each is built on the
// first TLS connection that needs it and then shared by the whole process;
// a bundle file that changes is read again (tls_connection.cc).
std::shared_ptr<boost::asio::ssl::context> shared_trust_store();

// Initialises OpenSSL, which registers its exit-time cleanup the first time
// (tls_connection.cc).
void initialise_tls();

// A TLS connection over a TCP socket not yet connected (tls_connection.cc).
std::unique_ptr<Connection> make_tls_connection(const boost::asio::any_io_executor& executor,
                                                boost::asio::ssl::context& tls);

}  // namespace corvexa_core::openai::internal

#endif  // CORVEXA_CORE_PLATFORM_OPENAI_INTERNAL_CONNECTION_H_
