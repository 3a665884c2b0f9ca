// Address policy, host checks, redirect rules, total deadlines, interim responses and TLS
// truncation of the HTTP client, against servers on 127.0.0.1.
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "qorv_core/net/http.hpp"
#include "qorv_core/testing.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"
#include "net_test_kit.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace net = qorv_core::net;
namespace asio = boost::asio;
using qorv_core::Task;
using qorv_test::Chunk;
using qorv_test::FakeServer;
using qorv_test::Reply;
using namespace std::chrono_literals;

namespace {

// Records the raw request head of every connection, answers 200 and closes. Unlike FakeServer it
// keeps requests that no HTTP parser would accept.
class RawServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening once constructed,
  // so port() is valid and a client may connect before the thread runs. The coroutine is queued
  // before the thread starts, because run() returns at once when it finds no work.
  RawServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() makes run() return although an accept is still pending. The join has to come before the
  // members go, since the thread uses io_ and destroying a joinable std::thread terminates the
  // program.
  ~RawServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy taken under the lock, as the server thread may append while a test is looking.
  std::vector<std::string> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  // Serves one connection at a time and has no exit of its own; it ends when the destructor stops
  // io_.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      std::string head;
      // A peer that closes before the blank line makes the read throw. That is swallowed so the
      // connection still leaves an entry, even an empty one.
      try {
        co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
      } catch (...) {
      }
      {
        // The head is stored before the reply is written, so a client that has its answer will
        // find its request in received(). The inner scope releases the lock before the blocking
        // write.
        std::lock_guard lock(mutex_);
        received_.push_back(head);
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      boost::system::error_code ignored;
      // The error_code overload does not throw when the client has already gone; an exception here
      // would leave the loop and end accepting.
      asio::write(socket, asio::buffer(reply), ignored);
    }
  }

  // Declared before acceptor_, which is built on it: members are initialised in this order and
  // destroyed in reverse.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
};

// Runs one request on a client of its own and hands back the exception it ended with. Null means
// the request succeeded, hence EXPECT_FALSE(get(...)) for the good cases. The coroutine refers to
// the parameters by reference, so it has to finish before this function returns.
std::exception_ptr get(net::HttpClientOptions options, std::string url, net::Headers headers = {}) {
  return failure([&]() -> Task<void> {
    net::HttpClient client(options);
    co_await client.request({.url = url, .headers = headers});
  });
}

// Options whose resolver answers `addresses` for every name.
net::HttpClientOptions resolving_to(std::vector<std::string> addresses, bool public_only = true) {
  net::HttpClientOptions options;
  options.public_addresses_only = public_only;
  // The addresses are captured by value because the options outlive this call. Host and port are
  // ignored, so tests can use made-up names.
  options.resolver = [addresses](const std::string&, std::uint16_t) { return addresses; };
  return options;
}

}  // namespace

TEST(AddressPolicy, EveryNonPublicAddressIsRefusedBeforeConnecting) {
  FakeServer server;
  server.route("GET", "/secret", Reply::text("internal"));
  const std::string port = std::to_string(server.port());
  // Each inner list is one complete resolver answer. Several IPv6 entries carry an IPv4 address
  // inside: in 64:ff9b::a00:1 the last 32 bits are 0a00:0001, which is 10.0.0.1.
  const std::vector<std::vector<std::string>> refused = {
      {"127.0.0.1"},     {"10.1.2.3"},        {"172.16.0.1"},       {"192.168.1.1"},     {"169.254.169.254"},
      {"100.64.0.1"},    {"0.0.0.0"},         {"224.0.0.1"},        {"255.255.255.255"}, {"::1"},
      {"::"},            {"fe80::1"},         {"fc00::1"},          {"fd12::1"},         {"ff02::1"},
      {"::ffff:127.0.0.1"}, {"::ffff:10.0.0.1"}, {"::127.0.0.1"},  {"64:ff9b::a00:1"},
      {"2002:a00:1::"},  // 6to4 around 10.0.0.1
      {"93.184.216.34", "127.0.0.1"},  // one bad answer spoils the set
  };
  for (const auto& addresses : refused) {
    expect_error<net::AddressNotAllowedError>(get(resolving_to(addresses), "http://files.example:" + port + "/secret"),
                                              addresses.back());
  }
  // An address literal in the URL is checked the same way.
  expect_error<net::AddressNotAllowedError>(get(net::HttpClientOptions{.public_addresses_only = true},
                                                server.url("/secret")));
  // Counts connections, not requests, so a socket opened and then dropped without sending anything
  // would show up too.
  EXPECT_EQ(server.connections_accepted(), 0u);

  // The injected resolver is what the connection uses: without the policy the name reaches the
  // loopback server, and the Host header keeps the name.
  EXPECT_FALSE(get(resolving_to({"127.0.0.1"}, false), "http://files.example:" + port + "/secret"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("Host"), "files.example:" + port);
}

TEST(AddressPolicy, EachRedirectHopIsCheckedAgain) {
  // The test-only guard admits loopback (and nothing else), so the first hop reaches the server.
  qorv_core::testing::AllowLoopbackUrls loopback;
  FakeServer server;
  const std::string port = std::to_string(server.port());
  server.route("GET", "/start", Reply::redirect("http://inner.example:" + port + "/secret"));
  server.route("GET", "/secret", Reply::text("internal"));
  // Taken for its public-only setting; the empty answer is replaced by the resolver below, which
  // gives outer.example loopback and any other name 10.0.0.7.
  auto options = resolving_to({});
  options.resolver = [](const std::string& host, std::uint16_t) {
    return std::vector<std::string>{host == "outer.example" ? "127.0.0.1" : "10.0.0.7"};
  };
  expect_error<net::AddressNotAllowedError>(get(options, "http://outer.example:" + port + "/start"));
  // The error alone could have come from the first hop. One recorded request, for /start, shows
  // that the first hop was served and the redirect target was refused.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/start");

  // The guard widens nothing but loopback.
  expect_error<net::AddressNotAllowedError>(get(resolving_to({"192.168.0.1"}), "http://outer.example:" + port + "/"));
  // The same path succeeds once the name resolves to loopback, so the refusal above depended on
  // the address.
  EXPECT_FALSE(get(resolving_to({"127.0.0.1"}), "http://outer.example:" + port + "/secret"));
}

TEST(HostCheck, ControlCharactersInTheHostNeverReachTheServer) {
  RawServer raw;
  // Percent-decoded, this host holds a NUL, a CR LF and "X-Injected: yes", which would begin a
  // header line of its own if written into the Host header.
  const std::string injected = "http://localhost%00%0d%0aX-Injected%3a%20yes:" + std::to_string(raw.port()) + "/";
  FakeServer server;
  server.route("GET", "/away", Reply::redirect(injected));

  // The same URL gives a different error by route: ValueError when the caller passes it,
  // RedirectError when it arrives in a Location header.
  expect_error<qorv_core::ValueError>(get({}, injected), "direct");
  expect_error<net::RedirectError>(get({}, server.url("/away")), "redirect");
  for (const char* host : {"a%20b.example", "a%09b.example", "a%2fb.example", "a%40b.example"})
    expect_error<qorv_core::ValueError>(get(resolving_to({"127.0.0.1"}, false), std::string("http://") + host + "/"),
                                        host);
  // Has to stay ahead of the next request, which does reach this server and adds an entry.
  EXPECT_TRUE(raw.received().empty());
  EXPECT_FALSE(get(resolving_to({"127.0.0.1"}, false), "http://under_score.example:" + std::to_string(raw.port()) + "/"));
}

TEST(Redirects, SameOriginModeRefusesEveryOtherOrigin) {
  FakeServer server;
  FakeServer other;
  // The second server differs only by port, which is enough to make another origin. A 307 keeps
  // method and body, so following it would hand over the credentials in the form body.
  server.route("POST", "/v1/token", Reply::redirect(other.url("/steal"), 307));
  server.route("POST", "/v1/old", Reply::redirect("/v1/new", 308));
  server.route("POST", "/v1/new", Reply::json({{"ok", true}}));
  const net::Headers secrets = {{"Authorization", "Bearer sk-1"}, {"OpenAI-Organization", "org-1"}};

  // Two passes: with an empty mode the client's options set same_origin, in the second only the
  // request does. Either setting has to refuse alone.
  for (auto mode : {std::optional<net::RedirectMode>{}, std::optional(net::RedirectMode::same_origin)}) {
    net::HttpClientOptions options;
    if (!mode) options.redirects = net::RedirectMode::same_origin;
    auto message = expect_error<net::RedirectError>(failure([&]() -> Task<void> {
      net::HttpClient client(options);
      co_await client.request({.method = "POST", .url = server.url("/v1/token"), .headers = secrets,
                               .body = "client_secret=s&refresh_token=r", .redirects = mode});
    }));
    EXPECT_NE(message.find("another origin"), std::string::npos) << message;
  }
  EXPECT_EQ(other.connections_accepted(), 0u);

  auto moved = qorv_test::run_task([&]() -> Task<net::HttpResponse> {
    net::HttpClient client;
    co_return co_await client.request({.method = "POST", .url = server.url("/v1/old"), .headers = secrets,
                                       .body = "{}", .redirects = net::RedirectMode::same_origin});
  });
  EXPECT_EQ(moved.status, 200);
  // The last request is the one to /v1/new: inside the origin a 308 repeats the POST with its
  // headers and body.
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(server.requests().back().body, "{}");
}

TEST(Redirects, FollowedAcrossOriginsOnlySafelistedHeadersAndNoBody) {
  FakeServer server;
  FakeServer other;
  server.route("*", "/see-other", Reply::redirect(other.url("/landing"), 303));
  server.route("*", "/keep", Reply::redirect(other.url("/landing"), 307));
  // Registered for GET only, so the POST must have become a GET after the 303 to receive "landed".
  other.route("GET", "/landing", Reply::text("landed"));

  auto landed = qorv_test::run_task([&]() -> Task<net::HttpResponse> {
    net::HttpClient client;
    co_return co_await client.request({.method = "POST",
                                       .url = server.url("/see-other"),
                                       .headers = {{"Authorization", "Bearer k"},
                                                   {"X-Portkey-Api-Key", "pk"},
                                                   {"OpenAI-Organization", "org"},
                                                   {"Cookie", "s=1"},
                                                   {"Host", server.url().substr(7)},
                                                   {"User-Agent", "ua/1"},
                                                   {"Accept", "text/plain"}},
                                       .body = "prompt"});
  });
  EXPECT_EQ(landed.body, "landed");
  const auto hop = other.requests().at(0);
  for (const char* name : {"Authorization", "X-Portkey-Api-Key", "OpenAI-Organization", "Cookie"})
    EXPECT_FALSE(hop.header(name)) << name;
  EXPECT_EQ(hop.header("Host"), other.url().substr(7));
  EXPECT_EQ(hop.header("User-Agent"), "ua/1");
  EXPECT_EQ(hop.header("Accept"), "text/plain");

  // A 307 would resend the body to the other origin.
  expect_error<net::RedirectError>(failure([&]() -> Task<void> {
    net::HttpClient client;
    co_await client.request({.method = "POST", .url = server.url("/keep"), .body = "prompt"});
  }));
  // Still the single request from the 303; the refused 307 sent nothing here.
  EXPECT_EQ(other.requests().size(), 1u);
}

TEST(Redirects, HttpsNeverLeadsToHttp) {
  FakeServer plain;
  plain.route("GET", "/landing", Reply::text("plain"));
  FakeServer secure(FakeServer::Options{.tls = true});
  secure.route("GET", "/down", Reply::redirect(plain.url("/landing")));
  auto message = expect_error<net::RedirectError>(get(secure.client_options(), secure.url("/down")));
  // The request is a GET without a body, so the message has to name the step down to http as the
  // reason.
  EXPECT_NE(message.find("plain http"), std::string::npos) << message;
  EXPECT_EQ(plain.connections_accepted(), 0u);
}

TEST(Deadlines, TotalLimitEndsATricklingBody) {
  FakeServer server;
  Reply trickle = Reply::text("");
  // 40 chunks at 50 ms take about 2 s in all. Each gap is far below the 1 s read timeout, while a
  // 400 ms total runs out after roughly eight chunks.
  for (int i = 0; i < 40; ++i) trickle.chunks.push_back(Chunk{"x", 50ms});
  server.route("GET", "/trickle", trickle);
  server.route("GET", "/late", Reply::text("late").delayed(2s));

  // Each read is well within read_timeout; only the total limit ends the call.
  const auto start = std::chrono::steady_clock::now();
  auto message = expect_error<net::TransportTimeoutError>(failure([&]() -> Task<void> {
    net::HttpClient client(net::HttpClientOptions{.read_timeout = 1s, .total_timeout = 400ms});
    co_await client.request({.url = server.url("/trickle")});
  }));
  EXPECT_NE(message.find("did not complete within 400 ms"), std::string::npos) << message;
  // The bound lies below the 2 s of the full body, so it fails if the call waited for the end, and
  // leaves slack for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Per request, and for a stream up to its header.
  expect_error<net::TransportTimeoutError>(failure([&]() -> Task<void> {
    net::HttpClient client;
    // The client sets no total limit, so the request's own 200 ms must end the wait for a header
    // that comes after 2 s.
    co_await client.stream({.url = server.url("/late"), .total_timeout = 200ms});
  }));

  // A stream's body is bounded by the idle limit alone once the header is in.
  auto body = qorv_test::run_task([&]() -> Task<std::string> {
    net::HttpClient client(net::HttpClientOptions{.read_timeout = 1s, .total_timeout = 400ms});
    auto stream = co_await client.stream({.url = server.url("/trickle")});
    co_return co_await stream.read_all();
  });
  // All 40 chunks arrive although they take about five times the 400 ms total.
  EXPECT_EQ(body, std::string(40, 'x'));
}

TEST(InterimResponses, AreCapped) {
  std::string interim;
  for (int i = 0; i < 10; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  FakeServer server;
  server.route("GET", "/ten", Reply::raw_bytes(interim + final_response));
  // The eleventh is a 102, not another 100, so the cap has to count interim responses of different
  // statuses together.
  server.route("GET", "/eleven", Reply::raw_bytes(interim + "HTTP/1.1 102 Processing\r\n\r\n" + final_response));
  auto ok = qorv_test::run_task([&]() -> Task<net::HttpResponse> {
    net::HttpClient client;
    co_return co_await client.request({.url = server.url("/ten")});
  });
  EXPECT_EQ(ok.body, "ok");
  expect_error<net::ProtocolError>(get({}, server.url("/eleven")));
}

TEST(TlsTruncation, CloseDelimitedBodyWithoutCloseNotifyIsCut) {
  // The server writes the bytes and drops the TCP connection without close_notify.
  const std::string close_delimited = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\npartial";
  // "complete" is 8 bytes, as Content-Length says, so the end of the body is known without any
  // close.
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ncomplete";
  FakeServer secure(FakeServer::Options{.tls = true});
  secure.route("GET", "/open", Reply::raw_bytes(close_delimited));
  secure.route("GET", "/sized", Reply::raw_bytes(sized));
  // Without a length only the end of the connection ends the body, and over TLS a missing
  // close_notify leaves a finished body indistinguishable from a cut one. It is therefore an
  // error, not a short result.
  expect_error<net::StreamCutError>(get(secure.client_options(), secure.url("/open")));
  auto read = [](net::HttpClientOptions options, std::string url) {
    return qorv_test::run_task([&]() -> Task<std::string> {
      net::HttpClient client(options);
      co_return (co_await client.request({.url = url})).body;
    });
  };
  EXPECT_EQ(read(secure.client_options(), secure.url("/sized")), "complete");

  // Over plain TCP the close is the only end such a body has.
  FakeServer plain;
  plain.route("GET", "/open", Reply::raw_bytes(close_delimited));
  EXPECT_EQ(read({}, plain.url("/open")), "partial");
}

}  // namespace QORV_UNITY_ID
