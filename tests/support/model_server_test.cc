/*
 * Drives a ModelServer over real loopback sockets and checks both what it sends and what it
 * counts. A test scripts the server with enqueue or set_fallback, connects a Client or TlsClient,
 * sends requests built by MakeRequest and Chat, and compares the reply with the script.
 * BasicClient holds the blocking read and write path that plain and TLS connections share. Servers
 * are local to a test, so request and connection counts start from zero in each. The
 * content_for_schema tests call that function directly and need no server.
 */
#include "tests/support/model_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace testing_support {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using nlohmann::json;
using Response = http::response<http::string_body>;

http::request<http::string_body> MakeRequest(const std::string& body,
                                             const std::string& target = "/v1/chat/completions",
                                             http::verb method = http::verb::post) {
  // 11 is Beast's notation for HTTP/1.1, where a connection stays open unless a side asks to close
  // it; the tests that send several requests through one client rely on that.
  http::request<http::string_body> request{method, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  request.set(http::field::authorization, "Bearer test-key");
  request.body() = body;
  // Must follow the body assignment, because it derives Content-Length from the body.
  request.prepare_payload();
  return request;
}

// The model name doubles as a tag: fallbacks read it to pick or echo a reply, and tests match it
// to tell requests apart.
std::string Chat(const std::string& model) {
  return json{{"model", model}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}}
      .dump();
}

// A blocking HTTP/1.1 client over one connection, plain or TLS.
template <class Stream>
class BasicClient {
 public:
  // The arguments after the io_context go to the stream, so a plain socket takes none and a TLS
  // stream takes its ssl context.
  template <class... Args>
  explicit BasicClient(Args&&... args) : stream_(io_, std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }
  boost::asio::io_context& io() { return io_; }

  // Throws if the write fails. Sending apart from receiving lets a test leave a request pending
  // while it does something else.
  void Send(const http::request<http::string_body>& request) { http::write(stream_, request); }

  // The next response, or the read error.
  std::optional<Response> Receive(boost::system::error_code* error = nullptr) {
    Response response;
    boost::system::error_code ec;
    // Reading stops at the end of one message. A connection closed before any byte gives
    // end_of_stream, and one closed inside a message gives partial_message.
    http::read(stream_, buffer_, response, ec);
    // Also written on success, so a stale error from an earlier call is cleared.
    if (error) *error = ec;
    if (ec) return std::nullopt;
    return response;
  }

  // Turns a read error into an exception, so a test that expects a reply fails with the cause
  // instead of using an empty optional.
  Response Exchange(const http::request<http::string_body>& request) {
    Send(request);
    boost::system::error_code ec;
    auto response = Receive(&ec);
    if (!response) throw boost::system::system_error(ec);
    return *response;
  }

 private:
  // Declared before the stream, which is constructed from it and must be destroyed first.
  boost::asio::io_context io_;
  Stream stream_;
  // Kept across calls, because a read may take in bytes of the next response, which the next
  // Receive then needs.
  boost::beast::flat_buffer buffer_;
};

class Client : public BasicClient<tcp::socket> {
 public:
  // Connects at once and throws if nothing listens, so a constructed Client has an open
  // connection.
  explicit Client(uint16_t port) {
    stream().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
};

// Throws when the body is not JSON, so tests of malformed bodies compare the body text directly.
json ParseBody(const Response& response) { return json::parse(response.body()); }

TEST(ModelServerTest, ServesScriptedReplyAndRecordsRequest) {
  ModelServer server;
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
  EXPECT_EQ(server.localhost_base_url(),
            "http://localhost:" + std::to_string(server.port()) + "/v1");
  EXPECT_TRUE(server.certificate_pem().empty());

  // The reply sets only the two token counts; the total of 19 expected below is the server's own
  // sum, 12 + 7.
  Reply reply = Reply::json_content(json{{"score", 3}});
  reply.usage = Reply::Usage{.prompt_tokens = 12, .completion_tokens = 7};
  server.enqueue(reply);

  Client client(server.port());
  const std::string body = Chat("gpt-test");
  Response response = client.Exchange(MakeRequest(body));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(response[http::field::content_type], "application/json");

  json completion = ParseBody(response);
  EXPECT_EQ(completion["id"], "chatcmpl-test-1");
  EXPECT_EQ(completion["object"], "chat.completion");
  EXPECT_TRUE(completion["created"].is_number_integer());
  EXPECT_EQ(completion["model"], "gpt-test");
  ASSERT_EQ(completion["choices"].size(), 1u);
  const json& choice = completion["choices"][0];
  EXPECT_EQ(choice["index"], 0);
  EXPECT_EQ(choice["finish_reason"], "stop");
  // The content is JSON text inside a string, not a nested object, so it has to be parsed a second
  // time to be read as JSON.
  EXPECT_EQ(choice["message"],
            (json{{"role", "assistant"}, {"content", "{\"score\":3}"}, {"refusal", nullptr}}));
  EXPECT_EQ(completion["usage"],
            (json{{"prompt_tokens", 12}, {"completion_tokens", 7}, {"total_tokens", 19}}));

  // Read after the exchange has finished, by which time the request must be recorded.
  std::vector<ReceivedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  // Recorded headers are looked up by lower-case name, whatever case the client sent.
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer test-key");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  // The raw body is compared byte for byte with what was sent, and the parsed body is checked
  // separately.
  EXPECT_EQ(requests[0].raw_body, body);
  EXPECT_EQ(requests[0].body["model"], "gpt-test");
}

// Runs its cases over one connection, each consuming the single reply enqueued for it, so a case
// that left its reply unused would shift the ones after it.
TEST(ModelServerTest, CompletionShapeFollowsReply) {
  struct Case {
    const char* name;
    Reply reply;
    json expected_message;
    std::string expected_finish_reason;
  };
  Reply refusal;
  refusal.refusal = "I cannot help with that.";
  Reply null_content;
  null_content.content_null = true;
  // Valid content with a finish reason of its own shows that the reason is copied from the reply
  // and not worked out from the content.
  Reply cut_short = Reply::json_content(json::object());
  cut_short.finish_reason = "length";
  const std::vector<Case> cases = {
      {"refusal", refusal,
       json{{"role", "assistant"}, {"content", nullptr}, {"refusal", "I cannot help with that."}},
       "stop"},
      {"null content", null_content,
       json{{"role", "assistant"}, {"content", nullptr}, {"refusal", nullptr}}, "stop"},
      {"length", cut_short, json{{"role", "assistant"}, {"content", "{}"}, {"refusal", nullptr}},
       "length"},
  };
  ModelServer server;
  Client client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    json completion = ParseBody(client.Exchange(MakeRequest(Chat("m"))));
    EXPECT_EQ(completion["choices"][0]["message"], c.expected_message);
    EXPECT_EQ(completion["choices"][0]["finish_reason"], c.expected_finish_reason);
    EXPECT_FALSE(completion.contains("usage"));  // no Reply::usage, no usage field
  }
}

// One scripted reply and three requests: the first takes the script, and the next two reach the
// fallback, which sees the parsed request and can echo its model.
TEST(ModelServerTest, FallbackServesAfterScriptedRepliesRunOut) {
  ModelServer server;
  server.enqueue(Reply::json_content(json{{"from", "script"}}));
  server.set_fallback([](const ReceivedRequest& request) {
    return Reply::json_content(json{{"from", "fallback"}, {"model", request.body["model"]}});
  });
  Client client(server.port());
  auto content = [&](const std::string& model) {
    Response response = client.Exchange(MakeRequest(Chat(model)));
    EXPECT_EQ(response.result_int(), 200);
    // Parses twice, first the HTTP body and then the JSON text held in the message content.
    return json::parse(ParseBody(response)["choices"][0]["message"]["content"].get<std::string>());
  };
  EXPECT_EQ(content("a"), (json{{"from", "script"}}));
  EXPECT_EQ(content("b"), (json{{"from", "fallback"}, {"model", "b"}}));
  EXPECT_EQ(content("c"), (json{{"from", "fallback"}, {"model", "c"}}));
}

// With neither a script nor a fallback the client still gets a well-formed error body, and the
// request is counted all the same.
TEST(ModelServerTest, AnswersServerErrorWhenNothingIsScripted) {
  ModelServer server;
  Client client(server.port());
  Response response = client.Exchange(MakeRequest(Chat("m")));
  EXPECT_EQ(response.result_int(), 500);
  json body = ParseBody(response);
  EXPECT_TRUE(body["error"]["message"].is_string());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(ModelServerTest, FallbackThatThrowsGivesServerError) {
  ModelServer server;
  server.set_fallback([](const ReceivedRequest& request) -> Reply {
    // Chat sends no such key, so at() throws inside the fallback while the server is handling the
    // request.
    return Reply::json_content(request.body.at("missing"));
  });
  Client client(server.port());
  EXPECT_EQ(client.Exchange(MakeRequest(Chat("m"))).result_int(), 500);
  EXPECT_EQ(client.Exchange(MakeRequest(Chat("m"))).result_int(), 500);  // still serving
}

// The 404 must not use up the queued reply, which the chat request after it receives. Both
// requests are recorded, in order of arrival.
TEST(ModelServerTest, OtherTargetsGetNotFoundAndKeepTheScript) {
  ModelServer server;
  server.enqueue(Reply::json_content(json{{"kept", true}}));
  Client client(server.port());
  Response missing = client.Exchange(MakeRequest("", "/v1/models", http::verb::get));
  EXPECT_EQ(missing.result_int(), 404);
  Response served = client.Exchange(MakeRequest(Chat("m")));
  EXPECT_EQ(served.result_int(), 200);
  EXPECT_EQ(ParseBody(served)["choices"][0]["message"]["content"], "{\"kept\":true}");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/v1/models");
}

TEST(ModelServerTest, RawBodiesAndStatusesAreSentAsScripted) {
  struct Case {
    const char* name;
    Reply reply;
    unsigned expected_status;
    std::string expected_body;
  };
  Reply rate_limited = Reply::status_error(429, R"({"error":{"message":"slow down"}})");
  rate_limited.headers["Retry-After"] = "3";
  // The status is left at its default, which the case below expects to be 200: a successful
  // response whose body does not parse.
  Reply malformed;
  malformed.raw_body = "this is not json";
  const std::vector<Case> cases = {
      {"rate limited", rate_limited, 429, R"({"error":{"message":"slow down"}})"},
      {"bad request", Reply::status_error(400, "bad"), 400, "bad"},
      {"malformed 200", malformed, 200, "this is not json"},
  };
  ModelServer server;
  Client client(server.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.enqueue(c.reply);
    Response response = client.Exchange(MakeRequest(Chat("m")));
    EXPECT_EQ(response.result_int(), c.expected_status);
    EXPECT_EQ(response.body(), c.expected_body);
    // Checks that scripted headers such as Retry-After reach the client; a reply without headers
    // passes through with nothing to check.
    for (const auto& [name, value] : c.reply.headers) EXPECT_EQ(response[name], value);
  }
}

// Completion ids count up per server, and connections are numbered from 1. Two requests on the
// first connection and one on the second therefore record as 1, 1, 2.
TEST(ModelServerTest, KeepAliveServesManyRequestsPerConnection) {
  ModelServer server;
  server.set_fallback([](const ReceivedRequest&) { return Reply::json_content(json::object()); });
  {
    // The scope closes the first client before the second connects.
    Client client(server.port());
    EXPECT_EQ(ParseBody(client.Exchange(MakeRequest(Chat("m"))))["id"], "chatcmpl-test-1");
    EXPECT_EQ(ParseBody(client.Exchange(MakeRequest(Chat("m"))))["id"], "chatcmpl-test-2");
    EXPECT_EQ(server.connections_accepted(), 1u);
    EXPECT_EQ(server.request_count(), 2u);
  }
  Client second(server.port());
  EXPECT_EQ(second.Exchange(MakeRequest(Chat("m"))).result_int(), 200);
  EXPECT_EQ(server.connections_accepted(), 2u);
  // Each exchange finishes before the next begins, so two requests never overlap although three
  // were served.
  EXPECT_EQ(server.max_in_flight(), 1u);
  std::vector<size_t> connections;
  for (const ReceivedRequest& request : server.requests())
    connections.push_back(request.connection);
  EXPECT_EQ(connections, (std::vector<size_t>{1, 1, 2}));
}

TEST(ModelServerTest, ConnectionCloseRequestEndsTheConnection) {
  ModelServer server;
  server.set_fallback([](const ReceivedRequest&) { return Reply::json_content(json::object()); });
  Client client(server.port());
  auto request = MakeRequest(Chat("m"));
  // On HTTP/1.1 this adds a Connection: close header, which the server has to honour after
  // replying and repeat in its response.
  request.keep_alive(false);
  Response response = client.Exchange(request);
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_FALSE(response.keep_alive());
  boost::system::error_code ec;
  // Nothing more was sent, so this read can end only through the server closing; a clean close
  // between messages shows as end_of_stream.
  EXPECT_FALSE(client.Receive(&ec));
  EXPECT_EQ(ec, http::error::end_of_stream);
}

// Polls until the server has read `count` requests, for at most a minute.
bool WaitForRequests(const ModelServer& server, size_t count) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.request_count() < count && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Reads the count once more, so a request that arrives just at the deadline still counts as
  // success.
  return server.request_count() >= count;
}

// The server lives on the heap so that the test can destroy it while both clients are still
// connected.
TEST(ModelServerTest, DelayedReplyDoesNotBlockOtherConnectionsAndShutdownEndsIt) {
  auto server = std::make_unique<ModelServer>();
  server->set_fallback([](const ReceivedRequest& request) {
    Reply reply = Reply::json_content(json{{"model", request.body["model"]}});
    // An hour is far longer than the test may take, so finishing at all shows that neither the
    // fast client nor the shutdown waited for it.
    if (request.body["model"] == "slow") reply.delay = std::chrono::hours(1);
    return reply;
  });
  Client slow(server->port());
  slow.Send(MakeRequest(Chat("slow")));
  // The slow request must be in before the fast one is sent; otherwise the two might not overlap
  // and max_in_flight could stay at 1.
  ASSERT_TRUE(WaitForRequests(*server, 1));

  Client fast(server->port());
  Response response = fast.Exchange(MakeRequest(Chat("fast")));
  EXPECT_EQ(response.result_int(), 200);
  EXPECT_EQ(server->max_in_flight(), 2u);

  // Stopping the server with a reply still waiting and keep-alive connections
  // open returns, and the waiting client sees its connection end.
  server.reset();
  boost::system::error_code ec;
  EXPECT_FALSE(slow.Receive(&ec));
  // Any error will do, since how the connection ends during shutdown is left open.
  EXPECT_TRUE(ec);
}

// The first queued reply is the broken one, and the second is for the client that connects
// afterwards to show that the server survived.
TEST(ModelServerTest, DropAndTruncateEndTheConnectionWithoutAFullReply) {
  struct Case {
    const char* name;
    Reply reply;
  };
  Reply drop = Reply::json_content(json{{"never", "sent"}});
  drop.drop_connection = true;
  Reply truncate = Reply::json_content(json{{"half", "sent"}});
  truncate.truncate_body = true;
  const std::vector<Case> cases = {{"drop", drop}, {"truncate", truncate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ModelServer server;
    server.enqueue(c.reply);
    server.enqueue(Reply::json_content(json::object()));
    {
      Client client(server.port());
      client.Send(MakeRequest(Chat("m")));
      boost::system::error_code ec;
      EXPECT_FALSE(client.Receive(&ec));
      // Dropping before any byte gives end_of_stream, and stopping partway through the response
      // gives partial_message. Either is accepted for both cases.
      EXPECT_TRUE(ec == http::error::end_of_stream || ec == http::error::partial_message)
          << ec.message();
    }
    // The server goes on serving new connections.
    Client next(server.port());
    EXPECT_EQ(next.Exchange(MakeRequest(Chat("m"))).result_int(), 200);
  }
}

// A client's socket reports the end of the stream by the time the server
// counts the connection closed.
TEST(ModelServerTest, CloseAfterReplyIsSeenByTheClientWhenCounted) {
  ModelServer server;
  Reply closing = Reply::json_content(json::object());
  closing.close_after_reply = true;
  server.enqueue(closing);
  Client client(server.port());
  Response response = client.Exchange(MakeRequest(Chat("m")));
  // The response itself announces keep-alive, so the client can learn of the close only from the
  // socket.
  EXPECT_TRUE(response.keep_alive());
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (server.connections_closed() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(server.connections_closed(), 1u);
  char byte;
  // Peeking without waiting returns 0 only if the end of the stream has already arrived. If the
  // close were counted too early, the call would return -1 instead.
  EXPECT_EQ(::recv(client.stream().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT), 0);
}

// The first two requests are answered only once the second is in.
TEST(ModelServerTest, HeldReplyWaitsForTheRequestCount) {
  ModelServer server;
  server.set_fallback([](const ReceivedRequest&) {
    Reply reply = Reply::json_content(json::object());
    // The first request finds a count of 1 and is held; the second raises it to 2 and releases
    // both. The third arrives with the count already past 2.
    reply.hold_until_requests = 2;
    return reply;
  });
  Client first(server.port());
  first.Send(MakeRequest(Chat("first")));
  // Without this wait the second request might be read first, and the test would not show that the
  // first was held.
  ASSERT_TRUE(WaitForRequests(server, 1));
  Client second(server.port());
  EXPECT_EQ(second.Exchange(MakeRequest(Chat("second"))).result_int(), 200);
  EXPECT_EQ(first.Receive()->result_int(), 200);
  EXPECT_EQ(server.max_in_flight(), 2u);
  Client third(server.port());  // the count is reached: no wait
  EXPECT_EQ(third.Exchange(MakeRequest(Chat("third"))).result_int(), 200);
}

// While the server reads nothing, a client's socket takes fewer bytes than
// the bound: with the send buffer the kernel grows, and with one set small.
TEST(ModelServerTest, UnreadBytesStayUnderTheBound) {
  // 0 leaves the send buffer to the kernel's automatic sizing; 64 << 10 fixes it at a requested
  // 65536 bytes.
  for (int send_buffer : {0, 64 << 10}) {
    SCOPED_TRACE(send_buffer);
    // The read delay outlasts the test, so bytes sent can only pile up in the socket buffers of
    // the two ends.
    ModelServer server(
        ModelServer::Options{.read_delay = std::chrono::hours(1), .receive_buffer = 64 << 10});
    Client client(server.port());
    const int fd = client.stream().native_handle();
    std::optional<size_t> reported;
    if (send_buffer > 0) {
      int value = send_buffer;
      socklen_t length = sizeof value;
      ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value), 0);
      // The size in force can differ from the one requested, for example because Linux doubles it,
      // so the bound is computed from the value read back.
      ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &length), 0);
      reported = static_cast<size_t>(value);
    }
    // The optional is empty when the kernel sizes the buffer, and the bound then has to allow for
    // its growth.
    const size_t bound = server.unread_bytes_bound(reported);
    const std::string chunk(64 << 10, 'x');
    size_t written = 0;
    // Writes until the socket has taken nothing for a while (or past the bound).
    pollfd writable{fd, POLLOUT, 0};
    // Poll returns 0 after 200 ms without room, which ends the loop. The check against the bound
    // stops it too if the socket takes more than it should.
    while (written <= bound && ::poll(&writable, 1, 200) == 1) {
      // The flags make a full buffer return at once instead of blocking, and a closed peer return
      // an error instead of raising SIGPIPE. A send may take only part of the chunk, so the
      // returned count is added.
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    // Guards against passing for the wrong reason: if nothing had been written, the upper bound
    // would hold trivially.
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, bound);
  }
}

// Eight threads send ten requests each, 80 in all, and each thread keeps to one connection.
TEST(ModelServerTest, ManyClientsAtOnce) {
  ModelServer server;
  server.set_fallback([](const ReceivedRequest& request) {
    return Reply::json_content(json{{"echo", request.body["model"]}});
  });
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 10;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the main thread reads after the joins, so no lock
  // is needed.
  std::vector<int> served(kClients, 0);
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, i] {
      Client client(server.port());
      for (int r = 0; r < kRequestsEach; ++r) {
        // Names such as 3-7 are unique across threads, so a reply delivered to the wrong
        // connection would not match.
        std::string model = std::to_string(i) + "-" + std::to_string(r);
        Response response = client.Exchange(MakeRequest(Chat(model)));
        json content =
            json::parse(ParseBody(response)["choices"][0]["message"]["content"].get<std::string>());
        if (content["echo"] == model) ++served[i];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(served[i], kRequestsEach);
  EXPECT_EQ(server.request_count(), static_cast<size_t>(kClients * kRequestsEach));
  EXPECT_EQ(server.connections_accepted(), static_cast<size_t>(kClients));
  // A client has at most one request outstanding, so 8 is the ceiling; how many really overlap
  // depends on scheduling.
  EXPECT_LE(server.max_in_flight(), static_cast<size_t>(kClients));
}

TEST(ModelServerTest, FixedPortOption) {
  uint16_t port;
  {
    // The probe takes a free port and gives it up at the end of the scope, which must come before
    // the second server binds the same number.
    ModelServer probe;
    port = probe.port();
  }
  ModelServer::Options options;
  options.port = port;
  ModelServer server(options);
  EXPECT_EQ(server.port(), port);
  server.enqueue(Reply::json_content(json::object()));
  Client client(port);
  EXPECT_EQ(client.Exchange(MakeRequest(Chat("m"))).result_int(), 200);
}

TEST(ContentForSchemaTest, FillsNestedSchemaWithDefs) {
  // Covers a reference from the root into the definitions and another from Criterion to Level,
  // along with arrays, an enum, anyOf and the scalar types.
  const json schema = json::parse(R"({
    "$defs": {
      "Criterion": {
        "additionalProperties": false,
        "properties": {
          "description": {"title": "Description", "type": "string"},
          "marks": {"title": "Marks", "type": "number"},
          "levels": {"items": {"$ref": "#/$defs/Level"}, "title": "Levels", "type": "array"}
        },
        "required": ["description", "marks", "levels"],
        "title": "Criterion", "type": "object"
      },
      "Level": {
        "properties": {
          "rank": {"title": "Rank", "type": "integer"},
          "note": {"anyOf": [{"type": "string"}, {"type": "null"}]}
        },
        "title": "Level", "type": "object"
      }
    },
    "additionalProperties": false,
    "properties": {
      "criteria": {"items": {"$ref": "#/$defs/Criterion"}, "title": "Criteria", "type": "array"},
      "total": {"title": "Total", "type": "integer"},
      "passed": {"title": "Passed", "type": "boolean"},
      "grade": {"enum": ["A", "B"], "type": "string"},
      "tags": {"items": {"type": "string"}, "type": "array"}
    },
    "required": ["criteria", "total", "passed", "grade", "tags"],
    "title": "Rubric", "type": "object"
  })");
  const json request = {
      {"model", "m"},
      {"response_format",
       {{"type", "json_schema"},
        {"json_schema", {{"name", "Rubric"}, {"schema", schema}, {"strict", true}}}}}};
  // The expected fill is "text" for strings, 1.0 for numbers, 0 for integers, false for booleans,
  // the first enum value, the first anyOf branch and one item per array. Level lists no required
  // properties, yet both of its properties are filled.
  const json expected = json::parse(R"({
    "criteria": [{"description": "text", "marks": 1.0,
                  "levels": [{"rank": 0, "note": "text"}]}],
    "total": 0, "passed": false, "grade": "A", "tags": ["text"]
  })");
  json content = content_for_schema(request);
  EXPECT_EQ(content, expected);
  // The comparison above treats 1 and 1.0 as equal, so the number types need checks of their own.
  EXPECT_TRUE(content["criteria"][0]["marks"].is_number_float());
  EXPECT_TRUE(content["total"].is_number_integer());
}

// A request without a response format and a null body both lead to an empty object rather than an
// exception.
TEST(ContentForSchemaTest, NoSchemaGivesEmptyObject) {
  EXPECT_EQ(content_for_schema(json{{"model", "m"}}), json::object());
  EXPECT_EQ(content_for_schema(json(nullptr)), json::object());
}

// Node contains an array of Node, so filling every array with one item would never finish. The
// test fixes only the outer shape, not the depth at which expansion stops.
TEST(ContentForSchemaTest, RecursiveSchemaEnds) {
  const json schema = json::parse(R"({
    "$defs": {"Node": {"type": "object", "properties": {
      "children": {"type": "array", "items": {"$ref": "#/$defs/Node"}}}}},
    "$ref": "#/$defs/Node"
  })");
  json content =
      content_for_schema(json{{"response_format", {{"json_schema", {{"schema", schema}}}}}});
  EXPECT_TRUE(content.is_object());
  EXPECT_TRUE(content["children"].is_array());
}

// --- HTTPS -----------------------------------------------------------------

class TlsClient : public BasicClient<asio::ssl::stream<tcp::socket>> {
 public:
  // Connects and sets up verification but does not start TLS, so Handshake must succeed before any
  // Exchange. The connection goes to loopback whatever the host says; host is only the name the
  // certificate is checked against.
  TlsClient(asio::ssl::context& context, uint16_t port, const std::string& host)
      : BasicClient(context) {
    stream().next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Sends the host name in the handshake, which needs to be set before the handshake starts.
    SSL_set_tlsext_host_name(stream().native_handle(), host.c_str());
    stream().set_verify_mode(asio::ssl::verify_peer);
    stream().set_verify_callback(asio::ssl::host_name_verification(host));
  }
  // Returns the error instead of throwing, since several tests expect the handshake to fail.
  boost::system::error_code Handshake() {
    boost::system::error_code ec;
    stream().handshake(asio::ssl::stream_base::client, ec);
    return ec;
  }
};

// Loads no system certificates, so a handshake succeeds only with a certificate that the given PEM
// vouches for.
asio::ssl::context TrustingContext(const std::string& pem) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  context.add_certificate_authority(asio::buffer(pem));
  return context;
}

TEST(ModelServerHttpsTest, HandshakeVerifiesGeneratedCertificate) {
  ModelServer server(ModelServer::Options{.https = true});
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.base_url(), "https://127.0.0.1:" + port + "/v1");
  EXPECT_EQ(server.localhost_base_url(), "https://localhost:" + port + "/v1");
  const std::string pem = server.certificate_pem();
  // rfind with position 0 matches only at the start of the string, so this is a prefix test.
  ASSERT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  server.set_fallback([](const ReceivedRequest&) { return Reply::json_content(json::object()); });

  // The one certificate has to be valid for both names. Two connections with two requests each
  // give the counts of 2 and 4 below.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    asio::ssl::context context = TrustingContext(pem);
    TlsClient client(context, server.port(), host);
    ASSERT_FALSE(client.Handshake());
    // Two requests over the one TLS connection.
    EXPECT_EQ(client.Exchange(MakeRequest(Chat("m"))).result_int(), 200);
    EXPECT_EQ(client.Exchange(MakeRequest(Chat("m"))).result_int(), 200);
  }
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_EQ(server.request_count(), 4u);
}

TEST(ModelServerHttpsTest, CertificateFileTrustedThroughSslCertFile) {
  ModelServer server(ModelServer::Options{.https = true});
  server.enqueue(Reply::json_content(json::object()));
  // The port in the name keeps servers running at the same time from sharing a file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("model_server_test_" + std::to_string(server.port()) + ".pem");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // read.
  std::ofstream(file) << server.certificate_pem();

  const char* previous = std::getenv("SSL_CERT_FILE");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  setenv("SSL_CERT_FILE", file.c_str(), 1);
  asio::ssl::context context(asio::ssl::context::tls_client);
  // OpenSSL reads the variable and loads the file during this call, so the environment can be
  // restored and the file removed before the handshake.
  context.set_default_verify_paths();
  if (saved) {
    setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  std::filesystem::remove(file);

  TlsClient client(context, server.port(), "127.0.0.1");
  ASSERT_FALSE(client.Handshake());
  EXPECT_EQ(client.Exchange(MakeRequest(Chat("m"))).result_int(), 200);
}

// Three separate causes of refusal: no trusted certificate at all, a trusted one with the wrong
// host name, and trust in a different server's certificate.
TEST(ModelServerHttpsTest, UntrustedOrMismatchedCertificateIsRefused) {
  ModelServer server(ModelServer::Options{.https = true});
  {
    asio::ssl::context untrusted(asio::ssl::context::tls_client);
    TlsClient client(untrusted, server.port(), "127.0.0.1");
    EXPECT_TRUE(client.Handshake());
  }
  {
    asio::ssl::context context = TrustingContext(server.certificate_pem());
    TlsClient client(context, server.port(), "example.com");
    EXPECT_TRUE(client.Handshake());
  }
  // A certificate made by another server is not this one's.
  ModelServer other(ModelServer::Options{.https = true});
  asio::ssl::context context = TrustingContext(other.certificate_pem());
  TlsClient client(context, server.port(), "127.0.0.1");
  EXPECT_TRUE(client.Handshake());
  // A refused handshake must not be recorded as a request.
  EXPECT_EQ(server.request_count(), 0u);
}

// Shutdown has to return although one connection sent bytes that are not TLS and another sent
// nothing, so neither handshake can complete.
TEST(ModelServerHttpsTest, StopsWithAConnectionMidHandshake) {
  auto server = std::make_unique<ModelServer>(ModelServer::Options{.https = true});
  Client silent(server->port());        // connects and never starts TLS
  silent.Send(MakeRequest(Chat("m")));  // plain HTTP to a TLS port
  Client idle(server->port());
  server.reset();
  boost::system::error_code ec;
  EXPECT_FALSE(idle.Receive(&ec));
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace testing_support
