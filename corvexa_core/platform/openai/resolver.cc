/*
 * Turns a host and port into TCP endpoints without blocking the coroutine that asks. A literal
 * address is answered at once; a name becomes a job for a small pool of detached threads, since
 * the system resolver blocks. The coroutine sleeps on a timer set to the deadline, and the thread
 * that finishes the job cancels that timer through the coroutine's executor. Both sides share the
 * job under its own mutex, so either can leave first: a late result is simply dropped with the
 * job.
 */
#include "corvexa_core/platform/openai/internal/resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvexa_core::openai::internal {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One lookup and the coroutine that may still wait for it.
struct Job {
  Job(std::string h, std::string p) : host(std::move(h)), port(std::move(p)) {}
  const std::string host;
  const std::string port;
  std::mutex mu;
  bool done = false;                     // guarded by mu
  bool waiting = false;                  // guarded by mu; the fields below are set while true
  std::vector<tcp::endpoint> endpoints;  // guarded by mu
  std::optional<asio::any_io_executor> executor;  // guarded by mu
  asio::steady_timer* timer = nullptr;            // guarded by mu; the waiter's
};

std::vector<tcp::endpoint> system_lookup(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::vector<tcp::endpoint> endpoints;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return endpoints;
  for (const addrinfo* info = list; info != nullptr; info = info->ai_next) {
    if (info->ai_family != AF_INET && info->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    // Keeps the copy below inside the endpoint's storage.
    if (info->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), info->ai_addr, info->ai_addrlen);
    endpoint.resize(info->ai_addrlen);
    endpoints.push_back(endpoint);
  }
  freeaddrinfo(list);
  return endpoints;
}

// The lookup threads. Never destroyed: a thread may still be inside the
// system resolver when the process exits.
class LookupPool {
 public:
  static LookupPool& instance() {
    static LookupPool* pool = new LookupPool;
    return *pool;
  }

  void submit(std::shared_ptr<Job> job) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(job));
    // A thread starts only when none is idle and the limit allows it. With all threads busy at the
    // limit the notify reaches no one, but the job is not lost: run() tests the queue before it
    // sleeps.
    if (idle_ == 0 && threads_ < kLookupThreads) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else {
      wake_.notify_one();
    }
  }

  void set_lookup(LookupFunction lookup) {
    std::lock_guard<std::mutex> lock(mu_);
    lookup_ = std::move(lookup);
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      // Copied under the lock, so a replacement set meanwhile does not disturb a running lookup.
      // The lock is then released, or one slow name would hold up submit() and the other threads.
      LookupFunction lookup = lookup_;
      lock.unlock();
      bool wanted;
      {
        std::lock_guard<std::mutex> job_lock(job->mu);
        wanted = job->waiting;
      }
      std::vector<tcp::endpoint> endpoints;
      // A waiter that gave up while its job was queued has cleared the flag, so no lookup is spent
      // on it.
      if (wanted)
        endpoints = lookup ? lookup(job->host, job->port) : system_lookup(job->host, job->port);
      finish(job, std::move(endpoints));
      lock.lock();
    }
  }

  // Hands the result over and wakes the waiter, if one still waits.
  static void finish(const std::shared_ptr<Job>& job, std::vector<tcp::endpoint> endpoints) {
    std::lock_guard<std::mutex> lock(job->mu);
    job->done = true;
    job->endpoints = std::move(endpoints);
    if (!job->waiting) return;
    // Posted, not called here, because a timer must not be used from two threads at once. The
    // handler keeps the job alive and tests the pointer again, as the coroutine may be gone by the
    // time it runs.
    asio::post(*job->executor, [job] {
      std::lock_guard<std::mutex> wake_lock(job->mu);
      if (job->timer != nullptr) job->timer->cancel();
    });
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;  // guarded by mu_
  int threads_ = 0;                         // guarded by mu_
  int idle_ = 0;                            // guarded by mu_
  LookupFunction lookup_;                   // guarded by mu_
};

// Ends the wait of a coroutine however it ends, its frame destroyed included.
class WaitRegistration {
 public:
  WaitRegistration(Job& job, asio::any_io_executor executor, asio::steady_timer& timer)
      : job_(job) {
    std::lock_guard<std::mutex> lock(job_.mu);
    job_.waiting = true;
    job_.executor = std::move(executor);
    job_.timer = &timer;
  }
  ~WaitRegistration() {
    std::lock_guard<std::mutex> lock(job_.mu);
    job_.waiting = false;
    job_.executor.reset();
    job_.timer = nullptr;
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;

 private:
  Job& job_;
};

}  // namespace

asio::awaitable<Resolution> resolve(std::string host, std::string port,
                                    std::chrono::steady_clock::time_point deadline) {
  Resolution out;
  unsigned long port_number = 0;
  for (char c : port) {
    port_number = port_number * 10 + static_cast<unsigned long>(c - '0');
    // Tested after each digit, so a long number cannot overflow: "70000" passes at 7000 and
    // returns at 70000 without endpoints.
    if (port_number > 65535) co_return out;
  }
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) {
    out.status = Resolution::Status::kOk;
    out.endpoints.emplace_back(address, static_cast<unsigned short>(port_number));
    co_return out;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    out.status = Resolution::Status::kTimeout;
    co_return out;
  }
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto job = std::make_shared<Job>(std::move(host), std::move(port));
  // Must come before submit(), or a quick thread would see no waiter and skip the lookup. Declared
  // after the timer and the job, it is destroyed before them and clears the pointer while the
  // timer still exists.
  WaitRegistration registration(*job, executor, timer);
  LookupPool::instance().submit(job);
  // Ends at the deadline, or earlier when the lookup thread cancels it.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Declared after the registration, so it unlocks before that destructor takes the same mutex.
  std::lock_guard<std::mutex> lock(job->mu);
  // The flag decides, not the timer's error code: a result that lands just as the deadline fires
  // still counts. A finished job without endpoints leaves the initial status in place.
  if (!job->done) {
    out.status = Resolution::Status::kTimeout;
  } else if (!job->endpoints.empty()) {
    out.status = Resolution::Status::kOk;
    out.endpoints = std::move(job->endpoints);
  }
  co_return out;
}

// Reaches jobs that no thread has taken yet; an empty function brings the system lookup back.
void set_lookup_for_testing(LookupFunction lookup) {
  LookupPool::instance().set_lookup(std::move(lookup));
}

}  // namespace corvexa_core::openai::internal
