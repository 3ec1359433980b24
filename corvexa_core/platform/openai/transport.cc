#include "corvexa_core/platform/openai/internal/transport.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvexa_core/platform/openai/internal/connection.h"
#include "corvexa_core/platform/openai/internal/endpoint.h"
#include "corvexa_core/platform/openai/internal/http_exchange.h"

namespace corvexa_core::openai::internal {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

constexpr std::size_t kMaxIdleConnections = 100;
// The official clients give the connect phase 5 s of the time-out and keep
// idle connections 5 s.
constexpr Clock::duration kConnectTimeout = std::chrono::seconds(5);
constexpr Clock::duration kIdleExpiry = std::chrono::seconds(5);

// `now` + `timeout`, saturated.
Clock::time_point deadline_after(Clock::time_point now, Clock::duration timeout) {
  if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::max(timeout, Clock::duration::zero());
}

// How long exit waits for the blocking loop to finish what is queued on it.
constexpr auto kExitWait = std::chrono::seconds(1);

std::atomic<asio::io_context*> started_blocking_context{nullptr};

// The blocking tries' loop and its one thread. At exit it runs what is
// already queued (idle connections being closed), then stops, before
// OpenSSL's exit-time cleanup frees what closing a TLS connection uses.
class BlockingLoop {
 public:
  BlockingLoop() : pid_(::getpid()), thread_([this] { run(); }) {
    started_blocking_context.store(&context_);
  }

  asio::io_context& context() { return context_; }
  // Whether the loop has stopped for exit; it runs nothing more.
  bool stopped() const { return stopped_.load(); }

  // Called once, at exit. Waits at most kExitWait, then leaves the thread to
  // the end of the process.
  void stop() {
    stopped_.store(true);
    if (::getpid() != pid_) return;  // a forked child, which has no loop thread
    if (std::this_thread::get_id() == thread_.get_id()) {  // exit from one of its handlers
      context_.stop();
      thread_.detach();
      return;
    }
    asio::post(context_, [this] { context_.stop(); });
    std::unique_lock<std::mutex> lock(mu_);
    if (finished_cv_.wait_for(lock, kExitWait, [this] { return finished_; })) {
      lock.unlock();
      thread_.join();
    } else {
      thread_.detach();
    }
  }

 private:
  void run() {
    for (;;) {
      try {
        context_.run();
        break;
      } catch (...) {
        // A handler's exception must not take the loop down.
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    finished_ = true;
    finished_cv_.notify_all();
  }

  const pid_t pid_;  // the process the thread runs in
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::condition_variable finished_cv_;
  bool finished_ = false;  // guarded by mu_
  std::thread thread_;     // last: it runs on the members above
};

// Started on first use; stopped, never destroyed, at exit: connections
// posted to it later are left to the end of the process.
BlockingLoop& blocking_loop() {
  struct StopAtExit {
    BlockingLoop* loop;
    ~StopAtExit() { loop->stop(); }
  };
  // OpenSSL registers its exit-time cleanup when it is first initialised.
  // Initialising it before this object exists makes exit stop the loop first
  // (exit runs what was registered last first).
  static StopAtExit stop_at_exit{[] {
    initialise_tls();
    return new BlockingLoop;
  }()};
  return *stop_at_exit.loop;
}

}  // namespace

asio::io_context& blocking_context() { return blocking_loop().context(); }

namespace {

bool is_blocking_context(const asio::execution_context* context) {
  return context != nullptr && context == started_blocking_context.load();
}

using ConnectionList = std::vector<std::unique_ptr<Connection>>;  // oldest first

}  // namespace

struct Transport::State : std::enable_shared_from_this<State> {
  std::string api_key;
  ClientOptions options;
  std::string base_url;
  Endpoint endpoint;
  bool key_is_sendable = true;
  std::mutex mu;
  std::shared_ptr<ssl::context> tls;  // guarded by mu; set on the first TLS connection
  // Idle connections by the execution context they belong to; only
  // contexts that are still alive. The blocking loop's list is swept.
  std::map<asio::execution_context*, ConnectionList> idle;  // guarded by mu
  bool sweeping = false;  // guarded by mu; a sweep of the blocking list is due

  ~State() {
    auto blocking = idle.find(started_blocking_context.load());
    if (blocking == idle.end()) return;
    // Closed on their own loop's thread, where their handlers run.
    asio::post(blocking_context(), [doomed = std::move(blocking->second)] {});
  }

  ssl::context& trust_store() {
    std::lock_guard<std::mutex> lock(mu);
    if (tls == nullptr) tls = shared_trust_store();
    return *tls;
  }

  // A usable idle connection of `context`, or null. Runs on `context`.
  std::unique_ptr<Connection> take_idle(asio::execution_context* context) {
    ConnectionList doomed;
    std::lock_guard<std::mutex> lock(mu);
    auto it = idle.find(context);
    if (it == idle.end()) return nullptr;
    ConnectionList& list = it->second;
    const Clock::time_point now = Clock::now();
    while (!list.empty()) {
      std::unique_ptr<Connection> connection = std::move(list.back());
      list.pop_back();
      if (now - connection->idle_since < kIdleExpiry && connection->usable()) return connection;
      doomed.push_back(std::move(connection));
    }
    return nullptr;
  }

  // Keeps `connection` for reuse. Runs on `context`.
  void put_idle(asio::execution_context* context, std::unique_ptr<Connection> connection) {
    connection->idle_since = Clock::now();
    ConnectionList doomed;  // expired ones, closed outside the lock
    std::unique_ptr<Connection> refused;
    bool sweep = false;
    {
      std::lock_guard<std::mutex> lock(mu);
      ConnectionList& list = idle[context];
      auto fresh = std::find_if(list.begin(), list.end(), [&](const auto& kept) {
        return connection->idle_since - kept->idle_since < kIdleExpiry;
      });
      doomed.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(fresh));
      list.erase(list.begin(), fresh);
      if (list.size() < kMaxIdleConnections) {
        list.push_back(std::move(connection));
      } else {
        refused = std::move(connection);
      }
      if (is_blocking_context(context) && !sweeping) sweeping = sweep = true;
    }
    if (sweep) asio::co_spawn(blocking_context(), sweep_blocking(weak_from_this()), asio::detached);
  }

  // Closes the expired idle connections of the blocking loop; when some are
  // left, returns when the oldest expires.
  std::optional<Clock::time_point> expire_blocking() {
    ConnectionList doomed;
    std::lock_guard<std::mutex> lock(mu);
    ConnectionList& list = idle[&blocking_context()];
    const Clock::time_point now = Clock::now();
    auto fresh = std::find_if(list.begin(), list.end(), [&](const auto& connection) {
      return now - connection->idle_since < kIdleExpiry;
    });
    doomed.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(fresh));
    list.erase(list.begin(), fresh);
    if (list.empty()) {
      sweeping = false;
      return std::nullopt;
    }
    return list.front()->idle_since + kIdleExpiry;
  }

  // Runs on the blocking loop while its idle list is not empty.
  static asio::awaitable<void> sweep_blocking(std::weak_ptr<State> weak) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      std::optional<Clock::time_point> next;
      if (std::shared_ptr<State> state = weak.lock()) next = state->expire_blocking();
      if (!next) co_return;
      timer.expires_at(*next);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // Called when `context` goes away: its sockets must not outlive it.
  void drop_idle(asio::execution_context* context) {
    ConnectionList doomed;
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = idle.find(context); it != idle.end()) {
      doomed = std::move(it->second);
      idle.erase(it);
    }
  }
};

namespace {

// Closes a context's idle pooled connections when the context shuts down.
class PoolJanitor : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit PoolJanitor(asio::execution_context& context) : service(context) {}

  void watch(const std::shared_ptr<Transport::State>& state) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(states_, [](const auto& w) { return w.expired(); });
    for (const auto& w : states_) {
      if (w.lock() == state) return;
    }
    states_.push_back(state);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Transport::State>> states;
    {
      std::lock_guard<std::mutex> lock(mu_);
      states.swap(states_);
    }
    for (const auto& w : states) {
      if (auto state = w.lock()) state->drop_idle(&context());
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<Transport::State>> states_;
};

asio::execution_context::id PoolJanitor::id;

Attempt unusable_request() {
  Attempt attempt;
  attempt.failure = Attempt::Failure::kConnection;
  attempt.retryable = false;
  return attempt;
}

// One try on the current executor's context. An idle connection that the
// peer has closed is passed over, and a request whose write failed on a
// reused connection goes out again, both within the try.
asio::awaitable<Attempt> send_on(std::shared_ptr<Transport::State> state, const std::string& body) {
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = deadline_after(start, state->options.timeout);
  const Clock::time_point connect_deadline =
      std::min(deadline, deadline_after(start, kConnectTimeout));
  auto executor = co_await asio::this_coro::executor;
  asio::execution_context* context = &asio::query(executor, asio::execution::context);
  const std::string head = request_head(state->endpoint, state->api_key, body);
  for (;;) {
    std::unique_ptr<Connection> connection = state->take_idle(context);
    const bool reused = connection != nullptr;
    if (!reused) {
      Attempt::Failure failure = Attempt::Failure::kNone;
      ssl::context* tls = state->endpoint.tls ? &state->trust_store() : nullptr;
      connection = co_await open_connection(state->endpoint, tls, connect_deadline, &failure);
      if (!connection) {
        Attempt attempt;
        attempt.failure = failure;
        co_return attempt;
      }
      if (!is_blocking_context(context)) asio::use_service<PoolJanitor>(*context).watch(state);
    }
    Exchange result = co_await exchange(*connection, head, body, reused, deadline);
    if (result.replay) continue;  // the pool runs dry, so this ends on a new connection
    if (result.keep && result.attempt.failure == Attempt::Failure::kNone) {
      state->put_idle(context, std::move(connection));
    }
    co_return std::move(result.attempt);
  }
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
  if (!state_->endpoint.valid || !state_->key_is_sendable) return unusable_request();
  // After exit has stopped the loop (a static object's destructor): fail, not hang.
  if (blocking_loop().stopped()) return unusable_request();
  auto promise = std::make_shared<std::promise<Attempt>>();
  std::future<Attempt> future = promise->get_future();
  asio::co_spawn(blocking_context(), send_on(state_, body),
                 [promise](std::exception_ptr error, Attempt attempt) {
                   if (error) {
                     promise->set_exception(error);
                   } else {
                     promise->set_value(std::move(attempt));
                   }
                 });
  return future.get();
}

asio::awaitable<Attempt> Transport::send_async(std::string body) {
  if (!state_->endpoint.valid || !state_->key_is_sendable) co_return unusable_request();
  co_return co_await send_on(state_, body);
}

std::string Transport::redact(std::string text) const {
  const std::string& key = state_->api_key;
  if (key.empty()) return text;
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

}  // namespace corvexa_core::openai::internal
