// PerplexityDMInvoker: request and response formats, construction, and whole decision calls
// against a fake of the fixed decisions endpoint.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "dm_invoker/dm_test_support.hpp"
#include "dm_invoker/test_peers.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {


namespace perplexity_dm_invoker_test {

namespace dm = qorv_zavodizod::dm_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
namespace json = boost::json;
using Peer = dm::PerplexityDMInvokerTestPeer;
using qorv_test::FakeServer;
using qorv_test::Reply;
using schema::DMQuestion;
using utils::AnyMap;
using utils::Value;
using utils::ValueList;

// The base64 text is the encoding of the bytes "abc" that image() carries, so the two must change
// together. The tests splice this string into larger expected documents.
constexpr const char* kImagePart = R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,YWJj"}})";

// Gives the format tests an invoker with no transport configured. They reach its formatting and
// parsing through Peer and run no decision call on it.
std::shared_ptr<dm::PerplexityDMInvoker> offline_invoker() {
  return dm::PerplexityDMInvoker::create({.model_name = "pplx-decider", .api_key = "pplx-secret"});
}

// An inline PNG whose three bytes come out as YWJj inside the data URL of kImagePart.
Value image() {
  return schema::attachment_value(schema::attachment::Attachment::create(
      {.data = "abc", .filename = "a.png", .mime_type = "image/png", .extension = "png"}));
}

// ---------------------------------------------------------------------------------------------
// Formats

TEST(PerplexityDMFormat, StatesKeepTheirShapeWithImagesInPlace) {
  // Plain text stays a bare string, while a state that is itself an image turns into an array with
  // one part. Inside a map or list the image is replaced where it stands, with no extra array
  // around it: "photo" maps straight to the part, and "items" keeps its order of text, then image.
  auto invoker = offline_invoker();
  EXPECT_EQ(Peer::state(*invoker, Value("A customer requests a refund.")), json::value("A customer requests a refund."));
  EXPECT_EQ(Peer::state(*invoker, image()), json::parse(std::string("[") + kImagePart + "]"));
  EXPECT_EQ(Peer::state(*invoker, Value(AnyMap{{"photo", image()}, {"items", Value(ValueList{Value("t"), image()})}})),
            json::parse(std::string(R"({"photo": )") + kImagePart + R"(, "items": ["t", )" + kImagePart + "]}"));
}

TEST(PerplexityDMFormat, QuestionsCarryTypeInstructionsAndCriteriaWhenGiven) {
  // The pairs separate absent from empty. "bare" has no criteria, so the key is left out, while
  // "empty" was given an empty map and must still send "criteria": {}. In "pick" the option
  // without a description is sent as null and not dropped, since dropping it would remove a
  // choice.
  const json::value formatted = Peer::questions(
      *offline_invoker(), {{"bare", DMQuestion::noul("Q")},
                           {"empty", DMQuestion::noul("Q", Value(AnyMap{}))},
                           {"pick", DMQuestion::choice("P", Value(AnyMap{{"a", Value("A")}, {"b", Value()}}))},
                           {"rate", DMQuestion::score("R", Value(ValueList{Value("1"), Value("2")}))}});
  EXPECT_EQ(formatted, json::parse(R"({
      "bare": {"type": "noul", "instructions": "Q"},
      "empty": {"type": "noul", "instructions": "Q", "criteria": {}},
      "pick": {"type": "choice", "instructions": "P", "criteria": {"a": "A", "b": null}},
      "rate": {"type": "score", "instructions": "R", "criteria": ["1", "2"]}})"));
}

TEST(PerplexityDMFormat, AnswersAreValidatedStrictlyIntoRecords) {
  // Keys of "legend" and of the score probabilities arrive as JSON strings and must become
  // integers: "1" to 1, "4" to 4. Choice probabilities keep their string keys. The null input
  // count is read as 0 next to a real output count of 9.
  const auto output = Peer::output(*offline_invoker(), json::parse(R"({
      "answers": {
        "n": {"type": "noul", "noul": 0.75},
        "c": {"type": "choice", "choice": "a", "probabilities": {"a": 0.6, "b": 0.4}},
        "s": {"type": "score", "score": 4, "legend": {"1": "bad", "5": "great"}, "probabilities": {"4": 0.7, "5": 0.3}},
        "unasked": {"type": "score", "score": 2}},
      "usage": {"input_tokens": null, "output_tokens": 9}})"));
  // This is an ASSERT because the indexed reads below would run past the end if fewer answers came
  // back.
  ASSERT_EQ(output.answers.size(), 4u);
  EXPECT_EQ(output.answers[0].second, schema::DMAnswer(schema::NoulAnswer(0.75)));
  EXPECT_EQ(output.answers[1].second, schema::DMAnswer(schema::ChoiceAnswer("a", std::nullopt, {{"a", 0.6}, {"b", 0.4}})));
  EXPECT_EQ(output.answers[2].second,
            schema::DMAnswer(schema::ScoreAnswer(4, std::nullopt, {{1, Value("bad")}, {5, Value("great")}},
                                                 {{4, 0.7}, {5, 0.3}})));
  // An answer is kept whatever its name. This step gets only the response, so it has no list of
  // questions to compare with.
  EXPECT_EQ(output.answers[3].first, "unasked");
  EXPECT_EQ(output.token_usage, schema::TokenUsage(0, 9));
  EXPECT_TRUE(output.metadata.empty());
  // A null "usage" object yields zero counts and not a failure, and an empty "answers" object is
  // accepted too.
  EXPECT_EQ(Peer::output(*offline_invoker(), json::parse(R"({"answers": {}, "usage": null})")).token_usage,
            schema::TokenUsage(0, 0));
}

TEST(PerplexityDMFormat, UnreadableAnswersBecomeTheParseError) {
  // One malformed response for each row. The first three rows pin the inner message word for word,
  // while the others only require the parse error itself.
  struct Case {
    const char* name;
    const char* response;
    std::string inner;
  };
  // Two groups of failure meet here. Some answers have the wrong outline: an unknown or absent
  // type, or an array in place of an object. Others have a known type but bad content: the extra
  // field "why", a probability of 1.2 above the limit of 1, or the legend key "x" that cannot be
  // read as a level. In the last row "answers" itself is absent, so unlike "usage" it is required.
  const std::vector<Case> cases{
      {"refusal is no kind here", R"({"answers": {"a": {"type": "refusal"}}})",
       "The decisions answer has an unknown type. Retry the request."},
      {"no type", R"({"answers": {"a": {"noul": 0.5}}})", "The decisions answer has an unknown type. Retry the request."},
      {"answer is an array", R"({"answers": {"a": [1]}})", "The decisions answer is not an object. Retry the request."},
      {"undeclared field", R"({"answers": {"a": {"type": "noul", "noul": 0.5, "why": "x"}}})", ""},
      {"probability out of range", R"({"answers": {"a": {"type": "noul", "noul": 1.2}}})", ""},
      {"score level not an integer", R"({"answers": {"a": {"type": "score", "score": 1, "legend": {"x": 1}}}})", ""},
      {"no answers", R"({"usage": {}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The response text is parsed inside the callback but is valid JSON in each row, so the error
    // under test comes from reading the answers.
    qorv_test::expect_parse_error([&] { Peer::output(*offline_invoker(), json::parse(c.response)); },
                                  "PerplexityDMInvoker", c.inner);
  }
}

// ---------------------------------------------------------------------------------------------
// Construction

TEST(PerplexityDMConstruction, KeyComesFromTheArgumentOrTheVariable) {
  // The test starts with the variable unset, so a key in the developer's own environment cannot
  // make the missing-key cases pass construction.
  qorv_test::EnvGuard env("PERPLEXITY_API_KEY", std::nullopt);
  qorv_core::testing::LogCapture logs;
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(qorv_test::error_message([&] { dm::PerplexityDMInvoker::create({.model_name = "m", .api_key = key}); }),
              "The API key is missing. Provide `api_key` or set the 'PERPLEXITY_API_KEY' environment variable and "
              "retry.");
  }
  // The key check must come before the beta notice: a construction that fails leaves no notice
  // behind.
  EXPECT_FALSE(logs.contains("currently in beta"));
  env.set("PERPLEXITY_API_KEY", "");
  EXPECT_THROW(dm::PerplexityDMInvoker::create({.model_name = "m"}), exc::ZavodizodValueError);
  env.set("PERPLEXITY_API_KEY", "pplx-env");
  // The variable now holds a key, so the same argument that failed in the loop above no longer
  // stops construction.
  EXPECT_NO_THROW(dm::PerplexityDMInvoker::create({.model_name = "m", .api_key = ""}));

  // No key argument is given here, so the one set in the environment is used. Both entries of
  // model_kwargs must come back from client_kwargs unchanged, including "extra".
  auto invoker = dm::PerplexityDMInvoker::create(
      {.model_name = "m", .model_kwargs = AnyMap{{"timeout", Value(3)}, {"extra", Value(1)}}});
  EXPECT_EQ(invoker->client_kwargs(), (AnyMap{{"timeout", Value(3)}, {"extra", Value(1)}}));
}

TEST(PerplexityDMConstruction, InjectedClientMustBeAnHttpClient) {
  // Building the config with a foreign object has to succeed, since it happens outside the checked
  // callback. The type is tested only when the invoker is created, and the error names the field
  // the caller must correct.
  auto config = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT,
                                             Value::object(std::make_shared<std::string>("not a client")));
  EXPECT_EQ(qorv_test::error_message([&] {
              dm::PerplexityDMInvoker::create({.model_name = "m", .api_key = "k", .base = {.client_config = config}});
            }),
            "client_config.http_client must be an HttpClient. Pass an HttpClient and retry.");
}

// ---------------------------------------------------------------------------------------------
// Whole calls

class PerplexityDMCall : public ::testing::Test {
 protected:
  // Replaces whatever client_config the given options hold with a persistent one around the
  // fixture's transport. Invokers made here therefore share one HttpClient, which the release
  // check below relies on.
  std::shared_ptr<dm::PerplexityDMInvoker> persistent_invoker(dm::DMInvokerOptions base = {}) {
    base.client_config = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT, Value::object(transport));
    return dm::PerplexityDMInvoker::create({.model_name = "pplx-decider", .api_key = "pplx-secret", .base = std::move(base)});
  }
  // Runs one decision to its end and returns its output, or lets its error out to the test.
  schema::DMOutput call(const std::shared_ptr<dm::PerplexityDMInvoker>& invoker, Value state,
                        schema::DMQuestions questions, std::optional<AnyMap> hyperparameters = std::nullopt) {
    return qorv_test::invoke_dm(invoker, std::move(state), std::move(questions), std::move(hyperparameters));
  }
  // The server must stay declared before the transport, whose initializer reads the server's
  // options. Members are destroyed in reverse order, so the fixture also drops its hold on the
  // client before the server goes away. The host matches the fixed endpoint, which lets the
  // invoker run without a changed address.
  FakeServer server{FakeServer::Options{.tls = true, .hosts = {"api.perplexity.ai"}}};
  std::shared_ptr<qorv_core::net::HttpClient> transport =
      std::make_shared<qorv_core::net::HttpClient>(server.client_options({"api.perplexity.ai"}));
};

TEST_F(PerplexityDMCall, PostsOneAuthenticatedJsonRequest) {
  server.route("POST", "/v1/decisions", Reply::json(json::parse(R"({
      "id": "d1", "answers": {"refund": {"type": "noul", "noul": 0.9}}, "usage": {"input_tokens": 20, "output_tokens": 2}})")));
  auto invoker = persistent_invoker();
  // The call's "model" must win over the invoker's model_name, so the body carries "pplx-other"
  // and not "pplx-decider". "temperature" lands at the top level of the body, beside "state" and
  // "questions".
  const auto output = call(invoker, Value(AnyMap{{"text", Value("Refund please")}, {"receipt", image()}}),
                           {{"refund", DMQuestion::noul("Grant a refund?", Value(AnyMap{{"true", Value("Eligible")}}))}},
                           AnyMap{{"temperature", Value(0)}, {"model", Value("pplx-other")}});
  const auto requests = server.requests();
  // Exactly one request shows that a call sends nothing beforehand and does not repeat a success.
  // It also guards the index used below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/decisions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer pplx-secret");
  EXPECT_EQ(requests[0].json(), json::parse(std::string(R"({
      "model": "pplx-other",
      "state": {"text": "Refund please", "receipt": )") + kImagePart + R"(},
      "questions": {"refund": {"type": "noul", "instructions": "Grant a refund?", "criteria": {"true": "Eligible"}}},
      "temperature": 0})"));
  EXPECT_EQ(output.answers.at(0).second, schema::DMAnswer(schema::NoulAnswer(0.9)));
  EXPECT_EQ(output.token_usage, schema::TokenUsage(20, 2));

  // The injected transport is the caller's: releasing the invoker leaves it usable.
  qorv_test::run_task([&]() -> qorv_core::Task<bool> {
    co_await invoker->release_resources();
    co_return true;
  });
  // A new invoker over the same transport must still get through after the first one was released.
  // The total then rises from 1 to 2.
  call(persistent_invoker(), Value("again"), {{"refund", DMQuestion::noul("Q")}});
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PerplexityDMCall, EphemeralClientsUseTheGivenTransportPerCall) {
  server.route("POST", "/v1/decisions", Reply::json(json::parse(R"({"answers": {"q": {"type": "noul", "noul": 0.1}}})")));
  // Here the client arrives through model_kwargs and no client_config is given, which is the other
  // way to supply a transport.
  auto invoker = dm::PerplexityDMInvoker::create(
      {.model_name = "m", .api_key = "k", .model_kwargs = AnyMap{{"http_client", Value::object(transport)}}});
  call(invoker, Value("a"), {{"q", DMQuestion::noul("Q")}});
  // The second call proves that the end of the first did not close the caller's transport.
  call(invoker, Value("b"), {{"q", DMQuestion::noul("Q")}});
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].json().at("state"), "b");
}

TEST_F(PerplexityDMCall, ErrorStatusesAndBadBodiesAreNotParseErrors) {
  // One reply for each pass of the loop below: an error status whose body repeats the API key, and
  // a status of 200 whose body is not JSON.
  server.route("POST", "/v1/decisions",
               std::vector<Reply>{Reply::json(json::parse(R"({"error": "pplx-secret is invalid"})"), 401),
                                  Reply::text("not json", "text/plain", 200)});
  auto invoker = persistent_invoker();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    try {
      call(invoker, Value("s"), {{"q", DMQuestion::noul("Q")}});
      // FAIL returns from the test and throws nothing, so the handler below cannot swallow it.
      FAIL() << "no error";
    } catch (const exc::BaseInvokerError& e) {
      // Failures of the transport or body must stay distinct from answers that were received but
      // could not be read, which carry this phrase.
      EXPECT_EQ(std::string(e.what()).find("could not be parsed"), std::string::npos);
      // The 401 body quotes the key, so a message that copied the body verbatim would leak it.
      EXPECT_EQ(std::string(e.what()).find("pplx-secret"), std::string::npos) << e.what();
    }
  }
}

}  // namespace perplexity_dm_invoker_test

}  // namespace QORV_UNITY_ID
