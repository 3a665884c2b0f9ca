// The built-in LangChain-style embeddings class "langchain_openai.OpenAIEmbeddings", looked up by
// its path through the LangChain embedding invoker, against an embeddings stand-in.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_zavodizod/em_invoker/langchain_em_invoker.hpp"
#include "qorv_zavodizod/utils/langchain_chat_model.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/openapi_check.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace em = qorv_zavodizod::em_invoker;
namespace json = boost::json;
namespace u = qorv_zavodizod::utils;
using qorv_test::FakeServer;
using qorv_test::Reply;

Reply embeddings_reply(std::size_t count) {
  json::array data;
  for (std::size_t i = 0; i < count; ++i)
    data.push_back({{"object", "embedding"}, {"index", i}, {"embedding", {0.5 + static_cast<double>(i), -1.0}}});
  return Reply::json({{"object", "list"},
                      {"data", std::move(data)},
                      {"model", "text-embedding-3-small"},
                      {"usage", {{"prompt_tokens", 4}, {"total_tokens", 4}}}});
}

std::shared_ptr<em::LangChainEMInvoker> make(u::AnyMap model_kwargs) {
  em::LangChainEMInvokerOptions options;
  options.model_class_path = std::string(u::langchain::OPENAI_EMBEDDINGS_CLASS_PATH);
  options.model_name = "text-embedding-3-small";
  options.model_kwargs = std::move(model_kwargs);
  return em::LangChainEMInvoker::create(std::move(options));
}

TEST(LangChainOpenAIEmbeddings, EmbedsThroughTheRegisteredClassPath) {
  FakeServer server;
  server.route("POST", "/v1/embeddings", embeddings_reply(2));
  auto invoker = make(u::AnyMap{{"base_url", server.url("/v1")}, {"api_key", "sk-emb-1"}, {"dimensions", 2}});
  EXPECT_EQ(invoker->model_id(), "langchain/langchain_openai.OpenAIEmbeddings:text-embedding-3-small");

  const std::vector<em::Vector> vectors = qorv_test::run_task([&] {
    return invoker->invoke(std::vector<em::EMContent>{std::string("alpha"), std::string("beta")},
                           json::object{{"user", "u-1"}});
  });

  EXPECT_EQ(vectors, (std::vector<em::Vector>{{0.5, -1.0}, {1.5, -1.0}}));
  ASSERT_EQ(server.requests().size(), 1u);
  const auto request = server.requests()[0];
  EXPECT_EQ(request.header("authorization"), "Bearer sk-emb-1");
  EXPECT_EQ(request.json(), json::parse(R"({"input": ["alpha", "beta"], "model": "text-embedding-3-small",
      "dimensions": 2, "user": "u-1"})"));
  EXPECT_TRUE(qorv_test::matches_openai_schema("CreateEmbeddingRequest", request.json()));
}

TEST(LangChainOpenAIEmbeddings, TheEnvironmentKeyGoesToOpenAIOnly) {
  FakeServer server;
  server.route("POST", "/v1/embeddings", embeddings_reply(1));
  qorv_test::EnvGuard env("OPENAI_API_KEY", "sk-env-secret");
  auto invoker = make(u::AnyMap{{"base_url", server.url("/v1")}});

  qorv_test::run_task([&] { return invoker->invoke(em::EMContent(std::string("alpha"))); });

  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer EMPTY");
  // Without a key anywhere, OpenAI's own URL is refused at construction.
  env.unset("OPENAI_API_KEY");
  EXPECT_ANY_THROW(make(u::AnyMap{}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
