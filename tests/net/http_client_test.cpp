#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "support/fake_server.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/net/multipart.hpp"
#include "support/run_task.hpp"
#include "net_test_kit.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace net = qorv_core::net;
using qorv_core::Task;
using qorv_test::FakeServer;
using qorv_test::Reply;
using namespace std::chrono_literals;

namespace {

}  // namespace

TEST(HttpClient, SendsRequestAndRecordsIt) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", Reply::json({{"id", "c1"}}).with_header("X-Request-Id", "r1"));
  auto r = qorv_test::run_task([&]() -> Task<net::HttpResponse> {
    net::HttpClient client;
    co_return co_await client.request({.method = "POST",
                                       .url = server.url("/v1/chat/completions?api-version=2&x=a%20b"),
                                       .headers = {{"Authorization", "Bearer sk-1"}, {"Content-Type", "application/json"}},
                                       .body = R"({"model":"m"})"});
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("id"), "c1");
  EXPECT_EQ(r.headers.get("x-request-id"), "r1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].query_param("x"), "a b");
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-1");
  EXPECT_EQ(reqs[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].json().at("model"), "m");
}

TEST(HttpClient, ReusesKeptAliveConnectionsAndBlockingFormWorks) {
  FakeServer server;
  server.route("GET", "/a", Reply::text("one"));
  server.route("GET", "/close", Reply::text("two").with_header("Connection", "close"));
  qorv_test::run_task([&]() -> Task<void> {
    net::HttpClient client;
    for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await client.request({.url = server.url("/a")})).body, "one");
    EXPECT_EQ(server.connections_accepted(), 1u);
    EXPECT_EQ((co_await client.request({.url = server.url("/close")})).body, "two");
    EXPECT_EQ((co_await client.request({.url = server.url("/a")})).body, "one");
    EXPECT_EQ(server.connections_accepted(), 2u);
  });
  net::HttpClient client;
  EXPECT_EQ(client.request_sync({.url = server.url("/a")}).body, "one");
  client.close();
  EXPECT_TRUE(client.is_closed());
  EXPECT_THROW(client.request_sync({.url = server.url("/a")}), qorv_core::RuntimeError);
}

TEST(HttpClient, RetriesOnceWhenAPooledConnectionWasClosedByTheServer) {
  FakeServer server;
  Reply dropped = Reply::json({{"n", 1}});
  dropped.drop = true;
  server.route("POST", "/v1/x", std::vector<Reply>{dropped, Reply::json({{"n", 2}})});
  qorv_test::run_task([&]() -> Task<void> {
    net::HttpClient client;
    EXPECT_EQ((co_await client.request({.method = "POST", .url = server.url("/v1/x"), .body = "a"})).json().at("n"), 1);
    EXPECT_TRUE(server.wait_ended(1, 2s));
    EXPECT_EQ((co_await client.request({.method = "POST", .url = server.url("/v1/x"), .body = "b"})).json().at("n"), 2);
  });
  EXPECT_EQ(server.connections_accepted(), 2u);
  EXPECT_EQ(server.requests().size(), 2u);
}

// The request bytes are dropped once written: a request resent on a fresh connection, after the
// pooled one turned out closed, is built again whole.
TEST(HttpClient, RequestResentAfterAStaleConnectionKeepsItsHeadersAndBody) {
  FakeServer server;
  Reply dropped = Reply::json({{"n", 1}});
  dropped.drop = true;
  server.route("POST", "/v1/x", std::vector<Reply>{dropped, Reply::json({{"n", 2}})});
  qorv_test::run_task([&]() -> Task<void> {
    net::HttpClient client;
    co_await client.request({.method = "POST", .url = server.url("/v1/x"), .body = "first"});
    EXPECT_TRUE(server.wait_ended(1, 2s));
    co_await client.request(
        {.method = "POST", .url = server.url("/v1/x"), .headers = {{"X-Trace", "t2"}}, .body = "second body"});
  });
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, "second body");
  EXPECT_EQ(reqs[1].header("x-trace"), "t2");
  EXPECT_EQ(reqs[1].header("content-length"), "11");
}

TEST(HttpClient, ClientMayOutliveTheContextOfItsPooledConnections) {
  FakeServer server;
  server.route("GET", "/a", Reply::text("one"));
  net::HttpClient client;
  for (int i = 0; i < 2; ++i) {
    auto r = qorv_test::run_task([&]() -> Task<net::HttpResponse> { co_return co_await client.request({.url = server.url("/a")}); });
    EXPECT_EQ(r.body, "one");
  }
  EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(HttpClient, ErrorStatusCarriesStatusHeadersBodyButNoSecrets) {
  FakeServer server;
  server.route("POST", "/v1/x", Reply::json({{"error", {{"message", "slow down"}}}}, 429).with_header("retry-after-ms", "20"));
  auto error = failure([&]() -> Task<void> {
    net::HttpClient client;
    co_await client.request({.method = "POST",
                             .url = "http://user:pw-SECRET@127.0.0.1:" + std::to_string(server.port()) + "/v1/x?key=SECRET",
                             .headers = {{"Authorization", "Bearer SECRET"}}});
  });
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const net::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 429);
    EXPECT_EQ(e.headers().get("Retry-After-Ms"), "20");
    EXPECT_NE(e.body().find("slow down"), std::string::npos);
    const std::string text = std::string(e.what()) + std::string(e.debug_info().to_json().at("url").as_string());
    EXPECT_NE(text.find("slow down"), std::string::npos);
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  }
  // The streaming form raises the same error, with the body read.
  auto streamed = failure([&]() -> Task<void> {
    net::HttpClient client;
    co_await client.stream({.method = "POST", .url = server.url("/v1/x")});
  });
  EXPECT_NE(expect_error<net::HttpStatusError>(streamed).find("slow down"), std::string::npos);
  // Without throw_on_status the response comes back.
  auto r = qorv_test::run_task([&]() -> Task<net::HttpResponse> {
    net::HttpClient client;
    co_return co_await client.request({.method = "POST", .url = server.url("/v1/x"), .throw_on_status = false});
  });
  EXPECT_EQ(r.status, 429);
}

// A key echoed twice in an error page, "Bearer <key>" first and then bare at every offset around the
// 1000-byte cut of the message: masking the first echo pulls the second towards the cut, and no part
// of either may be left in any text form of the error.
TEST(HttpClient, ErrorStatusTextMasksEchoesBeforeItsCut) {
  const std::string key = "tok-7Hq2Wm9Zx4Lp8Rv3Nc6Bd1Ks5Yf0";
  FakeServer server;
  for (std::size_t offset = 950; offset <= 1050; ++offset) {
    std::string body = "<p>Bad header Authorization: Bearer " + key + "</p>";
    body.resize(offset, '.');
    body += key + " rest of the page " + std::string(200, '-');
    const std::string path = "/e/" + std::to_string(offset);
    server.route("GET", path, Reply::text(body, "text/html", 403));
    auto error = failure([&]() -> Task<void> {
      net::HttpClient client;
      co_await client.request({.url = server.url(path), .secrets = {key}});
    });
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const net::HttpStatusError& e) {
      const std::string texts = std::string(e.what()) + "\n" + e.str() + "\n" + qorv_core::describe_exception(error) +
                                "\n" + boost::json::serialize(e.debug_info().to_json());
      for (std::size_t at = 0; at + 6 <= key.size(); ++at)
        ASSERT_EQ(texts.find(key.substr(at, 6)), std::string::npos) << "offset " << offset << ": " << texts;
      EXPECT_NE(texts.find("Bearer ***"), std::string::npos);
      EXPECT_EQ(e.body(), body);
    }
  }
}

TEST(HttpClient, RedirectsAreCappedAndLimitedToHttp) {
  FakeServer server;
  FakeServer other;
  for (int i = 0; i < 4; ++i) server.route("*", "/r" + std::to_string(i), Reply::redirect("/r" + std::to_string(i + 1), 307));
  server.route("*", "/r4", Reply::text("end"));
  server.route("GET", "/ftp", Reply::redirect("ftp://127.0.0.1/file"));
  server.route("POST", "/see-other", Reply::redirect(other.url("/landing"), 303));
  other.route("GET", "/landing", Reply::text("landed"));

  net::HttpClientOptions options;
  options.max_redirects = 4;
  auto r = qorv_test::run_task([&]() -> Task<net::HttpResponse> {
    net::HttpClient client(options);
    co_return co_await client.request({.method = "PUT", .url = server.url("/r0"), .body = "b"});
  });
  EXPECT_EQ(r.body, "end");
  EXPECT_EQ(r.url, server.url("/r4"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[4].method, "PUT");  // 307 keeps method and body
  EXPECT_EQ(reqs[4].body, "b");

  options.max_redirects = 3;
  auto message = expect_error<net::RedirectError>(failure([&]() -> Task<void> {
    net::HttpClient client(options);
    co_await client.request({.url = server.url("/r0")});
  }));
  EXPECT_NE(message.find("3 redirects"), std::string::npos);

  expect_error<net::RedirectError>(failure([&]() -> Task<void> {
    net::HttpClient client;
    co_await client.request({.url = server.url("/ftp")});
  }));

  auto landed = qorv_test::run_task([&]() -> Task<net::HttpResponse> {
    net::HttpClient client;
    co_return co_await client.request({.method = "POST",
                                       .url = server.url("/see-other"),
                                       .headers = {{"Authorization", "Bearer k"}, {"X-Other", "1"}},
                                       .body = "data"});
  });
  EXPECT_EQ(landed.body, "landed");
  auto hop = other.requests().at(0);
  EXPECT_EQ(hop.method, "GET");
  EXPECT_EQ(hop.body, "");
  EXPECT_FALSE(hop.header("Authorization")) << "credentials must not follow a redirect to another origin";
  EXPECT_FALSE(hop.header("X-Other")) << "only safelisted headers follow a redirect to another origin";
}

TEST(HttpClient, StalledBodyTimesOutWithinTheTimeout) {
  FakeServer server;
  server.route("GET", "/stall", Reply::text(std::string(1000, 'x')).stall());
  server.route("GET", "/slow", Reply::text("late").delayed(5s));
  for (const char* path : {"/stall", "/slow"}) {
    auto start = std::chrono::steady_clock::now();
    expect_error<net::TransportTimeoutError>(failure([&]() -> Task<void> {
      net::HttpClient client;
      co_await client.request({.url = server.url(path), .timeout = 250ms});
    }));
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 240ms) << path;
    EXPECT_LT(elapsed, 3s) << path;
  }
}

TEST(HttpClient, CancellingAPendingRequestClosesItsConnection) {
  using namespace boost::asio::experimental::awaitable_operators;
  FakeServer server;
  server.route("GET", "/slow", Reply::text("late").delayed(20s));
  auto start = std::chrono::steady_clock::now();
  bool request_won = qorv_test::run_task([&]() -> Task<bool> {
    net::HttpClient client;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 150ms);
    auto r = co_await (client.request({.url = server.url("/slow")}) || timer.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 0;
  });
  EXPECT_FALSE(request_won);
  EXPECT_TRUE(server.wait_ended(1, 5s)) << "the server never saw the connection close";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

// A cancellation from outside (a cancellation signal, as a task group sends) ends a pending
// read as operation_aborted, never as a time-out, and drops the connection.
TEST(HttpClient, OutsideCancellationIsAnAbortNotATimeout) {
  FakeServer server;
  server.route("GET", "/slow", Reply::text("late").delayed(20s));
  server.route("GET", "/stall", Reply::sse({"data: 1\n\n"}).stall());
  const std::pair<const char*, bool> cases[] = {{"/slow", false}, {"/stall", true}};
  std::size_t ended = 0;
  for (const auto& [path, streamed] : cases) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal signal;
    std::exception_ptr error;
    bool done = false;
    net::HttpClient client;
    auto call = [&, path = path, streamed = streamed]() -> Task<void> {
      net::HttpRequest r{.url = server.url(path), .timeout = 10s};
      if (!streamed) {
        co_await client.request(std::move(r));
        co_return;
      }
      auto stream = co_await client.stream(std::move(r));
      while (co_await stream.next_chunk()) {
      }
    };
    boost::asio::co_spawn(io, call(), boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                            error = e;
                            done = true;
                          }));
    boost::asio::steady_timer canceller(io, 150ms);
    canceller.async_wait([&](boost::system::error_code) { signal.emit(boost::asio::cancellation_type::terminal); });
    auto start = std::chrono::steady_clock::now();
    io.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << path;
    ASSERT_TRUE(done && error) << path;
    try {
      std::rethrow_exception(error);
    } catch (const net::TransportTimeoutError& e) {
      ADD_FAILURE() << path << ": reported as a time-out: " << e.what();
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), boost::asio::error::operation_aborted) << path;
    }
    EXPECT_TRUE(server.wait_ended(++ended, 5s)) << path << ": the server never saw the connection close";
  }
}

TEST(HttpClient, MalformedResponsesBecomeTypedErrors) {
  enum Kind { protocol, cut, connection };
  struct Case {
    const char* name;
    std::string raw;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"bad-status-line", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", protocol},
      {"not-http", "SSH-2.0-OpenSSH\r\n\r\n", protocol},
      {"oversized-header", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n", protocol},
      {"bad-chunk-size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", protocol},
      {"chunk-overruns", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcdef\r\n0\r\n\r\n", protocol},
      {"partial-header", "HTTP/1.1 200 OK\r\nContent-", protocol},
      {"only-interim", "HTTP/1.1 100 Continue\r\n\r\n", protocol},
      {"short-body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", cut},
      {"nothing", "", connection},
  };
  FakeServer server;
  for (const auto& c : cases) server.route("GET", std::string("/") + c.name, Reply::raw_bytes(c.raw));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = failure([&]() -> Task<void> {
      net::HttpClient client;
      co_await client.request({.url = server.url(std::string("/") + c.name)});
    });
    if (c.kind == cut)
      expect_error<net::StreamCutError>(error);
    else if (c.kind == connection)
      expect_error<net::ConnectionError>(error);
    else
      expect_error<net::ProtocolError>(error);
  }
  expect_error<net::ConnectionError>(failure([&]() -> Task<void> {
    net::HttpClient client;
    co_await client.request({.url = "http://127.0.0.1:1/"});
  }));
  EXPECT_THROW(net::HttpClient().request_sync({.url = server.url("/x"), .headers = {{"X", "a\r\nInjected: 1"}}}),
               qorv_core::ValueError);
}

TEST(HttpClient, TlsRequiresATrustedCertificateForTheHost) {
  FakeServer server(FakeServer::Options{.tls = true, .hosts = {"api.provider.test", "127.0.0.1"}});
  server.route("GET", "/v1/models", Reply::json({{"data", boost::json::array{}}}));
  auto get = [&](net::HttpClientOptions options, std::string url) {
    return failure([&]() -> Task<void> {
      net::HttpClient client(options);
      auto r = co_await client.request({.url = url});
      EXPECT_EQ(r.status, 200);
    });
  };
  const std::string mapped = "https://api.provider.test/v1/models";
  // Untrusted: refused.
  auto untrusted = server.client_options({"api.provider.test"});
  untrusted.ca_pem.clear();
  auto message = expect_error<net::TlsError>(get(untrusted, mapped));
  EXPECT_NE(message.find("certificate verify failed"), std::string::npos) << message;
  // Trusted CA: the same call succeeds, through the connect-to mapping with SNI for the name.
  EXPECT_FALSE(get(server.client_options({"api.provider.test"}), mapped));
  EXPECT_EQ(server.requests().back().header("Host"), "api.provider.test");
  // Trusted CA but a name the certificate does not carry: the error says so, with the name expected
  // and those the certificate is for.
  message = expect_error<net::TlsError>(
      get(server.client_options({"other.provider.test:443"}), "https://other.provider.test/v1/models"));
  EXPECT_NE(message.find("does not match the host name 'other.provider.test' that was expected (it is for "
                         "api.provider.test, 127.0.0.1)"),
            std::string::npos)
      << message;
  // The same for an address the certificate does not carry.
  FakeServer named_only(FakeServer::Options{.tls = true, .hosts = {"api.provider.test"}});
  named_only.route("GET", "/v1/models", Reply::json({{"data", boost::json::array{}}}));
  message = expect_error<net::TlsError>(get(named_only.client_options(), named_only.url("/v1/models")));
  EXPECT_NE(message.find("does not match the address '127.0.0.1' that was expected (it is for api.provider.test)"),
            std::string::npos)
      << message;
  // IP address in the certificate.
  EXPECT_FALSE(get(server.client_options(), server.url("/v1/models")));
  // Verification off.
  auto insecure = server.client_options({"other.provider.test"});
  insecure.ca_pem.clear();
  insecure.verify_peer = false;
  EXPECT_FALSE(get(insecure, "https://other.provider.test/v1/models"));
}

TEST(HttpClient, MultipartBodyReachesTheServerAsParts) {
  FakeServer server;
  server.route("POST", "/v1/files", Reply::json({{"id", "file-1"}}));
  net::MultipartForm form;
  form.add_field("purpose", "batch").add_file("file", "batch_input.jsonl", "application/jsonl", "{\"a\":1}\r\n{}\n");
  qorv_test::run_task([&]() -> Task<void> {
    net::HttpClient client;
    co_await client.request({.method = "POST",
                             .url = server.url("/v1/files"),
                             .headers = {{"Content-Type", form.content_type()}},
                             .body = form.encode()});
  });
  const auto req = server.requests().at(0);
  ASSERT_EQ(req.parts.size(), 2u);
  EXPECT_EQ(req.part("purpose")->data, "batch");
  EXPECT_EQ(req.part("file")->filename, "batch_input.jsonl");
  EXPECT_EQ(req.part("file")->content_type, "application/jsonl");
  EXPECT_EQ(req.part("file")->data, "{\"a\":1}\r\n{}\n");
}

}  // namespace QORV_UNITY_ID
