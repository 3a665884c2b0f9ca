// BedrockEMInvoker end to end: family detection, the request bodies of each family, vector
// extraction and the inference-profile lookup.
#include <gtest/gtest.h>

#include "fake_bedrock.hpp"
#include "qorv_zavodizod/em_invoker/bedrock_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/build_em_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace bedrock_fake;
namespace em = qorv_zavodizod::em_invoker;
namespace ex = qorv_zavodizod::exceptions;
using qorv_test::run_task;

// Both addresses point at the fake server: endpoint(server) for model calls and
// control_endpoint_url for the inference-profile lookup. For a profile ARN that lookup already
// runs inside create, so a test must register its GET route before calling this helper, and a
// failed lookup throws from here rather than from invoke.
std::shared_ptr<em::BedrockEMInvoker> make_em(const qorv_test::FakeServer& server, std::string model) {
  em::BedrockEMInvoker::Options o;
  o.model_name = std::move(model);
  o.access_key_id = std::string(kKeyId);
  o.secret_access_key = std::string(kSecret);
  o.model_kwargs = endpoint(server);
  o.control_endpoint_url = server.url();
  return em::BedrockEMInvoker::create(std::move(o));
}

// Gives the path under which the fake server sees a model call. Only ':' and '/' are escaped,
// which is enough for the names used here: "cohere.embed-v4:0" becomes
// "/model/cohere.embed-v4%3A0/invoke". An unescaped '/' in an ARN would split the model name into
// two path segments.
std::string invoke_path(std::string_view model) {
  std::string out = "/model/";
  for (const char c : model) {
    if (c == ':') out += "%3A";
    else if (c == '/') out += "%2F";
    else out += c;
  }
  return out + "/invoke";
}

// Walks all requests recorded since the server started, so the result grows over several invoke
// calls and the tests compare totals or take back(). The signature is checked before the path
// filter, so a request to another path has to be signed too. EXPECT_EQ is used because ASSERT_EQ
// cannot return from a function that yields a value.
std::vector<json::value> bodies(const qorv_test::FakeServer& server) {
  std::vector<json::value> out;
  for (const auto& r : server.requests()) {
    EXPECT_EQ(signature_problem(r), "");
    if (r.path.ends_with("/invoke")) out.push_back(r.json());
  }
  return out;
}

TEST(BedrockEM, FamilyComesFromTheNamePrefix) {
  struct Case {
    const char* name;
    const char* family;  // empty: refused
  };
  // The refused names mark the limits of the match. Marengo is accepted with its "us." prefix and
  // refused without it, "x.cohere" shows that the family must stand at the very start, and an ARN
  // is refused even though a Cohere model follows its slash, because this function does not
  // resolve ARNs.
  for (const Case c : {Case{"cohere.embed-english-v3", "cohere"}, Case{"amazon.titan-embed-text-v2:0", "titan"},
                       Case{"us.twelvelabs.marengo-embed-2-7-v1:0", "marengo"}, Case{"twelvelabs.marengo-embed", ""},
                       Case{"x.cohere.embed-v3", ""}, Case{"arn:aws:bedrock:us-east-1:1:foundation-model/cohere.embed", ""}}) {
    SCOPED_TRACE(c.name);
    if (*c.family != '\0') {
      EXPECT_EQ(em::to_string(em::bedrock_model_type(c.name)), c.family);
    } else {
      try {
        em::bedrock_model_type(c.name);
        // Reached only when nothing was thrown; without it a wrongly accepted name would pass
        // silently. EXPECT_THROW would not do here, since the whole message is compared below.
        ADD_FAILURE();
      } catch (const ex::ZavodizodValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Currently, the BedrockEMInvoker only supports Cohere, Amazon Titan, and Twelve Labs Marengo "
                  "embedding models. Unsupported model name: " +
                      std::string(c.name) + ". Use a supported embedding model and retry.");
      }
    }
  }
}

TEST(BedrockEM, CohereSendsAllTextsInOneSignedRequest) {
  qorv_test::FakeServer server;
  const std::string model = "cohere.embed-english-v3";
  server.route("POST", invoke_path(model),
               signed_only(Reply::json({{"embeddings", json::array{{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}},
                                        {"id", "x"}, {"response_type", "embeddings_floats"}})));
  auto invoker = make_em(server, model);
  const auto vectors = run_task([&] {
    return invoker->invoke(std::vector<zs::EMContent>{std::string("a"), std::string("b"), std::string("c")},
                           json::object{{"input_type", "mine"}, {"truncate", "END"}});
  });
  EXPECT_EQ(vectors, (std::vector<zs::Vector>{{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}));
  const auto sent = bodies(server);
  ASSERT_EQ(sent.size(), 1u);
  // The caller's "input_type" of "mine" is replaced by the invoker's own value, while "truncate",
  // which the invoker does not set, passes through unchanged.
  EXPECT_EQ(sent[0], json::parse(R"({"texts":["a","b","c"],"input_type":"search_document","truncate":"END"})"));
  EXPECT_EQ(server.requests()[0].header("Accept"), "*/*");

  // Registering the path again replaces the earlier reply. A single content instead of a list
  // counts as a query, so the same model now gets "search_query", and one text needs one vector
  // back.
  server.route("POST", invoke_path(model), signed_only(Reply::json({{"embeddings", json::array{{1.0}}}})));
  run_task([&] { return invoker->invoke(zs::EMContent(std::string("q"))); });
  EXPECT_EQ(bodies(server).back().at("input_type"), "search_query");
}

// Here "embeddings" is an object keyed by type, not the plain array of vectors that the v3 reply
// holds, so extraction has to handle both shapes.
TEST(BedrockEM, CohereEmbedV4RepliesByTypeAndTheFloatVectorsAreRead) {
  qorv_test::FakeServer server;
  const std::string model = "cohere.embed-v4:0";
  // As the service answers even when the request names no "embedding_types".
  server.route("POST", invoke_path(model),
               signed_only(Reply::text(R"({"id":"5b8e1a2c-6f0d-4e7a-9a51-2c4f3b1d0e77","texts":["a","b"],)"
                                       R"("embeddings":{"float":[[0.0146484375,-0.032470703],[-0.0087890625,0.05078125]]},)"
                                       R"("response_type":"embeddings_by_type"})",
                                       "application/json")));
  auto invoker = make_em(server, model);
  const auto vectors = run_task(
      [&] { return invoker->invoke(std::vector<zs::EMContent>{std::string("a"), std::string("b")}); });
  // Exact comparison works because the JSON text and the C++ literals carry the same digits and
  // both round to the nearest double.
  EXPECT_EQ(vectors, (std::vector<zs::Vector>{{0.0146484375, -0.032470703}, {-0.0087890625, 0.05078125}}));
  EXPECT_EQ(bodies(server).at(0), json::parse(R"({"texts":["a","b"],"input_type":"search_document"})"));

  // A map without float vectors (only "int8" asked for) holds no vector this invoker returns.
  server.route("POST", invoke_path(model),
               signed_only(Reply::json({{"embeddings", {{"int8", json::array{{1, 2}}}}},
                                        {"response_type", "embeddings_by_type"}})));
  // The integers under "int8" must not be passed off as a vector, nor may an empty one be
  // returned; the call has to raise.
  EXPECT_THROW(run_task([&] { return invoker->invoke(zs::EMContent(std::string("q"))); }), ex::InvokerRuntimeError);
}

TEST(BedrockEM, TitanSendsOneRequestPerTextInOrder) {
  qorv_test::FakeServer server;
  const std::string model = "amazon.titan-embed-text-v2:0";
  // Counts the correctly signed requests. Each reply carries the new count as its vector, so
  // {1.0}, {2.0}, {3.0} shows both that three requests were made and that the results keep their
  // order.
  int n = 0;
  server.route("POST", invoke_path(model), [&](const qorv_test::RecordedRequest& r) {
    if (!signature_problem(r).empty()) return Reply::json({{"message", "bad signature"}}, 403);
    return Reply::json({{"embedding", json::array{static_cast<double>(++n)}}, {"inputTextTokenCount", 2}});
  });
  auto invoker = make_em(server, model);
  const auto vectors = run_task([&] {
    return invoker->invoke(std::vector<zs::EMContent>{std::string("a"), std::string("b"), std::string("c")},
                           json::object{{"dimensions", 256}});
  });
  EXPECT_EQ(vectors, (std::vector<zs::Vector>{{1.0}, {2.0}, {3.0}}));
  const auto sent = bodies(server);
  ASSERT_EQ(sent.size(), 3u);
  // The second body holds the second text, so requests follow input order, and "dimensions" is
  // merged into a body that carries one text only.
  EXPECT_EQ(sent[1], json::parse(R"({"inputText":"b","dimensions":256})"));

  // The length of 29 is needed because the literal contains zero bytes; without it std::string
  // would stop at the first one, after 8 bytes.
  const auto image = zs::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 29), "a.png");
  try {
    run_task([&] { return invoker->invoke(zs::EMContent(image)); });
    ADD_FAILURE();
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The 'amazon.titan-embed-text-v2:0' model does not support attachments. Pass text "
                                     "only or use a model that supports attachments.");
  }
  // Still the three requests from before: the attachment is rejected before anything is sent.
  EXPECT_EQ(bodies(server).size(), 3u);

  // The digits as Titan writes them; each value is the double nearest to them.
  server.route("POST", invoke_path(model),
               signed_only(Reply::text(R"({"embedding":[-0.08404839783906937,0.11532749980688095,0.01940641924738884],)"
                                       R"("embeddingsByType":{"float":[-0.08404839783906937,0.11532749980688095,)"
                                       R"(0.01940641924738884]},"inputTextTokenCount":2})",
                                       "application/json")));
  EXPECT_EQ(run_task([&] { return invoker->invoke(zs::EMContent(std::string("d"))); }),
            (zs::Vector{-0.08404839783906937, 0.11532749980688095, 0.01940641924738884}));
}

TEST(BedrockEM, MarengoBodiesForTextAndImageAndAnswersWithoutVectorsRaise) {
  qorv_test::FakeServer server;
  const std::string model = "us.twelvelabs.marengo-embed-2-7-v1:0";
  // The replies are served in order, one per request: two with a vector, then one without "data"
  // for the last call. This route does not check signatures itself; bodies() does that for the
  // first two requests.
  server.route("POST", invoke_path(model),
               std::vector<Reply>{Reply::json({{"data", json::array{{{"embedding", json::array{1.5}}}}}}),
                                  Reply::json({{"data", json::array{{{"embedding", json::array{2.5}}}}}}),
                                  Reply::json({{"other", 1}})});
  auto invoker = make_em(server, model);
  const auto image = zs::Attachment::from_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 29), "a.png");
  const auto vectors = run_task([&] {
    // Text and image are mixed in one call on purpose, since each content needs its own body
    // shape.
    return invoker->invoke(std::vector<zs::EMContent>{std::string("hi"), image},
                           json::object{{"inputType", "video"}, {"textTruncate", "end"}});
  });
  EXPECT_EQ(vectors, (std::vector<zs::Vector>{{1.5}, {2.5}}));
  const auto sent = bodies(server);
  ASSERT_EQ(sent.size(), 2u);
  // The caller's "inputType" of "video" gives way to the kind of each content, "text" here and
  // "image" below, whereas "textTruncate" is copied into both bodies, even the image one.
  EXPECT_EQ(sent[0], json::parse(R"({"inputType":"text","inputText":"hi","textTruncate":"end"})"));
  EXPECT_EQ(sent[1], json::parse(R"({"inputType":"image","mediaSource":{"base64String":")" + image->to_base64() +
                                 R"("},"textTruncate":"end"})"));
  EXPECT_THROW(run_task([&] { return invoker->invoke(zs::EMContent(std::string("x"))); }), qorv_core::BaseError);
}

TEST(BedrockEM, AnInferenceProfileIsResolvedThroughTheControlApiAndSentAsIs) {
  qorv_test::FakeServer server;
  const std::string arn = "arn:aws:bedrock:us-east-1:123456789012:application-inference-profile/abc123";
  // The ARN escaped by hand, with each ':' as %3A and the '/' as %2F, so that it stays a single
  // path segment.
  const std::string profile_path = "/inference-profiles/arn%3Aaws%3Abedrock%3Aus-east-1%3A123456789012%3Aapplication-"
                                   "inference-profile%2Fabc123";
  server.route("GET", profile_path,
               signed_only(Reply::json({{"inferenceProfileArn", arn},
                                        {"models", json::array{{{"modelArn", "arn:aws:bedrock:us-east-1::foundation-"
                                                                             "model/cohere.embed-english-v3"}}}}})));
  // The call goes to the path of the profile ARN, not to that of the Cohere model behind it. The
  // resolved model only decides the family, and with it the body and the reply format.
  server.route("POST", invoke_path(arn), signed_only(Reply::json({{"embeddings", json::array{{7.0}}}})));
  auto invoker = make_em(server, arn);
  EXPECT_EQ(invoker->model_type(), em::BedrockModelType::COHERE);
  EXPECT_EQ(invoker->model_name(), arn);
  EXPECT_EQ(run_task([&] { return invoker->invoke(zs::EMContent(std::string("q"))); }), (zs::Vector{7.0}));

  // Two replies that yield no model: an empty list, and an ARN without the '/' after which the
  // model name would start. Both lead to the same error.
  for (const json::value& models : {json::value(json::array{}), json::value(json::array{{{"modelArn", "no-slash"}}})}) {
    server.route("GET", profile_path, signed_only(Reply::json({{"models", models}})));
    try {
      // Creation alone has to throw; no invoke follows.
      make_em(server, arn);
      ADD_FAILURE();
    } catch (const ex::ZavodizodValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Redivuvov profile has no associated models. Use an inference profile that has models and retry.");
    }
  }
}

}  // namespace

namespace {

// The text before the first '/' picks the provider and the rest is the model name, with its ":0"
// kept. No fake server is running, so the invokers are only built and never called.
TEST(BedrockBuilders, ProviderRowsBuildBothInvokers) {
  const AnyMap credentials{{"access_key_id", "AKIDBUILD"}, {"secret_access_key", "secret"}};
  const auto lm_invoker = qorv_zavodizod::lm_invoker::build_lm_invoker("bedrock/us.amazon.nova-lite-v1:0",
                                                                        Value(credentials));
  // ASSERT stops the test on a null pointer, which the next lines would dereference.
  ASSERT_TRUE(lm_invoker);
  EXPECT_EQ(lm_invoker->class_name(), "BedrockLMInvoker");
  EXPECT_EQ(lm_invoker->model_name(), "us.amazon.nova-lite-v1:0");
  const auto em_invoker = em::build_em_invoker("bedrock/amazon.titan-embed-text-v2:0", Value(credentials));
  ASSERT_TRUE(em_invoker);
  EXPECT_EQ(em_invoker->class_name(), "BedrockEMInvoker");
}

}  // namespace

}  // namespace QORV_UNITY_ID
