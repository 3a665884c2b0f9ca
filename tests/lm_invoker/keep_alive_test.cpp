// A public coroutine keeps its invoker alive: the builder's shared_ptr may die as soon as the
// call is made, before the coroutine first runs.
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/em_invoker/build_em_invoker.hpp"
#include "qorv_zavodizod/lm_invoker.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace lm = qorv_zavodizod::lm_invoker;
namespace em = qorv_zavodizod::em_invoker;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using qorv_test::FakeServer;
using qorv_test::Reply;

// Spawns the task on `io`; `outcome` becomes the task's result as `show` writes it, or its error.
template <class T, class Show>
void spawn(asio::io_context& io, qorv_core::Task<T> task, Show show, std::string& outcome) {
  outcome = "never ended";
  auto shown = [](qorv_core::Task<T> task, Show show) -> qorv_core::Task<std::string> {
    co_return show(co_await std::move(task));
  };
  asio::co_spawn(io, shown(std::move(task), show), [&outcome](std::exception_ptr error, std::string text) {
    outcome = error ? "error: " + qorv_core::describe_exception(error) : text;
  });
}

json::object chat_completion(const std::string& text) {
  return {{"id", "c1"},
          {"object", "chat.completion"},
          {"model", "m"},
          {"choices", json::array{{{"index", 0},
                                   {"message", {{"role", "assistant"}, {"content", text}}},
                                   {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
}

TEST(KeepAlive, TheBuiltObjectLivesUntilItsCoroutineEnds) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(chat_completion("hi there")));
  server.route("POST", "/v1/embeddings",
               Reply::json({{"object", "list"},
                            {"data", json::array{{{"object", "embedding"}, {"index", 0}, {"embedding", {0.5, 0.25}}}}},
                            {"model", "e"},
                            {"usage", {{"prompt_tokens", 1}, {"total_tokens", 1}}}}));
  server.route("GET", "/v1/batches/b1", Reply::json({{"id", "b1"}, {"object", "batch"}, {"status", "completed"}}));
  const utils::Value key("sk-test");
  const std::string base = server.url("/v1");

  // Each temporary invoker is dropped at the end of the statement that spawns its call, before
  // the loop runs.
  asio::io_context io;
  std::string chat, embedding, batch;
  spawn(io, lm::build_lm_invoker("openai-chat-completions/" + base + ":m", key)->invoke("hello"),
        [](const schema::LMOutput& out) { return out.text(); }, chat);
  spawn(io, em::build_em_invoker("openai/" + base + ":e", key)->invoke(schema::EMContent(std::string("hello"))),
        [](const std::vector<double>& v) { return std::to_string(v.size()); }, embedding);
  spawn(io, lm::build_lm_invoker("openai/" + base + ":m", key)->batch().status("b1"),
        [](const schema::BatchStatus& s) { return std::string(s.value()); }, batch);
  io.run();
  EXPECT_EQ(chat, "hi there");
  EXPECT_EQ(embedding, "2");
  EXPECT_EQ(batch, std::string(schema::BatchStatus::FINISHED.value()));
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(KeepAlive, TheObjectIsReleasedOnceItsLastCallEnded) {
  FakeServer server;
  server.route("POST", "/v1/chat/completions", Reply::json(chat_completion("ok")));
  auto invoker = lm::build_lm_invoker("openai-chat-completions/" + server.url("/v1") + ":m", utils::Value("sk-test"));
  std::weak_ptr<lm::BaseLMInvoker> watch = invoker;
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, invoker->invoke("hello"), [&](std::exception_ptr, schema::LMOutput) { done = true; });
  invoker.reset();
  EXPECT_FALSE(watch.expired());
  io.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(watch.expired());
}

}  // namespace

}  // namespace QORV_UNITY_ID
