// Logging, events, capture scopes, tools and the component base.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qorv_core/capture.hpp"
#include "qorv_core/component.hpp"
#include "qorv_core/context_config.hpp"
#include "qorv_core/deprecation.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/tool.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace qc = qorv_core;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

template <class T>
T run(asio::io_context& io, qc::Task<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  return fut.get();
}

}  // namespace

TEST(Logging, CaptureSeesEveryLevelAndAttachedError) {
  qc::testing::LogCapture capture;
  auto logger = qc::LoggerManager().get_logger("qorv_zavodizod.test");
  EXPECT_EQ(logger.get(), qc::LoggerManager().get_logger("qorv_zavodizod.test").get());
  logger->debug("d");
  logger->info("Invoking openai/gpt");
  logger->error("failed", std::make_exception_ptr(qc::ValueError("bad value")));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].message, "Invoking openai/gpt");
  EXPECT_EQ(records[1].level, qc::LogLevel::info);
  EXPECT_EQ(records[2].exception, "ValueError: bad value");
  EXPECT_EQ(capture.messages("other").size(), 0u);
}

TEST(Logging, DeprecationNoticeOncePerOperation) {
  qc::testing::LogCapture capture;
  auto f = qc::deprecated("list_things()", {"0.6", "0.7", "Use `list()` instead."}, [](int x) { return x * 2; });
  EXPECT_EQ(f(2), 4);
  EXPECT_EQ(f(3), 6);
  auto msgs = capture.messages("", qc::LogLevel::warning);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0],
            "list_things() is deprecated since version 0.6 and will be removed in version 0.7. Use `list()` instead.");
}

TEST(Events, ChannelEmitterDeliversInOrderThenEndsAfterClose) {
  asio::io_context io;
  qc::ChannelEventEmitter emitter(io.get_executor(), 2);
  std::vector<std::string> seen_by_handler;
  emitter.add_handler([&](const qc::Event& e) -> qc::Task<void> {
    seen_by_handler.push_back(e.type);
    co_return;
  });
  asio::co_spawn(
      io,
      [&]() -> qc::Task<void> {
        for (auto t : {"response_start", "response", "response_end"})
          co_await emitter.emit(qc::Event{.value = json::value("x"), .type = t});
        emitter.close();
      },
      asio::detached);
  auto received = run(io, [&]() -> qc::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto e = co_await emitter.next()) out.push_back(e->type);
    co_return out;
  }());
  EXPECT_EQ(received, (std::vector<std::string>{"response_start", "response", "response_end"}));
  EXPECT_EQ(seen_by_handler, received);
  EXPECT_EQ(std::string(qc::EventType::THINKING) + std::string(qc::EventTypeSuffix::START), "thinking_start");
}

namespace {
struct TestCaptureConfig : qc::ContentCaptureConfig {
  bool capture_messages = false;
  static std::shared_ptr<const TestCaptureConfig> from_json(const json::object& o) {
    auto c = std::make_shared<TestCaptureConfig>();
    if (auto* v = o.if_contains("capture_messages")) c->capture_messages = v->as_bool();
    if (auto* v = o.if_contains("max_attribute_bytes")) c->max_attribute_bytes = v->to_number<std::int64_t>();
    return c;
  }
};
}  // namespace

TEST(Capture, ScopesNestAndLeaveProcessValueAlone) {
  auto acc = qc::build_content_capture_accessors<TestCaptureConfig>(std::make_shared<TestCaptureConfig>(),
                                                                    "test_domain");
  qc::CaptureContext root;
  EXPECT_FALSE(acc.get(root)->capture_messages);
  EXPECT_EQ(acc.get(root)->max_attribute_bytes, qc::DEFAULT_MAX_ATTRIBUTE_BYTES);

  auto on = std::make_shared<TestCaptureConfig>();
  on->capture_messages = true;
  auto outer = acc.override(root, on);
  EXPECT_TRUE(acc.get(outer)->capture_messages);
  auto inner = qc::capture_content(outer, {{"test_domain", json::object{{"max_attribute_bytes", 10}}}});
  EXPECT_FALSE(acc.get(inner)->capture_messages);
  EXPECT_EQ(acc.get(inner)->max_attribute_bytes, 10);
  EXPECT_TRUE(acc.get(outer)->capture_messages);
  EXPECT_FALSE(acc.get(root)->capture_messages);
  // A none setting leaves the enclosing scope in force.
  EXPECT_TRUE(acc.get(qc::capture_content(outer, {{"test_domain", std::monostate{}}}))->capture_messages);
  EXPECT_THROW(qc::capture_content(root, {{"no_such_domain", std::monostate{}}}), qc::ValueError);
}

TEST(ToolAndComponent, InvokeRunsFunctionAndMainEntry) {
  asio::io_context io;
  qc::Tool tool{.name = "add",
                .description = "Adds.",
                .input_schema = {},
                .func = [](const json::object& a) -> qc::Task<json::value> {
                  co_return a.at("x").as_int64() + a.at("y").as_int64();
                }};
  EXPECT_EQ(run(io, tool.invoke({{"x", 2}, {"y", 3}})), json::value(5));
  qc::Tool empty{.name = "nothing"};
  EXPECT_THROW(run(io, empty.invoke({})), qc::RuntimeError);

  struct Echo : qc::Component {
    Echo() {
      main([](const json::object& kw) -> qc::Task<json::value> { co_return kw.at("text"); });
    }
  } echo;
  EXPECT_EQ(run(io, echo.run({{"text", "hi"}})), json::value("hi"));
  qc::Component bare;
  EXPECT_THROW(run(io, bare.run()), qc::RuntimeError);
}

TEST(ContextConfig, RendersPlaceholdersAndNarrowsMetadata) {
  json::object selection{{"filename", "a.pdf"},
                         {"mime_type", "application/pdf"},
                         {"metadata", json::object{{"author", "Ana"}, {"pages", 3}, {"note", "{url}"}}}};
  qc::ContextConfig all;
  EXPECT_EQ(all.render(selection),
            R"({"filename": "a.pdf", "mime_type": "application/pdf", "metadata": {"author": "Ana", "pages": 3, "note": "{url}"}})");

  qc::ContextConfig narrow{.metadata_keys = std::vector<std::string>{"pages", "note"},
                           .template_ = "File {filename} ({mime_type}) {url}: {metadata_json}"};
  EXPECT_EQ(narrow.render(selection), R"(File a.pdf (application/pdf) : {"pages": 3, "note": "{url}"})");

  EXPECT_EQ(qc::ContextConfig{.fields = {}}.render(selection), std::nullopt);
  EXPECT_EQ(qc::ContextConfig{.template_ = ""}.render(selection), "");
}

}  // namespace QORV_UNITY_ID
