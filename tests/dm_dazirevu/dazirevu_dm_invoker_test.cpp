// DaziRevuDMInvoker: construction, request and response formats, and whole System One calls
// against a local fake of the service, provider failures included.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "dm_dazirevu/test_peers.hpp"
#include "dm_invoker/dm_test_support.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace dazirevu_dm_invoker_test {

namespace dm = qorv_zavodizod::dm_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
namespace json = boost::json;
using Peer = dm::DaziRevuDMInvokerTestPeer;
using qorv_test::FakeServer;
using qorv_test::Reply;
using schema::DMQuestion;
using utils::AnyMap;
using utils::Value;
using utils::ValueList;

// The wire form expected for `image()`: only the type and the encoded data, with no file name or
// MIME type. Change it together with the bytes in `image()`.
constexpr const char* kAsset = R"({"type": "image", "data": "YWJj"})";
constexpr const char* kPath = "/v1/system-one";

Value image() {
  return schema::attachment_value(schema::attachment::Attachment::create(
      {.data = "abc", .filename = "a.png", .mime_type = "image/png", .extension = "png"}));
}

template <class E>
bool is(const exc::BaseInvokerError& error) {
  // The cast also accepts classes derived from E. Each instantiation has the same plain signature,
  // so the failure table can store them as function pointers.
  return dynamic_cast<const E*>(&error) != nullptr;
}

// Serves the format tests, which call single steps through the peer and send nothing, so the
// default base URL is never contacted.
std::shared_ptr<dm::DaziRevuDMInvoker> offline_invoker() {
  return dm::DaziRevuDMInvoker::create({.model_name = "sys-1", .api_key = "dz-secret"});
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(DaziRevuDMConstruction, KeyComesFromTheArgumentOrTheVariable) {
  // The variable is unset first, so that a key present in the environment of the machine cannot
  // satisfy the lookup.
  qorv_test::EnvGuard env("DAZIREVU_API_KEY", std::nullopt);
  qorv_core::testing::LogCapture logs;
  // A key that was not given and an empty key must both count as missing.
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")})
    EXPECT_EQ(qorv_test::error_message([&] { dm::DaziRevuDMInvoker::create({.model_name = "m", .api_key = key}); }),
              "The API key is missing. Provide `api_key` or set the 'DAZIREVU_API_KEY' environment variable and "
              "retry.");
  // Attempts that fail on the key must not log the beta notice.
  EXPECT_FALSE(logs.contains("currently in beta"));
  env.set("DAZIREVU_API_KEY", "dz-env");
  // An empty argument does not block the lookup: the value set in the variable on the previous
  // line is used.
  auto invoker = dm::DaziRevuDMInvoker::create({.model_name = "m", .api_key = ""});
  EXPECT_EQ(invoker->client_kwargs().at("api_key"), Value("dz-env"));
  EXPECT_EQ(invoker->model_id(), "dazirevu/m");
  EXPECT_EQ(invoker->model_provider(), "dazirevu");
}

TEST(DaziRevuDMConstruction, ClientArgumentsInOrderWithModelKwargsWinning) {
  auto plain = offline_invoker();
  // Comparing the key lists as vectors checks their order as well as their content.
  EXPECT_EQ(plain->client_kwargs().keys(), (std::vector<std::string>{"api_key", "base_url", "model", "retry", "timeout"}));
  EXPECT_EQ(plain->client_kwargs().at("base_url"), Value("https://api.dazirevu.com"));
  EXPECT_EQ(plain->client_kwargs().at("model"), Value("sys-1"));
  // Zero retries in the client means that one call makes one request unless `model_kwargs` says
  // otherwise. The failure table below counts on this.
  EXPECT_EQ(plain->client_kwargs().at("retry").as_map().at("max_retries"), Value(0));
  EXPECT_EQ(plain->client_kwargs().at("timeout"), Value(30.0));

  qorv_core::RetryConfig retry;
  // The retry configuration's timeout feeds the client's `timeout` argument, so 5.0 takes the
  // place of the default 30.0.
  retry.timeout = 5.0;
  auto tuned = dm::DaziRevuDMInvoker::create(
      {.model_name = "sys-1",
       .api_key = "k",
       .base = {.retry_config = retry},
       .model_kwargs = AnyMap{{"base_url", Value("http://elsewhere")}, {"retry", Value(AnyMap{{"max_retries", Value(3)}})}}});
  EXPECT_EQ(tuned->client_kwargs().at("base_url"), Value("http://elsewhere"));
  EXPECT_EQ(tuned->client_kwargs().at("timeout"), Value(5.0));
  // `model_kwargs` replaces the whole `retry` entry and does not merge into it: the result holds
  // `max_retries` and nothing else.
  EXPECT_EQ(tuned->client_kwargs().at("retry"), Value(AnyMap{{"max_retries", Value(3)}}));
  // A timeout in `model_kwargs` reaches the client as it was given, here the integer 2, instead of
  // the default 30.0.
  EXPECT_EQ(dm::DaziRevuDMInvoker::create({.model_name = "m", .api_key = "k", .model_kwargs = AnyMap{{"timeout", Value(2)}}})
                ->client_kwargs()
                .at("timeout"),
            Value(2));
}

TEST(DaziRevuDMConstruction, InjectedTransportMustBeAnHttpClient) {
  // `Value::object` can carry a shared pointer of any type, so a wrong transport compiles and can
  // only be caught at run time, when the invoker is created.
  auto config = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT,
                                             Value::object(std::make_shared<std::string>("not a client")));
  EXPECT_EQ(qorv_test::error_message([&] {
              dm::DaziRevuDMInvoker::create({.model_name = "m", .api_key = "k", .base = {.client_config = config}});
            }),
            "client_config.http_client must be an HttpClient. Pass an HttpClient and retry.");
  // Unknown client arguments are refused when the client is built.
  auto persistent = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT);
  // The persistent lifecycle builds its client inside `create`, so the unknown argument "colour"
  // fails right here and not at the first call.
  EXPECT_THROW(dm::DaziRevuDMInvoker::create({.model_name = "m",
                                              .api_key = "k",
                                              .base = {.client_config = persistent},
                                              .model_kwargs = AnyMap{{"colour", Value("red")}}}),
               qorv_core::TypeError);
}

// ---------------------------------------------------------------------------------------------
// Formats

TEST(DaziRevuDMFormat, AttachmentsBecomeImageAssetsAtAnyDepth) {
  // The image sits in a list inside a map and is replaced in place, while text, number and boolean
  // neighbours keep their JSON types.
  EXPECT_EQ(Peer::content(Value(AnyMap{{"items", Value(ValueList{Value("t"), image()})}, {"n", Value(3)}, {"b", Value(true)}})),
            json::parse(std::string(R"({"items": ["t", )") + kAsset + R"(], "n": 3, "b": true})"));
  // A state that is just an image becomes the bare asset object, with no list around it.
  EXPECT_EQ(Peer::state(*offline_invoker(), image()), json::parse(kAsset));
  EXPECT_EQ(Peer::state(*offline_invoker(), Value("plain")), json::value("plain"));
}

TEST(DaziRevuDMFormat, ImagesHeaderIsAddedOnceAndLast) {
  auto invoker = offline_invoker();
  // The caller's header uses lower case and the value false. Header names ignore case, so the
  // entry has to be removed before the invoker's own is added; otherwise the same header would
  // appear twice with opposite values.
  const AnyMap options{{"temperature", Value(0)},
                       {"extra_headers", Value(AnyMap{{"dazirevu-danger-zone-images", Value(false)}, {"X-Trace", Value("1")}})}};
  // Without attachments the options go as merged.
  EXPECT_EQ(Peer::request_kwargs(*invoker, options, false), options);
  EXPECT_EQ(Peer::request_kwargs(*invoker, std::nullopt, false), AnyMap{});

  // Traced through: the lower-case entry goes, "X-Trace" stays, and the header is added with the
  // text "true", which leaves two entries.
  const AnyMap with_image = Peer::request_kwargs(*invoker, options, true);
  EXPECT_EQ(with_image.at("extra_headers"),
            Value(AnyMap{{"X-Trace", Value("1")}, {"DaziRevu-Danger-Zone-Images", Value("true")}}));
  EXPECT_EQ(with_image.at("temperature"), Value(0));
  // The caller's map still has both of its entries, so the step worked on a copy and the same
  // options can be used for another call.
  EXPECT_EQ(options.at("extra_headers").as_map().size(), 2u);
  // With no options at all, the step creates `extra_headers` itself to hold the one header.
  EXPECT_EQ(Peer::request_kwargs(*invoker, std::nullopt, true),
            (AnyMap{{"extra_headers", Value(AnyMap{{"DaziRevu-Danger-Zone-Images", Value("true")}})}}));
}

TEST(DaziRevuDMFormat, AnswersUsageAndMetadataAreRead) {
  auto invoker = offline_invoker();
  // One answer of each kind. The JSON keys of a score's legend and probabilities are text and must
  // come back as integers: "1" becomes 1 and "3" becomes 3.
  const auto output = Peer::output(*invoker, json::parse(R"({
      "answers": {
        "n": {"type": "noul", "noul": 0.25},
        "c": {"type": "choice", "choice": "a", "confidence": 0.8, "probabilities": {"a": 0.8, "b": 0.2}},
        "s": {"type": "score", "score": 3, "legend": {"1": "low", "5": "high"}, "probabilities": {"3": 1.0}}},
      "usage": {"input_tokens": 12, "output_tokens": false},
      "provider": "dazirevu-eu", "is_byok": false})"));
  ASSERT_EQ(output.answers.size(), 3u);
  EXPECT_EQ(output.answers[0].second, schema::DMAnswer(schema::NoulAnswer(0.25)));
  EXPECT_EQ(output.answers[1].second, schema::DMAnswer(schema::ChoiceAnswer("a", 0.8, {{"a", 0.8}, {"b", 0.2}})));
  // The response gives no confidence for the score, which is read as an absent value and not as
  // zero.
  EXPECT_EQ(output.answers[2].second,
            schema::DMAnswer(schema::ScoreAnswer(3, std::nullopt, {{1, Value("low")}, {5, Value("high")}}, {{3, 1.0}})));
  // The output count is the JSON value false and is read as 0, so the totals are 12 and 0.
  EXPECT_EQ(output.token_usage, schema::TokenUsage(12, 0));
  EXPECT_EQ(output.metadata, (AnyMap{{"provider", Value("dazirevu-eu")}, {"is_byok", Value(false)}}));

  struct Case {
    const char* name;
    const char* response;
    AnyMap metadata;
  };
  // Metadata is read leniently. A field with the wrong type, a null or an empty provider is left
  // out, and a body that is not an object gives an empty map, all without an error.
  const std::vector<Case> cases{
      {"text flag dropped, empty provider dropped", R"({"provider": "", "is_byok": "true"})", {}},
      {"null provider", R"({"provider": null, "is_byok": true})", {{"is_byok", Value(true)}}},
      {"body is a list", R"([{"provider": "x"}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Peer::metadata(*invoker, json::parse(c.response)), c.metadata);
  }
  // A response without `usage` counts as zero tokens, and an empty `answers` object is valid. A
  // missing `answers` key is an error, as the next test shows.
  EXPECT_EQ(Peer::output(*invoker, json::parse(R"({"answers": {}})")).token_usage, schema::TokenUsage(0, 0));
}

TEST(DaziRevuDMFormat, UnreadableResponsesBecomeTheParseError) {
  struct Case {
    const char* name;
    const char* response;
    std::string inner;
  };
  // Unlike metadata, answers and usage are read strictly. An undeclared field in an answer, a
  // missing `answers` key, the text "3" as a count and the count -1 each turn the whole response
  // into a parse error.
  const std::vector<Case> cases{
      {"refusal", R"({"answers": {"a": {"type": "refusal"}}})", "The decisions answer has an unknown type. Retry the request."},
      {"no type", R"({"answers": {"a": {"noul": 0.5}}})", "The decisions answer has an unknown type. Retry the request."},
      {"answer is text", R"({"answers": {"a": "yes"}})", "The decisions answer is not an object. Retry the request."},
      {"undeclared field", R"({"answers": {"a": {"type": "noul", "noul": 0.5, "why": "x"}}})", ""},
      {"no answers", R"({"usage": {}})", ""},
      {"usage count is text", R"({"answers": {}, "usage": {"input_tokens": "3"}})", ""},
      {"negative usage", R"({"answers": {}, "usage": {"input_tokens": -1}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_test::expect_parse_error([&] { Peer::output(*offline_invoker(), json::parse(c.response)); },
                                  "DaziRevuDMInvoker", c.inner);
  }
}

// ---------------------------------------------------------------------------------------------
// Whole calls

class DaziRevuDMCall : public ::testing::Test {
 protected:
  std::shared_ptr<dm::DaziRevuDMInvoker> invoker(AnyMap model_kwargs = {}, dm::DMInvokerOptions base = {}) {
    // The address is set after the caller's arguments have come in, so it replaces any `base_url`
    // among them and each call built here goes to the fake server.
    model_kwargs.set("base_url", Value(server.url()));
    return dm::DaziRevuDMInvoker::create(
        {.model_name = "sys-1", .api_key = "dz-secret", .base = std::move(base), .model_kwargs = std::move(model_kwargs)});
  }
  schema::DMOutput call(const std::shared_ptr<dm::DaziRevuDMInvoker>& invoker, Value state, schema::DMQuestions questions,
                        std::optional<AnyMap> hyperparameters = std::nullopt) {
    return qorv_test::invoke_dm(invoker, std::move(state), std::move(questions), std::move(hyperparameters));
  }
  // GoogleTest creates a new fixture object for each test, so the recorded requests and the
  // connection count start from zero every time.
  FakeServer server;
};

TEST_F(DaziRevuDMCall, SendsOneRequestAndReadsTheAnswer) {
  server.route("POST", kPath, Reply::json(json::parse(R"({
      "answers": {"refund": {"type": "noul", "noul": 0.9},
                  "tone": {"type": "choice", "choice": "calm", "probabilities": {"calm": 0.7, "angry": 0.3}}},
      "usage": {"input_tokens": 20, "output_tokens": 2}, "provider": "dazirevu"})")));
  // The options split on the way out: `temperature` goes into the body and the entries of
  // `extra_headers` become real headers. The null criterion for "angry" must survive as JSON null.
  const auto output = call(
      invoker(), Value("Refund please"),
      {{"refund", DMQuestion::noul("Grant a refund?")},
       {"tone", DMQuestion::choice("Tone?", Value(AnyMap{{"calm", Value(ValueList{Value("like"), image()})}, {"angry", Value()}}))}},
      AnyMap{{"temperature", Value(0)}, {"extra_headers", Value(AnyMap{{"X-Trace", Value("t1")}})}});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kPath);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer dz-secret");
  EXPECT_EQ(requests[0].header("X-Trace"), "t1");
  // The image sits in a question only; the request still opts in to images.
  EXPECT_EQ(requests[0].header("DaziRevu-Danger-Zone-Images"), "true");
  // Boost.JSON compares objects without regard to key order, so this checks the content of the
  // body exactly but not the sequence of its fields. The absence of `extra_headers` is checked
  // too.
  EXPECT_EQ(requests[0].json(), json::parse(std::string(R"({
      "model": "sys-1",
      "state": "Refund please",
      "questions": {
        "refund": {"type": "noul", "instructions": "Grant a refund?"},
        "tone": {"type": "choice", "instructions": "Tone?", "criteria": {"calm": ["like", )") + kAsset + R"(], "angry": null}}},
      "temperature": 0})"));
  // Answers are a sequence of name and answer pairs, so they are read by position: "refund" first,
  // then "tone".
  EXPECT_EQ(output.answers.at(0).second, schema::DMAnswer(schema::NoulAnswer(0.9)));
  EXPECT_EQ(output.answers.at(1).second, schema::DMAnswer(schema::ChoiceAnswer("calm", std::nullopt, {{"calm", 0.7}, {"angry", 0.3}})));
  EXPECT_EQ(output.token_usage, schema::TokenUsage(20, 2));
  // The response has no `is_byok`, so the metadata holds the provider alone and no false entry is
  // made up.
  EXPECT_EQ(output.metadata, (AnyMap{{"provider", Value("dazirevu")}}));
  EXPECT_TRUE(output.duration.has_value());
}

TEST_F(DaziRevuDMCall, RequestsWithoutImagesCarryNoImagesHeaderAndExtraBodyIsMerged) {
  server.route("POST", kPath, Reply::json(json::parse(R"({"answers": {}})")));
  // `extra_body` entries join the top level of the body, but cannot replace a field the invoker
  // builds: "seed" is added, while the "state" entry loses to the real state {"n": 1}.
  call(invoker(), Value(AnyMap{{"n", Value(1)}}), {{"q", DMQuestion::noul("Q")}},
       AnyMap{{"extra_body", Value(AnyMap{{"seed", Value(7)}, {"state", Value("hijack")}})}});
  const auto request = server.requests().at(0);
  EXPECT_FALSE(request.header("DaziRevu-Danger-Zone-Images").has_value());
  EXPECT_EQ(request.json(), json::parse(R"({"model": "sys-1", "state": {"n": 1},
      "questions": {"q": {"type": "noul", "instructions": "Q"}}, "seed": 7})"));
}

TEST_F(DaziRevuDMCall, ProviderFailuresAreTranslatedByStatusAndBody) {
  // Each row holds a reply and a check for the exception type it must cause. The row with an error
  // type in its body has status 400, which alone would give `ProviderInvalidArgsError`, and must
  // become `ContextOverflowError`. The last row is a success status whose body cannot be read as
  // JSON.
  const std::vector<std::tuple<const char*, Reply, bool (*)(const exc::BaseInvokerError&)>> cases{
      {"400", Reply::json(json::parse(R"({"error": {"message": "bad"}})"), 400), &is<exc::ProviderInvalidArgsError>},
      {"401 quoting the key", Reply::json(json::parse(R"({"error": "dz-secret is wrong"})"), 401), &is<exc::ProviderAuthError>},
      {"402", Reply::json(json::parse(R"({})"), 402), &is<exc::ProviderBillingError>},
      {"404", Reply::json(json::parse(R"({})"), 404), &is<exc::ModelNotFoundError>},
      {"408", Reply::json(json::parse(R"({})"), 408), &is<exc::APITimeoutError>},
      {"413", Reply::json(json::parse(R"({})"), 413), &is<exc::ContextOverflowError>},
      {"429", Reply::json(json::parse(R"({})"), 429), &is<exc::ProviderRateLimitError>},
      {"500", Reply::text("oops", "text/plain", 500), &is<exc::ProviderInternalError>},
      {"503", Reply::json(json::parse(R"({})"), 503), &is<exc::ProviderOverloadedError>},
      {"504", Reply::json(json::parse(R"({})"), 504), &is<exc::APITimeoutError>},
      {"error type in body wins over status",
       Reply::json(json::parse(R"({"error": {"metadata": {"error_type": "context_length_exceeded"}}})"), 400),
       &is<exc::ContextOverflowError>},
      {"2xx body that is not JSON", Reply::text("not json", "text/plain", 200), &is<exc::ProviderInternalError>},
  };
  std::vector<Reply> replies;
  for (const auto& c : cases) replies.push_back(std::get<1>(c));
  // The replies are served in table order, one per request, so the n-th call meets the n-th row. A
  // repeated request inside one call would shift all later rows.
  server.route("POST", kPath, replies);
  auto dz = invoker();
  for (const auto& [name, reply, matches] : cases) {
    SCOPED_TRACE(name);
    try {
      call(dz, Value("s"), {{"q", DMQuestion::noul("Q")}});
      // Records a failure without leaving the function, so the calls stay in step with the replies
      // and the remaining rows still run.
      ADD_FAILURE() << "no error";
    } catch (const exc::BaseInvokerError& e) {
      EXPECT_TRUE(matches(e)) << e.what();
      // The 401 reply quotes the API key in its body, and the message must not repeat it. The
      // check runs on every row.
      EXPECT_EQ(std::string(e.what()).find("dz-secret"), std::string::npos) << e.what();
      // A transport or provider failure must not be reported as a parse error, and that includes
      // the 200 reply that is not JSON.
      EXPECT_EQ(std::string(e.what()).find("could not be parsed"), std::string::npos) << e.what();
    }
  }
  // The client never retries on its own: one request per call.
  EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(DaziRevuDMCall, ConnectionFailureIsAConnectionError) {
  // Built directly and not with the fixture's `invoker`, which would overwrite the address with
  // that of the running server. The test expects nothing to listen on port 1 of the loopback
  // address.
  auto dz = dm::DaziRevuDMInvoker::create(
      {.model_name = "m", .api_key = "k", .model_kwargs = AnyMap{{"base_url", Value("http://127.0.0.1:1")}}});
  EXPECT_THROW(call(dz, Value("s"), {{"q", DMQuestion::noul("Q")}}), exc::APIConnectionError);
}

TEST_F(DaziRevuDMCall, RetryPolicyInModelKwargsLetsTheClientRepeat) {
  // The first reply fails and the second succeeds. With `max_retries` at 1 the client makes 1 + 1
  // = 2 requests within a single call, and the caller sees only the success. An initial delay of 0
  // keeps the test from waiting.
  server.route("POST", kPath,
               std::vector<Reply>{Reply::json(json::parse("{}"), 500),
                                  Reply::json(json::parse(R"({"answers": {"q": {"type": "noul", "noul": 0.5}}})"))});
  const auto output =
      call(invoker(AnyMap{{"retry", Value(AnyMap{{"max_retries", Value(1)}, {"initial_delay", Value(0)}})}}), Value("s"),
           {{"q", DMQuestion::noul("Q")}});
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(output.answers.at(0).second, schema::DMAnswer(schema::NoulAnswer(0.5)));
}

TEST_F(DaziRevuDMCall, PersistentClientRunsOnTheInjectedTransportAndSurvivesRelease) {
  server.route("POST", kPath, Reply::json(json::parse(R"({"answers": {}})")));
  // The test keeps its own shared pointer to the transport, so the transport lives on after the
  // invoker lets go of its client.
  auto transport = std::make_shared<qorv_core::net::HttpClient>(server.client_options());
  auto dz = invoker({}, {.client_config = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT,
                                                                       Value::object(transport))});
  // A persistent client exists as soon as the invoker is created, before any call.
  ASSERT_NE(dz->client(), nullptr);
  call(dz, Value("a"), {{"q", DMQuestion::noul("Q")}});
  // Releasing is asynchronous and has to run as a task. The returned true only gives `run_task` a
  // result to hand back.
  qorv_test::run_task([&]() -> qorv_core::Task<bool> {
    co_await dz->release_resources();
    co_return true;
  });
  // A new client is built on the same, still open, transport.
  call(dz, Value("b"), {{"q", DMQuestion::noul("Q")}});
  // Stops the test if the second request is missing, because the next line reads the entry at
  // index 1.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].json().at("state"), "b");
}

TEST_F(DaziRevuDMCall, EphemeralCallsEachUseAndCloseTheirOwnClient) {
  server.route("POST", kPath, Reply::json(json::parse(R"({"answers": {}})")));
  auto dz = invoker();
  // With the default lifecycle there is no client to hand out between calls, so asking for one is
  // an error.
  EXPECT_THROW(dz->client(), exc::ZavodizodRuntimeError);
  call(dz, Value("a"), {{"q", DMQuestion::noul("Q")}});
  call(dz, Value("b"), {{"q", DMQuestion::noul("Q")}});
  // Two calls open two connections, which shows that the second call did not reuse the first one's
  // client.
  EXPECT_EQ(server.connections_accepted(), 2u);
  // The server notices a closed connection a little later than the client closes it, so the test
  // waits for both to end, for up to ten seconds.
  EXPECT_TRUE(server.wait_ended(2, std::chrono::seconds(10)));
}

TEST_F(DaziRevuDMCall, UnsupportedAttachmentsFailBeforeAnyRequest) {
  auto audio = schema::attachment_value(schema::attachment::Attachment::create(
      {.data = "RIFF", .filename = "a.wav", .mime_type = "audio/wav", .extension = "wav"}));
  auto dz = invoker();
  // The audio is tried both as the whole state and inside a list in a question. Each is refused
  // while the request is being put together, so the server records nothing.
  EXPECT_THROW(call(dz, audio, {{"q", DMQuestion::noul("Q")}}), exc::ZavodizodValueError);
  EXPECT_THROW(call(dz, Value("s"), {{"q", DMQuestion::noul(Value(ValueList{audio}))}}), exc::ZavodizodValueError);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace dazirevu_dm_invoker_test

}  // namespace QORV_UNITY_ID
