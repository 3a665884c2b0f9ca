/*
 * Drives the Jina embedding invoker against a local fake HTTP server and checks both directions:
 * the request it sends and the vectors or errors it makes of the reply. Most tests set a route,
 * build an invoker whose base URL points at the server, embed some content and then look at the
 * recorded requests. Others check that refused keys and inputs cause no request at all, and that
 * the builder makes this invoker from a model string.
 */
#include <gtest/gtest.h>

#include "kit.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
using namespace em_providers_kit;
using qorv_test::FakeServer;
using qorv_test::Reply;

class JinaTest : public ::testing::Test {
 protected:
  // `model_kwargs` are fixed for the invoker's lifetime, unlike the hyperparameters given to each
  // `embed` call.
  std::shared_ptr<em::JinaEMInvoker> make(std::string model = "jina-embeddings-v3",
                                          std::optional<json::object> model_kwargs = std::nullopt,
                                          em::EMInvokerOptions base = {}) {
    em::JinaEMInvoker::Options o;
    o.model_name = std::move(model);
    o.api_key = "jina-key";
    o.base_url = server_.url("/v1");
    o.model_kwargs = std::move(model_kwargs);
    // Replaces any retry setting the caller put in `base`, and has to come before `base` is moved
    // from on the next line.
    base.retry_config = no_retry();
    o.base = std::move(base);
    return em::JinaEMInvoker::create(std::move(o));
  }

  // GoogleTest builds a new fixture for each test, so recorded requests and routes do not carry
  // over from one test to another.
  FakeServer server_;
};

TEST_F(JinaTest, SendsOneRequestAndReadsVectorsBack) {
  // The second item has an empty "embedding" next to a filled "embeddings"; the expected {3.5, 4}
  // shows that the reader then falls back to the latter.
  server_.route("POST", "/v1/embeddings",
                Reply::json({{"data", {{{"embedding", {1, 2}}}, {{"embedding", json::array{}}, {"embeddings", {3.5, 4}}}}}}));
  // "task" is set both here and in the call below. The value given here wins, while "dimensions",
  // set only in the call, is kept.
  auto invoker = make("jina-clip-v2", json::object{{"task", "from-kwargs"}});
  const auto vectors = embed(*invoker, {std::string("hi"), file("image/png", "PNG")},
                             json::object{{"task", "retrieval.query"}, {"dimensions", 2}});
  EXPECT_EQ(vectors, (std::vector<em::Vector>{{1, 2}, {3.5, 4}}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer jina-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  // Both sides are parsed JSON, so member order and spacing do not matter. "UE5H" is the base64
  // form of the three bytes "PNG".
  EXPECT_EQ(requests[0].json(), json::parse(R"({"model":"jina-clip-v2",
      "input":[{"text":"hi"},{"image":"data:image/png;base64,UE5H"}],
      "task":"from-kwargs","dimensions":2})"));
}

TEST_F(JinaTest, KeyComesFromTheEnvironmentOnlyForJinasOwnHost) {
  qorv_test::EnvGuard env("JINA_API_KEY", "env-key");
  em::JinaEMInvoker::Options o;
  o.model_name = "jina-embeddings-v3";
  // An empty key counts as not given, which is what makes `create` look at the environment.
  o.api_key = "";
  EXPECT_NO_THROW(em::JinaEMInvoker::create(o));
  // The environment still holds a key, yet `create` must refuse once the base URL is another host.
  // The variable's key is thus not used for that host, which needs a key passed explicitly.
  o.base_url = server_.url("/v1");
  EXPECT_THROW(em::JinaEMInvoker::create(o), exc::ZavodizodValueError);
  env.set("JINA_API_KEY", "");
  EXPECT_THROW(em::JinaEMInvoker::create(o), exc::ZavodizodValueError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(JinaTest, RefusedInputsSendNothing) {
  // The route exists so that an input wrongly let through would get a normal reply and show up in
  // the recorded requests checked at the end.
  server_.route("POST", "/v1/embeddings", Reply::json({{"data", json::array{}}}));
  // The letter case counts: this name is not a multimodal model.
  auto text_only = make("Jina-Clip-V2");
  try {
    embed(*text_only, {file("image/png")});
    FAIL() << "an image reached a text-only model";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'Jina-Clip-V2' model does not support attachments"), std::string::npos);
  }
  // This model does accept images, but the attachment is given by URL and not as data, and that is
  // refused.
  EXPECT_THROW(embed(*make("jina-clip-v2"), {url_file("https://x.test/a.png", "image/png")}),
               exc::ZavodizodValueError);
  // A tuple of text and image is refused because no vector fuser is set; the next test sends the
  // same tuple with one and succeeds.
  EXPECT_THROW(embed(*make("jina-clip-v2"), {tuple({std::string("a"), file("image/png")})}), exc::ZavodizodValueError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(JinaTest, FusedTupleGoesAsTwoItemsOfOneRequest) {
  server_.route("POST", "/v1/embeddings", Reply::json({{"data", {{{"embedding", {1, 3}}}, {{"embedding", {3, 5}}}}}}));
  em::EMInvokerOptions base;
  base.vector_fuser = std::string("average");
  auto invoker = make("jina-clip-v2", std::nullopt, std::move(base));
  // The two vectors of the reply are averaged into one: (1 + 3) / 2 = 2 and (3 + 5) / 2 = 4.
  EXPECT_EQ(embed(*invoker, {tuple({std::string("a"), file("image/png")})}), (std::vector<em::Vector>{{2, 4}}));
  EXPECT_EQ(server_.requests().at(0).json().at("input").as_array().size(), 2u);
}

TEST_F(JinaTest, BadRepliesRaise) {
  struct Case {
    const char* name;
    Reply reply;
    // A plain function pointer is enough because the lambdas capture nothing. Each one uses a
    // pointer `dynamic_cast`, which gives null on a mismatch and also accepts types derived from
    // the expected one.
    bool (*expected)(const std::exception&);
  };
  std::vector<Case> cases = {
      {"no data", Reply::json({{"object", "list"}}),
       [](const std::exception& e) { return dynamic_cast<const exc::ProviderInternalError*>(&e) != nullptr; }},
      {"item without vector", Reply::json({{"data", {{{"embedding", {1}}}, {{"index", 1}}}}}),
       [](const std::exception& e) { return dynamic_cast<const exc::ProviderInternalError*>(&e) != nullptr; }},
      {"too few vectors", Reply::json({{"data", {{{"embedding", {1}}}}}}),
       [](const std::exception& e) { return dynamic_cast<const exc::BaseInvokerError*>(&e) != nullptr; }},
      {"503", Reply::json({{"detail", "busy"}}, 503),
       [](const std::exception& e) { return dynamic_cast<const exc::ProviderOverloadedError*>(&e) != nullptr; }},
      {"500", Reply::json({{"detail", "boom"}}, 500),
       [](const std::exception& e) { return dynamic_cast<const exc::ProviderInternalError*>(&e) != nullptr; }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, so the route of one case cannot answer for another.
    FakeServer server;
    server.route("POST", "/v1/embeddings", c.reply);
    em::JinaEMInvoker::Options o;
    o.model_name = "jina-embeddings-v3";
    o.api_key = "k";
    o.base_url = server.url("/v1");
    // Built without `make`, so the retry settings stay at their defaults; the check is on the
    // error that finally comes out.
    auto invoker = em::JinaEMInvoker::create(o);
    try {
      // Two texts are sent so that the reply with one vector is too short, and so that the item
      // without a vector is the second of two.
      embed(*invoker, {std::string("a"), std::string("b")});
      // Unlike `FAIL`, this does not return, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(c.expected(e)) << e.what();
    }
  }
}

TEST_F(JinaTest, BuilderMakesTheInvoker) {
  // The part before the slash selects the provider and the rest is the model name; `model_id` must
  // give the same string back.
  auto invoker = em::build_em_invoker("jina/jina-embeddings-v3", qorv_zavodizod::utils::Value(std::string("k")));
  EXPECT_EQ(invoker->class_name(), "JinaEMInvoker");
  EXPECT_EQ(invoker->model_id(), "jina/jina-embeddings-v3");
}

}  // namespace

}  // namespace QORV_UNITY_ID
