/*
 * Checks the Google invoker on its two backends, the Gemini API with an API key and Vertex AI with
 * a service account, by comparing recorded requests and returned vectors on a fake server. The
 * Gemini tests use one batch request per call, and the handler's reply tells how many parts each
 * content had. The Vertex tests first see a token request and then either a single predict call or
 * one embedContent call per content, depending on the model. Refusals are confirmed by a request
 * count that does not grow.
 */
#include <gtest/gtest.h>

#include "em_providers/kit.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/fake_server.hpp"
#include "support/rsa_key.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace google_em_test {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
namespace u = qorv_zavodizod::utils;
using namespace em_providers_kit;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;

// One vector per request: [position, number of parts].
Reply batch_reply(const RecordedRequest& request) {
  // Kept in a local because `requests` below is a reference into it.
  const json::value body = request.json();
  const auto& requests = body.at("requests").as_array();
  json::array embeddings;
  // The pair shows both order and grouping: a second content made of a text and an image answers
  // [1,2], while the same items sent as separate contents would answer [1,1] and [2,1].
  for (std::size_t i = 0; i < requests.size(); ++i)
    embeddings.push_back(json::object{
        {"values", {static_cast<double>(i), static_cast<double>(requests[i].at("content").at("parts").as_array().size())}}});
  return Reply::json({{"embeddings", embeddings}});
}

class GoogleEMTest : public ::testing::Test {
 protected:
  std::shared_ptr<em::GoogleEMInvoker> make(std::string model, em::EMInvokerOptions base = {}) {
    em::GoogleEMInvoker::Options o;
    o.model_name = std::move(model);
    o.api_key = "g-key";
    o.model_kwargs = u::AnyMap{{"base_url", server_.url()}};
    // Retries are switched off only when the caller left the setting empty, so a test may still
    // supply its own retry policy.
    if (std::holds_alternative<std::monostate>(base.retry_config)) base.retry_config = no_retry();
    o.base = std::move(base);
    return em::GoogleEMInvoker::create(std::move(o));
  }
  // Must match the path the invoker builds, including the colon before the method name, or the
  // route is not hit.
  std::string batch_path(std::string_view model) const {
    return "/v1beta/models/" + std::string(model) + ":batchEmbedContents";
  }

  FakeServer server_;
};

TEST_F(GoogleEMTest, NativeTupleIsOneContentOfSeveralParts) {
  server_.route("POST", batch_path("gemini-embedding-2-preview"), qorv_test::Handler(batch_reply));
  auto invoker = make("gemini-embedding-2-preview");
  EXPECT_TRUE(invoker->mix_modalities());
  // Four inputs make four contents, and the tuple stays whole as the second one. Its two parts
  // give {1, 2}, while the single items each report one part.
  const auto vectors = embed(*invoker, {std::string("a"), tuple({std::string("b"), file("image/png", "PNG")}),
                                        file("audio/wav", "WAV"), file("application/pdf", "PDF")},
                             json::object{{"task_type", "RETRIEVAL_DOCUMENT"}, {"output_dimensionality", 2}});
  EXPECT_EQ(vectors, (std::vector<em::Vector>{{0, 1}, {1, 2}, {2, 1}, {3, 1}}));
  EXPECT_TRUE(embed(*invoker, {}).empty());
  const auto requests = server_.requests();
  // Everything went out in a single batch, and the empty call before this line added nothing.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "g-key");
  // Closes each entry of the batch. The settings are repeated in every entry rather than given
  // once, and their snake_case names are sent in camelCase.
  const std::string extra = R"(,"taskType":"RETRIEVAL_DOCUMENT","outputDimensionality":2})";
  const std::string model = R"({"model":"models/gemini-embedding-2-preview","content":{"parts":)";
  // Parsed JSON is compared, so the layout of the text does not matter. Attachments are inline
  // base64, for example "PNG" becomes UE5H.
  EXPECT_EQ(requests[0].json(),
            json::parse(R"({"requests":[)" + model + R"([{"text":"a"}]})" + extra + "," + model +
                        R"([{"text":"b"},{"inlineData":{"mimeType":"image/png","data":"UE5H"}}]})" + extra + "," +
                        model + R"([{"inlineData":{"mimeType":"audio/wav","data":"V0FW"}}]})" + extra + "," + model +
                        R"([{"inlineData":{"mimeType":"application/pdf","data":"UERG"}}]})" + extra + "]}"));
}

TEST_F(GoogleEMTest, TuplesNeedANativeModelOrAFuser) {
  server_.route("POST", batch_path("gemini-embedding-001"), qorv_test::Handler(batch_reply));
  server_.route("POST", batch_path("gemini-embedding-2"), qorv_test::Handler(batch_reply));
  const em::EMContent pair = tuple({std::string("b"), file("image/png")});
  // This model cannot embed a tuple as one content and no fuser is configured, so the call is
  // refused before sending.
  EXPECT_THROW(embed(*make("gemini-embedding-001"), {pair}), exc::ZavodizodValueError);
  EXPECT_TRUE(server_.requests().empty());
  // With a fuser every model flattens the tuple: two contents in the one request, fused.
  for (const char* model : {"gemini-embedding-001", "gemini-embedding-2"}) {
    SCOPED_TRACE(model);
    // Declared inside the loop because it is moved into the invoker on each pass.
    em::EMInvokerOptions base;
    base.vector_fuser = std::string("sum");
    // The tuple is flattened, so the batch holds "a", "b" and the image and answers [0,1], [1,1],
    // [2,1]. Summing the last two gives [3,2] for the pair, and "a" keeps its own vector.
    EXPECT_EQ(embed(*make(model, std::move(base)), {std::string("a"), pair}),
              (std::vector<em::Vector>{{0, 1}, {3, 2}}));
    // The server keeps the requests of both passes, so only the latest one is looked at.
    EXPECT_EQ(server_.requests().back().json().at("requests").as_array().size(), 3u);
  }
}

TEST_F(GoogleEMTest, RefusalsAndReplyFaults) {
  // These two replies are meant for the last two calls of the test. A refused call that did reach
  // the server would use one up and shift the rest.
  server_.route("POST", batch_path("gemini-embedding-001"),
                std::vector<Reply>{Reply::json(json::parse(R"({"embeddings":[{"values":[1,2]}]})")),
                                   Reply::json({{"error", {{"code", 429}, {"message", "quota"}, {"status", "RESOURCE_EXHAUSTED"}}}}, 429)});
  auto invoker = make("gemini-embedding-001");
  // Refused before anything is sent: a URL attachment, a config field the record lacks, a
  // Vertex-only field on the Gemini API, a model name that would add path segments.
  EXPECT_THROW(embed(*invoker, {url_file("https://x.test/a.png", "image/png")}), exc::ZavodizodValueError);
  EXPECT_THROW(embed(*invoker, {std::string("a")}, json::object{{"temperature", 1}}), exc::BaseInvokerError);
  EXPECT_THROW(embed(*invoker, {std::string("a")}, json::object{{"auto_truncate", true}}), exc::BaseInvokerError);
  EXPECT_THROW(embed(*make("../files/x"), {std::string("a")}), exc::BaseInvokerError);
  EXPECT_TRUE(server_.requests().empty());
  // One vector for two inputs, then a rate limit.
  EXPECT_THROW(embed(*invoker, {std::string("a"), std::string("b")}), exc::InvokerRuntimeError);
  // The 429 status surfaces as the rate limit error at once, as the helper turned retries off.
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::ProviderRateLimitError);
}

TEST_F(GoogleEMTest, ClientParams) {
  em::GoogleEMInvoker::Options o;
  o.model_name = "gemini-embedding-001";
  // Each of these entries competes with something the invoker sets itself or must pass on; the
  // checks below show which side wins.
  o.model_kwargs = u::AnyMap{{"http_options", u::AnyMap{{"base_url", "https://x.test"}}}, {"api_key", "old"},
                             {"base_url", "https://y.test"}};
  // A copy taken before creation, compared afterwards to prove that the invoker works on its own
  // map and leaves the caller's untouched.
  const u::AnyMap caller = *o.model_kwargs;
  o.api_key = "";
  auto invoker = em::GoogleEMInvoker::create(o);
  const u::AnyMap& params = invoker->client_params();
  // The caller's nested `http_options` is replaced as a whole, so its inner `base_url` is gone and
  // only the invoker's timeout remains.
  EXPECT_EQ(params.at("http_options"), u::Value(u::AnyMap{{"timeout", 30000.0}}));
  // The key given as an option takes precedence over the one in `model_kwargs`.
  EXPECT_EQ(params.at("api_key"), u::Value(""));
  // The top-level address has no competing option and is kept as given.
  EXPECT_EQ(params.at("base_url"), u::Value("https://y.test"));
  EXPECT_EQ(*o.model_kwargs, caller);

  qorv_core::RetryConfig no_timeout;
  // A timeout of zero means no limit and is passed on as null, not as the number 0.
  no_timeout.timeout = 0.0;
  o.base.retry_config = no_timeout;
  // With neither key nor extra arguments, the parameters shrink to the timeout entry alone, so
  // absent options leave no empty entries behind.
  o.api_key.reset();
  o.model_kwargs.reset();
  auto plain = em::GoogleEMInvoker::create(o);
  EXPECT_EQ(plain->client_params(), (u::AnyMap{{"http_options", u::AnyMap{{"timeout", nullptr}}}}));

  o.api_key = "k";
  // An API key and service account credentials exclude each other, so giving both fails at
  // creation.
  o.credentials_info = u::AnyMap{{"client_email", "a@b"}};
  EXPECT_THROW(em::GoogleEMInvoker::create(o), exc::ZavodizodValueError);
}

// Vertex AI options for `model` with a service account whose tokens come from `server`.
em::GoogleEMInvoker::Options vertex_options(FakeServer& server, std::string model) {
  // The invoker must exchange the account for a token before its first call, so this route puts a
  // token request at index 0 of the server's record.
  server.route("POST", "/token", Reply::json({{"access_token", "ya29.t"}, {"expires_in", 3599}, {"token_type", "Bearer"}}));
  em::GoogleEMInvoker::Options o;
  o.model_name = std::move(model);
  o.credentials_info = u::AnyMap{{"type", "service_account"},
                                 {"client_email", "bot@proj.iam.gserviceaccount.com"},
                                 {"private_key", qorv_test::test_rsa_key().pem()},
                                 {"project_id", "proj"},
                                 {"token_uri", server.url("/token")}};
  o.model_kwargs = u::AnyMap{{"base_url", server.url()}};
  o.base.retry_config = no_retry();
  return o;
}

TEST(GoogleVertexEM, ServiceAccountSendsPredictToTheProjectLocation) {
  FakeServer server;
  // The project in the path comes from the credentials and the location from the option set below.
  server.route("POST", "/v1beta1/projects/proj/locations/europe-west4/publishers/google/models/gemini-embedding-001:predict",
               Reply::json(json::parse(
                   R"({"predictions":[{"embeddings":{"values":[0.5,1]}},{"embeddings":{"values":[2,3]}}]})")));
  em::GoogleEMInvoker::Options o = vertex_options(server, "gemini-embedding-001");
  o.location = "europe-west4";
  auto invoker = em::GoogleEMInvoker::create(o);
  EXPECT_EQ(invoker->client_params().at("vertexai"), u::Value(true));
  // `auto_truncate`, refused on the Gemini API, is accepted here. It goes once into `parameters`,
  // while the task type is repeated in each instance.
  EXPECT_EQ(embed(*invoker, {std::string("a"), std::string("b")}, json::object{{"task_type", "QUERY"}, {"auto_truncate", false}}),
            (std::vector<em::Vector>{{0.5, 1}, {2, 3}}));
  const auto requests = server.requests();
  // One token request, then one predict request for both texts.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer ya29.t");
  EXPECT_EQ(requests[1].json(), json::parse(R"({"instances":[{"content":"a","task_type":"QUERY"},
      {"content":"b","task_type":"QUERY"}],"parameters":{"autoTruncate":false}})"));
  // Vertex predict takes text only; a location is one host label.
  EXPECT_THROW(embed(*invoker, {file("image/png")}), exc::BaseInvokerError);
  o.location = "evil.test/x";
  // A new invoker is needed because the location is fixed at creation. Creation accepts the bad
  // value and the embed call refuses it.
  EXPECT_THROW(embed(*em::GoogleEMInvoker::create(o), {std::string("a")}), exc::BaseInvokerError);
  // Still two: the refused calls sent no prediction and did not even fetch another token.
  EXPECT_EQ(server.requests().size(), 2u);
}

// Gemini embedding models other than gemini-embedding-001 take embedContent on Vertex AI, one
// content per request, and answer one vector each.
TEST(GoogleVertexEM, GeminiEmbeddingModelsSendEmbedContentOneContentPerRequest) {
  FakeServer server;
  // No location is set in this test, so the path shows the default, us-central1.
  const std::string path = "/v1beta1/projects/proj/locations/us-central1/publishers/google/models/gemini-embedding-2:embedContent";
  // Shaped as the service answers, with the digits it writes.
  server.route("POST", path,
               std::vector<Reply>{Reply::text(R"({"embedding":{"values":[0.11532749980688095,-0.0072631836]},)"
                                              R"("usageMetadata":{"promptTokenCount":1,"totalTokenCount":1},"truncated":false})",
                                              "application/json"),
                                  Reply::text(R"({"embedding":{"values":[-0.02518963813781738,0.0318603515625]},)"
                                              R"("usageMetadata":{"promptTokenCount":3,"totalTokenCount":3},"truncated":false})",
                                              "application/json"),
                                  Reply::json(json::parse(R"({"embedding":{"values":[1,2]}})"))});
  auto invoker = em::GoogleEMInvoker::create(vertex_options(server, "gemini-embedding-2"));
  // Two contents lead to two embedContent calls, with vectors returned in input order.
  const auto vectors = embed(*invoker, {std::string("a"), tuple({std::string("b"), file("image/png", "PNG")})},
                             json::object{{"task_type", "RETRIEVAL_QUERY"}, {"output_dimensionality", 2}});
  // Each number is the double nearest to its digits.
  EXPECT_EQ(vectors, (std::vector<em::Vector>{{0.11532749980688095, -0.0072631836},
                                              {-0.02518963813781738, 0.0318603515625}}));
  auto requests = server.requests();
  // The token request followed by one request per content.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].path, path);
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer ya29.t");
  EXPECT_EQ(requests[1].json(), json::parse(R"({"content":{"role":"user","parts":[{"text":"a"}]},
      "taskType":"RETRIEVAL_QUERY","outputDimensionality":2})"));
  // The tuple remains a single content with two parts, so it costs one request and yields one
  // vector.
  EXPECT_EQ(requests[2].json(), json::parse(R"({"content":{"role":"user","parts":[{"text":"b"},
      {"inlineData":{"mimeType":"image/png","data":"UE5H"}}]},"taskType":"RETRIEVAL_QUERY","outputDimensionality":2})"));

  // A predict reply is not an embedContent reply.
  server.route("POST", path, Reply::json(json::parse(R"({"predictions":[{"embeddings":{"values":[1]}}]})")));
  // The reply has status 200 and valid JSON but lacks the expected `embedding` field, so it must
  // raise an error and not return an empty vector.
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::BaseInvokerError);
}

}  // namespace google_em_test

}  // namespace QORV_UNITY_ID
