// How the clients use connections: which failures are tried again for free,
// how long an idle connection is kept, and what bounds one try in time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvexa_core/platform/aio/aio.h"
#include "corvexa_core/platform/openai/internal/connection.h"
#include "corvexa_core/platform/openai/internal/resolver.h"
#include "corvexa_core/platform/openai/openai.h"
#include "corvexa_core/platform/openai/verdict_test.h"
#include "tests/support/model_server.h"

namespace corvexa_core::openai {
namespace {

using testing_support::ModelServer;
using testing_support::Reply;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kKey[] = "sk-test-connection-0123456789";

using openai_testing::Verdict;

enum class Kind { kBlocking, kAsync };

ClientOptions options_for(const ModelServer& server, int max_retries,
                          milliseconds timeout = std::chrono::seconds(10)) {
  ClientOptions options;
  options.base_url = server.base_url();
  options.max_retries = max_retries;
  options.timeout = timeout;
  return options;
}

Reply ok(const std::string& verdict) { return Reply::json_content({{"verdict", verdict}}); }

// What one call ended in: the verdict, or the error's class.
struct Outcome {
  std::string verdict;
  std::string error;  // "connection", "timeout" or "other"; empty on success
};

std::vector<ChatMessage> messages_of(std::size_t size) {
  return {{"user", size == 0 ? std::string("Mark this.") : std::string(size, 'x')}};
}

// "timeout", "connection" or "other": what a failed call threw.
std::string error_kind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const APITimeoutError&) {
    return "timeout";
  } catch (const APIConnectionError&) {
    return "connection";
  } catch (const std::exception&) {
    return "other";
  }
}

// Runs the calls one after another through one client of the given kind,
// with `between` run between the calls; the i-th call's user message is
// `sizes[i]` bytes long (0: a short one).
std::vector<Outcome> calls(Kind kind, const ClientOptions& options,
                           const std::vector<std::size_t>& sizes,
                           const std::function<void()>& between = {}) {
  std::vector<Outcome> outcomes;
  auto record = [&](const std::function<std::string()>& call) {
    Outcome outcome;
    try {
      outcome.verdict = call();
    } catch (...) {
      outcome.error = error_kind(std::current_exception());
    }
    outcomes.push_back(outcome);
  };
  if (kind == Kind::kBlocking) {
    OpenAI client(kKey, options);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (i > 0 && between) between();
      record([&] {
        return client.parse<Verdict>("gpt-test", messages_of(sizes[i]))
            .choices.at(0)
            .message.parsed->verdict;
      });
    }
  } else {
    AsyncOpenAI client(kKey, options);
    // One loop for all calls, so the connection can be reused.
    auto all = [&]() -> aio::Task<void> {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i > 0 && between) between();
        Outcome outcome;
        try {
          auto completion = co_await client.parse<Verdict>("gpt-test", messages_of(sizes[i]));
          outcome.verdict = completion.choices.at(0).message.parsed->verdict;
        } catch (...) {
          outcome.error = error_kind(std::current_exception());
        }
        outcomes.push_back(outcome);
      }
    };
    aio::run(all());
  }
  return outcomes;
}

// Far longer than anything here takes on a loaded machine.
constexpr milliseconds kLongWait = std::chrono::seconds(60);
// The connect phase's own cap (resolution, TCP, TLS): a try with a shorter
// time-out must end before it.
constexpr milliseconds kConnectCap = std::chrono::seconds(5);

void wait_until(const std::function<bool()>& done) {
  const auto give_up = Clock::now() + kLongWait;
  while (!done() && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(2));
}

// A server whose connections have a small fixed receive buffer.
ModelServer::Options small_buffers() { return ModelServer::Options{.receive_buffer = 64 << 10}; }

// A user message too large to be written into a new connection to `server`
// before the server reads it.
std::size_t unwritable_size(const ModelServer& server) { return server.unread_bytes_bound(); }

// This process's end of its one connection to `server`, or -1.
int client_socket_to(const ModelServer& server) {
  int found = -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port()) {
      continue;
    }
    if (found >= 0) return -1;
    found = fd;
  }
  return found;
}

// Blocks its waiters until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool opened() {
    std::lock_guard<std::mutex> lock(mu_);
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
};

class ConnectionTest : public ::testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(BothClients, ConnectionTest,
                         ::testing::Values(Kind::kBlocking, Kind::kAsync), [](const auto& info) {
                           return info.param == Kind::kBlocking ? "Blocking" : "Async";
                         });

// The server read the request and closed the kept-alive connection without
// an answer: it may have acted on the request, so another try is a retry.
TEST_P(ConnectionTest, ReusedConnectionDroppedAfterTheRequestCountsAsATry) {
  struct Case {
    int max_retries;
    std::string second_error;
    std::size_t requests;
    std::size_t connections;
  };
  for (const Case& c : {Case{0, "connection", 2, 1}, Case{1, "", 3, 2}}) {
    SCOPED_TRACE(c.max_retries);
    ModelServer server;
    server.enqueue(ok("first"));
    Reply dropped;
    dropped.drop_connection = true;
    server.enqueue(dropped);
    server.enqueue(ok("second"));
    const auto outcomes = calls(GetParam(), options_for(server, c.max_retries), {0, 0});
    EXPECT_EQ(outcomes[0].verdict, "first");
    EXPECT_EQ(outcomes[1].error, c.second_error);
    if (c.second_error.empty()) {
      EXPECT_EQ(outcomes[1].verdict, "second");
    }
    EXPECT_EQ(server.request_count(), c.requests);
    EXPECT_EQ(server.connections_accepted(), c.connections);
  }
}

// The server closed the idle connection before the next request: the
// request goes out once, on a new connection, and no try is used up.
TEST_P(ConnectionTest, IdleConnectionClosedByTheServerIsNotUsed) {
  ModelServer server;
  Reply closing = ok("first");
  closing.close_after_reply = true;
  server.enqueue(closing);
  server.enqueue(ok("second"));
  const auto outcomes = calls(GetParam(), options_for(server, /*max_retries=*/0), {0, 0}, [&] {
    wait_until([&] { return server.connections_closed() == 1; });
  });
  EXPECT_EQ(outcomes[1].error, "");
  EXPECT_EQ(outcomes[1].verdict, "second");
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// A write that fails leaves the server without the whole request: on a
// reused connection it goes out again for free; on a new one it is a try.
TEST_P(ConnectionTest, FailedWriteIsFreeOnlyOnAReusedConnection) {
  // The server parses the large request slowly in a debug build.
  constexpr milliseconds kSlowBuild = std::chrono::seconds(120);
  Reply reset;
  reset.reset_before_body = true;
  {
    SCOPED_TRACE("reused");
    // The idle connection's send buffer is made small, so that a request too
    // large for the buffers is built well within the idle expiry. Should a
    // loaded machine build it too slowly all the same, the client opens a new
    // connection for it, and the arrangement is made again.
    constexpr int kSendBuffer = 64 << 10;
    bool reused = false;
    for (int arrangement = 0; arrangement < 5 && !reused; ++arrangement) {
      ModelServer server(small_buffers());
      server.enqueue(ok("first"));
      server.enqueue(reset);
      server.enqueue(ok("second"));
      // The kernel doubles what SO_SNDBUF asks for.
      const std::size_t size = server.unread_bytes_bound(2 * kSendBuffer);
      std::optional<int> send_buffer;
      const auto outcomes =
          calls(GetParam(), options_for(server, /*max_retries=*/0, kSlowBuild), {0, size}, [&] {
            const int fd = client_socket_to(server);
            int value = kSendBuffer;
            socklen_t length = sizeof value;
            if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == 0 &&
                ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length) == 0) {
              send_buffer = value;
            }
          });
      ASSERT_TRUE(send_buffer) << "no idle connection to the server";
      ASSERT_LE(*send_buffer, 2 * kSendBuffer);
      const auto requests = server.requests();
      ASSERT_GE(requests.size(), 2u);
      reused = requests[1].connection == 1;
      if (!reused) continue;
      EXPECT_EQ(outcomes[1].error, "");
      EXPECT_EQ(outcomes[1].verdict, "second");
      EXPECT_EQ(server.request_count(), 3u);  // the reset one had only its header read
      EXPECT_EQ(server.connections_accepted(), 2u);
    }
    EXPECT_TRUE(reused) << "the idle connection was never reused";
  }
  {
    SCOPED_TRACE("new");
    ModelServer server(small_buffers());
    server.enqueue(reset);
    server.enqueue(ok("second"));
    const auto outcomes = calls(GetParam(), options_for(server, /*max_retries=*/0, kSlowBuild),
                                {unwritable_size(server)});
    EXPECT_EQ(outcomes[0].error, "connection");
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// An idle TLS connection passes the check before reuse: nothing the TLS
// layer sent after the answer counts as the peer's data.
TEST_P(ConnectionTest, IdleTlsConnectionIsReused) {
  ModelServer server(ModelServer::Options{.https = true});
  server.set_fallback([](const testing_support::ReceivedRequest&) { return ok("secure"); });
  const std::filesystem::path bundle =
      std::filesystem::temp_directory_path() /
      ("connection_test_ca_" + std::to_string(::getpid()) + ".pem");
  std::ofstream(bundle) << server.certificate_pem();
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  const auto outcomes = calls(GetParam(), options_for(server, /*max_retries=*/0), {0, 0, 0});
  if (saved) {
    setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  std::filesystem::remove(bundle);
  for (const Outcome& outcome : outcomes) EXPECT_EQ(outcome.verdict, "secure");
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// A connection idle for longer than a few seconds is closed while idle, not
// kept for the next request.
TEST(BlockingConnectionTest, IdleConnectionExpires) {
  ModelServer server;
  server.enqueue(ok("first"));
  server.enqueue(ok("second"));
  const Clock::time_point start = Clock::now();
  Clock::time_point first_done;
  std::optional<Clock::time_point> closed_at;
  const auto outcomes = calls(Kind::kBlocking, options_for(server, /*max_retries=*/0), {0, 0}, [&] {
    first_done = Clock::now();
    wait_until([&] { return server.connections_closed() == 1; });
    if (server.connections_closed() == 1) closed_at = Clock::now();
  });
  EXPECT_EQ(outcomes[1].verdict, "second");
  EXPECT_EQ(server.connections_accepted(), 2u);
  ASSERT_TRUE(closed_at) << "still open when the next request came";
  // Idle only since after `start`, so kept for at least the expiry after it.
  EXPECT_GE(*closed_at - start, milliseconds(4500));
  // A few seconds, with room for a loaded machine.
  EXPECT_LT(*closed_at - first_done, std::chrono::seconds(30));
}

// One time-out bounds a whole try: a server that reads slowly and answers
// late, each phase within the time-out but not the sum, ends in a time-out.
TEST_P(ConnectionTest, OneDeadlineCoversWriteAndRead) {
  constexpr milliseconds kTimeout{3000};
  constexpr milliseconds kPhase{2500};  // the server's wait before reading, and before answering
  ModelServer::Options slow_reader = small_buffers();
  slow_reader.read_delay = kPhase;
  ModelServer server(slow_reader);
  Reply late = ok("late");
  late.delay = kPhase;
  server.enqueue(late);
  // Too large to be written before the server reads.
  const std::size_t size = unwritable_size(server);
  const auto start = Clock::now();
  const auto outcomes = calls(GetParam(), options_for(server, /*max_retries=*/0, kTimeout), {size});
  const auto since_accept = Clock::now() - server.first_accept_time();
  EXPECT_EQ(outcomes[0].error, "timeout");
  EXPECT_GE(Clock::now() - start, kTimeout);
  // A time-out started again after the write would end no earlier than this.
  EXPECT_LT(since_accept, kPhase + kTimeout);
}

// A server that accepts and never answers (nor shakes hands): the call ends
// at its time-out, not at the connect phase's cap or the default time-out.
TEST_P(ConnectionTest, ServerThatNeverAnswersTimesOutOnTime) {
  constexpr milliseconds kTimeout{300};
  // The trust store is read once per process; read before the clock starts.
  internal::shared_trust_store();
  for (bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    ModelServer server(ModelServer::Options{.https = https, .read_delay = std::chrono::hours(1)});
    const auto start = Clock::now();
    const auto outcomes = calls(GetParam(), options_for(server, /*max_retries=*/0, kTimeout), {0});
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(outcomes[0].error, "timeout");
    EXPECT_GE(elapsed, kTimeout);
    EXPECT_LT(elapsed, kConnectCap);
  }
}

// Name resolution is inside the deadline too: a lookup that hangs ends the
// try at its time-out, while the lookup still waits.
TEST_P(ConnectionTest, SlowNameLookupEndsAtTheTimeOut) {
  ModelServer server;
  server.set_fallback([](const testing_support::ReceivedRequest&) { return ok("named"); });
  const unsigned short port = server.port();
  // "slow.test" waits for the test to release it.
  auto gate = std::make_shared<Gate>();
  internal::set_lookup_for_testing([port, gate](const std::string& host, const std::string&) {
    std::vector<boost::asio::ip::tcp::endpoint> found;
    if (host == "slow.test") gate->wait();
    if (host != "missing.test") {
      found.emplace_back(boost::asio::ip::make_address("127.0.0.1"), port);
    }
    return found;
  });
  struct Case {
    const char* host;
    milliseconds timeout;
    std::string error;
  };
  for (const Case& c : {Case{"fast.test", std::chrono::seconds(10), ""},
                        Case{"missing.test", std::chrono::seconds(10), "connection"},
                        Case{"slow.test", milliseconds(300), "timeout"}}) {
    SCOPED_TRACE(c.host);
    ClientOptions options = options_for(server, /*max_retries=*/0, c.timeout);
    options.base_url = std::string("http://") + c.host + ":" + std::to_string(port) + "/v1";
    const auto start = Clock::now();
    const auto outcomes = calls(GetParam(), options, {0});
    const auto elapsed = Clock::now() - start;
    EXPECT_EQ(outcomes[0].error, c.error);
    if (c.error == "timeout") {
      EXPECT_FALSE(gate->opened());  // the call did not wait for the lookup
      EXPECT_GE(elapsed, c.timeout);
      EXPECT_LT(elapsed, kConnectCap);
    }
  }
  gate->open();
  internal::set_lookup_for_testing(nullptr);
}

}  // namespace
}  // namespace corvexa_core::openai
