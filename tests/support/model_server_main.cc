// Serves the stand-in model on 127.0.0.1:PORT until SIGINT or SIGTERM. Every
// request gets a completion whose content fits the request's JSON Schema;
// answersheet parsing and answer evaluation are answered from what the
// request says (request_replies.h). With --port 0 the server takes a free
// port; the first line printed names it.
//
//   model_server_main --port N

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include "tests/support/model_server.h"
#include "tests/support/request_replies.h"

namespace {

int Usage() {
  std::cerr << "usage: model_server_main --port N\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--port") != 0) return Usage();
  const std::string text = argv[2];
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port > 65535) return Usage();

  // Block the stop signals before the server thread starts, so that thread
  // inherits the mask and sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testing_support::ModelServer::Options options;
  options.port = static_cast<uint16_t>(port);
  std::unique_ptr<testing_support::ModelServer> server;
  try {
    server = std::make_unique<testing_support::ModelServer>(options);
  } catch (const std::exception& e) {
    std::cerr << "model_server_main: cannot serve on port " << port << ": " << e.what() << "\n";
    return 1;
  }
  server->set_fallback([](const testing_support::ReceivedRequest& request) {
    testing_support::Reply reply =
        testing_support::Reply::json_content(testing_support::content_from_request(request.body));
    reply.usage = testing_support::Reply::Usage{.prompt_tokens = 100, .completion_tokens = 50};
    return reply;
  });
  std::cout << "Serving on " << server->base_url() << std::endl;

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
