/*
 * Tests the Hugging Face invoker, which sends one request per text and puts the answers back in
 * input order. A handler derives each vector from the text and delays one answer, so arrival order
 * and input order differ. Other cases look at how model ids, deployment URLs and base URL queries
 * become the endpoint, which reply shapes are refused, where the token may come from, and what
 * happens after release. Apart from the shared helper there is no fixture, so each test owns its
 * server.
 */
#include <gtest/gtest.h>

#include "em_providers/kit.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace huggingface_em_test {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
namespace u = qorv_zavodizod::utils;
using namespace em_providers_kit;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;

constexpr const char* kPath = "/models/sentence-transformers/all-MiniLM-L6-v2/pipeline/feature-extraction";

// The vector of text "tN" is [N, N]; "nested" texts get a one-row matrix.
Reply feature_reply(const RecordedRequest& request) {
  const std::string text(request.json().at("inputs").as_string());
  // Drops the leading letter and reads the rest as a number, so "t3" gives 3. Test texts must be
  // one letter followed by digits, or std::stod throws inside the handler.
  const double n = std::stod(text.substr(1));
  json::array vector{n, n};
  if (text[0] == 'n') return Reply::json(json::array{vector});
  // The first text's answer comes last.
  if (n == 1) return Reply::json(vector).delayed(std::chrono::milliseconds(100));
  return Reply::json(vector);
}

// Passing std::nullopt as the key leaves the option unset, which makes the invoker look at the
// environment.
std::shared_ptr<em::HuggingFaceEMInvoker> make(const FakeServer& server, std::string model,
                                               std::optional<std::string> key = std::string("hf-key")) {
  em::HuggingFaceEMInvoker::Options o;
  o.model_name = std::move(model);
  o.api_key = std::move(key);
  o.model_kwargs = u::AnyMap{{"base_url", server.url()}};
  o.base.retry_config = no_retry();
  return em::HuggingFaceEMInvoker::create(std::move(o));
}

TEST(HuggingFaceEM, OneRequestPerTextVectorsInOrder) {
  FakeServer server;
  server.route("POST", kPath, qorv_test::Handler(feature_reply));
  auto invoker = make(server, "sentence-transformers/all-MiniLM-L6-v2");
  // "t1" is answered about 100 ms late and "n2" comes as the matrix [[2,2]], yet the result keeps
  // input order and the one-row matrix is unwrapped to a plain vector.
  EXPECT_EQ(embed(*invoker, {std::string("t1"), std::string("n2"), std::string("t3")},
                  json::object{{"normalize", true}, {"truncate", true}}),
            (std::vector<em::Vector>{{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_TRUE(embed(*invoker, {}).empty());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Arrival order at the server is not fixed, so the bodies are compared as a set. The count is
  // asserted first because a set would hide a duplicate.
  std::set<std::string> bodies;
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer hf-key");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    bodies.insert(json::serialize(r.json()));
  }
  EXPECT_EQ(bodies, (std::set<std::string>{R"({"inputs":"t1","normalize":true,"truncate":true})",
                                           R"({"inputs":"n2","normalize":true,"truncate":true})",
                                           R"({"inputs":"t3","normalize":true,"truncate":true})"}));
}

TEST(HuggingFaceEM, DeploymentUrlAndModelIdsStayInTheirPath) {
  FakeServer server;
  server.route("POST", "/embed", qorv_test::Handler(feature_reply));
  // A model name that is a full URL is used as the endpoint itself, with no model path added.
  EXPECT_EQ(embed(*make(server, server.url("/embed")), {std::string("n4")}), (std::vector<em::Vector>{{4, 4}}));
  // Every part of an id is one path segment; "." and ".." never climb.
  auto odd = make(server, "a/../b");
  EXPECT_EQ(odd->endpoint(), server.url("/models/a/%2E%2E/b/pipeline/feature-extraction"));
  // A base URL's query stays after the model's path.
  em::HuggingFaceEMInvoker::Options o;
  o.model_name = "m";
  o.api_key = "hf-key";
  // The model path has to be inserted before the question mark; appending it to the whole string
  // would make it part of the query.
  o.model_kwargs = u::AnyMap{{"base_url", server.url("/?tenant=t1")}};
  EXPECT_EQ(em::HuggingFaceEMInvoker::create(std::move(o))->endpoint(),
            server.url("/models/m/pipeline/feature-extraction?tenant=t1"));
}

TEST(HuggingFaceEM, ReplyShapesOtherThanOneVectorAreRefused) {
  // In order: two rows, one level of nesting too many, an object, and an entry that is not a
  // number. Only a flat vector or a matrix of one row can be read as a single vector.
  const std::vector<json::value> bad{json::parse("[[1,2],[3,4]]"), json::parse("[[[1]]]"), json::parse(R"({"a":1})"),
                                     json::parse(R"(["x"])")};
  for (const auto& reply : bad) {
    SCOPED_TRACE(json::serialize(reply));
    FakeServer server;
    server.route("POST", kPath, Reply::json(reply));
    EXPECT_THROW(embed(*make(server, "sentence-transformers/all-MiniLM-L6-v2"), {std::string("t1")}),
                 exc::ProviderInternalError);
  }
}

TEST(HuggingFaceEM, KeyClientOptionsErrorsAndRelease) {
  FakeServer server;
  // One reply per call with retries off: the 503 goes to the first embed and [1] to the second.
  server.route("POST", kPath, std::vector<Reply>{Reply::json({{"error", "loading"}}, 503), Reply::json({1})});
  {
    qorv_test::EnvGuard env("HF_TOKEN", "env-token");
    // The variable's token goes to Hugging Face's own host only; another base URL needs one given.
    EXPECT_THROW(make(server, "sentence-transformers/all-MiniLM-L6-v2", std::string("")), exc::ZavodizodValueError);
    auto invoker = make(server, "sentence-transformers/all-MiniLM-L6-v2", std::string("given-token"));
    EXPECT_THROW(embed(*invoker, {std::string("t1")}), exc::ProviderOverloadedError);
    EXPECT_EQ(embed(*invoker, {std::string("t1")}), (std::vector<em::Vector>{{1}}));
    // The given token is used even though the variable is set to another one.
    EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer given-token");
    // Release is final for this invoker: a later call throws instead of opening a new connection.
    qorv_test::run_task([&] { return invoker->release_resources(); });
    EXPECT_THROW(embed(*invoker, {std::string("t1")}), exc::ZavodizodRuntimeError);
  }
  // Removes the variable altogether, so with no key option either there is no source left for a
  // token.
  qorv_test::EnvGuard unset("HF_TOKEN", std::nullopt);
  try {
    make(server, "m", std::nullopt);
    FAIL() << "built without a key";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "The API key is missing. Provide `api_key` or set the 'HF_TOKEN' environment variable and retry."),
              std::string::npos);
  }
  // These two are set by the invoker itself, so passing them as extra client arguments is an error
  // at creation.
  for (const char* fixed : {"model", "token"}) {
    em::HuggingFaceEMInvoker::Options o;
    o.model_name = "m";
    o.api_key = "k";
    o.model_kwargs = u::AnyMap{{fixed, "x"}};
    EXPECT_THROW(em::HuggingFaceEMInvoker::create(o), exc::ZavodizodTypeError);
  }
  // Attachments are refused as the invoker takes text only; the key is the helper's default.
  EXPECT_THROW(embed(*make(server, "m"), {file("image/png")}), exc::ZavodizodValueError);
}

}  // namespace huggingface_em_test

}  // namespace QORV_UNITY_ID
