// How streamed content events reach the caller's emitter: the same events, ids and order whatever
// the emitter's kind (one plain handler, several, an emitter of its own), and what the caller's
// handler raises on a text delta reaches the caller as it was raised.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace cc_test;
using namespace openai_fake;
using qorv_core::Event;
using qorv_core::EventEmitter;
using qorv_core::Task;
using qorv_test::FakeServer;
using qorv_test::run_task;

// Two text blocks split by a tool call.
ChatScript two_text_blocks() {
  return {.chunks = {delta_chunk({{"role", "assistant"}, {"content", "Hel"}}), delta_chunk({{"content", "lo"}}),
                     tool_delta(0, {{"name", "get_weather"}, {"arguments", "{}"}}, "call_a"),
                     delta_chunk({{"content", "Bye"}}), delta_chunk({}, "stop")}};
}

// An emitter of the caller's own, overriding emit.
class RecordingEmitter final : public EventEmitter {
 public:
  explicit RecordingEmitter(std::shared_ptr<std::vector<Event>> out) : out_(std::move(out)) {}
  Task<void> emit(Event event) override {
    out_->push_back(std::move(event));
    co_return;
  }

 private:
  std::shared_ptr<std::vector<Event>> out_;
};

EventEmitter::Handler recorder(std::shared_ptr<std::vector<Event>> out) {
  return [out](const Event& event) -> Task<void> {
    out->push_back(event);
    co_return;
  };
}

std::vector<std::string> summary(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e.type + ":" + (e.value.is_string() ? std::string(e.value.get_string()) : std::string()));
  return out;
}

TEST(ChatCompletionsEventDelivery, EveryEmitterKindReceivesTheSameEvents) {
  struct Case {
    const char* name;
    std::function<std::shared_ptr<EventEmitter>(std::shared_ptr<std::vector<Event>>)> make;
  };
  const std::vector<Case> cases = {
      {"one handler", [](auto out) { return std::make_shared<EventEmitter>(std::vector{recorder(out)}); }},
      {"two handlers",
       [](auto out) {
         // The second handler sees every event too; only the first one's record is compared.
         return std::make_shared<EventEmitter>(
             std::vector{recorder(out), recorder(std::make_shared<std::vector<Event>>())});
       }},
      {"own emit", [](auto out) { return std::make_shared<RecordingEmitter>(out); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.route("POST", "/v1/chat/completions", chat_completions(two_text_blocks()));
    auto invoker = make_invoker(server);
    auto events = std::make_shared<std::vector<Event>>();
    lm::InvokeArgs args;
    args.event_emitter = c.make(events);
    const auto output = run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
    EXPECT_EQ(output.texts(), (std::vector<std::string>{"Hello", "Bye"}));

    ASSERT_EQ(summary(*events), (std::vector<std::string>{"response_start:", "response:Hel", "response:lo",
                                                         "response_end:", "response_start:", "response:Bye",
                                                         "response_end:"}));
    const auto& e = *events;
    for (std::size_t i : {1u, 2u, 3u}) EXPECT_EQ(e[i].id, e[0].id) << i;
    for (std::size_t i : {5u, 6u}) EXPECT_EQ(e[i].id, e[4].id) << i;
    ASSERT_TRUE(e[0].id && e[4].id);
    EXPECT_NE(*e[0].id, *e[4].id);
    EXPECT_EQ(e[0].id->size(), 36u);
    for (std::size_t i = 1; i < e.size(); ++i) EXPECT_LE(e[i - 1].timestamp, e[i].timestamp) << i;
    for (const auto& event : e) {
      EXPECT_EQ(event.level, qorv_core::LogLevel::info);
      EXPECT_TRUE(event.metadata.empty());
    }
  }
}

TEST(ChatCompletionsEventDelivery, HandlerErrorOnADeltaReachesTheCallerUnchanged) {
  for (const bool network_like : {true, false}) {
    SCOPED_TRACE(network_like ? "broken pipe" : "runtime error");
    FakeServer server;
    server.route("POST", "/v1/chat/completions", chat_completions(two_text_blocks()));
    lm::OpenAIChatCompletionsOptions options;
    qorv_core::RetryConfig retry;
    retry.max_retries = 2;
    retry.base_delay = 0.01;
    options.base.retry_config = retry;
    auto invoker = make_invoker(server, std::move(options));
    auto seen = std::make_shared<std::vector<Event>>();
    lm::InvokeArgs args;
    args.event_emitter = std::make_shared<EventEmitter>(std::vector<EventEmitter::Handler>{
        [seen, network_like](const Event& event) -> Task<void> {
          seen->push_back(event);
          if (event.type == "response" && event.value == "lo") {
            // An error the library would otherwise read as its own transport's, and retry.
            if (network_like) throw boost::system::system_error(boost::asio::error::broken_pipe);
            throw std::runtime_error("the end user closed the tab");
          }
          co_return;
        }});
    try {
      (void)run_task([&] { return invoker->invoke(std::string("Hi"), std::move(args)); });
      ADD_FAILURE() << "no error";
    } catch (const qorv_zavodizod::exceptions::BaseInvokerError& e) {
      ADD_FAILURE() << "translated into " << e.class_name();
    } catch (const boost::system::system_error& e) {
      EXPECT_TRUE(network_like);
      EXPECT_EQ(e.code(), boost::asio::error::broken_pipe);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(network_like);
      EXPECT_STREQ(e.what(), "the end user closed the tab");
    }
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(summary(*seen), (std::vector<std::string>{"response_start:", "response:Hel", "response:lo"}));
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
