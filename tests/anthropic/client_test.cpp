// The Anthropic client layer over real sockets: headers, betas, the assembled stream, errors.
#include "provider_clients/anthropic/client.hpp"

#include <gtest/gtest.h>

#include "fake_anthropic.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace anthropic_fake;
namespace an = qorv_zavodizod::provider_clients::anthropic;
using qorv_core::Task;
using qorv_test::run_task;

// The key is given outright, so tests that use this helper don't depend on the environment
// variable.
std::shared_ptr<an::AnthropicClient> client_for(const qorv_test::FakeServer& server) {
  return an::AnthropicClient::from_kwargs(utils::AnyMap{{"api_key", kKey}, {"base_url", server.url()}});
}

// Every event the stream hands out, copied.
std::vector<json::value> read_all(an::AnthropicClient& client, json::object params) {
  // The lambda captures by reference, which works because run_task drives the coroutine to its end
  // before read_all returns. An error raised while reading leaves through run_task, and
  // StreamFailures relies on that.
  return run_task([&]() -> Task<std::vector<json::value>> {
    an::MessageStream stream = co_await client.stream_message(std::move(params));
    // next() lends a pointer and ends the loop with null. Each event is copied with the default
    // storage, so the copies don't lean on the memory of the stream, which is gone when they are
    // returned.
    std::vector<json::value> out;
    while (const json::value* e = co_await stream.next()) out.emplace_back(*e, json::storage_ptr());
    co_return out;
  });
}

// Reduces an error to text that a test can compare. `error` must not be null, since rethrowing a
// null pointer is undefined.
std::string kind_of(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const an::AnthropicError& e) {
    // The body outlives the stream it came from.
    if (e.body && e.body->is_object()) EXPECT_EQ(e.body->at("type"), "error");
    return e.qualified_type;
  } catch (const std::exception& e) {
    // The prefix keeps a foreign exception from matching an expected kind, and the failed
    // comparison then shows its message.
    return std::string("other: ") + e.what();
  }
}

TEST(AnthropicClient, MessageRequestCarriesKeyVersionAndBetasAsHeaders) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/messages", Reply::json(message({text_block("Hi")})));
  auto client = client_for(server);
  const json::value reply = run_task([&] {
    return client->create_message({{"model", kModel},
                                   {"max_tokens", 10},
                                   {"messages", json::array{}},
                                   {"betas", json::array{"files-api-2025-04-14", "skills-2025-10-02"}}});
  });
  EXPECT_EQ(reply.at("content").at(0).at("text"), "Hi");
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("x-api-key"), std::optional<std::string>(kKey));
  EXPECT_EQ(request.header("anthropic-version"), std::optional<std::string>("2023-06-01"));
  // The list is joined with commas in the order given.
  EXPECT_EQ(request.header("anthropic-beta"), std::optional<std::string>("files-api-2025-04-14,skills-2025-10-02"));
  // The key travels in x-api-key alone, not as a bearer token as well.
  EXPECT_FALSE(request.header("Authorization"));
  const auto body = request.json().as_object();
  // `betas` was passed among the body's parameters, so the client has to take it out before
  // sending; max_tokens beside it stays.
  EXPECT_FALSE(body.contains("betas"));
  EXPECT_EQ(body.at("max_tokens"), 10);
}

TEST(AnthropicClient, KeyComesFromTheVariableForAnthropicsHostOnlyAndItsAbsenceIsRefused) {
  qorv_test::FakeServer server;
  // This host could answer if asked, so the empty request list checked below means that nothing
  // was sent to it.
  server.route("GET", "/v1/models/claude-test", Reply::json(model_info(true)));
  {
    qorv_test::EnvGuard env("ANTHROPIC_API_KEY", "sk-from-env");
    // Another host than Anthropic's gets no key from the variable.
    EXPECT_THROW(an::AnthropicClient::from_kwargs(utils::AnyMap{{"base_url", server.url()}}), an::AnthropicError);
    // Anthropic's own host, reached through the transport's connect-to map.
    qorv_test::FakeServer anthropic(qorv_test::FakeServer::Options{.tls = true, .hosts = {"api.anthropic.com"}});
    anthropic.route("GET", "/v1/models/claude-test", Reply::json(model_info(true)));
    // The client gets no base_url and so aims at its default host; this transport leads that host
    // name to the local TLS server.
    auto transport = std::make_shared<qorv_core::net::HttpClient>(anthropic.client_options({"api.anthropic.com"}));
    auto client = an::AnthropicClient::from_kwargs(utils::AnyMap{{"http_client", utils::Value::object(transport)}});
    run_task([&] { return client->retrieve_model(kModel); });
    // The refusal above came at construction, before a request could go out.
    EXPECT_TRUE(server.requests().empty());
    const auto request = anthropic.requests().at(0);
    EXPECT_EQ(request.header("x-api-key"), std::optional<std::string>("sk-from-env"));
    // Model information is read outside the beta namespace.
    EXPECT_FALSE(request.header("anthropic-beta"));
  }
  // From here on the variable is unset, so a client without an api_key has no key to fall back on.
  qorv_test::EnvGuard env("ANTHROPIC_API_KEY", std::nullopt);
  // Caught by hand, since both the kind of error and its text are checked: the message has to name
  // the variable that the user can set.
  try {
    an::AnthropicClient::from_kwargs(utils::AnyMap{{"base_url", server.url()}});
    ADD_FAILURE() << "no error";
  } catch (const an::AnthropicError& e) {
    EXPECT_EQ(e.qualified_type, "anthropic.AuthenticationError");
    EXPECT_NE(std::string(e.what()).find("ANTHROPIC_API_KEY"), std::string::npos);
  }
  // A retry count of 2 is accepted and -1 is refused. That refusal is a plain ValueError, not an
  // AnthropicError, because the argument itself is wrong.
  EXPECT_NO_THROW(an::AnthropicClient::from_kwargs(utils::AnyMap{{"api_key", kKey}, {"max_retries", 2}}));
  EXPECT_THROW(an::AnthropicClient::from_kwargs(utils::AnyMap{{"api_key", kKey}, {"max_retries", -1}}),
               qorv_core::ValueError);
}

// One stream carries four kinds of block: thinking with a signature, text with a citation, a tool
// call whose input comes in pieces, and a server tool call without input deltas.
TEST(AnthropicClient, StreamAssemblesBlocksAndMessage) {
  qorv_test::FakeServer server;
  const json::value citation = {{"type", "char_location"}, {"cited_text", "sky"}, {"document_index", 0}};
  // The tool input is cut inside a word and begins with an empty piece: "", then {"city": "Pa,
  // then ris"}. No piece is valid JSON alone, so parsing has to wait until they are joined. The 25
  // and 40 at the end are the input and output token counts checked below.
  auto events = stream_events(
      {block_start(0, {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}),
       block_delta(0, {{"type", "thinking_delta"}, {"thinking", "Let me "}}),
       block_delta(0, {{"type", "thinking_delta"}, {"thinking", "think."}}),
       block_delta(0, {{"type", "signature_delta"}, {"signature", "sig-1"}}), block_stop(0),
       block_start(1, {{"type", "text"}, {"text", ""}}), text_delta(1, "The sky"),
       block_delta(1, {{"type", "citations_delta"}, {"citation", citation}}), text_delta(1, " is \"blue\" \u2013 ok."),
       block_stop(1),
       block_start(2, {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "get_weather"}, {"input", json::object{}}}),
       block_delta(2, {{"type", "input_json_delta"}, {"partial_json", ""}}),
       block_delta(2, {{"type", "input_json_delta"}, {"partial_json", "{\"city\": \"Pa"}}),
       block_delta(2, {{"type", "input_json_delta"}, {"partial_json", "ris\"}"}}), block_stop(2),
       block_start(3,
                   {{"type", "server_tool_use"}, {"id", "srv_1"}, {"name", "web_search"}, {"input", json::object{}}}),
       block_stop(3)},
      25, 40, "tool_use");
  // Added to the first event alone, so finding it in the final message shows that later usage is
  // merged in and doesn't replace the whole object.
  events[0].at("message").at("usage").as_object()["cache_read_input_tokens"] = 7;
  server.route("POST", "/v1/messages", Reply::sse(frames(events)));
  auto client = client_for(server);
  const auto out = read_all(*client, {{"model", kModel}, {"messages", json::array{}}});

  // The assembled block is read from its stop event, one per block and in stream order.
  std::vector<json::value> stops;
  for (const auto& e : out)
    if (e.at("type") == "content_block_stop") stops.push_back(e.at("content_block"));
  // An assertion, because the lines below index all four entries.
  ASSERT_EQ(stops.size(), 4u);
  EXPECT_EQ(stops[0], json::value({{"type", "thinking"}, {"thinking", "Let me think."}, {"signature", "sig-1"}}));
  // Plain deltas and deltas with escapes or non-ASCII text join alike.
  EXPECT_EQ(stops[1].at("text"), "The sky is \"blue\" \u2013 ok.");
  // The block started without citations; the single delta has to create the list.
  EXPECT_EQ(stops[1].at("citations"), json::array{citation});
  EXPECT_EQ(stops[2].at("input"), json::value({{"city", "Paris"}}));
  // With no input delta there is nothing to parse, and the empty object from the block's start
  // stands.
  EXPECT_EQ(stops[3].at("input"), json::object{});

  // The closing event carries the whole message, so a caller can use it without collecting the
  // blocks.
  const json::value& last = out.back();
  ASSERT_EQ(last.at("type"), "message_stop");
  const auto& final_message = last.at("message");
  EXPECT_EQ(final_message.at("stop_reason"), "tool_use");
  EXPECT_EQ(final_message.at("content").as_array().size(), 4u);
  EXPECT_EQ(final_message.at("content").at(2).at("input").at("city"), "Paris");
  // message_delta's counts win; the start's other counts stay.
  EXPECT_EQ(final_message.at("usage").at("output_tokens"), 40);
  EXPECT_EQ(final_message.at("usage").at("input_tokens"), 25);
  EXPECT_EQ(final_message.at("usage").at("cache_read_input_tokens"), 7);
  // The parameters above hold no `stream`; stream_message adds it.
  EXPECT_EQ(server.requests().at(0).json().at("stream"), true);
}

TEST(AnthropicClient, StreamFailures) {
  // A healthy stream from which the first three cases are cut.
  const auto good = frames(text_stream({"Hi"}));
  // The cases cover an error sent in mid-stream, a stream that lacks its last frame, a delta for
  // block 3 when no block has started, and a tool input that stops at {"a": and so fails to parse
  // once its block ends. A cut connection and malformed content are told apart by kind.
  struct Case {
    const char* name;
    Reply reply;
    std::string kind;
  } cases[] = {
      {"error event",
       Reply::sse({good[0], good[1],
                   qorv_test::sse_frame(json::serialize(error_object("overloaded_error", "Overloaded")), "error")}),
       "anthropic.OverloadedError"},
      {"no message_stop", Reply::sse({good.begin(), good.end() - 1}), "anthropic.APIConnectionError"},
      {"delta of a block that never started",
       Reply::sse({good[0], qorv_test::sse_frame(json::serialize(text_delta(3, "x")), "content_block_delta")}),
       "anthropic.APIResponseValidationError"},
      {"tool input that is not JSON",
       Reply::sse(frames(stream_events(
           {block_start(0, {{"type", "tool_use"}, {"id", "t"}, {"name", "n"}, {"input", json::object{}}}),
            block_delta(0, {{"type", "input_json_delta"}, {"partial_json", "{\"a\": "}}), block_stop(0)}))),
       "anthropic.APIResponseValidationError"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_test::FakeServer server;
    server.route("POST", "/v1/messages", c.reply);
    auto client = client_for(server);
    // Held as a pointer so that kind_of inspects the error after the stream inside read_all has
    // been destroyed.
    std::exception_ptr error;
    try {
      read_all(*client, {{"model", kModel}, {"messages", json::array{}}});
    } catch (...) {
      error = std::current_exception();
    }
    // Stops here when nothing was thrown, since kind_of can't take a null pointer.
    ASSERT_TRUE(error);
    EXPECT_EQ(kind_of(error), c.kind);
  }
}

TEST(AnthropicClient, StatusErrorsKeepTheBodyForClassification) {
  // Each row pairs a status with the error type in the body and the kind expected from them. 529
  // has a kind of its own, apart from the general server error of 500.
  struct Case {
    int status;
    std::string type;
    std::string kind;
  } cases[] = {{400, "invalid_request_error", "anthropic.BadRequestError"},
               {404, "not_found_error", "anthropic.NotFoundError"},
               {413, "request_too_large", "anthropic.RequestTooLargeError"},
               {429, "rate_limit_error", "anthropic.RateLimitError"},
               {529, "overloaded_error", "anthropic.OverloadedError"},
               {500, "api_error", "anthropic.InternalServerError"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    qorv_test::FakeServer server;
    server.route("POST", "/v1/messages/count_tokens",
                 Reply::json(error_object(c.type, "failed"), c.status).with_header("request-id", "req_1"));
    auto client = client_for(server);
    try {
      run_task([&] { return client->count_tokens({{"model", kModel}, {"messages", json::array{}}}); });
      // Reached only when the call returns; without it a missing error would let the test pass.
      ADD_FAILURE() << "no error";
    } catch (const an::AnthropicError& e) {
      EXPECT_EQ(e.qualified_type, c.kind);
      // Has to hold before the body is dereferenced below.
      ASSERT_TRUE(e.body);
      // The whole reply is kept, with the type still nested under "error", beside the HTTP status.
      EXPECT_EQ(e.body->at("error").at("type"), json::value(c.type));
      EXPECT_EQ(e.http_status(), c.status);
    }
  }
}

TEST(AnthropicClient, ErrorObjectInASuccessReplyIsRaisedWithTheKeyMasked) {
  qorv_test::FakeServer server;
  // No failure status is given here, so the error has to be recognised from the body. The key is
  // planted in the message to see whether it is repeated.
  server.route("POST", "/v1/messages",
               Reply::json(error_object("rate_limit_error", std::string("Rate limited for key ") + kKey)));
  auto client = client_for(server);
  try {
    run_task([&] { return client->create_message({{"model", kModel}, {"messages", json::array{}}}); });
    ADD_FAILURE() << "no error";
  } catch (const an::AnthropicError& e) {
    EXPECT_EQ(e.qualified_type, "anthropic.RateLimitError");
    // The key has to be gone from the exception's text and, below, from the kept body, since
    // either could end up in a log.
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos) << e.what();
    EXPECT_EQ(json::serialize(*e.body).find(kKey), std::string::npos);
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
