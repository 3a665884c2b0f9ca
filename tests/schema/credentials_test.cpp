/*
 * Exercises the life of an OAuth access token: fetching it with a refresh request, reusing it
 * while fresh, and reporting failures. Token calls run to completion on a local io_context, mostly
 * against a scripted transport that stores each request body, so the number of bodies tells how
 * many refreshes were sent. Time comes from a clock the tests set by hand, which lets a token age
 * without waiting. The endpoint and clock are captured by pointer and must outlive the
 * credentials' use of them. The last test swaps the scripted transport for a local server.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/schema/credentials.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace asio = boost::asio;
namespace s = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;

namespace {

// Scripted token endpoint: answers each POST with the next reply, after an optional delay.
struct FakeEndpoint {
  std::vector<s::OAuthHttpResponse> replies;
  std::vector<std::string> bodies;
  std::chrono::milliseconds delay{0};

  // The lambda captures this, so the endpoint must stay alive and in place while the credentials
  // can still call it.
  s::OAuthTransport transport() {
    return [this](const std::string&, const std::string& body) -> qorv_core::Task<s::OAuthHttpResponse> {
      // Stored before the wait, so the count covers requests that have started, including one that
      // is cut off by a timeout.
      bodies.push_back(body);
      if (delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, delay);
        co_await t.async_wait(asio::use_awaitable);
      }
      // Replies are used in order and the last one repeats: with one reply, calls 1 and 2 both
      // read index min(n, 1) - 1 = 0. With an empty list the index wraps around and at() throws,
      // so a test that sends requests needs at least one reply.
      s::OAuthHttpResponse r = replies.at(std::min(bodies.size(), replies.size()) - 1);
      co_return r;
    };
  }
};

// The function from fn() reads now at each call, so a change to now reaches credentials that
// already exist. The clock must outlive them, since only its address is captured.
struct Clock {
  double now = 1000.0;
  std::function<double()> fn() {
    return [this] { return now; };
  }
};

std::shared_ptr<s::OAuthCredentials> make_credentials(FakeEndpoint& endpoint, Clock& clock) {
  return s::OAuthCredentials::create(s::SecretStr("id 1"), s::SecretStr("sec&ret"), s::SecretStr("refresh/tok"),
                                     {.transport = endpoint.transport(), .clock = clock.fn()});
}

template <class T>
T run(asio::io_context& io, qorv_core::Task<T> task) {
  // co_spawn only queues the task; it makes progress inside io.run().
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  // A run() that ends for lack of work leaves the context stopped. Without the restart, a second
  // call on the same context would return at once and get() would wait forever.
  io.restart();
  io.run();
  // Returns the task's result or rethrows the exception it ended with, which is what lets the
  // tests use EXPECT_THROW around a coroutine.
  return future.get();
}

std::string token_of(asio::io_context& io, s::OAuthCredentials& c) { return run(io, c.get_access_token()); }

}  // namespace

TEST(OAuthCredentials, RefreshCachesUntilTheExpiryBuffer) {
  asio::io_context io;
  FakeEndpoint endpoint{.replies = {{200, R"({"access_token":"t1","expires_in":3600})"},
                                    {200, R"({"access_token":"t2","expires_in":3600.5})"}}};
  Clock clock;
  auto creds = make_credentials(endpoint, clock);

  // Nothing is cached yet, so this call refreshes at time 1000 and the token expires at 1000 +
  // 3600 = 4600.
  EXPECT_EQ(token_of(io, *creds), "t1");
  ASSERT_EQ(endpoint.bodies.size(), 1u);
  // Pins the field order and the form encoding: a space becomes +, & becomes %26 and / becomes
  // %2F. A raw & would split the secret into two fields.
  EXPECT_EQ(endpoint.bodies[0], "client_id=id+1&client_secret=sec%26ret&refresh_token=refresh%2Ftok&grant_type=refresh_token");

  clock.now = 1000.0 + 3600 - 300;  // now + 300 == expires_at: still fresh
  EXPECT_EQ(token_of(io, *creds), "t1");
  EXPECT_EQ(endpoint.bodies.size(), 1u);
  // 4300.25 + 300 is past 4600, so the second reply is fetched. Its expiry is 4300.25 + 3600.5 =
  // 7900.75.
  clock.now += 0.25;
  EXPECT_EQ(token_of(io, *creds), "t2");
  EXPECT_EQ(endpoint.bodies.size(), 2u);
  // The fractional lifetime is added without rounding.
  clock.now += 3600.5 - 300;
  // The clock now reads 7600.75, and adding 300 gives exactly 7900.75, which still counts as
  // fresh. A lifetime cut to 3600 would expire at 7900.25 and fail here.
  EXPECT_FALSE(creds->_is_expiring());
}

// A lifetime of 299 is shorter than the 300 second buffer: 1000 + 300 is already past 1299, so the
// token is expiring as soon as it is stored and the second call refreshes although the clock has
// not moved.
TEST(OAuthCredentials, ShortLifetimeRefreshesEveryCall) {
  asio::io_context io;
  FakeEndpoint endpoint{.replies = {{200, R"({"access_token":"t","expires_in":299})"}}};
  Clock clock;
  auto creds = make_credentials(endpoint, clock);
  token_of(io, *creds);
  token_of(io, *creds);
  EXPECT_EQ(endpoint.bodies.size(), 2u);
}

TEST(OAuthCredentials, ConcurrentCallersShareOneRefresh) {
  asio::io_context io;
  // The delay keeps the first request pending long enough for the second caller to arrive while it
  // is in flight.
  FakeEndpoint endpoint{.replies = {{200, R"({"access_token":"shared","expires_in":3600})"}},
                        .delay = std::chrono::milliseconds(20)};
  Clock clock;
  auto creds = make_credentials(endpoint, clock);
  // Both tasks are queued before run(), so they take turns on one thread. No restart is needed, as
  // this context has not run before.
  auto a = asio::co_spawn(io, creds->get_access_token(), asio::use_future);
  auto b = asio::co_spawn(io, creds->get_access_token(), asio::use_future);
  io.run();
  EXPECT_EQ(a.get(), "shared");
  EXPECT_EQ(b.get(), "shared");
  EXPECT_EQ(endpoint.bodies.size(), 1u);
}

TEST(OAuthCredentials, FailedRefreshes) {
  const std::string message = "Failed to refresh the access token. Check the credentials and retry.";
  // The replies cover a refused status, text that is not JSON, JSON that is not an object, a
  // missing or non-string token, and a missing or non-numeric lifetime.
  struct Case {
    s::OAuthHttpResponse reply;
    bool token_stored;
  } cases[] = {
      {{400, R"({"error":"invalid_grant"})"}, false},
      {{200, "not json"}, false},
      {{200, "[1, 2]"}, false},
      {{200, R"({"expires_in": 10})"}, false},
      {{200, R"({"access_token": 5, "expires_in": 10})"}, false},
      {{200, R"({"access_token":"new"})"}, true},
      {{200, R"({"access_token":"new","expires_in":"x"})"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    asio::io_context io;
    FakeEndpoint endpoint{.replies = {c.reply}};
    Clock clock;
    auto creds = make_credentials(endpoint, clock);
    try {
      token_of(io, *creds);
      FAIL();
    } catch (const ex::ZavodizodValueError& e) {
      EXPECT_EQ(e.message(), message);
      // The message is the same for each case, so the cause is what still tells them apart.
      EXPECT_NE(e.cause(), nullptr);
    }
    // The next call refreshes again (the lock was released, the state stayed expiring).
    EXPECT_THROW(token_of(io, *creds), ex::ZavodizodValueError);
    // The single reply repeats, so two bodies prove that the second call sent its own request
    // instead of replaying the first failure.
    EXPECT_EQ(endpoint.bodies.size(), 2u);
    // This holds even for the last two replies, which carry a usable token but no usable lifetime.
    EXPECT_TRUE(creds->_is_expiring());
  }
}

TEST(OAuthCredentials, TransportFailuresPassUnchangedAndTimeoutIsBounded) {
  asio::io_context io;
  Clock clock;
  auto failing = s::OAuthCredentials::create(
      s::SecretStr("a"), s::SecretStr("b"), s::SecretStr("c"),
      {.transport = [](const std::string&, const std::string&) -> qorv_core::Task<s::OAuthHttpResponse> {
         // The co_return below is never reached, but it makes the lambda a coroutine, so the error
         // arrives through the awaited task and not from the plain call.
         throw boost::system::system_error(asio::error::connection_refused);
         co_return s::OAuthHttpResponse{};
       },
       .clock = clock.fn()});
  // A connection error keeps its own type, unlike a bad reply, which becomes a
  // ZavodizodValueError.
  EXPECT_THROW(token_of(io, *failing), boost::system::system_error);

  FakeEndpoint slow{.replies = {{200, R"({"access_token":"t","expires_in":3600})"}},
                    .delay = std::chrono::milliseconds(500)};
  auto timed = s::OAuthCredentials::create(
      s::SecretStr("a"), s::SecretStr("b"), s::SecretStr("c"),
      {.timeout = std::chrono::milliseconds(20), .transport = slow.transport(), .clock = clock.fn()});
  // The 20 ms limit ends the call well before the 500 ms reply is due.
  EXPECT_THROW(token_of(io, *timed), qorv_core::TimeoutError);
}

TEST(OAuthCredentials, SecretsNeverShownAndTokenUrlMustBeHttps) {
  FakeEndpoint endpoint;
  Clock clock;
  auto creds = make_credentials(endpoint, clock);
  // Both text forms are searched for the raw values given in make_credentials; the client id has
  // to stay hidden just like the secret and the refresh token.
  for (const std::string& text : {creds->repr(), boost::json::serialize(creds->to_json())}) {
    EXPECT_EQ(text.find("sec&ret"), std::string::npos);
    EXPECT_EQ(text.find("refresh/tok"), std::string::npos);
    EXPECT_EQ(text.find("id 1"), std::string::npos);
  }
  // The address is checked on creation, before a request could carry the secrets over plain HTTP.
  EXPECT_THROW(s::OAuthCredentials::create(s::SecretStr("a"), s::SecretStr("b"), s::SecretStr("c"),
                                           {.token_url = "http://tokens.example/token"}),
               qorv_zavodizod::utils::ValidationError);
  EXPECT_THROW(s::OAuthCredentials::model_validate(qorv_zavodizod::utils::AnyMap{{"client_id", "a"}}),
               qorv_zavodizod::utils::ValidationError);
}

// Over a real socket: the default transport posts the form to a local endpoint.
TEST(OAuthCredentials, DefaultTransportPostsTheFormOverHttp) {
  qorv_test::FakeServer server;
  server.route("POST", "/token", qorv_test::Reply::json({{"access_token", "from-socket"}, {"expires_in", 3600}}));
  asio::io_context io;
  auto creds = s::OAuthCredentials::create(s::SecretStr("cid"), s::SecretStr("csec"), s::SecretStr("rt"),
                                           {.token_url = server.url("/token")});
  EXPECT_EQ(token_of(io, *creds), "from-socket");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // These values need no escaping, so they appear unchanged, in the same field order as with the
  // scripted transport.
  EXPECT_EQ(requests[0].body, "client_id=cid&client_secret=csec&refresh_token=rt&grant_type=refresh_token");
}

}  // namespace QORV_UNITY_ID
