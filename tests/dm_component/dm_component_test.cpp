// DMComponent: the component name on every decision call, subclasses, and from_config over a fake
// Decisions endpoint.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "dm_invoker/dm_test_support.hpp"
#include "dm_invoker/scripted_dm_invoker.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/component.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "support/recording_tracing.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace dm_component_test {

namespace component = qorv_zavodizod::component;
namespace dm = qorv_zavodizod::dm_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace otel = qorv_zavodizod::observability::otel;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
namespace json = boost::json;
using qorv_test::ScriptedDMInvoker;
using schema::DMQuestion;
using utils::AnyMap;
using utils::Value;

// A component whose entry asks one yes/no question about a text.
class RefundDecider : public component::DMComponent {
 public:
  // The invoker comes first and the component's own arguments follow. `from_config` relies on this
  // order when it forwards its trailing arguments. Inside the initializer, `policy` in the move is
  // the parameter, not the member.
  RefundDecider(std::shared_ptr<dm::BaseDMInvoker> dm_invoker, std::string policy)
      : DMComponent(std::move(dm_invoker)), policy(std::move(policy)) {}

  // Parameters are taken by value because a coroutine keeps copies of them in its frame, so they
  // stay valid while the call is suspended. The attributes are passed on as the caller gave them;
  // adding the component name is left to the base class.
  qorv_core::Task<std::optional<schema::DMOutput>> decide(std::string text, schema::DMQuestions questions,
                                                          std::optional<AnyMap> trace_attributes = std::nullopt) {
    co_return co_await _invoke_dm(Value(AnyMap{{"policy", Value(policy)}, {"request", Value(std::move(text))}}),
                                  std::move(questions), std::nullopt, trace_attributes);
  }

  std::string policy;
};

class RenamedDecider : public RefundDecider {
 public:
  using RefundDecider::RefundDecider;
  // Replaces the default name, which the tests below show to be the class name, so this class
  // reports "refunds" and not "RenamedDecider".
  std::string _get_trace_component_name() const override { return "refunds"; }
};

std::shared_ptr<ScriptedDMInvoker> scripted() {
  // Static storage makes the class info outlive each invoker built from it.
  static const dm::DMInvokerClassInfo info = qorv_test::scripted_dm_class_info();
  auto invoker =
      dm::make_dm_invoker<ScriptedDMInvoker>(info, schema::ModelId{schema::ModelProvider::OPENAI, "d", std::nullopt});
  // Four equal replies are queued, which covers the three decisions of the longest test. The
  // answer key "q" must match the question name in `kQuestion`.
  for (int i = 0; i < 4; ++i) invoker->script.push_back({.response = json::parse(R"({"answers": {"q": 0.5}})")});
  return invoker;
}

schema::DMOutput decide(RefundDecider& decider, schema::DMQuestions questions,
                        std::optional<AnyMap> trace_attributes = std::nullopt) {
  // The lambda captures by reference, which is sound because `run_task` finishes the task before
  // this function returns. It moves `questions` out, so it is good for one run only. Exceptions
  // from the call pass through to the caller.
  return *qorv_test::run_task([&] { return decider.decide("late parcel", std::move(questions), trace_attributes); });
}

// The name "q" ties the question to the scripted replies above and to the fake server's answer
// below.
const schema::DMQuestions kQuestion{{"q", DMQuestion::noul("Refund?")}};

TEST(DMComponent, EveryCallCarriesTheComponentNameOnACopyOfTheAttributes) {
  auto invoker = scripted();
  // The capture starts after the invoker exists, so the check that follows covers only what
  // building the component logs.
  qorv_core::testing::LogCapture logs;
  RefundDecider decider(invoker, "30 days");
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_EQ(decider.dm_invoker, invoker);

  decide(decider, kQuestion);
  // The caller sets the component's own key to "mine" to show two things: the component's value
  // wins in what the invoker receives, and the caller's map still holds "mine" afterwards.
  const AnyMap caller{{"team", Value("billing")}, {"qorv.component.name", Value("mine")}};
  decide(decider, kQuestion, caller);
  RenamedDecider renamed(invoker, "30 days");
  decide(renamed, kQuestion);

  ASSERT_EQ(invoker->received.size(), 3u);
  // With no attributes from the caller, the component still sends a map, holding just its name.
  EXPECT_EQ(invoker->received[0].trace_attributes, (AnyMap{{"qorv.component.name", Value("RefundDecider")}}));
  EXPECT_EQ(invoker->received[1].trace_attributes,
            (AnyMap{{"team", Value("billing")}, {"qorv.component.name", Value("RefundDecider")}}));
  EXPECT_EQ(caller.at("qorv.component.name"), Value("mine"));
  EXPECT_EQ(invoker->received[2].trace_attributes, (AnyMap{{"qorv.component.name", Value("refunds")}}));
  EXPECT_EQ(invoker->received[0].state.as_map().at("policy"), Value("30 days"));
  // The base class can be used directly and then reports its own class name.
  EXPECT_EQ(component::DMComponent(invoker)._get_trace_component_name(), "DMComponent");
}

// An empty question set is refused with the invoker's own message. Comparing the whole text shows
// that the component adds no prefix or wrapping.
TEST(DMComponent, InvokerRefusalsPassUnchanged) {
  RefundDecider decider(scripted(), "p");
  EXPECT_EQ(qorv_test::error_message([&] { decide(decider, {}); }),
            "`questions` must contain at least one question. Provide at least one question and retry.");
}

TEST(DMComponent, FromConfigBuildsTheInvokerAndCallsTheProvider) {
  // Recording has to be in place before the decision is made, since the test later reads the
  // finished span of that call.
  qorv_test::RecordingTracing tracing;

  qorv_test::FakeServer server;
  // The provider's wire format differs from the library's: answers are a list of named entries,
  // and a yes/no answer is a "predicate" with a probability. The 0.7 here must come back as a
  // `NoulAnswer` of 0.7.
  server.route("POST", "/v1/decisions", qorv_test::Reply::json(json::parse(
                                            R"({"answers": [{"name": "q", "type": "predicate", "probability": 0.7}]})")));
  // The model id, key and settings build the invoker, and the last argument goes to the
  // `RefundDecider` constructor as its policy. The base URL ends in "/v1" and the route is
  // "/v1/decisions", so the client appends the rest of the path.
  auto decider = component::DMComponent::from_config<RefundDecider>(
      "openai/dm-1", Value("sk-test"), AnyMap{{"model_kwargs", Value(AnyMap{{"base_url", Value(server.url("/v1"))}})}},
      std::string("30 days"));
  ASSERT_NE(std::dynamic_pointer_cast<dm::OpenAIDMInvoker>(decider->dm_invoker), nullptr);
  EXPECT_EQ(decider->policy, "30 days");

  const auto output = decide(*decider, kQuestion);
  EXPECT_EQ(output.answers.at(0).second, schema::DMAnswer(schema::NoulAnswer(0.7)));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The question was created with `noul` and must leave as "predicate", the request side of the
  // same translation.
  EXPECT_EQ(requests[0].json().at("questions").at(0).at("type"), "predicate");
  const auto spans = tracing.exporter().get_finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(*spans[0].attribute("qorv.component.name"), otel::AttributeValue(std::string("RefundDecider")));
  otel::set_tracer_provider(nullptr);

  // Without a template argument the base component is built. A model id whose provider has no
  // decision invoker is refused during construction.
  EXPECT_THROW(component::DMComponent::from_config("anthropic/claude"), exc::ZavodizodValueError);
}

}  // namespace dm_component_test

}  // namespace QORV_UNITY_ID
