// The trace of an agent: a component runs a request processor whose invoker calls a tool, and the
// tool asks a second model. Against two fake Chat Completions servers replaying recorded answers,
// every span joins the caller's trace with the right parent, and the caller's content capture
// reaches the model call made inside the tool, also with two such calls interleaved on one thread.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qorv_core/call_context.hpp"
#include "qorv_core/component.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "qorv_zavodizod/observability.hpp"
#include "qorv_zavodizod/request_processor.hpp"
#include "support/fake_server.hpp"
#include "support/recording_tracing.hpp"
#include "support/run_task.hpp"

namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace otel = qorv_zavodizod::observability::otel;
namespace rp = qorv_zavodizod::request_processor;
using qorv_core::CallContext;
using qorv_core::SpanContext;
using qorv_core::Task;
using qorv_zavodizod::utils::Value;

qorv_test::RecordedExchange recorded(std::string_view source) {
  for (const auto& exchange : qorv_test::load_recorded("chat_completions"))
    if (exchange.source == source) return exchange;
  throw std::runtime_error("recorded exchange missing: " + std::string(source));
}

// The model asks for get_weather("Paris") until the conversation holds a tool result, then answers.
void serve_weather_agent(qorv_test::FakeServer& server) {
  const auto asks = recorded("test_crusoe/test_crusoe_tool_calling.yaml#0");
  const auto answers = recorded("test_crusoe/test_crusoe_tool_calling.yaml#1");
  server.route("POST", "/v1/chat/completions", [asks, answers](const qorv_test::RecordedRequest& request) {
    const json::value body = request.json();
    for (const auto& message : body.at("messages").as_array())
      if (message.at("role") == "tool") return qorv_test::Reply::replay(answers);
    return qorv_test::Reply::replay(asks);
  });
}

// A model that replies "SAFE".
void serve_expert(qorv_test::FakeServer& server) {
  for (const auto& exchange : qorv_test::load_recorded("chat_completions"))
    if (exchange.request_body && exchange.request_body->find("Reply with exactly SAFE.") != std::string::npos) {
      server.route("POST", "/v1/chat/completions", qorv_test::Reply::replay(exchange));
      return;
    }
  throw std::runtime_error("recorded exchange missing");
}

std::string model_id(const qorv_test::FakeServer& server, std::string_view name) {
  return "openai-chat-completions/" + server.url("/v1") + ":" + std::string(name);
}

std::shared_ptr<otel::Tracer> app_tracer() { return otel::get_tracer("weather-app", "1.0"); }

// What the tool saw of its call context, by the trace of the call that ran it.
struct ToolSightings {
  struct Sighting {
    SpanContext parent;
    bool input_capture = false;
  };
  std::mutex mutex;
  std::map<std::string, Sighting> by_trace;
  // Runs that must be inside the tool at the same moment before either goes on.
  int rendezvous = 1;
  int arrived = 0;
};

// get_weather(city): asks the expert model inside a span of the application's own, as a tool
// written for an application with tracing would.
qorv_core::Tool weather_tool(std::shared_ptr<lm::BaseLMInvoker> expert, ToolSightings& sightings) {
  qorv_core::Tool tool;
  tool.name = "get_weather";
  tool.description = "Get the weather in a city.";
  tool.input_schema = {{"type", "object"},
                       {"properties", {{"city", {{"type", "string"}}}}},
                       {"required", json::array{"city"}}};
  tool.func = [expert, &sightings](const json::object& args,
                                           const CallContext& context) -> Task<json::value> {
    {
      std::lock_guard lock(sightings.mutex);
      const auto config = qorv_zavodizod::observability::get_lm_trace_content_config(context.capture);
      sightings.by_trace[context.span.trace_id.to_hex()] = {context.span, config->input_text};
      ++sightings.arrived;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (int waited = 0; sightings.arrived < sightings.rendezvous && waited < 5000; ++waited) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    otel::SpanGuard span(app_tracer()->start_span("tool get_weather", otel::SpanKind::INTERNAL, {}, context.span));
    auto answer = co_await expert->invoke("Reply with exactly SAFE.",
                                          {.capture_context = context.capture, .parent_span = span.context()});
    co_return json::value("sunny, 25C in " + std::string(args.at("city").as_string()) + " (" + answer.text() + ")");
  };
  return tool;
}

// An application component working through one request processor.
class Forecaster : public qorv_core::Component, public rp::UsesLM<Forecaster> {
 public:
  explicit Forecaster(const rp::LMRequestProcessorPtr& processor) {
    set_lm_request_processor(processor);
    main([this](const json::object& kwargs, const CallContext& context) -> Task<json::value> {
      rp::ProcessOptions options;
      options.prompt_values.set("city", Value(kwargs.at("city")));
      options.context = context;
      auto output = co_await lm_request_processor()->process(std::move(options));
      co_return json::value(output.text());
    });
  }
};

class CallTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serve_weather_agent(agent_server_);
    serve_expert(expert_server_);
    auto processor = rp::build_lm_request_processor(model_id(agent_server_, "glm-5.2"), Value("sk-test"),
                                                    std::nullopt, "", "What is the weather in {city}?");
    auto expert = lm::build_lm_invoker(model_id(expert_server_, "expert-model"), Value("sk-test"));
    processor->set_tools({weather_tool(expert, sightings_)});
    forecaster_ = std::make_shared<Forecaster>(processor);
  }

  // A request of the application: its own root span, and the content capture it asks for.
  struct Request {
    std::shared_ptr<otel::Span> root;
    CallContext context;
  };
  Request request(bool capture_input) {
    Request r{app_tracer()->start_span("GET /forecast", otel::SpanKind::SERVER), {}};
    r.context.span = r.root->get_span_context();
    if (capture_input)
      r.context.capture = qorv_core::capture_content({}, {{"lm_trace_content", json::object{{"input_text", true}}}});
    return r;
  }

  Task<json::value> run(const Request& r) {
    const json::object kwargs{{"city", "Paris"}};
    co_return co_await forecaster_->run(kwargs, r.context);
  }

  // The finished spans of one trace, by name.
  std::multimap<std::string, otel::SpanData> trace_of(const SpanContext& root) const {
    std::multimap<std::string, otel::SpanData> spans;
    for (auto& span : tracing_.exporter().get_finished_spans())
      if (span.context.trace_id == root.trace_id) spans.emplace(span.name, span);
    return spans;
  }

  // root -> chat glm-5.2 (twice), root -> tool get_weather -> chat expert-model.
  void expect_tree(const Request& r, bool captured) {
    const auto spans = trace_of(r.root->get_span_context());
    ASSERT_EQ(spans.size(), 5u);
    const otel::SpanData& root = spans.find("GET /forecast")->second;
    EXPECT_FALSE(root.parent.is_valid());

    const auto agent_calls = spans.equal_range("chat glm-5.2");
    ASSERT_EQ(std::distance(agent_calls.first, agent_calls.second), 2);
    for (auto it = agent_calls.first; it != agent_calls.second; ++it) {
      EXPECT_EQ(it->second.parent.span_id, root.context.span_id);
      EXPECT_EQ(qorv_test::text_attr(it->second, "qorv.component.name"), "Forecaster");
    }
    ASSERT_EQ(spans.count("tool get_weather"), 1u);
    ASSERT_EQ(spans.count("chat expert-model"), 1u);
    const otel::SpanData& tool = spans.find("tool get_weather")->second;
    const otel::SpanData& expert = spans.find("chat expert-model")->second;
    EXPECT_EQ(tool.parent.span_id, root.context.span_id);
    EXPECT_EQ(expert.parent.span_id, tool.context.span_id);

    std::set<std::string> span_ids;
    for (const auto& [name, span] : spans) span_ids.insert(span.context.span_id.to_hex());
    EXPECT_EQ(span_ids.size(), spans.size());

    // The caller's capture setting holds inside the tool and for the model call made there.
    std::lock_guard lock(sightings_.mutex);
    const auto seen = sightings_.by_trace.find(root.context.trace_id.to_hex());
    ASSERT_NE(seen, sightings_.by_trace.end());
    EXPECT_EQ(seen->second.parent, root.context);
    EXPECT_EQ(seen->second.input_capture, captured);
    const auto* input = expert.attribute("gen_ai.input.messages");
    EXPECT_EQ(input != nullptr, captured);
    if (input != nullptr)
      EXPECT_NE(std::get<std::string>(*input).find("Reply with exactly SAFE."), std::string::npos);
  }

  qorv_test::RecordingTracing tracing_;
  qorv_test::FakeServer agent_server_;
  qorv_test::FakeServer expert_server_;
  ToolSightings sightings_;
  std::shared_ptr<Forecaster> forecaster_;
};

TEST_F(CallTreeTest, ComponentProcessorToolAndNestedModelFormOneTree) {
  Request r = request(/*capture_input=*/true);
  const json::value answer = qorv_test::run_task([&] { return run(r); });
  r.root->end();

  EXPECT_NE(answer.as_string().find("Paris"), std::string::npos);
  ASSERT_EQ(agent_server_.requests().size(), 2u);
  ASSERT_EQ(expert_server_.requests().size(), 1u);
  expect_tree(r, /*captured=*/true);
}

TEST_F(CallTreeTest, InterleavedCallsOnOneThreadKeepTheirOwnTrees) {
  // Both runs are inside the tool together before either asks the expert.
  sightings_.rendezvous = 2;
  Request captured = request(true);
  Request plain = request(false);
  qorv_test::run_task([&]() -> Task<void> {
    co_await qorv_core::parallel_gather(run(captured), run(plain));
  });
  captured.root->end();
  plain.root->end();

  EXPECT_EQ(sightings_.arrived, 2);
  EXPECT_NE(captured.root->get_span_context().trace_id, plain.root->get_span_context().trace_id);
  expect_tree(captured, true);
  expect_tree(plain, false);
  EXPECT_EQ(tracing_.exporter().get_finished_spans().size(), 10u);
}

}  // namespace

}  // namespace QORV_UNITY_ID
