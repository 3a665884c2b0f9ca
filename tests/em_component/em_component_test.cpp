/*
 * Runs a small ranking component against a local embeddings server and checks the requests, scores
 * and spans that come out. One rank call awaits two embeddings in turn, first the query and then
 * all candidates, so it leaves two requests and two finished spans in that order. The server
 * numbers its vectors by position in the request, which makes the similarities predictable
 * whatever the texts are. The fixture holds the server and the span recorder that the assertions
 * read afterwards.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "qorv_zavodizod/component.hpp"
#include "qorv_zavodizod/em_invoker.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "support/recording_tracing.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace em = qorv_zavodizod::em_invoker;
namespace json = boost::json;
namespace otel = qorv_zavodizod::observability::otel;
namespace utils = qorv_zavodizod::utils;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_zavodizod::component::EMComponent;
using Vector = em::Vector;

// Answers input i with {i + 1, 1}.
Reply numbered_vectors(const qorv_test::RecordedRequest& request) {
  // The count restarts with every request, so a query sent alone gets {1, 1}, and so does the
  // first candidate of the next request.
  json::array data;
  const std::size_t n = request.json().at("input").as_array().size();
  for (std::size_t i = 0; i < n; ++i) data.push_back({{"embedding", {static_cast<double>(i + 1), 1.0}}});
  return Reply::json({{"data", data}});
}

// A component with an entry of its own: ranks candidates against a query.
class Ranker : public EMComponent {
 public:
  Ranker(std::shared_ptr<em::BaseEMInvoker> invoker, std::string label = "plain")
      : EMComponent(std::move(invoker)), label(std::move(label)) {}

  qorv_core::Task<std::vector<double>> rank(std::string query, std::vector<std::string> candidates,
                                            std::optional<utils::AnyMap> trace_attributes = std::nullopt) {
    // A single string selects the overload that returns one vector. It is awaited before the
    // candidates, which is why requests[0] holds the query.
    Vector reference = co_await _invoke_em(query, std::nullopt, trace_attributes);
    std::vector<em::EMContent> items(candidates.begin(), candidates.end());
    // The list form returns one vector per candidate in the same order, so score i belongs to
    // candidate i.
    std::vector<Vector> vectors = co_await _invoke_em(std::move(items), std::nullopt, trace_attributes);
    co_return _calculate_similarities(reference, vectors);
  }

  using EMComponent::_calculate_similarities;
  // Keeps the constructor's second argument visible, so a test can tell whether from_config passed
  // it on.
  const std::string label;
};

class Renamed : public Ranker {
 public:
  using Ranker::Ranker;

 protected:
  // Replaces the name stamped on the spans, which for a plain Ranker is its class name.
  std::string _get_trace_component_name() const override { return "custom-name"; }
};

class EMComponentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("POST", "/v1/embeddings", qorv_test::Handler(numbered_vectors));
  }

  std::shared_ptr<em::OpenAIEMInvoker> invoker() {
    em::OpenAIEMInvoker::Options o;
    o.model_name = "m";
    o.api_key = "k";
    o.base_url = server_.url("/v1");
    // Calls that pass no hyperparameters fall back to this value, and the first test looks for it
    // in the request body.
    o.base.default_hyperparameters = json::object{{"dimensions", 2}};
    return em::OpenAIEMInvoker::create(std::move(o));
  }
  std::vector<std::string> component_names() const {
    std::vector<std::string> names;
    for (const auto& span : tracing_.exporter().get_finished_spans()) {
      const auto* value = span.attribute("qorv.component.name");
      // A missing attribute becomes a marker text, so the comparison fails with a readable list
      // instead of dereferencing null.
      names.push_back(value ? std::get<std::string>(*value) : "<absent>");
    }
    return names;
  }

  FakeServer server_;
  qorv_test::RecordingTracing tracing_;
};

TEST_F(EMComponentTest, EmbedsThroughTheInvokerStampingTheComponentName) {
  Ranker ranker(invoker());
  // The second key collides with the one the component stamps. The spans must say "Ranker", while
  // the caller's own map must still say "caller" afterwards.
  utils::AnyMap attributes{{"team", "search"}, {"qorv.component.name", "caller"}};
  const utils::AnyMap original = attributes;
  const auto scores = qorv_test::run_task([&] { return ranker.rank("q", {"a", "b", "c"}, attributes); });

  EXPECT_EQ(attributes, original);
  ASSERT_EQ(scores.size(), 3u);
  // The query is {1, 1}; the candidates {1, 1}, {2, 1}, {3, 1}: similarity falls in candidate order.
  EXPECT_NEAR(scores[0], 1.0, 1e-12);
  // Cosine of {1, 1} with {2, 1} is 3 / sqrt(10), about 0.949; with {3, 1} it is 4 / sqrt(20),
  // about 0.894.
  EXPECT_GT(scores[1], scores[2]);
  EXPECT_EQ(component_names(), (std::vector<std::string>{"Ranker", "Ranker"}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json().at("input"), json::parse(R"(["q"])"));
  EXPECT_EQ(requests[0].json().at("dimensions"), 2);  // no hyperparameters: the invoker's defaults
  const auto spans = tracing_.exporter().get_finished_spans();
  const auto* team = spans[0].attribute("team");
  ASSERT_NE(team, nullptr);
  EXPECT_EQ(std::get<std::string>(*team), "search");
}

TEST_F(EMComponentTest, AnOverriddenNameIsReported) {
  Renamed renamed(invoker());
  qorv_test::run_task([&] { return renamed.rank("q", {"a"}); });
  EXPECT_EQ(component_names(), (std::vector<std::string>{"custom-name", "custom-name"}));
}

TEST_F(EMComponentTest, SimilaritiesOfNoCandidatesAreNone) {
  Ranker ranker(invoker());
  EXPECT_TRUE(ranker._calculate_similarities({1, 0}, {}).empty());
  // Unit vectors that are equal, perpendicular and opposite give exactly 1, 0 and -1, so no
  // tolerance is needed.
  const auto scores = ranker._calculate_similarities({1, 0}, {{1, 0}, {0, 1}, {-1, 0}});
  EXPECT_EQ(scores, (std::vector<double>{1.0, 0.0, -1.0}));
}

TEST_F(EMComponentTest, FromConfigBuildsTheInvokerAndPassesFurtherArguments) {
  // The identifier, key and config build the invoker; what follows them goes to Ranker's
  // constructor after the invoker, here the label.
  auto ranker = EMComponent::from_config<Ranker>("openai/" + server_.url("/v1") + ":m", utils::Value("k"),
                                                 std::nullopt, std::string("tuned"));
  EXPECT_EQ(ranker->label, "tuned");
  ASSERT_NE(std::dynamic_pointer_cast<em::OpenAIEMInvoker>(ranker->em_invoker), nullptr);
  qorv_test::run_task([&] { return ranker->rank("q", {"a"}); });
  // Two requests arriving at the fake server show that the base URL inside the identifier was
  // used.
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_THROW(EMComponent::from_config("anthropic/x"), qorv_zavodizod::exceptions::ZavodizodValueError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
