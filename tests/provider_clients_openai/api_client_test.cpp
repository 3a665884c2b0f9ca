// The shared provider HTTP client: authentication policies, header checks and reply checks.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "provider_clients/api_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/proxy.hpp"
#include "support/fake_server.hpp"
#include "support/gzip_bomb.hpp"
#include "support/run_task.hpp"
#include "support/test_proxy.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
namespace pc = qorv_zavodizod::provider_clients;
using qorv_core::Task;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_test::run_task;

// The base URL ends in a slash and the tests pass "/op", so each use also checks that the join
// yields "/api/op" with no doubled slash. The prefix "test." comes back at the front of
// qualified_type in the errors the tests compare.
pc::ApiClient api_client_for(const FakeServer& server, pc::AuthPolicy auth) {
  pc::ApiClientOptions o;
  o.base_url = server.url("/api/");
  o.http_client = std::make_shared<net::HttpClient>(server.client_options());
  o.auth = std::move(auth);
  o.errors.prefix = "test.";
  return pc::ApiClient(std::move(o));
}

// Each policy gets a server of its own, so request 0 is the one that policy made.
TEST(ApiClientAuth, EachPolicyPutsItsHeader) {
  struct Case {
    const char* name;
    pc::AuthPolicy auth;
    const char* header;
    const char* value;
  } cases[] = {
      {"bearer", pc::AuthPolicy::bearer("sk-1"), "Authorization", "Bearer sk-1"},
      {"x-api-key", pc::AuthPolicy::key_header("x-api-key", "ak-2"), "x-api-key", "ak-2"},
      {"x-goog-api-key", pc::AuthPolicy::key_header("x-goog-api-key", "gk-3"), "x-goog-api-key", "gk-3"},
  };
  for (auto& c : cases) {
    FakeServer server;
    server.route("POST", "/api/op", Reply::json({{"ok", true}}));
    // The policy is moved out of the table row, which is why the loop takes its rows by non-const
    // reference. The other fields of the row stay usable for the checks below.
    pc::ApiClient client = api_client_for(server, std::move(c.auth));
    EXPECT_EQ(run_task([&] { return client.post_json("/op", {{"a", 1}}); }), (json::value{{"ok", true}})) << c.name;
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.header(c.header), c.value) << c.name;
    // A policy with its own key header must not send an Authorization header as well.
    if (std::string_view(c.header) != "Authorization") EXPECT_FALSE(r.header("Authorization")) << c.name;
  }
}

// A token from a source is unknown when the client is made, so masking has to pick it up at the
// time of each request. The source counts its calls, and the number in the token shows which call
// produced it.
TEST(ApiClientAuth, TokenSourceIsAskedPerRequestAndItsTokenMasked) {
  FakeServer server;
  // The second reply echoes the token it received.
  server.route("POST", "/api/op",
               std::vector<Reply>{Reply::json({{"ok", true}}),
                                  Reply::json({{"error", {{"message", "bad token tok-2 rejected"}}}}, 401)});
  int asked = 0;
  // The counter is captured by reference: the first request gets tok-1 and the second tok-2. A
  // client that kept the first token would send tok-1 twice and fail the last check.
  pc::ApiClient client = api_client_for(server, pc::AuthPolicy::oauth([&]() -> Task<std::string> {
                                          co_return "tok-" + std::to_string(++asked);
                                        }));
  run_task([&] { return client.post_json("/op", {}); });
  try {
    run_task([&] { return client.post_json("/op", {}); });
    ADD_FAILURE() << "no error";
  } catch (const pc::ProviderError& e) {
    // The 401 selects the error's kind, and the client's prefix is put before it.
    EXPECT_EQ(e.qualified_type, "test.AuthenticationError");
    // The reply's message held the token, so finding it in what() would mean that the current
    // token was not masked.
    EXPECT_EQ(std::string(e.what()).find("tok-2"), std::string::npos) << e.what();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-2");
}

// The hook must run last. A signature covers the method, URL, headers and body as they go out, so
// extras merged after it would make the signature wrong.
TEST(ApiClientAuth, SigningHookSeesTheFinalRequest) {
  FakeServer server;
  server.route("POST", "/api/op", Reply::json({{"ok", true}}));
  net::HttpRequest seen;
  pc::ApiClient client = api_client_for(server, pc::AuthPolicy::signing([&](net::HttpRequest& r) -> Task<void> {
                                          // The copy is taken before X-Signature is set, so it
                                          // holds what the client itself had built by then.
                                          seen = r;
                                          r.headers.set("X-Signature", "sig-" + std::to_string(r.body.size()));
                                          co_return;
                                        }));
  // The three extra_ members steer the request and are not sent under their own names: extra_body
  // is merged into the body, extra_headers become headers and extra_query goes into the URL.
  json::object params{{"a", 1},
                      {"extra_body", {{"b", 2}}},
                      {"extra_headers", {{"X-Trace", "t"}}},
                      {"extra_query", {{"v", "1"}}}};
  run_task([&] { return client.post_json("/op", std::move(params)); });
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.url, server.url("/api/op?v=1"));
  // Compared as parsed values, so the order of the members does not matter. The body is exactly a
  // and b, which also shows that no extra_ member leaked into it.
  EXPECT_EQ(json::parse(seen.body), (json::value{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(seen.headers.get("X-Trace"), "t");
  const auto r = server.requests().at(0);
  // The hook wrote the body's size as it saw it. Equality with the size the server received shows
  // that the body was not lengthened or shortened after signing.
  EXPECT_EQ(r.header("X-Signature"), "sig-" + std::to_string(r.body.size()));
}

// A base URL with a query keeps it after the joined path, together with the path's own query,
// the client's default query and the request's extra_query.
TEST(ApiClientUrls, PathsJoinBeforeTheBaseUrlsQuery) {
  // The second row also has a fragment, which is dropped from the result. The last row has no
  // query, and its trailing slash must not be doubled.
  struct Case {
    const char* base;
    const char* path;
    bool with_queries;
    const char* expected;
  } cases[] = {
      {"https://gw.test/v1?key=X", "/models/m:generate", false, "https://gw.test/v1/models/m:generate?key=X"},
      {"https://gw.test/v1/?key=X#part", "/models", false, "https://gw.test/v1/models?key=X"},
      {"https://gw.test/v1?key=X", "/files?after=f1", true, "https://gw.test/v1/files?key=X&after=f1&d=1&v=2"},
      {"https://gw.test/v1", "/files?after=f1", true, "https://gw.test/v1/files?after=f1&d=1&v=2"},
      {"https://gw.test/v1/", "/models", false, "https://gw.test/v1/models"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    pc::ApiClientOptions o;
    o.base_url = c.base;
    // With both query sources set, the third row grows in a fixed order: key=X from the base URL,
    // after=f1 from the path, d=1 from the client's default, v=2 from the request.
    if (c.with_queries) o.default_query = {{"d", "1"}};
    pc::ApiClient client(std::move(o));
    json::object params;
    if (c.with_queries) params["extra_query"] = {{"v", "2"}};
    // prepare() builds the request without sending it, so the made-up host is never contacted.
    EXPECT_EQ(client.prepare("POST", c.path, &params).url, c.expected);
  }
}

// A line break inside a header's name or value would end that header early and let the rest be
// read as another one. Values known at construction fail there; those that arrive with a request
// fail at the call.
TEST(ApiClientHeaders, LineBreaksAreRefusedBeforeAnythingIsSent) {
  FakeServer server;
  server.route("POST", "/api/op", Reply::json({{"ok", true}}));
  // Default and authentication headers: refused when the client is made.
  for (auto [name, value] : {std::pair{"X-A", "b\r\nX-Injected: 1"}, std::pair{"X-A\nB", "c"}}) {
    pc::ApiClientOptions o;
    o.base_url = server.url("/api");
    o.default_headers.add(name, value);
    // The first pair has the break in the value, the second in the name; both are checked.
    EXPECT_THROW(pc::ApiClient{std::move(o)}, qorv_core::ValueError) << name;
  }
  pc::ApiClientOptions keyed;
  keyed.base_url = server.url("/api");
  keyed.auth = pc::AuthPolicy::key_header("x-api-key", "k\r\n");
  EXPECT_THROW(pc::ApiClient{std::move(keyed)}, qorv_core::ValueError);
  // Per-request headers and tokens: refused when the request is made.
  pc::ApiClient plain = api_client_for(server, pc::AuthPolicy::bearer("sk-1"));
  EXPECT_THROW(run_task([&] { return plain.post_json("/op", {{"extra_headers", {{"X-T", "a\nb"}}}}); }),
               qorv_core::ValueError);
  // The streaming call is a separate entry point and needs the same check. Here a lone carriage
  // return in the name is enough for refusal.
  EXPECT_THROW(run_task([&] {
                 return plain.post_stream("/op", {{"extra_headers", {{"X-T\r", "a"}}}}, {});
               }),
               qorv_core::ValueError);
  // The token is produced during the request, so construction succeeds and the error appears at
  // the call.
  pc::ApiClient token = api_client_for(server, pc::AuthPolicy::oauth([]() -> Task<std::string> { co_return "t\r\nX: y"; }));
  EXPECT_THROW(run_task([&] { return token.post_json("/op", {}); }), qorv_core::ValueError);
  // The route would have answered, so an empty list shows that the checks run before sending.
  EXPECT_TRUE(server.requests().empty());
}

// The client names application/json for a body it builds, unless a type was already given by the
// request or by the client's defaults. The checks at the end go by the order of the calls here.
TEST(ApiClientHeaders, JsonBodiesNameTheirTypeAndOthersKeepTheirs) {
  FakeServer server;
  server.route("POST", "/api/op", Reply::json({{"ok", true}}));
  server.route("GET", "/api/op", Reply::json({{"ok", true}}));
  pc::ApiClient client = api_client_for(server, pc::AuthPolicy::bearer("sk-1"));
  run_task([&] { return client.post_json("/op", {{"a", 1}}); });
  // The header's name is in lower case on purpose: names compare without regard to case, so it
  // must replace the usual type and not stand beside it.
  run_task([&] { return client.post_json("/op", {{"a", 1}, {"extra_headers", {{"content-type", "application/x-ndjson"}}}}); });
  run_task([&] { return client.get_json("/op"); });
  // With null parameters prepare() gives a request whose body and type the caller fills in; send()
  // must then leave both as they are.
  net::HttpRequest raw = client.prepare("POST", "/op", nullptr);
  raw.body = "a=1";
  raw.headers.set("Content-Type", "application/x-www-form-urlencoded");
  run_task([&] { return client.send(std::move(raw)); });
  pc::ApiClientOptions o;
  o.base_url = server.url("/api");
  // A type among the client's defaults wins over the plain application/json, charset included.
  o.default_headers.add("Content-Type", "application/json; charset=utf-8");
  pc::ApiClient typed{std::move(o)};
  run_task([&] { return typed.post_json("/op", {}); });

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Reading one value would not reveal a duplicate, so the number of headers with that name is
  // checked too.
  EXPECT_EQ(requests[0].headers.get_all("Content-Type").size(), 1u);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(requests[1].headers.get_all("Content-Type").size(), 1u);
  // The GET has no body, so it names no type.
  EXPECT_FALSE(requests[2].header("Content-Type"));
  EXPECT_EQ(requests[3].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[4].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[4].headers.get_all("Content-Type").size(), 1u);
}

TEST(ApiClientReplies, SuccessesThatAreNotTheAskedFormAreValidationErrors) {
  // A response without a Content-Type, as some gateways send.
  auto untyped = [](std::string body) {
    // The bytes go out as written, so Content-Length has to be worked out from the body here.
    return Reply::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  FakeServer server;
  server.route("POST", "/api/text", Reply::text("not json", "text/plain"));
  server.route("POST", "/api/json", Reply::json({{"choices", json::array{}}}));
  // Without a Content-Type the body has to decide: this one is a JSON object and is refused as a
  // stream, while the untyped body below with event-stream lines is accepted.
  server.route("POST", "/api/untyped-json", untyped("{\"error\": \"no stream here\"}\n"));
  server.route("POST", "/api/sse", Reply::sse({qorv_test::sse_frame("{}")}));
  // The first line is an event-stream comment. It makes no frame, so the expected count is 1 and
  // not 2.
  server.route("POST", "/api/untyped-sse", untyped(": hello\n\ndata: {}\n\n"));
  pc::ApiClient client = api_client_for(server, pc::AuthPolicy::bearer("sk-1"));
  // The kind of the error raised, or the number of frames read; a stream is opened, read and
  // dropped on one io_context.
  auto outcome = [&](auto op) -> std::string {
    try {
      return std::to_string(run_task(op));
    } catch (const pc::ProviderError& e) {
      // The HTTP exchange itself succeeded, so the error keeps status 200 although the reply's
      // form is refused.
      EXPECT_EQ(e.http_status(), 200);
      return e.qualified_type;
    }
  };
  auto stream = [&](const char* path) {
    return outcome([&]() -> Task<int> {
      // For a reply of the wrong form the error may come from opening the stream or from reading
      // it; both happen inside this task, so outcome() catches either.
      net::SseStream s = co_await client.post_stream(path, {}, {});
      int frames = 0;
      while (co_await s.next()) ++frames;
      co_return frames;
    });
  };
  EXPECT_EQ(outcome([&]() -> Task<int> {
              co_await client.post_json("/text", {});
              co_return 0;
            }),
            "test.APIResponseValidationError");
  // Valid JSON is no more a stream than plain text is: all three fail in the same way.
  for (const char* path : {"/text", "/json", "/untyped-json"})
    EXPECT_EQ(stream(path), "test.APIResponseValidationError") << path;
  for (const char* path : {"/sse", "/untyped-sse"}) EXPECT_EQ(stream(path), "1") << path;
}

// A retry depends on the status, on x-should-retry, which overrides the status of an error, and on
// the retries left. The server hands out each row's replies in order, so the final status and the
// number of requests together show where the client stopped.
TEST(ApiClientRetries, RetryableRepliesAreTriedAgainWhileMaxRetriesAllows) {
  const auto reply = [](int status, const char* should_retry = nullptr) {
    Reply r = Reply::json({{"status", status}}, status);
    // Asks for a wait of one millisecond, which keeps the repeated attempts quick.
    r.with_header("retry-after-ms", "1");
    if (should_retry != nullptr) r.with_header("x-should-retry", should_retry);
    return r;
  };
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    // Counts the attempts after the first, so at most max_retries + 1 requests are made. In
    // "retries used up" the value 1 allows the 500 and then the 502; the 200 behind them is never
    // fetched, and 502 is the result.
    int max_retries;
    // 0 stands for an error without an HTTP status, as when the connection closes before a reply.
    int final_status;
    std::size_t requests;
  } cases[] = {
      {"503 then success", {reply(503), reply(200)}, 1, 200, 2},
      {"429 and 409 then success", {reply(429), reply(409), reply(200)}, 2, 200, 3},
      {"408 then success", {reply(408), reply(200)}, 1, 200, 2},
      {"retries used up", {reply(500), reply(502), reply(200)}, 1, 502, 2},
      {"a client error is final", {reply(400), reply(200)}, 2, 400, 1},
      {"the server forbids a retry", {reply(503, "false"), reply(200)}, 2, 503, 1},
      {"the server asks for a retry", {reply(400, "true"), reply(200)}, 1, 200, 2},
      {"a success is never repeated", {reply(201, "true"), reply(200)}, 1, 201, 1},
      {"no retries by default", {reply(503), reply(200)}, 0, 503, 1},
      {"closed without a reply, then success", {Reply::raw_bytes(""), reply(200)}, 1, 200, 2},
      {"closed without a reply, no retries", {Reply::raw_bytes(""), reply(200)}, 0, 0, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("POST", "/api/op", c.replies);
    pc::ApiClientOptions o;
    o.base_url = server.url("/api");
    o.http_client = std::make_shared<net::HttpClient>(server.client_options());
    o.auth = pc::AuthPolicy::bearer("sk-1");
    o.errors.prefix = "test.";
    o.max_retries = c.max_retries;
    pc::ApiClient client(std::move(o));
    int status = 0;
    try {
      // Each reply repeats its status in the body, so a success tells which reply it was, for
      // instance 201 and not the 200 queued after it.
      status = run_task([&] { return client.post_json("/op", {{"a", 1}}); }).at("status").to_number<int>();
    } catch (const pc::ProviderError& e) {
      status = e.http_status().value_or(0);
    }
    EXPECT_EQ(status, c.final_status);
    ASSERT_EQ(server.requests().size(), c.requests);
    // Each attempt must carry the whole body again; one used up by the first send would arrive
    // empty here.
    for (const auto& r : server.requests()) EXPECT_EQ(r.body, "{\"a\":1}");
  }
  pc::ApiClientOptions negative;
  // A negative count is refused when the client is made, before any request.
  negative.max_retries = -1;
  EXPECT_THROW(pc::ApiClient{std::move(negative)}, qorv_core::ValueError);
}

// A proxy's refusal of its credentials (407) or of the tunnel (403) would come again: max_retries
// does not repeat it. A proxy that cannot reach the origin (502) may manage later.
TEST(ApiClientRetries, AProxysRefusalIsNotRetried) {
  // Lends its port to the origin's URL and, by staying without requests, shows that nothing got
  // past the proxy.
  FakeServer server;
  server.route("POST", "/api/op", Reply::json({{"ok", true}}));
  struct Case {
    const char* name;
    qorv_test::TestProxy::Options proxy;
    bool tunnel;  // an https origin, reached through CONNECT
    std::size_t attempts;
  } cases[] = {
      {"407 in absolute form", {.user = "u", .password = "right"}, false, 1},
      {"407 to a tunnel", {.user = "u", .password = "right"}, true, 1},
      {"403 to a tunnel", {.refuse_tunnels = true}, true, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_test::TestProxy proxy(c.proxy);
    pc::ApiClientOptions o;
    // The scheme picks the road through the proxy: http sends the request to it in absolute form,
    // https first asks it for a tunnel with CONNECT.
    o.base_url = std::string(c.tunnel ? "https" : "http") + "://api.proxied.test:" + std::to_string(server.port()) + "/api";
    net::HttpClientOptions transport;
    // The password differs from the one the proxy expects in the 407 rows. The 403 row sets no
    // credentials on the proxy, so there the refused tunnel is the cause.
    transport.proxy = net::ProxySettings::all(proxy.url("u", "wrong"));
    o.http_client = std::make_shared<net::HttpClient>(transport);
    o.errors.prefix = "test.";
    // Two retries would allow three attempts, so a count of 1 shows that the refusal itself ended
    // the call.
    o.max_retries = 2;
    pc::ApiClient client(std::move(o));
    try {
      run_task([&] { return client.post_json("/op", {}); });
      ADD_FAILURE() << "no error";
    } catch (const pc::ProviderError& e) {
      // The proxy's status is not taken for the provider's: a 407 or 403 from the proxy is a
      // connection error, not an authentication or permission error.
      EXPECT_EQ(e.qualified_type, "test.APIConnectionError");
      try {
        // Rethrows the nested transport error and simply returns if there is none, in which case
        // the next line reports the failure.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const net::ProxyError& cause) {
        EXPECT_FALSE(cause.retryable());
      }
    }
    EXPECT_EQ(proxy.requests().size(), c.attempts);
  }
  EXPECT_TRUE(server.requests().empty());
}

// The transport's error of a reply too large, nested in the client's error of that kind with the
// same message; none when `e` is another error.
std::optional<net::ResponseTooLargeError> too_large_cause(const pc::ProviderError& e) {
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. The caller checks
  // the optional before it reads the cause.
  EXPECT_EQ(e.qualified_type, qorv_zavodizod::exceptions::RESPONSE_TOO_LARGE_KIND);
  try {
    std::rethrow_if_nested(e);
  } catch (const net::ResponseTooLargeError& cause) {
    EXPECT_STREQ(cause.what(), e.what());
    return cause;
  } catch (...) {
  }
  ADD_FAILURE() << "no ResponseTooLargeError nested in " << e.what();
  return std::nullopt;
}

// A reply past a limit is refused once, not retried, whichever limit is the smaller: the road's
// bound or the caller's transport limit. The error names the limit and the setting that raises it.
TEST(ApiClientReplyBounds, TheSmallerLimitHoldsAndTheReplyIsFetchedOnce) {
  // A JSON reply of about 16 KiB, most of it one text.
  const std::string big = json::serialize(json::object{{"pad", std::string(16 * 1024, 'x')}});
  // 4,000 numbers: 8 KB as text, far more as a document (16 bytes a value).
  std::string wide = "[";
  // The text is "[" and "]" around 4,000 zeros and 3,999 commas, 8,001 bytes. At 16 bytes a value
  // the document needs at least 64,000, so it passes the byte limits of its row and exceeds the 16
  // KiB document bound.
  for (int i = 0; i < 4000; ++i) wide += i == 0 ? "0" : ",0";
  wide += "]";
  struct Case {
    const char* name;
    // In each row the limit meant to hold is the one the reply exceeds first; the other is set
    // well above the reply's size.
    std::size_t road_bytes;
    std::size_t transport_bytes;
    // In the gzip rows the run of equal letters shrinks to far less than either limit. The refusal
    // therefore shows that the limit counts the bytes after decompression, not those on the wire.
    Reply reply;
    std::size_t limit;
    const char* setting;
    bool stream = false;
  } cases[] = {
      {"the road's bound", 8192, 1 << 20, Reply::text(big, "application/json"), 8192,
       "ApiClientOptions::max_reply_bytes"},
      {"the road's bound, gzip", 8192, 1 << 20,
       Reply::text(qorv_test::gzipped(big), "application/json").with_header("Content-Encoding", "gzip"), 8192,
       "ApiClientOptions::max_reply_bytes"},
      {"the caller's transport", 1 << 20, 4096, Reply::text(big, "application/json"), 4096,
       "HttpClientOptions::max_body_bytes"},
      {"the caller's transport, gzip", 1 << 20, 4096,
       Reply::text(qorv_test::gzipped(big), "application/json").with_header("Content-Encoding", "gzip"), 4096,
       "HttpClientOptions::max_body_bytes"},
      {"the road's document bound", 1 << 20, 1 << 20, Reply::text(wide, "application/json"), 16 * 1024,
       "ApiClientOptions::max_reply_document_bytes"},
      {"an error reply past the road's bound", 8192, 1 << 20, Reply::text(big, "application/json", 503), 8192,
       "ApiClientOptions::max_reply_bytes"},
      {"a stream answered by a JSON body past the road's bound", 8192, 1 << 20, Reply::text(big, "application/json"),
       8192, "ApiClientOptions::max_reply_bytes", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("POST", "/api/op", c.reply);
    pc::ApiClientOptions o;
    o.base_url = server.url("/api");
    net::HttpClientOptions transport = server.client_options();
    // Set on the transport itself, apart from the client's own bound below, as a caller who brings
    // an HttpClient would do.
    transport.max_body_bytes = c.transport_bytes;
    o.http_client = std::make_shared<net::HttpClient>(transport);
    o.errors.prefix = "test.";
    o.name = "Test";
    // Retries are allowed on purpose. The 503 row has a status that is otherwise tried again, yet
    // its size makes it final, and the count at the end stays at 1.
    o.max_retries = 2;
    o.max_reply_bytes = c.road_bytes;
    // The same in each row, but the byte limits stop the other replies before their document could
    // matter.
    o.max_reply_document_bytes = 16 * 1024;
    pc::ApiClient client(std::move(o));
    try {
      if (c.stream)
        run_task([&]() -> Task<void> { co_await client.post_stream("/op", {{"a", 1}}, {}); });
      else
        run_task([&] { return client.post_json("/op", {{"a", 1}}); });
      ADD_FAILURE() << "no error";
    } catch (const pc::ProviderError& error) {
      const auto e = too_large_cause(error);
      ASSERT_TRUE(e);
      // The transport's error says by itself that another attempt is pointless, since the same
      // reply would be too large again.
      EXPECT_FALSE(e->retryable());
      EXPECT_EQ(e->code(), "QORV-CORE-RESPONSE-TOO-LARGE");
      EXPECT_EQ(e->limit_bytes(), c.limit);
      const std::string message = e->what();
      EXPECT_NE(message.find("more than " + std::to_string(c.limit) + " bytes"), std::string::npos) << message;
      // The two limits are raised in different places, so the message must name the setting that
      // was in force and not the other one.
      EXPECT_NE(message.find(c.setting), std::string::npos) << message;
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// A file's content is no JSON reply: the road's bound does not hold it, the transport's does.
TEST(ApiClientReplyBounds, RawBodiesKeepTheTransportsLimit) {
  FakeServer server;
  server.route("GET", "/api/file", Reply::text(std::string(64 * 1024, 'x')));
  server.route("GET", "/api/large", Reply::text(std::string(300 * 1024, 'x')));
  pc::ApiClientOptions o;
  o.base_url = server.url("/api");
  net::HttpClientOptions transport = server.client_options();
  // The file of 64 KiB lies between the two limits: over the client's 8,192 bytes and under these
  // 262,144. It must arrive whole. The 300 KiB one is 307,200 bytes and exceeds this limit too.
  transport.max_body_bytes = 256 * 1024;
  o.http_client = std::make_shared<net::HttpClient>(transport);
  o.max_reply_bytes = 8192;
  pc::ApiClient client(std::move(o));
  EXPECT_EQ(run_task([&] { return client.get_text("/file"); }).size(), 64u * 1024);
  try {
    run_task([&] { return client.get_text("/large"); });
    ADD_FAILURE() << "no error";
  } catch (const pc::ProviderError& error) {
    const auto e = too_large_cause(error);
    ASSERT_TRUE(e);
    // The limit reported is the transport's, although the client's own is smaller and was exceeded
    // as well.
    EXPECT_EQ(e->limit_bytes(), 256u * 1024);
    EXPECT_NE(std::string(e->what()).find("HttpClientOptions::max_body_bytes"), std::string::npos) << e->what();
  }
}

// Secrets echoed back as a form body or a JSON text carries them are masked in those forms too, in
// the message and in the body the error keeps; so are the values of the caller's extra headers and
// a Proxy-Authorization header.
TEST(ApiClientMasking, EchoedSecretsAreMaskedInTheirEncodedForms) {
  // Holds slashes, a plus, an equals sign, an ampersand and quotes, the characters that form
  // encoding or JSON escaping rewrites. A search for the raw text alone would miss the encoded
  // rows.
  const std::string token = "1//0gRefresh+Tok=en&\"q\"";
  struct Case {
    const char* name;
    std::string shown;  // what the echo holds
  } cases[] = {
      {"raw", token},
      {"percent-encoded", "1%2F%2F0gRefresh%2BTok%3Den%26%22q%22"},
      {"percent-encoded, lower-case hex", "1%2f%2f0gRefresh%2bTok%3den%26%22q%22"},
      {"JSON-escaped", "1//0gRefresh+Tok=en&\\\"q\\\""},
      {"JSON-escaped with \\/", "1\\/\\/0gRefresh+Tok=en&\\\"q\\\""},
      {"JSON-escaped for HTML", "1//0gRefresh+Tok=en\\u0026\\\"q\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each form is echoed once in a JSON error and once in an HTML page, so the message is taken
    // from a parsed member in one case and from plain text in the other.
    for (bool json_body : {true, false}) {
      FakeServer server;
      const std::string text = "bad request body: refresh_token=" + c.shown + "; header " + "custom-4Yt9" +
                               "; proxy " + "Basic cHJveHk6cGFzcw==";
      server.route("POST", "/api/op",
                   json_body ? Reply::json({{"error", {{"message", text}}}}, 400) : Reply::text(text, "text/html", 400));
      pc::AuthPolicy auth;
      // Lists the token as a string to mask. The other two values are not listed: the client has
      // to pick them up from the request's extra headers.
      auth.secrets = {token};
      pc::ApiClient client = api_client_for(server, std::move(auth));
      try {
        run_task([&] {
          return client.post_json("/op", {{"extra_headers",
                                           {{"X-Custom-Auth", "custom-4Yt9"},
                                            {"Proxy-Authorization", "Basic cHJveHk6cGFzcw=="}}}});
        });
        ADD_FAILURE() << "no error";
      } catch (const pc::ProviderError& e) {
        // The message and the kept body are searched as one string, so a leak in either is found.
        const std::string shown = std::string(e.what()) + (e.body ? json::serialize(*e.body) : "");
        // Guards against masking that passes by throwing the whole text away: the harmless part
        // must survive.
        EXPECT_NE(shown.find("bad request body"), std::string::npos) << shown;
        // These pieces hold no character that an encoding changes, so one search finds a leak in
        // any of the forms. The padding of the proxy value is left out for the same reason.
        for (const char* part : {"0gRefresh", "custom-4Yt9", "cHJveHk6cGFzcw"})
          EXPECT_EQ(shown.find(part), std::string::npos) << part << " in " << shown;
      }
      // Masking concerns what the error shows; the server still receives the real value.
      EXPECT_EQ(server.requests().at(0).header("X-Custom-Auth"), "custom-4Yt9");
    }
  }
}

// Headers a client's caller gives for every request (a gateway's own authentication header) are
// sent, and their values masked like a key.
TEST(ApiClientMasking, CallerHeadersAreSentAndMasked) {
  FakeServer server;
  // The reply is built from the header as it arrived. If the header were not sent, the message
  // would have nothing to mask and the check below would fail.
  server.route("POST", "/api/op", [](const qorv_test::RecordedRequest& r) {
    return Reply::json({{"error", {{"message", "tenant " + r.header("X-Tenant-Auth").value_or("") + " unknown"}}}}, 403);
  });
  pc::ApiClientOptions o;
  o.base_url = server.url("/api");
  o.http_client = std::make_shared<net::HttpClient>(server.client_options());
  o.default_headers.add("Accept", "application/json");
  // Kept apart from default_headers: both kinds are sent, and the values given here are also
  // treated as secrets in errors.
  o.caller_headers.add("X-Tenant-Auth", "tenant-8Kq2/Zr");
  o.errors.prefix = "test.";
  pc::ApiClient client(std::move(o));
  try {
    run_task([&] { return client.post_json("/op", {}); });
    ADD_FAILURE() << "no error";
  } catch (const pc::ProviderError& e) {
    // The whole value gives way to three asterisks and the words around it stay, so a value masked
    // in part would not match.
    EXPECT_NE(std::string(e.what()).find("tenant *** unknown"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.requests().at(0).header("X-Tenant-Auth"), "tenant-8Kq2/Zr");
  EXPECT_EQ(server.requests().at(0).header("Accept"), "application/json");
}

}  // namespace

}  // namespace QORV_UNITY_ID
