// The TLS side of the connections: the only file that instantiates the
// stream operations of asio::ssl.
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvexa_core/platform/openai/internal/connection.h"

namespace corvexa_core::openai::internal {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// A connection whose reads and writes pass through a TLS stream that owns the TCP socket. Failures
// are reported through ec.
class TlsConnection final : public Connection {
 public:
  TlsConnection(const asio::any_io_executor& executor, ssl::context& tls)
      : Connection(executor), stream_(tcp::socket(executor), tls) {}

  // Completes once all buffers are sent or an error occurs. The list is held by reference, so it
  // and the memory it points to must outlive the await.
  asio::awaitable<void> write(const std::vector<asio::const_buffer>& data,
                              boost::system::error_code& ec) override {
    co_await asio::async_write(stream_, data, asio::redirect_error(asio::use_awaitable, ec));
  }

  // May return fewer bytes than the buffer holds; callers that need more must read again.
  asio::awaitable<std::size_t> read_some(asio::mutable_buffer into,
                                         boost::system::error_code& ec) override {
    co_return co_await stream_.async_read_some(into, asio::redirect_error(asio::use_awaitable, ec));
  }

 protected:
  // The raw socket beneath the TLS layer; bytes written to it directly would go out unencrypted.
  tcp::socket& socket() override { return stream_.next_layer(); }

  asio::awaitable<void> handshake(const Endpoint& endpoint,
                                  boost::system::error_code& ec) override {
    // Names in SNI only; addresses are checked against the certificate's IP entries.
    if (!endpoint.host_is_address &&
        !SSL_set_tlsext_host_name(stream_.native_handle(), endpoint.host.c_str())) {
      ec = asio::error::invalid_argument;
      co_return;
    }
    // Set before the handshake, since the certificate is checked during it. A bad chain or a name
    // that does not match endpoint.host then ends the handshake with ec set.
    stream_.set_verify_mode(ssl::verify_peer);
    stream_.set_verify_callback(ssl::host_name_verification(endpoint.host));
    co_await stream_.async_handshake(ssl::stream_base::client,
                                     asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  ssl::stream<tcp::socket> stream_;
};

}  // namespace

// Returns one context per certificate source, so connections share the parsed certificates instead
// of loading them each time. The environment is read on every call, so a changed variable takes
// effect on the next one.
std::shared_ptr<ssl::context> shared_trust_store() {
  std::string key;
  const char* file = std::getenv("SSL_CERT_FILE");
  const bool use_file = file != nullptr && *file != '\0';
  if (use_file) {
    key = file;
    struct stat info {};
    if (::stat(file, &info) == 0) {
      // Size and modification time join the key, so a rewritten file gets a fresh context while
      // holders of the old one keep theirs. The zero byte cannot occur in a path and so separates
      // it from the numbers, as in path, zero byte, "2048:100.5".
      key += '\0' + std::to_string(info.st_size) + ':' + std::to_string(info.st_mtim.tv_sec) + '.' +
             std::to_string(info.st_mtim.tv_nsec);
    }
  }
  static std::mutex mu;
  // Never destroyed: connections may outlive other static objects.
  static auto* stores = new std::map<std::string, std::shared_ptr<ssl::context>>;
  // Held through loading, so simultaneous first callers build a context once and the others wait
  // for it.
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<ssl::context>& store = (*stores)[key];
  if (store == nullptr) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    std::error_code exists_error;
    if (use_file && std::filesystem::is_regular_file(file, exists_error)) {
      boost::system::error_code ec;
      tls->load_verify_file(file, ec);  // an unreadable bundle adds nothing
    }
    // Stored only when complete: if setup throws, the slot stays null and the next call tries
    // again.
    store = std::move(tls);
  }
  return store;
}

// Runs OpenSSL's setup ahead of first use; repeated calls have no further effect.
void initialise_tls() { OPENSSL_init_ssl(0, nullptr); }

std::unique_ptr<Connection> make_tls_connection(const asio::any_io_executor& executor,
                                                ssl::context& tls) {
  return std::make_unique<TlsConnection>(executor, tls);
}

}  // namespace corvexa_core::openai::internal
