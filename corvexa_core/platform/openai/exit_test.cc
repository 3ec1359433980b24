// Returns from main while the blocking loop's thread is still busy and the
// idle TLS connection of a client destroyed just before waits behind it to be
// closed. OpenSSL frees what closing a connection uses in its exit-time
// cleanup, so the connection must be closed before that runs. Exits 0 when it
// was; else 1 (or with the sanitizer's report of what the late close touched).
// A blocking call made later in exit must fail at once (else 3).
#include <openssl/crypto.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "corvexa_core/platform/openai/internal/transport.h"
#include "corvexa_core/platform/openai/openai.h"
#include "corvexa_core/platform/openai/verdict_test.h"
#include "tests/support/model_server.h"

namespace openai = corvexa_core::openai;

namespace {

using namespace std::chrono_literals;
using openai::internal::blocking_context;

using openai_testing::Verdict;

std::mutex mu;
std::condition_variable changed;
bool exiting = false;         // guarded by mu
bool closed = false;          // guarded by mu; the idle connection has been closed
bool cleanup_ran = false;     // guarded by mu
bool closed_in_time = false;  // guarded by mu; closed when OpenSSL's cleanup began

// Registered last, so it runs first at exit.
void exit_begins() {
  std::lock_guard<std::mutex> lock(mu);
  exiting = true;
  changed.notify_all();
}

// Runs when OpenSSL's exit-time cleanup begins.
void openssl_cleanup_begins() {
  std::lock_guard<std::mutex> lock(mu);
  cleanup_ran = true;
  closed_in_time = closed;
}

// Registered before OpenSSL is first used, so it runs after OpenSSL's
// exit-time cleanup.
void exit_ends() {
  std::unique_lock<std::mutex> lock(mu);
  if (!cleanup_ran) {
    std::fputs("exit_test: OpenSSL's exit-time cleanup has not run\n", stderr);
    std::_Exit(2);
  }
  if (closed_in_time) return;
  std::fputs("exit_test: the idle TLS connection was closed after OpenSSL's exit-time cleanup\n",
             stderr);
  // Lets the late close run, so that the sanitizers show what it touches.
  changed.wait_for(lock, 5s, [] { return closed; });
  std::_Exit(1);
}

// A blocking call made at exit, after the loop has stopped, fails at once.
void call_after_stop() {
  auto outcome = std::make_shared<std::promise<bool>>();
  std::future<bool> failed = outcome->get_future();
  std::thread([outcome] {
    openai::ClientOptions options;
    options.base_url = "http://127.0.0.1:1/v1";
    options.max_retries = 0;
    openai::OpenAI client("sk-exit-test-0123456789", options);
    try {
      client.parse<Verdict>("gpt-test", {{"user", "Mark this.", std::nullopt}});
      outcome->set_value(false);
    } catch (const openai::APIConnectionError&) {
      outcome->set_value(true);
    }
  }).detach();
  if (failed.wait_for(10s) != std::future_status::ready) {
    std::fputs("exit_test: a blocking call made at exit hangs\n", stderr);
    std::_Exit(3);
  }
  if (!failed.get()) {
    std::fputs("exit_test: a blocking call made at exit succeeded\n", stderr);
    std::_Exit(3);
  }
}

// Waits until the blocking loop has run what is queued on it now.
void drain_blocking_loop() {
  std::promise<void> done;
  boost::asio::post(blocking_context(), [&done] { done.set_value(); });
  done.get_future().wait();
}

std::string verdict_of(openai::OpenAI& client) {
  return client.parse<Verdict>("gpt-test", {{"user", "Mark this.", std::nullopt}})
      .choices.at(0)
      .message.parsed->verdict;
}

testing_support::Reply ok(const testing_support::ReceivedRequest&) {
  return testing_support::Reply::json_content({{"verdict", "ok"}});
}

int run() {
  openai::ClientOptions options;
  options.max_retries = 0;
  {
    // Starts the blocking loop before anything has used OpenSSL.
    testing_support::ModelServer plain;
    plain.set_fallback(ok);
    options.base_url = plain.base_url();
    openai::OpenAI client("sk-exit-test-0123456789", options);
    if (verdict_of(client) != "ok") return 1;
  }
  testing_support::ModelServer server(testing_support::ModelServer::Options{.https = true});
  server.set_fallback(ok);
  const std::filesystem::path bundle =
      std::filesystem::temp_directory_path() /
      std::string("openai_exit_test_ca_").append(std::to_string(::getpid())).append(".pem");
  std::ofstream(bundle) << server.certificate_pem();
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  {
    options.base_url = server.base_url();
    openai::OpenAI client("sk-exit-test-0123456789", options);
    if (verdict_of(client) != "ok") return 1;
    OPENSSL_atexit(openssl_cleanup_begins);
    // The client's state is now owned by this thread alone.
    drain_blocking_loop();
    // Keeps the loop's thread busy until a little after exit begins.
    boost::asio::post(blocking_context(), [] {
      {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait_for(lock, 10s, [] { return exiting; });
      }
      std::this_thread::sleep_for(100ms);
    });
  }  // queues the idle connection's close behind
  boost::asio::post(blocking_context(), [] {
    std::lock_guard<std::mutex> lock(mu);
    closed = true;
    changed.notify_all();
  });
  std::filesystem::remove(bundle);
  return 0;
}

}  // namespace

int main() {
  std::atexit(exit_ends);
  std::atexit(call_after_stop);  // before the loop starts, so it runs after the loop stops
  int status = 1;
  try {
    status = run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "exit_test: %s\n", e.what());
  }
  if (status != 0) std::_Exit(status);
  std::atexit(exit_begins);
  return 0;
}
