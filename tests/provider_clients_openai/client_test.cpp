/*
 * Exercises the OpenAI client end to end against local fake HTTP servers: most tests register
 * scripted replies by method and path, point a client at the server, run its coroutines with
 * run_task, and then compare what the client returned or raised with what the server recorded.
 * Streamed calls go through stream_all, which gathers chunks, event names and a reading failure
 * into one Streamed value, whichever of the four reading styles is used. Failures raised by a call
 * itself are caught with expect_openai_error, while those stored as exception pointers are checked
 * with holds. Several tests also pass failures through InvokerErrorTranslator, because the retry
 * loop acts on the translated error. Routes have to be registered before the call that uses them,
 * and recorded requests are read in the order the calls were run.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "fake_chat.hpp"
#include "provider_clients/openai/client.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/exceptions/error_translator.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace net = qorv_core::net;
using namespace openai_fake;
using qorv_core::Task;
using qorv_test::FakeServer;
using qorv_test::run_task;
using qorv_zavodizod::provider_clients::openai::ClientOptions;
using qorv_zavodizod::provider_clients::openai::EventStream;
using qorv_zavodizod::provider_clients::openai::OpenAIClient;
using qorv_zavodizod::provider_clients::openai::OpenAIError;

// Builds a client whose transport takes its options from the fake server, so both the address and
// the connection settings match that server. Leaving timeout empty hands the choice to the client;
// the timeout tests pass 0.2 seconds.
std::shared_ptr<OpenAIClient> make_client(const FakeServer& server, const std::string& base_path,
                                          std::optional<double> timeout = std::nullopt) {
  ClientOptions o;
  o.api_key = "sk-test";
  o.base_url = server.url(base_path);
  o.timeout = timeout;
  o.http_client = std::make_shared<net::HttpClient>(server.client_options());
  return std::make_shared<OpenAIClient>(std::move(o));
}

// The stream member is always written, even when false, so the plain request body is expected to
// contain "stream": false. Streaming tests may pass either value, because the client's streaming
// call sets it to true itself.
json::object chat_params(bool stream = false) {
  return {{"model", "m"}, {"messages", json::array{{{"role", "user"}, {"content", "hi"}}}}, {"stream", stream}};
}

// What one streamed call delivered: every chunk with its event name, and the failure that ended
// it, if any. The stream is opened and read on one io_context.
struct Streamed {
  // Runs parallel to events: both grow by one entry per frame, so chunks[i] arrived under the name
  // events[i]. Frames delivered before a failure stay here.
  std::vector<json::value> chunks;
  std::vector<std::string> events;
  // Null when the stream ended normally. Only failures while reading land here; a failure to open
  // the stream leaves stream_all as an exception.
  std::exception_ptr failure;
  int status = 0;
  // Set by one extra read after the end was reported. A failure skips that read and leaves this
  // false, so a false value means something only when failure is null.
  bool next_after_end = false;
};

// `polled` takes buffered frames with poll_borrowed and awaits next_borrowed only when it asks to;
// `text` takes each frame's text the same way (poll_data, next_data) and then parses it.
enum class Read { owned, borrowed, polled, text };

// Opens one stream, reads it to its end in the given mode and returns everything seen. The lambda
// captures by reference, which works because run_task drives the coroutine to completion before
// this function returns.
Streamed stream_all(OpenAIClient& client, json::object params, bool responses = false, Read mode = Read::owned) {
  return run_task([&]() -> Task<Streamed> {
    Streamed out;
    // Only the chosen branch runs, so params is moved once. The opening sits outside the try
    // block: an HTTP error status or a wrong content type is raised to the caller instead of being
    // stored in failure.
    EventStream stream = responses ? co_await client.stream_response(std::move(params))
                                   : co_await client.stream_chat_completion(std::move(params));
    out.status = stream.status();
    try {
      if (mode == Read::owned) {
        while (auto chunk = co_await stream.next()) {
          out.chunks.push_back(std::move(*chunk));
          // event() describes the frame read last, so it has to be taken before the next read
          // moves the stream on.
          out.events.push_back(stream.event());
        }
        out.next_after_end = (co_await stream.next()).has_value();
      } else {
        // Brings the three non-owning reading styles to one shape: a pointer to the current chunk,
        // or null at the end of the stream. The loop below then serves them all.
        auto next = [&]() -> Task<const json::value*> {
          if (mode == Read::text) {
            std::optional<std::string_view> data;
            // A true result from poll_data means the answer is already in data, and an empty data
            // then means the end. Only a false result calls for awaiting more input.
            if (!stream.poll_data(data)) data = co_await stream.next_data();
            // parse_data works on the frame whose text was just taken, so it is called only when
            // there is one. The pointer refers to a value reached through the stream, not to a
            // copy.
            co_return data ? &stream.parse_data() : nullptr;
          }
          const json::value* chunk = nullptr;
          // Plain borrowed mode stops at the first operand and never polls. When polling succeeds,
          // chunk is returned as it is, including null for the end; otherwise the read falls
          // through to the awaiting form.
          if (mode == Read::polled && stream.poll_borrowed(chunk)) co_return chunk;
          co_return co_await stream.next_borrowed();
        };
        while (const json::value* chunk = co_await next()) {
          // The chunk is only borrowed, so it is copied before the next read. Naming the default
          // storage keeps the copy independent of whatever memory resource the stream used for the
          // original.
          out.chunks.push_back(json::value(*chunk, json::storage_ptr()));
          out.events.push_back(stream.event());
        }
        out.next_after_end = co_await next() != nullptr;
      }
    } catch (...) {
      // Storing the exception instead of letting it escape keeps the chunks already collected, so
      // a test can check both the failure and what came before it.
      out.failure = std::current_exception();
    }
    co_return out;
  });
}

// Tells whether the stored exception is an E or derives from it, by rethrowing and catching it. A
// null pointer throws nothing and gives false, so a test that expects a failure also fails when
// there was none.
template <class E>
bool holds(const std::exception_ptr& p) {
  try {
    if (p) std::rethrow_exception(p);
  } catch (const E&) {
    return true;
  } catch (...) {
  }
  return false;
}

// Runs `op` and returns the OpenAIError it raises (fails the test when it raises none).
template <class F>
OpenAIError expect_openai_error(F op) {
  // Only OpenAIError is caught. An exception of another type passes through to the test framework,
  // which reports it as a failure of the running test.
  try {
    op();
  } catch (const OpenAIError& e) {
    return e;
  }
  // ADD_FAILURE marks the test as failed but lets it go on, and the placeholder below gives the
  // caller something to inspect. A fatal assertion cannot be used here because the function
  // returns a value.
  ADD_FAILURE() << "no OpenAIError raised";
  return OpenAIError("none", "");
}

TEST(OpenAIClientRequest, PathHeadersAndBodyPerBaseUrl) {
  // Base URLs of the compatible services; a trailing "/" never doubles the separator.
  const std::vector<std::string> bases{"/v1", "/openai/v1/", "/compatible-mode/v1", "/api/paas/v4",
                                       "/api/v2/cortex/v1", "/v1/"};
  // Each base URL gets its own server, so exactly one recorded request is expected per round and
  // the message names the base that failed.
  for (const auto& base : bases) {
    FakeServer server;
    // Mirrors the joining rule under test: "/openai/v1/" becomes "/openai/v1", so the route is
    // "/openai/v1/chat/completions". A doubled slash would miss the route.
    std::string trimmed = base.back() == '/' ? base.substr(0, base.size() - 1) : base;
    server.route("POST", trimmed + "/chat/completions", chat_completions({.completion = text_completion("ok")}));
    auto client = make_client(server, base);
    json::object params = chat_params();
    params["temperature"] = 0.5;
    // temperature is set twice on purpose, 0.5 as a plain member and 0.1 here. The expected body
    // holds 0.1, which shows which of the two is sent.
    params["extra_body"] = json::object{{"thinking", {{"type", "disabled"}}}, {"temperature", 0.1}};
    params["extra_headers"] = json::object{{"X-Trace", "t1"}};
    params["extra_query"] = json::object{{"api-version", "2024 01"}};
    params["timeout"] = 5.0;
    // params is moved inside the callable, so this relies on the callable being invoked once.
    json::value reply = run_task([&] { return client->create_chat_completion(std::move(params)); });
    EXPECT_EQ(reply, text_completion("ok")) << base;

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << base;
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, trimmed + "/chat/completions");
    // The value contains a space, so it matches only if the client encodes it in the URL in a way
    // the server decodes back to the same text.
    EXPECT_EQ(r.query_param("api-version"), "2024 01");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("X-Trace"), "t1");
    // Request options are not body members; extra_body wins over a member of the same name.
    const json::object expected{{"model", "m"},
                                {"messages", json::array{{{"role", "user"}, {"content", "hi"}}}},
                                {"stream", false},
                                {"temperature", 0.1},
                                {"thinking", {{"type", "disabled"}}}};
    EXPECT_EQ(json::parse(r.body), expected) << r.body;
    // Comparing JSON objects ignores member order, so the check above cannot see a reordering.
    // Index 1 is the character right after the opening brace, which means "model" comes first in
    // the raw text.
    EXPECT_EQ(r.body.find("\"model\""), 1u) << "members keep their order";
  }
}

// The variable's key goes to OpenAI's own host only; another base URL gets "EMPTY" in its place
// (enough for a local server), and a given key goes wherever it is sent.
TEST(OpenAIClientRequest, ApiKeyFromEnvironmentOnlyWhenNoneGivenAndOnlyForOpenAI) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", chat_completions({.completion = text_completion("ok")}));
  // The variable starts out unset, so a key in the developer's own environment cannot affect the
  // next check.
  qorv_test::EnvGuard env("OPENAI_API_KEY", std::nullopt);
  ClientOptions none;
  // With neither an option nor the variable to supply a key, construction itself raises, before
  // any request is made.
  EXPECT_EQ(expect_openai_error([&] { OpenAIClient c(none); }).qualified_type, "openai.OpenAIError");

  env.set("OPENAI_API_KEY", "sk-env");
  ClientOptions from_env;
  // This client has a key available from the variable, but its base URL is the fake server's, so
  // it must send "EMPTY" instead of that key.
  from_env.base_url = server.url("/v1");
  from_env.http_client = std::make_shared<net::HttpClient>(server.client_options());
  OpenAIClient env_client(from_env);
  // Copied from the options above and sharing their transport; the explicit key is the only
  // difference between the two clients.
  ClientOptions given = from_env;
  given.api_key = "sk-given";
  OpenAIClient given_client(given);
  run_task([&] { return env_client.create_chat_completion(chat_params()); });
  run_task([&] { return given_client.create_chat_completion(chat_params()); });

  // Stands in for OpenAI's own host over TLS. The client below sets no base URL, so it uses its
  // default one, and its transport options bring the connection to this server.
  FakeServer openai(FakeServer::Options{.tls = true, .hosts = {"api.openai.com"}});
  openai.route("POST", "/v1/chat/completions", chat_completions({.completion = text_completion("ok")}));
  ClientOptions at_openai;
  at_openai.http_client = std::make_shared<net::HttpClient>(openai.client_options({"api.openai.com"}));
  OpenAIClient openai_client(at_openai);
  run_task([&] { return openai_client.create_chat_completion(chat_params()); });

  const auto requests = server.requests();
  // The calls ran one after another, so index 0 belongs to the client without an explicit key and
  // index 1 to the one given "sk-given".
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer EMPTY");
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-given");
  EXPECT_EQ(openai.requests().at(0).header("Authorization"), "Bearer sk-env");
}

TEST(OpenAIClientRequest, KeywordArguments) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", chat_completions({.completion = text_completion("ok")}));
  auto http = std::make_shared<net::HttpClient>(server.client_options());
  using qorv_zavodizod::utils::AnyMap;
  using qorv_zavodizod::utils::Value;
  // The shared starting set; the variants below copy it and change one entry, so each result can
  // be traced to that entry. The number types are mixed deliberately: timeout is a double here and
  // an integer in the next variant.
  AnyMap kwargs{{"api_key", "sk-k"},
                {"base_url", server.url("/v1/")},
                {"timeout", 30.0},
                {"max_retries", 0},
                {"http_client", Value::object(http)},
                {"organization", "org-1"},
                {"default_headers", AnyMap{{"X-Custom", "c"}}}};
  auto client = OpenAIClient::from_kwargs(kwargs);
  // The trailing slash of the given URL is gone, so base_url() reports the normalised form and not
  // the text passed in.
  EXPECT_EQ(client->base_url(), server.url("/v1"));
  EXPECT_EQ(client->timeout(), std::chrono::seconds(30));
  AnyMap unlimited = kwargs;
  unlimited.set("timeout", 0);
  // Zero is read as having no limit and comes back as an empty optional, not as a limit of zero
  // seconds. A negative value is rejected.
  EXPECT_EQ(OpenAIClient::from_kwargs(unlimited)->timeout(), std::nullopt);
  AnyMap negative = kwargs;
  negative.set("timeout", -1.0);
  EXPECT_THROW(OpenAIClient::from_kwargs(negative), qorv_core::ValueError);
  // Compares addresses: the client must use the very transport it was given, not a copy or a new
  // one. The closing checks further down depend on this.
  EXPECT_EQ(&client->http_client(), http.get());
  run_task([&] { return client->create_chat_completion(chat_params()); });
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.header("OpenAI-Organization"), "org-1");
  EXPECT_EQ(r.header("X-Custom"), "c");

  // Closing leaves an injected transport open.
  client->close();
  EXPECT_TRUE(client->is_closed());
  EXPECT_FALSE(http->is_closed());
  // A closed client refuses new calls even though its transport is still open, so the refusal
  // comes from the client's own state.
  EXPECT_THROW(run_task([&] { return client->create_chat_completion(chat_params()); }), qorv_core::RuntimeError);

  AnyMap unknown = kwargs;
  unknown.set("retries", 2);
  // An unknown name is a TypeError, as is a known name with a value of the wrong type further
  // down. A value of the right type but out of range, such as -1 retries, is a ValueError.
  EXPECT_THROW(OpenAIClient::from_kwargs(unknown), qorv_core::TypeError);
  AnyMap retrying = kwargs;
  retrying.set("max_retries", 2);
  EXPECT_NO_THROW(OpenAIClient::from_kwargs(retrying));
  retrying.set("max_retries", -1);
  EXPECT_THROW(OpenAIClient::from_kwargs(retrying), qorv_core::ValueError);
  AnyMap not_a_client = kwargs;
  not_a_client.set("http_client", "x");
  EXPECT_THROW(OpenAIClient::from_kwargs(not_a_client), qorv_core::TypeError);
}

TEST(OpenAIClientStream, ChunksInOrderUntilDone) {
  // Pairs line endings with reading styles; not every combination appears. Each round uses a fresh
  // server, so its request is always at index 0.
  for (auto [eol, mode] : {std::pair{"\n", Read::owned}, std::pair{"\r\n", Read::owned}, std::pair{"\n", Read::borrowed},
                           std::pair{"\r\n", Read::borrowed}, std::pair{"\n", Read::polled},
                           std::pair{"\r\n", Read::text}}) {
    FakeServer server;
    ChatScript script{.chunks = scripted_tool_stream(), .eol = eol};
    server.route("POST", "/v1/chat/completions", chat_completions(script));
    auto client = make_client(server, "/v1");
    // stream is deliberately false here; the recorded body must still say true, which shows that
    // the streaming call overrides the caller's value.
    json::object params = chat_params(false);
    params["stream_options"] = json::object{{"include_usage", true}};
    Streamed got = stream_all(*client, std::move(params), false, mode);
    EXPECT_FALSE(got.failure);
    EXPECT_EQ(got.status, 200);
    // For "\n" the character at index 1 is the terminating zero, giving LF; for "\r\n" it is the
    // line feed, giving CRLF.
    EXPECT_EQ(got.chunks, script.chunks) << "eol " << (eol[1] ? "CRLF" : "LF") << ", read mode " << static_cast<int>(mode);
    // After [DONE] the stream stays ended.
    EXPECT_FALSE(got.next_after_end);
    const auto body = server.requests().at(0).json();
    EXPECT_EQ(body.at("stream"), true);
    EXPECT_EQ(body.at("stream_options").at("include_usage"), true);
  }
}

TEST(OpenAIClientStream, FramingVariants) {
  // Each case gives a raw event-stream body with the chunks and event names it must yield. When
  // data is split over several lines, the parts are joined with a newline, which JSON treats as
  // whitespace, so the parts {"a": and 3} parse as {"a":3}.
  struct Case {
    const char* name;
    std::string body;
    std::vector<json::value> expected;
    // One entry per expected chunk; a frame without an event line has an empty name.
    std::vector<std::string> events;
  } cases[] = {
      {"comments, ids and retry fields are skipped",
       ": keep-alive\n\nid: 7\nretry: 10\ndata: {\"a\":1}\n\ndata: [DONE]\n\n", {json::object{{"a", 1}}}, {""}},
      {"data without a space after the colon", "data:{\"a\":2}\n\ndata:[DONE]\n\n", {json::object{{"a", 2}}}, {""}},
      {"data split over several lines", "data: {\"a\":\ndata: 3}\n\ndata: [DONE]\n\n", {json::object{{"a", 3}}}, {""}},
      {"CRLF line ends", "data: {\"a\":7}\r\n\r\ndata: {\"b\":\r\ndata: 8}\r\n\r\ndata: [DONE]\r\n\r\n",
       {json::object{{"a", 7}}, json::object{{"b", 8}}}, {"", ""}},
      {"lone CR line ends", "data: {\"a\":4}\r\rdata: [DONE]\r\r", {json::object{{"a", 4}}}, {""}},
      {"[DONE] without its blank line at the end of the body", "data: {\"a\":6}\n\ndata: [DONE]",
       {json::object{{"a", 6}}}, {""}},
      {"named error frame is returned, not raised",
       "data: {\"a\":5}\n\nevent: error\ndata: {\"error\":{\"message\":\"bad\",\"code\":\"tool_use_failed\"}}\n\n"
       "data: [DONE]\n\n",
       {json::object{{"a", 5}}, json::object{{"error", {{"message", "bad"}, {"code", "tool_use_failed"}}}}},
       {"", "error"}},
  };
  for (const auto& c : cases) {
    for (Read mode : {Read::owned, Read::polled, Read::text}) {
      FakeServer server;
      // One byte per chunk, so every line and frame straddles reads.
      std::vector<std::string> pieces;
      // Builds one-character strings. With CRLF endings the CR and LF then arrive in separate
      // pieces and must still count as one line end. Counting them as two would see a blank line
      // after the first data line of {"b":8} and close the frame too early.
      for (char ch : c.body) pieces.emplace_back(1, ch);
      server.route("POST", "/v1/chat/completions", qorv_test::Reply::sse(pieces));
      auto client = make_client(server, "/v1");
      Streamed got = stream_all(*client, chat_params(true), false, mode);
      EXPECT_FALSE(got.failure) << c.name;
      EXPECT_EQ(got.chunks, c.expected) << c.name;
      EXPECT_EQ(got.events, c.events) << c.name;
    }
  }
}

TEST(OpenAIClientStream, EndBeforeDoneRaises) {
  // Both bodies deliver all their chunks and differ only in how the connection ends. Without
  // [DONE] even an orderly end counts as a cut, because the reply cannot be known to be complete.
  struct Case {
    const char* name;
    ChatScript script;
  } cases[] = {
      {"connection cut after two chunks", {.chunks = scripted_tool_stream(), .done = false, .end = qorv_test::Reply::End::cut}},
      {"body ends cleanly without [DONE]", {.chunks = scripted_tool_stream(), .done = false}},
  };
  for (const auto& c : cases) {
    FakeServer server;
    server.route("POST", "/v1/chat/completions", chat_completions(c.script));
    auto client = make_client(server, "/v1");
    // The same client and route serve both modes, so each round sends a new request and receives
    // the full script again.
    for (Read mode : {Read::owned, Read::text}) {
      Streamed got = stream_all(*client, chat_params(true), false, mode);
      EXPECT_TRUE(holds<net::StreamCutError>(got.failure)) << c.name;
      EXPECT_EQ(got.chunks, c.script.chunks) << c.name;
    }
  }
  // A frame cut in the middle of its data.
  FakeServer server;
  server.route("POST", "/cut/chat/completions", qorv_test::Reply::sse({"data: {\"a\":1}\n\ndata: {\"b\""}).cut());
  // A complete body whose last frame lacks its blank line.
  server.route("POST", "/v1/chat/completions", qorv_test::Reply::sse({"data: {\"a\":1}\n\ndata: {\"b\":2}\n"}));
  for (const char* base : {"/cut", "/v1"}) {
    auto client = make_client(server, base);
    Streamed got = stream_all(*client, chat_params(true));
    // The unfinished second frame must not be delivered, even on "/v1", where its JSON is complete
    // and only the blank line is absent. The [DONE] marker, in contrast, is accepted without its
    // blank line.
    EXPECT_EQ(got.chunks, (std::vector<json::value>{json::object{{"a", 1}}})) << base;
    EXPECT_TRUE(holds<net::StreamCutError>(got.failure)) << base;
  }
}

TEST(OpenAIClientStream, FrameThatIsNotJsonRaises) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", qorv_test::Reply::sse({"data: {oops\n\n", "data: [DONE]\n\n"}));
  auto client = make_client(server, "/v1");
  // Read twice because parsing happens at different points: as part of taking the chunk in owned
  // mode, and as a separate step in text mode. Both must report the same kind of error.
  EXPECT_TRUE(holds<net::ProtocolError>(stream_all(*client, chat_params(true)).failure));
  EXPECT_TRUE(holds<net::ProtocolError>(stream_all(*client, chat_params(true), false, Read::text).failure));
}

TEST(OpenAIClientStream, OverlongLineIsRefusedAndNotRetried) {
  FakeServer server;
  // One data line past the default line limit, sent in pieces.
  qorv_test::Reply reply = qorv_test::Reply::sse({});
  reply.chunks.push_back({"data: ", std::chrono::milliseconds(0)});
  // Because the comparison includes the limit itself, the payload always exceeds it. A limit of
  // 128 KiB, for example, would get three pieces, 192 KiB in all. No line end is sent, so the
  // reader must give up on length alone.
  for (std::size_t sent = 0; sent <= net::DEFAULT_MAX_SSE_LINE_BYTES; sent += 64 * 1024)
    reply.chunks.push_back({std::string(64 * 1024, 'x'), std::chrono::milliseconds(0)});
  server.route("POST", "/v1/chat/completions", reply);
  auto client = make_client(server, "/v1");
  Streamed got = stream_all(*client, chat_params(true), false, Read::polled);
  // Fatal on purpose: the code below translates and rethrows this exception, which needs one to
  // exist.
  ASSERT_TRUE(holds<net::FrameLimitError>(got.failure));
  const qorv_zavodizod::exceptions::InvokerErrorTranslator translator(
      qorv_zavodizod::schema::ModelProvider::OPENAI_CHAT_COMPLETIONS, "OpenAIChatCompletionsLMInvoker");
  try {
    std::rethrow_exception(translator(got.failure));
  } catch (const qorv_core::BaseError& e) {
    // Sending the request again would bring the same overlong line, so the translated error must
    // be neither a connection error nor marked retryable.
    EXPECT_NE(e.class_name(), "APIConnectionError");
    EXPECT_FALSE(e.retryable()) << e.class_name();
  }
}

TEST(OpenAIClientStream, SuccessThatIsNotAnEventStreamIsRefused) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", qorv_test::Reply::json(text_completion("ok")));
  auto client = make_client(server, "/v1");
  // No chunk is read here. The refusal happens while the stream is being opened, when a 200 reply
  // turns out to carry JSON instead of events.
  OpenAIError e = expect_openai_error([&] { run_task([&] { return client->stream_chat_completion(chat_params(true)); }); });
  EXPECT_EQ(e.qualified_type, "openai.APIResponseValidationError");
  EXPECT_EQ(e.http_status(), 200);
}

TEST(OpenAIClientErrors, EmbeddedErrorsAreReturnedForTheCallerToRead) {
  FakeServer server;
  // The same error body is used as a whole plain reply and as the last chunk of a stream. Both
  // come with a success status, so the client passes them on as data and the caller has to look
  // for the error member.
  ChatScript script{.completion = embedded_error_completion(),
                    .chunks = {delta_chunk({{"content", "partial"}}), embedded_error_completion()}};
  server.route("POST", "/v1/chat/completions", chat_completions(script));
  auto client = make_client(server, "/v1");
  EXPECT_EQ(run_task([&] { return client->create_chat_completion(chat_params()); }), embedded_error_completion());
  Streamed got = stream_all(*client, chat_params(true));
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.chunks, script.chunks);
}

TEST(OpenAIClientErrors, StatusKindsAndFields) {
  // Pairs a status with the error kind it must produce. 500 and 503 share one kind, and 418, which
  // has no kind of its own, falls back to the general APIStatusError.
  struct Case {
    int status;
    const char* kind;
  } cases[] = {{400, "BadRequestError"},      {401, "AuthenticationError"},     {403, "PermissionDeniedError"},
               {404, "NotFoundError"},        {409, "ConflictError"},           {422, "UnprocessableEntityError"},
               {429, "RateLimitError"},       {500, "InternalServerError"},     {503, "InternalServerError"},
               {418, "APIStatusError"}};
  FakeServer server;
  for (const auto& c : cases) {
    // Giving each status its own base path lets one server hold all the replies; 429, for example,
    // is served under /s429.
    const std::string path = "/s" + std::to_string(c.status) + "/chat/completions";
    server.route("POST", path,
                 qorv_test::Reply::json(error_body("Rate limit reached", "rate_limit_exceeded", "requests"), c.status)
                     .with_header("retry-after", "2"));
    auto client = make_client(server, "/s" + std::to_string(c.status));
    // An error status has to give the same error whether the call was plain or streamed, so every
    // check below runs for both.
    for (bool stream : {false, true}) {
      OpenAIError e = expect_openai_error([&] {
        if (stream)
          run_task([&] { return client->stream_chat_completion(chat_params(true)); });
        else
          run_task([&] { return client->create_chat_completion(chat_params()); });
      });
      EXPECT_EQ(e.qualified_type, std::string("openai.") + c.kind) << c.status;
      EXPECT_EQ(e.http_status(), c.status);
      EXPECT_EQ(e.status_code, json::value(c.status));
      EXPECT_EQ(e.code, json::value("rate_limit_exceeded"));
      // body holds the inner object found under "error", while the message checked below prints
      // the whole reply, including the outer member.
      EXPECT_EQ(e.body, error_body("Rate limit reached", "rate_limit_exceeded", "requests").at("error"));
      // The server sent the name in lower case, so this lookup also checks that header names are
      // matched without regard to case.
      EXPECT_EQ(e.header("Retry-After"), "2");
      // The message shows the body in Python's dictionary notation, with single quotes and None
      // for null, so serialising it as JSON would not match.
      EXPECT_EQ(std::string(e.what()),
                "Error code: " + std::to_string(c.status) +
                    " - {'error': {'message': 'Rate limit reached', 'type': 'requests', 'param': None, "
                    "'code': 'rate_limit_exceeded'}}");
    }
  }
}

TEST(OpenAIClientErrors, KindsAreTheOnesErrorTranslationRecognises) {
  namespace oa = qorv_zavodizod::provider_clients::openai;
  const qorv_zavodizod::exceptions::InvokerErrorTranslator translator(
      qorv_zavodizod::schema::ModelProvider::OPENAI_CHAT_COMPLETIONS, "OpenAIChatCompletionsLMInvoker");
  const std::string body = json::serialize(error_body("Something went wrong", nullptr, "server_error"));
  // Here the errors come straight from the client's own factory functions, without a server. This
  // ties the kinds the client produces to the ones the translator knows: a kind renamed on one
  // side only would show up as a wrong class name.
  struct Case {
    OpenAIError error;
    const char* expected;
  } cases[] = {
      {oa::make_status_error(400, {}, body), "ProviderInvalidArgsError"},
      {oa::make_status_error(401, {}, body), "ProviderAuthError"},
      {oa::make_status_error(403, {}, body), "ProviderAuthError"},
      {oa::make_status_error(404, {}, body), "ModelNotFoundError"},
      {oa::make_status_error(409, {}, body), "ProviderOverloadedError"},
      {oa::make_status_error(422, {}, body), "ProviderInvalidArgsError"},
      {oa::make_status_error(429, {}, body), "ProviderRateLimitError"},
      {oa::make_status_error(500, {}, body), "ProviderInternalError"},
      {oa::make_timeout_error(), "APITimeoutError"},
      {oa::make_connection_error(), "APIConnectionError"},
  };
  for (const auto& c : cases) {
    std::exception_ptr translated = translator(std::make_exception_ptr(c.error));
    try {
      std::rethrow_exception(translated);
    } catch (const qorv_core::BaseError& e) {
      EXPECT_EQ(e.class_name(), c.expected) << c.error.qualified_type;
    } catch (...) {
      // Reached when the translator hands back something that is not a BaseError, for instance the
      // original exception unchanged.
      ADD_FAILURE() << c.error.qualified_type << " was not translated";
    }
  }
}

TEST(OpenAIClientErrors, BodiesThatAreNotErrorObjects) {
  FakeServer server;
  // Three replies without an error object: text around an error status, an error status with an
  // empty body, and a 200 whose body is not JSON.
  server.route("POST", "/a/chat/completions", qorv_test::Reply::text("  upstream exploded \n", "text/plain", 502));
  server.route("POST", "/b/chat/completions", qorv_test::Reply::text("", "text/plain", 500));
  server.route("POST", "/c/chat/completions", qorv_test::Reply::text("method=POST", "text/plain", 200));
  auto client_a = make_client(server, "/a");
  OpenAIError a = expect_openai_error([&] {
    run_task([&] { return client_a->create_chat_completion(chat_params()); });
  });
  EXPECT_EQ(a.qualified_type, "openai.InternalServerError");
  // The surrounding spaces and the line end are trimmed, and the remaining text serves as both
  // message and body. With no JSON to read from, code stays empty.
  EXPECT_STREQ(a.what(), "upstream exploded");
  EXPECT_EQ(a.body, json::value("upstream exploded"));
  EXPECT_FALSE(a.code.has_value());
  auto client_b = make_client(server, "/b");
  OpenAIError b = expect_openai_error([&] {
    run_task([&] { return client_b->create_chat_completion(chat_params()); });
  });
  // An empty body leaves no text to show, so the message falls back to the status alone.
  EXPECT_STREQ(b.what(), "Error code: 500");
  auto client_c = make_client(server, "/c");
  OpenAIError c = expect_openai_error([&] {
    run_task([&] { return client_c->create_chat_completion(chat_params()); });
  });
  // A success status does not make the reply valid: text that cannot be parsed raises an error
  // that still carries status 200.
  EXPECT_EQ(c.qualified_type, "openai.APIResponseValidationError");
  EXPECT_EQ(c.http_status(), 200);
}

TEST(OpenAIClientErrors, TimeoutsAndConnectionFailures) {
  FakeServer server;
  // The first byte comes after 3 seconds while the client waits 0.2, a margin wide enough that a
  // slow machine should not change the outcome.
  ChatScript slow{.completion = text_completion("late"), .chunks = scripted_tool_stream(),
                  .first_byte_delay = std::chrono::milliseconds(3000)};
  server.route("POST", "/slow/chat/completions", chat_completions(slow));
  // Sends its chunks and then goes silent without closing, so only a timeout can end the read.
  ChatScript stalled{.completion = text_completion("never"), .chunks = scripted_tool_stream(), .done = false,
                     .end = qorv_test::Reply::End::stall};
  server.route("POST", "/stall/chat/completions", chat_completions(stalled));

  // No response header within the timeout: the client's timeout error, plain or streamed.
  auto slow_client = make_client(server, "/slow", 0.2);
  EXPECT_EQ(expect_openai_error([&] {
              run_task([&] { return slow_client->create_chat_completion(chat_params()); });
            }).qualified_type,
            "openai.APITimeoutError");
  EXPECT_EQ(expect_openai_error([&] {
              run_task([&] { return slow_client->stream_chat_completion(chat_params(true)); });
            }).qualified_type,
            "openai.APITimeoutError");
  // A body that stops mid-way: the transport's timeout while reading.
  auto stall_client = make_client(server, "/stall", 0.2);
  EXPECT_EQ(expect_openai_error([&] {
              run_task([&] { return stall_client->create_chat_completion(chat_params()); });
            }).qualified_type,
            "openai.APITimeoutError");
  // Opening succeeds here, so the timeout strikes during reading and reaches stream_all as the
  // transport's own error type, not as the APITimeoutError of the plain call. The chunks sent
  // before the silence are kept.
  Streamed got = stream_all(*stall_client, chat_params(true));
  EXPECT_TRUE(holds<net::TransportTimeoutError>(got.failure));
  EXPECT_EQ(got.chunks, stalled.chunks);

  // Nothing listening.
  std::string dead_url;
  {
    // Created only to obtain a real local address. Leaving the block destroys the server, and
    // connecting to its URL afterwards is refused.
    FakeServer gone;
    dead_url = gone.url("/v1");
  }
  ClientOptions o;
  o.api_key = "k";
  o.base_url = dead_url;
  OpenAIClient dead(o);
  OpenAIError refused = expect_openai_error([&] { run_task([&] { return dead.create_chat_completion(chat_params()); }); });
  EXPECT_EQ(refused.qualified_type, "openai.APIConnectionError");
  EXPECT_EQ(std::string(refused.what()).find("sk-"), std::string::npos);
}

TEST(OpenAIClientErrors, RateLimitWithRetryAfterIsRetriedByTheInvokerLoop) {
  FakeServer server;
  // The replies are used up in order, one per request: the first attempt gets the 429 and the
  // second the success.
  server.route("POST", "/v1/chat/completions",
               std::vector<qorv_test::Reply>{
                   qorv_test::Reply::json(error_body("Rate limit reached for requests", "rate_limit_exceeded", "requests"),
                                          429)
                       .with_header("retry-after-ms", "50"),
                   qorv_test::Reply::json(text_completion("second time"))});
  auto client = make_client(server, "/v1");
  qorv_zavodizod::exceptions::InvokerErrorTranslator translator(
      qorv_zavodizod::schema::ModelProvider::OPENAI_CHAT_COMPLETIONS, "OpenAIChatCompletionsLMInvoker");

  // Jitter is off so the delay can be compared exactly at the end. base_delay is tiny, so a delay
  // of a full second has to come from the server's header, and max_delay is large enough not to
  // cut it down.
  qorv_core::RetryConfig config;
  config.max_retries = 2;
  config.base_delay = 0.001;
  config.max_delay = 5.0;
  config.jitter = false;
  config.timeout = 5.0;
  config.error_translators = {translator};
  json::value reply = run_task([&] {
    // retry receives a callable, not a running task, because each attempt needs a new coroutine
    // with its own parameters.
    return qorv_core::retry([&] { return client->create_chat_completion(chat_params()); }, config);
  });
  EXPECT_EQ(reply, text_completion("second time"));
  EXPECT_EQ(server.requests().size(), 2u);

  // The first attempt's failure, as the loop saw it: a rate-limit error that asks for the delay.
  std::exception_ptr first;
  // The loop above consumed its first failure, so a second server with the same 429 reply
  // reproduces it for direct inspection.
  qorv_test::FakeServer once;
  once.route("POST", "/v1/chat/completions",
             qorv_test::Reply::json(error_body("Rate limit reached for requests", "rate_limit_exceeded", "requests"), 429)
                 .with_header("retry-after-ms", "50"));
  try {
    auto once_client = make_client(once, "/v1");
    run_task([&] { return once_client->create_chat_completion(chat_params()); });
  } catch (...) {
    first = std::current_exception();
  }
  ASSERT_TRUE(first);
  std::exception_ptr translated = translator(first);
  try {
    std::rethrow_exception(translated);
  } catch (const qorv_core::BaseError& e) {
    EXPECT_EQ(e.class_name(), "ProviderRateLimitError");
    EXPECT_TRUE(e.retryable());
    ASSERT_TRUE(e.recovery().contains("retry_after_seconds")) << json::serialize(e.recovery());
    // Whole seconds, rounded up.
    EXPECT_EQ(e.recovery().at("retry_after_seconds").to_number<double>(), 1.0);
  }
  // Given the translated error, the backoff calculation takes the 1.0 from its recovery data
  // instead of working from base_delay, which is 0.001.
  EXPECT_EQ(qorv_core::backoff_delay(config, 0, translated), 1.0);
}

TEST(OpenAIClientResponses, PlainStreamedAndTokenCount) {
  FakeServer server;
  const json::value response{{"id", "resp_1"}, {"object", "response"}, {"status", "completed"}, {"output", json::array{}}};
  server.route("POST", "/v1/responses", [&](const qorv_test::RecordedRequest& r) {
    // One route serves both calls and tells them apart by whether a stream member is present. The
    // parameters below contain none, so only the streaming call, which adds it, gets events.
    if (r.json().as_object().contains("stream"))
      return qorv_test::Reply::sse({qorv_test::sse_frame(R"({"type":"response.created"})", "response.created"),
                                    qorv_test::sse_frame(R"({"type":"response.completed"})", "response.completed")});
    return qorv_test::Reply::json(response);
  });
  server.route("POST", "/v1/responses/input_tokens",
               qorv_test::Reply::json({{"object", "response.input_tokens"}, {"input_tokens", 42}}));
  auto client = make_client(server, "/v1");
  const json::object params{{"model", "m"}, {"input", "hi"}};
  EXPECT_EQ(run_task([&] { return client->create_response(params); }), response);
  Streamed got = stream_all(*client, params, true);
  // The scripted events end without [DONE], and that counts as a normal finish here, unlike for
  // chat completions, where it raises StreamCutError.
  EXPECT_FALSE(got.failure);
  EXPECT_EQ(got.events, (std::vector<std::string>{"response.created", "response.completed"}));
  EXPECT_EQ(run_task([&] { return client->count_response_input_tokens(params); }), 42);
  const auto requests = server.requests();
  // One request per call in the order made: plain, streamed, token count. The indexes below rely
  // on that.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].json().at("stream"), true);
  EXPECT_EQ(requests[2].path, "/v1/responses/input_tokens");
}

TEST(OpenAIClientFiles, UploadReadAndDelete) {
  FakeServer server;
  const json::value file{{"id", "file-1"}, {"object", "file"}, {"purpose", "batch"}};
  server.route("POST", "/v1/files", qorv_test::Reply::json(file));
  // The content is returned as text, not parsed, so the trailing line end must survive. Paths
  // given to get_text and its relatives are relative to the base URL, which supplies the /v1 part.
  server.route("GET", "/v1/files/file-1/content", qorv_test::Reply::text("{\"a\":1}\n", "application/jsonl"));
  server.route("DELETE", "/v1/files/file-1", qorv_test::Reply::json({{"id", "file-1"}, {"deleted", true}}));
  server.route("GET", "/v1/batches/b-1", qorv_test::Reply::json({{"id", "b-1"}, {"status", "completed"}}, 200));
  auto client = make_client(server, "/v1");
  EXPECT_EQ(run_task([&] { return client->upload_file("batch", "input.jsonl", "application/jsonl", "{\"x\":1}\n"); }),
            file);
  EXPECT_EQ(run_task([&] { return client->get_text("/files/file-1/content"); }), "{\"a\":1}\n");
  EXPECT_EQ(run_task([&] { return client->delete_json("/files/file-1"); }).at("deleted"), true);
  EXPECT_EQ(run_task([&] { return client->get_json("/batches/b-1"); }).at("status"), "completed");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& upload = requests[0];
  EXPECT_EQ(upload.header("Authorization"), "Bearer sk-test");
  // The boundary is chosen by the client, so only the start of the header can be compared.
  EXPECT_TRUE(upload.header("Content-Type")->starts_with("multipart/form-data; boundary="));
  // Fatal checks guard the pointers, since part() gives null for an absent part and the following
  // lines dereference it.
  ASSERT_NE(upload.part("purpose"), nullptr);
  EXPECT_EQ(upload.part("purpose")->data, "batch");
  ASSERT_NE(upload.part("file"), nullptr);
  EXPECT_EQ(upload.part("file")->filename, "input.jsonl");
  // The uploaded bytes must arrive unchanged, including the final line end, which sits right
  // before the multipart boundary and could easily be lost.
  EXPECT_EQ(upload.part("file")->data, "{\"x\":1}\n");
  EXPECT_EQ(requests[2].method, "DELETE");
  EXPECT_EQ(requests[3].body, "");
}

}  // namespace

}  // namespace QORV_UNITY_ID
