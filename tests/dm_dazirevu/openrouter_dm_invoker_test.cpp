// OpenRouterDMInvoker: routing preferences, the extra_body wrapping, the state's image parts and
// whole calls against a local fake of OpenRouter's System One API.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "dm_dazirevu/test_peers.hpp"
#include "dm_invoker/dm_test_support.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/recording_tracing.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace openrouter_dm_invoker_test {

namespace dm = qorv_zavodizod::dm_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
namespace json = boost::json;
using qorv_test::FakeServer;
using qorv_test::Reply;
using schema::DMQuestion;
using utils::AnyMap;
using utils::Value;
using utils::ValueList;

// Here an image is a typed part with a data URL that carries the MIME type, unlike the bare asset
// of the direct service. The URL must stay in line with the type and bytes in `image()`.
constexpr const char* kImagePart = R"({"type": "image_url", "image_url": {"url": "data:image/png;base64,YWJj"}})";
constexpr const char* kPath = "/v1/system-one";

Value image() {
  return schema::attachment_value(schema::attachment::Attachment::create(
      {.data = "abc", .filename = "a.png", .mime_type = "image/png", .extension = "png"}));
}

class OpenRouterDMCall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reply most tests share: one answer for the question "q", which is the name used in all
    // calls here. A test that needs other replies registers the same route again.
    server.route("POST", kPath, Reply::json(json::parse(R"({
        "answers": {"q": {"type": "noul", "noul": 0.6}},
        "usage": {"input_tokens": 5, "output_tokens": 1}, "provider": "DaziRevu", "is_byok": true})")));
  }
  // A null provider, the default, means no routing preferences. The address is always the fake
  // server's, and `base` lets a test add default options.
  std::shared_ptr<dm::OpenRouterDMInvoker> invoker(Value provider = Value(), dm::DMInvokerOptions base = {}) {
    return dm::OpenRouterDMInvoker::create({.model_name = "dazirevu/sys-1",
                                            .api_key = "or-secret",
                                            .provider = std::move(provider),
                                            .base = std::move(base),
                                            .model_kwargs = AnyMap{{"base_url", Value(server.url())}}});
  }
  // The body of the one request a call sends.
  json::object sent(const std::shared_ptr<dm::OpenRouterDMInvoker>& invoker, Value state,
                    std::optional<AnyMap> hyperparameters = std::nullopt) {
    // Counting from the number already recorded lets a test call this helper several times and
    // still check that each call sends exactly one request.
    const std::size_t before = server.requests().size();
    qorv_test::invoke_dm(invoker, std::move(state), {{"q", DMQuestion::noul("Q")}}, std::move(hyperparameters));
    const auto requests = server.requests();
    EXPECT_EQ(requests.size(), before + 1);
    // Kept so that a test can look at the headers after the call. Each use of the helper
    // overwrites it, so read it before sending again.
    last = requests.back();
    return last.json().as_object();
  }
  FakeServer server;
  qorv_test::RecordedRequest last;
};

TEST_F(OpenRouterDMCall, RoutingPreferencesTravelUnderProvider) {
  struct Case {
    const char* name;
    Value provider;
    const char* sent;  // the body's "provider", or nullptr when it has none
  };
  // A single name and a list are both shorthand and are wrapped under "order", so "dazirevu"
  // becomes {"order": ["dazirevu"]}. A map is taken as the full preference object. An empty list
  // is not the same as null: it is sent as an empty order, while null sends no "provider" key.
  const std::vector<Case> cases{
      {"one name", Value("dazirevu"), R"({"order": ["dazirevu"]})"},
      {"two names in order", Value(ValueList{Value("b"), Value("a")}), R"({"order": ["b", "a"]})"},
      {"empty list is still sent", Value(ValueList{}), R"({"order": []})"},
      {"map passes unchanged", Value(AnyMap{{"allow_fallbacks", Value(false)}}), R"({"allow_fallbacks": false})"},
      {"none", Value(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto or_invoker = invoker(c.provider);
    const json::object body = sent(or_invoker, Value("s"));
    if (c.sent == nullptr) {
      EXPECT_FALSE(body.contains("provider"));
      // The preferences are also checked on the invoker itself, where they are null or sit under
      // "provider" in the builtin configuration in the form that is sent.
      EXPECT_TRUE(or_invoker->provider_config().is_null());
    } else {
      EXPECT_EQ(body.at("provider"), json::parse(c.sent));
      EXPECT_EQ(or_invoker->builtin_config().at("provider").to_json(), json::parse(c.sent));
    }
  }
}

TEST_F(OpenRouterDMCall, EveryOptionTravelsInTheBodyAndTheCallsOwnReplaceTheDefaults) {
  qorv_core::testing::LogCapture logs;
  // The seed is a default option, while the provider is builtin configuration. The two behave
  // differently below when a call brings its own options.
  auto or_invoker = invoker(Value("dazirevu"), {.default_hyperparameters = AnyMap{{"seed", Value(1)}}});
  // The defaults stand when the call gives no options.
  EXPECT_EQ(sent(or_invoker, Value("s")),
            json::parse(R"({"model": "dazirevu/sys-1", "state": "s",
                "questions": {"q": {"type": "noul", "instructions": "Q"}},
                "provider": {"order": ["dazirevu"]}, "seed": 1})"));
  // The call's options replace the defaults as a whole, so "seed" is gone from the expected body.
  // They are then laid over the builtin configuration, where the call's {"only": ["x"]} takes the
  // place of the earlier order.
  const json::object body = sent(or_invoker, image(),
                                 AnyMap{{"temperature", Value(0)},
                                        {"extra_headers", Value(AnyMap{{"X-Trace", Value("t")}})},
                                        {"provider", Value(AnyMap{{"only", Value(ValueList{Value("x")})}})}});
  // Here `extra_headers` stays in the body as an ordinary field, whereas the direct invoker turns
  // its entries into headers.
  EXPECT_EQ(body, json::parse(std::string(R"({"model": "dazirevu/sys-1", "state": [)") + kImagePart + R"(],
                "questions": {"q": {"type": "noul", "instructions": "Q"}},
                "provider": {"only": ["x"]}, "temperature": 0, "extra_headers": {"X-Trace": "t"}})"));
  // Options never become request headers, and images never opt in through the header.
  EXPECT_FALSE(last.header("X-Trace").has_value());
  EXPECT_FALSE(last.header("DaziRevu-Danger-Zone-Images").has_value());
  EXPECT_EQ(last.header("Authorization"), "Bearer or-secret");
  // Replacing a builtin entry is allowed but logged, with the name of the key concerned.
  EXPECT_TRUE(logs.contains("The following config keys will overwrite the builtin config: {'provider'}"));
}

TEST_F(OpenRouterDMCall, StateImagesBecomeDataUrlParts) {
  auto or_invoker = invoker();
  // Images are replaced where they stand in nested maps and lists, and the number, boolean and
  // null around them keep their JSON types.
  EXPECT_EQ(sent(or_invoker, Value(AnyMap{{"text", Value("hi")},
                                          {"pair", Value(ValueList{Value(2.5), image()})},
                                          {"flags", Value(ValueList{Value(true), Value()})}}))
                .at("state"),
            json::parse(std::string(R"({"text": "hi", "pair": [2.5, )") + kImagePart + R"(], "flags": [true, null]})"));
  // A state that is just an image is wrapped in a list holding its one part, where the direct
  // invoker sends the bare asset.
  EXPECT_EQ(sent(or_invoker, image()).at("state"), json::parse(std::string("[") + kImagePart + "]"));
}

TEST_F(OpenRouterDMCall, AnswersUsageAndUpstreamProviderAreReadBack) {
  // Must be set up before the call, so that the call's span is recorded.
  qorv_test::RecordingTracing tracing;
  const auto output = qorv_test::invoke_dm(invoker(), Value("s"), {{"q", DMQuestion::noul("Q")}});
  EXPECT_EQ(output.answers.at(0).second, schema::DMAnswer(schema::NoulAnswer(0.6)));
  EXPECT_EQ(output.token_usage, schema::TokenUsage(5, 1));
  // This reply carries `is_byok`, so it appears in the metadata beside the provider, and both are
  // checked again as span attributes below.
  EXPECT_EQ(output.metadata, (AnyMap{{"provider", Value("DaziRevu")}, {"is_byok", Value(true)}}));

  // The span names OpenRouter as the provider and the upstream one as the response's.
  const auto spans = tracing.exporter().get_finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "decisions dazirevu/sys-1");
  EXPECT_EQ(qorv_test::text_attr(spans[0], "gen_ai.provider.name"), "openrouter");
  EXPECT_EQ(qorv_test::text_attr(spans[0], "qorv.response.provider.name"), "DaziRevu");
  EXPECT_EQ(*spans[0].attribute("qorv.response.is_byok"), qorv_test::otel::AttributeValue(true));
}

// Images are accepted in the state but not in question content, so the image used here inside a
// criterion is refused although the same image works as a state. Audio is refused as a state too.
TEST_F(OpenRouterDMCall, QuestionAttachmentsAndNonImageStatesFailBeforeAnyRequest) {
  auto audio = schema::attachment_value(schema::attachment::Attachment::create(
      {.data = "RIFF", .filename = "a.wav", .mime_type = "audio/wav", .extension = "wav"}));
  auto or_invoker = invoker();
  const std::string message = qorv_test::error_message([&] {
    qorv_test::invoke_dm(or_invoker, Value("s"), {{"q", DMQuestion::choice("Q", Value(AnyMap{{"a", image()}}))}});
  });
  // Finding the text at position 0 makes this a prefix check, which leaves the rest of the message
  // free to change.
  EXPECT_EQ(message.rfind("The 'OpenRouterDMInvoker' does not support attachments in question content: ", 0), 0u)
      << message;
  EXPECT_THROW(qorv_test::invoke_dm(or_invoker, audio, {{"q", DMQuestion::noul("Q")}}), exc::ZavodizodValueError);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenRouterDMCall, FailuresFollowTheOpenRouterTables) {
  // Registering the route again replaces the reply from `SetUp`. The replies are used in order:
  // the first call gets the 402 and the second the 400.
  server.route("POST", kPath,
               std::vector<Reply>{
                   Reply::json(json::parse(R"({"error": {"message": "no credit"}})"), 402),
                   Reply::json(json::parse(R"({"error": {"metadata": {"limit_source": "openrouter_in_flight_budget"}}})"), 400),
               });
  auto or_invoker = invoker();
  EXPECT_THROW(qorv_test::invoke_dm(or_invoker, Value("s"), {{"q", DMQuestion::noul("Q")}}), exc::ProviderBillingError);
  try {
    qorv_test::invoke_dm(or_invoker, Value("s"), {{"q", DMQuestion::noul("Q")}});
    FAIL() << "no error";
  } catch (const exc::BaseInvokerError& e) {
    // Status 400 alone would point to invalid arguments. The `limit_source` in the error metadata
    // decides instead and makes this a rate limit error.
    EXPECT_NE(dynamic_cast<const exc::ProviderRateLimitError*>(&e), nullptr) << e.what();
    // The message is optional, so a missing one is read as empty text and fails this check
    // cleanly. Position 0 again means that the message starts with the invoker's name.
    EXPECT_EQ(e.message().value_or("").rfind("[OpenRouterDMInvoker]", 0), 0u) << e.what();
  }
}

// ---------------------------------------------------------------------------------------------
// Construction and the builder

TEST(OpenRouterDMConstruction, OwnKeyVariableProviderAndBaseUrl) {
  qorv_test::EnvGuard env("OPENROUTER_API_KEY", std::nullopt);
  // A key for the other provider is present on purpose: it must not be picked up, so creation
  // still fails until this invoker's own variable is set.
  qorv_test::EnvGuard other("DAZIREVU_API_KEY", "dz-key");
  EXPECT_EQ(qorv_test::error_message([] { dm::OpenRouterDMInvoker::create({.model_name = "m", .api_key = ""}); }),
            "The API key is missing. Provide `api_key` or set the 'OPENROUTER_API_KEY' environment variable and "
            "retry.");
  env.set("OPENROUTER_API_KEY", "or-env");
  auto invoker = dm::OpenRouterDMInvoker::create({.model_name = "dazirevu/sys-1"});
  EXPECT_EQ(invoker->model_provider(), "openrouter");
  // The model name already contains a slash, and the provider is put in front of it, giving an id
  // of three parts.
  EXPECT_EQ(invoker->model_id(), "openrouter/dazirevu/sys-1");
  EXPECT_EQ(invoker->client_kwargs().at("api_key"), Value("or-env"));
  EXPECT_EQ(invoker->client_kwargs().at("base_url"), Value("https://openrouter.ai/api"));
  EXPECT_EQ(invoker->client_kwargs().at("model"), Value("dazirevu/sys-1"));
}

TEST(DaziRevuDMBuild, BothProvidersBuildWithTheirSettings) {
  // Only the first slash separates provider from model, so the model name stays
  // "dazirevu/jev-1.13". The `provider` setting is a different thing: it holds the routing
  // preference and is expanded to an order list as in direct construction.
  auto routed = dm::build_dm_invoker("openrouter/dazirevu/jev-1.13", Value("k"), AnyMap{{"provider", Value("dazirevu")}});
  EXPECT_EQ(routed->class_name(), "OpenRouterDMInvoker");
  EXPECT_EQ(routed->model_name(), "dazirevu/jev-1.13");
  EXPECT_EQ(routed->builtin_config().at("provider"), Value(AnyMap{{"order", Value(ValueList{Value("dazirevu")})}}));

  // Settings under `model_kwargs` reach the client arguments through the builder as well, so the
  // timeout is 9 instead of the default.
  auto direct = dm::build_dm_invoker("dazirevu/sys-1", Value("k"), AnyMap{{"model_kwargs", Value(AnyMap{{"timeout", Value(9)}})}});
  EXPECT_EQ(direct->class_name(), "DaziRevuDMInvoker");
  EXPECT_EQ(std::dynamic_pointer_cast<dm::DaziRevuDMInvoker>(direct)->client_kwargs().at("timeout"), Value(9));
  // `provider` is a setting of the OpenRouter invoker only. The direct one refuses it as an
  // unknown argument and does not ignore it.
  EXPECT_THROW(dm::build_dm_invoker("dazirevu/sys-1", Value("k"), AnyMap{{"provider", Value("x")}}), qorv_core::TypeError);
}

}  // namespace openrouter_dm_invoker_test

}  // namespace QORV_UNITY_ID
