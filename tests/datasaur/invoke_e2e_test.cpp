// The Datasaur invoker end to end against the fake server: Deployment API keys, AgentKit tokens
// decrypted and checked at the server, citations from contexts in whole and streamed answers,
// and the refusals that stop a call before any request.
#include <atomic>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/events.hpp"
#include "support/recorded_replay.hpp"
#include "support/run_task.hpp"
#include "utils/jwe.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace datasaur_e2e {

using namespace datasaur_test;
using qorv_test::FakeServer;
using qorv_test::Reply;
namespace ex = qorv_zavodizod::exceptions;
namespace jwe = qorv_zavodizod::utils::jwe;

// The path the server must see: the "/deploy" base path followed by the chat completions route.
constexpr const char* kEndpoint = "/deploy/chat/completions";

// Runs one call to its end and returns the output or lets the failure out. The lambda captures by
// reference, which is sound because run_task() hands back the finished result while the parameters
// are still alive.
schema::LMOutput invoke(lm::BaseLMInvoker& invoker, schema::LMInput input, lm::InvokeArgs args = {}) {
  return qorv_test::run_task([&]() { return invoker.invoke(std::move(input), std::move(args)); });
}

// Returns what the call threw, or null when it succeeded. Callers that rethrow the result must
// check for null first.
std::exception_ptr invoke_error(lm::BaseLMInvoker& invoker, schema::LMInput input, lm::InvokeArgs args = {}) {
  try {
    invoke(invoker, std::move(input), std::move(args));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The failure and its causes, one description each.
std::string failure_chain(std::exception_ptr error) {
  std::string out;
  // The depth limit keeps the walk finite however long the chain of causes is.
  for (int depth = 0; error && depth < 8; ++depth) {
    out += qorv_test::describe_error(error) + "\n";
    try {
      std::rethrow_exception(error);
    } catch (const qorv_core::BaseError& e) {
      // Replacing `error` inside the handler does not destroy `e`: the exception being handled
      // stays alive until the handler ends.
      error = e.cause();
    } catch (...) {
      // Other exception types offer no cause to follow, so the walk stops after describing this
      // one.
      error = nullptr;
    }
  }
  return out;
}

// What the AgentKit side sees of a request: the token opened with the shared key.
struct OpenedToken {
  json::object header;
  json::object claims;
};

OpenedToken open_token(const qorv_test::RecordedRequest& request, const std::string& key) {
  // A missing header becomes an empty string. The check below does not stop the function, and
  // substr(7), which skips the seven characters of "Bearer ", then throws std::out_of_range, so
  // the test fails either way.
  const std::string bearer = request.header("Authorization").value_or("");
  EXPECT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  // Throws a ValueError when the key does not fit, which the fresh-token test uses to show that a
  // foreign key is refused.
  jwe::Decrypted opened = jwe::decrypt_compact(bearer.substr(7), key);
  return {opened.header, json::parse(opened.plaintext).as_object()};
}

TEST(DatasaurE2E, DeploymentKeyCallSendsNoModelAndReadsTextsThenCitations) {
  FakeServer server;
  // The empty text in the middle must not turn into an output of its own.
  server.route("POST", kEndpoint, Reply::json(completion({"First", "", "Second"}, two_contexts())));
  lm::DatasaurOptions options = options_for(server);
  options.api_key = "dk-123";
  options.citations = true;
  // Default hyperparameters go straight into the request body, as the comparison below shows.
  options.base.default_hyperparameters = json::object{{"temperature", 0.2}};
  auto invoker = lm::DatasaurLMInvoker::create(std::move(options));

  schema::LMOutput output = invoke(*invoker, std::string("Hi"));

  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.header("Authorization"), "Bearer dk-123");
  // Comparing the whole body proves what is absent as well: no "model" member, and nothing about
  // citations, which are read from the reply only.
  EXPECT_EQ(request.json(), json::parse(R"({"messages": [{"role": "user", "content": [{"type": "text", "text": "Hi"}]}],
                                            "stream": false, "temperature": 0.2})"));
  // Two texts and two citations, the empty text having been dropped. Index 2 is the first
  // citation, as the citations follow all texts in a whole answer.
  ASSERT_EQ(output.outputs.size(), 4u);
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"First", "Second"}));
  const auto citations = output.citations();
  ASSERT_EQ(citations.size(), 2u);
  EXPECT_EQ(output.outputs[2].type, "citation");
  EXPECT_EQ(citations[0].id, "doc-1");
  EXPECT_EQ(citations[0].content, "First passage");
  EXPECT_EQ(citations[0].score, 0.9);
  EXPECT_EQ(citations[0].metadata, (json::object{{"source", "a.pdf"}}));
  EXPECT_EQ(citations[1].metadata, (json::object{{"page", 2}}));
  EXPECT_EQ(output.finish_details, (utils::AnyMap{{"finish_reason", "stop"}}));
  ASSERT_TRUE(output.token_usage);
  EXPECT_EQ(output.token_usage->input_tokens, 7);
}

TEST(DatasaurE2E, EachAgentKitCallCarriesAFreshTokenTheServerCanOpen) {
  FakeServer server;
  server.route("POST", kEndpoint, Reply::json(completion({"ok"}, two_contexts())));
  lm::DatasaurOptions options = options_for(server);
  // None of these values is a default, so the checks below show that each one reaches the token.
  options.jwe_secret_or_config = utils::AnyMap{{"secret", "shared-secret"}, {"issuer", "qa"}, {"expires_in_seconds", 90},
                                               {"alg", "A256GCMKW"}, {"enc", "A128CBC-HS256"}};
  auto invoker = lm::DatasaurLMInvoker::create(std::move(options));

  EXPECT_EQ(invoke(*invoker, std::string("one")).text(), "ok");
  // Citations are off by default.
  EXPECT_TRUE(invoke(*invoker, std::string("two")).citations().empty());

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Both calls may fall within the same second and carry equal times, but the random values drawn
  // for each token still make the two differ.
  EXPECT_NE(requests[0].header("Authorization"), requests[1].header("Authorization"));
  // Rebuilds the key as the receiving side would: the 13 bytes of the secret followed by 19 zero
  // bytes, because A256GCMKW takes a 32-byte key.
  std::string key = "shared-secret";
  key.resize(32, '\0');
  for (const auto& request : requests) {
    const OpenedToken token = open_token(request, key);
    EXPECT_EQ(token.header.at("alg"), "A256GCMKW");
    EXPECT_EQ(token.header.at("enc"), "A128CBC-HS256");
    EXPECT_EQ(token.claims.at("iss"), "qa");
    EXPECT_EQ(token.claims.at("exp").as_int64() - token.claims.at("iat").as_int64(), 90);
  }
  // A token made for another key is refused where it is checked.
  std::string other = key;
  other[0] = 'X';
  EXPECT_THROW(open_token(requests[0], other), qorv_core::ValueError);
}

TEST(DatasaurE2E, StreamedContextsSplitTheTextBlocks) {
  FakeServer server;
  // The frames cover three places for contexts and text: contexts with no text block open,
  // contexts that arrive while one is open, and text that follows them.
  const std::vector<std::string> frames = {
      chunk_frame("", json::array{{{"content", "Early"}}}),  // contexts before any text: no end event
      chunk_frame("Hello "),
      chunk_frame("world"),
      chunk_frame("", two_contexts()),
      chunk_frame("Again", nullptr, "stop"),
      qorv_test::sse_frame("[DONE]"),
  };
  server.route("POST", kEndpoint, Reply::sse(frames));
  lm::DatasaurOptions options = options_for(server);
  options.api_key = "dk";
  options.citations = true;
  auto invoker = lm::DatasaurLMInvoker::create(std::move(options));
  qorv_test::EventCollector log;

  schema::LMOutput output = invoke(*invoker, std::string("Hi"), {.event_emitter = log.emitter});

  const json::value body = server.requests().at(0).json();
  // An emitter in the arguments is what turns the call into a streamed one; the calls without an
  // emitter send "stream": false.
  EXPECT_EQ(body.at("stream"), true);
  EXPECT_FALSE(body.as_object().contains("stream_options"));
  EXPECT_FALSE(body.as_object().contains("model"));
  // The contexts after "world" close the open block, and "Again" opens a second one. The first
  // contexts emit nothing, since no block is open yet. The last block is closed when the stream
  // finishes.
  EXPECT_EQ(log.summary(), (std::vector<std::string>{"response_start:", "response:Hello ", "response:world",
                                                     "response_end:", "response_start:", "response:Again",
                                                     "response_end:"}));
  const auto& events = *log.events;
  // Events 0 to 3 are the first block from start to end and share one id. Event 4 starts the
  // second block and needs a new id, or a consumer could not tell the two apart.
  EXPECT_EQ(events[0].id, events[3].id);
  EXPECT_NE(events[0].id, events[4].id);
  std::vector<std::string> kinds;
  for (const auto& item : output.outputs) kinds.push_back(item.type);
  // In a streamed answer the outputs keep arrival order, so one citation comes before the first
  // text and two stand between the texts. A whole answer puts its citations last.
  EXPECT_EQ(kinds, (std::vector<std::string>{"citation", "text", "citation", "citation", "text"}));
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"Hello world", "Again"}));
  EXPECT_EQ(output.finish_details, (utils::AnyMap{{"finish_reason", "stop"}}));
}

TEST(DatasaurE2E, StreamWithCitationsOffKeepsOneBlockAndAnEmptyStreamGivesNothing) {
  FakeServer server;
  // The replies are used in order, one for each call: the first call gets text around contexts,
  // the second only the end marker.
  server.route("POST", kEndpoint,
               std::vector<Reply>{Reply::sse({chunk_frame("a"), chunk_frame("", two_contexts()), chunk_frame("b"),
                                              qorv_test::sse_frame("[DONE]")}),
                                  Reply::sse({qorv_test::sse_frame("[DONE]")})});
  lm::DatasaurOptions options = options_for(server);
  options.api_key = "dk";
  auto invoker = lm::DatasaurLMInvoker::create(std::move(options));

  qorv_test::EventCollector log;
  schema::LMOutput output = invoke(*invoker, std::string("Hi"), {.event_emitter = log.emitter});
  // With citations off the contexts are ignored and close nothing, so "a" and "b" stay in one
  // block and join to "ab".
  EXPECT_EQ(log.summary(), (std::vector<std::string>{"response_start:", "response:a", "response:b", "response_end:"}));
  EXPECT_EQ(output.texts(), (std::vector<std::string>{"ab"}));

  qorv_test::EventCollector empty_log;
  // A stream that brings no text gives neither outputs nor events, not even a start event without
  // an end.
  EXPECT_TRUE(invoke(*invoker, std::string("Hi"), {.event_emitter = empty_log.emitter}).outputs.empty());
  EXPECT_TRUE(empty_log.events->empty());
}

TEST(DatasaurE2E, StreamAbandonedByItsConsumerClosesTheConnection) {
  FakeServer server;
  // The server keeps the stream open until the client leaves.
  server.route("POST", kEndpoint, Reply::sse({chunk_frame("Hello")}).stall());
  lm::DatasaurOptions options = options_for(server);
  options.api_key = "dk";
  auto invoker = lm::DatasaurLMInvoker::create(std::move(options));
  // The handler lets the start event pass and throws on the first piece of text, when the stream
  // is already open. Its co_return makes it a coroutine, so the exception comes out where the
  // emitted event is awaited.
  auto emitter = std::make_shared<qorv_core::EventEmitter>(std::vector<qorv_core::EventEmitter::Handler>{
      [](const qorv_core::Event& event) -> qorv_core::Task<void> {
        if (event.type == "response") throw std::runtime_error("consumer gone");
        co_return;
      }});

  std::exception_ptr error = invoke_error(*invoker, std::string("Hi"), {.event_emitter = emitter});

  // The whole chain is searched, so the test holds whether the consumer's error comes out directly
  // or as the cause of another.
  EXPECT_NE(failure_chain(error).find("consumer gone"), std::string::npos) << failure_chain(error);
  // The stalled reply never ends by itself, so the exchange can end only because the client closed
  // the connection. The time limit turns a connection left open into a failure instead of a hang.
  EXPECT_TRUE(server.wait_ended(1, std::chrono::seconds(10)));
}

TEST(DatasaurE2E, CallsRefusedBeforeAnyRequest) {
  FakeServer server;
  // The route exists so that a call which wrongly got through would be answered and counted, and
  // would not fail for lack of a route.
  server.route("POST", kEndpoint, Reply::json(completion({"unreachable"})));
  // Applies the edit after the default key is set, so that a row can also take the key away again.
  auto with = [&](auto edit) {
    lm::DatasaurOptions options = options_for(server);
    options.api_key = "dk";
    edit(options);
    return lm::DatasaurLMInvoker::create(std::move(options));
  };
  using schema::Message;
  struct Case {
    const char* name;
    // Built while the table is filled, so each row also shows that its settings are accepted at
    // construction and refused only when a call is made.
    std::shared_ptr<lm::DatasaurLMInvoker> invoker;
    schema::LMInput input;
    const char* failure;  // part of the failure's description
  };
  const Case cases[] = {
      {"api key twice", with([](lm::DatasaurOptions& o) {
         // The key has to go first, because a key together with a secret is already refused at
         // construction. The second api_key comes in through the model kwargs and collides with
         // the token only at the call.
         o.api_key.reset();
         o.jwe_secret_or_config = utils::Value("secret");
         o.model_kwargs = utils::AnyMap{{"api_key", "k"}};
       }),
       std::string("Hi"), "multiple values for keyword argument 'api_key'"},
      {"system message", with([](lm::DatasaurOptions&) {}),
       std::vector<Message>{Message::system("Be brief."), Message::user("Hi")},
       "This model does not support system messages."},
      {"tool call in history", with([](lm::DatasaurOptions&) {}),
       std::vector<Message>{Message::user("Hi"),
                            Message::assistant(schema::MessageContent(schema::ToolCall{"c1", "get_weather", {}, std::nullopt})),
                            Message::user(schema::MessageContent(schema::ToolResult{"c1", "sunny"}))},
       "This model does not support tool calling."},
      {"video with bytes", with([](lm::DatasaurOptions&) {}),
       std::vector<Message>{Message::user(std::vector<schema::MessageContent>{
           std::string("Look"), schema::Attachment::create({.data = "x", .filename = "v.mp4", .mime_type = "video/mp4",
                                                           .extension = "mp4"})})},
       "Unsupported attachment type: video."},
      {"hyperparameter named model", with([](lm::DatasaurOptions& o) {
         // No model is sent in the body, yet a hyperparameter of that name still collides with the
         // call's own model argument.
         o.base.default_hyperparameters = json::object{{"model", "m"}};
       }),
       std::string("Hi"), "multiple values for keyword argument 'model'"},
  };
  for (const Case& c : cases) {
    // The expected text may sit in a cause rather than in the outermost message, so the joined
    // chain is searched.
    const std::string failure = failure_chain(invoke_error(*c.invoker, c.input));
    EXPECT_NE(failure.find(c.failure), std::string::npos) << c.name << ": " << failure;
  }
  // Checked once after the loop, as all rows share this server.
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(DatasaurE2E, EmbeddedErrorFailsTheCallWithoutLeakingTheToken) {
  FakeServer server;
  // Atomic, so the handler may count from a thread other than the one running the test.
  std::atomic<int> calls{0};
  server.route("POST", kEndpoint, [&](const qorv_test::RecordedRequest& request) {
    ++calls;
    // An upstream that echoes the credential it was given.
    const std::string token = request.header("Authorization").value_or("").substr(7);
    // The error is embedded in the body beside an empty list of choices, so the client has to look
    // for it there.
    return Reply::json({{"id", "x"},
                        {"choices", json::array{}},
                        {"error", {{"message", "bad token " + token}, {"code", 401}}}});
  });
  lm::DatasaurOptions options = options_for(server);
  options.jwe_secret_or_config = utils::Value("s3cret-value");
  auto invoker = lm::DatasaurLMInvoker::create(std::move(options));
  std::exception_ptr error = invoke_error(*invoker, std::string("Hi"));
  // Rethrowing a null exception pointer is undefined, so a call that wrongly succeeded must stop
  // the test here.
  ASSERT_TRUE(error);
  // The token is made inside the call, so the recorded request is the one place where the test can
  // read it.
  const std::string token = server.requests().at(0).header("Authorization").value_or("").substr(7);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find(token), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
  // The embedded error is final: the request is not sent a second time.
  EXPECT_EQ(calls.load(), 1);
}

TEST(DatasaurE2E, BuilderMakesTheInvokerFromTheModelIdAndCredentials) {
  FakeServer server;
  server.route("POST", kEndpoint, Reply::json(completion({"built"})));
  // With the variable unset, the credential can come only from the argument below.
  qorv_test::EnvGuard env(std::string(lm::DATASAUR_API_KEY_ENV), std::nullopt);
  // Everything after the "datasaur/" prefix is the base URL. A credential given as plain text is
  // taken as the JWE secret, not as an API key, which is proved below by opening the token with
  // it.
  auto invoker = lm::build_lm_invoker("datasaur/" + server.url("/deploy"), utils::Value("agentkit-secret"));
  ASSERT_TRUE(invoker);
  EXPECT_EQ(invoker->class_name(), "DatasaurLMInvoker");
  EXPECT_EQ(invoke(*invoker, std::string("Hi")).text(), "built");
  // The secret has 15 bytes, so 17 zero bytes fill it up to the 32 that the default A256GCM takes.
  std::string key = "agentkit-secret";
  key.resize(32, '\0');
  EXPECT_EQ(open_token(server.requests().at(0), key).claims.at("iss"), "agentkit");
  // Releasing must also work when the invoker was built without a persistent client.
  EXPECT_NO_THROW(qorv_test::run_task([&]() { return invoker->release_resources(); }));
}

}  // namespace datasaur_e2e

}  // namespace QORV_UNITY_ID
