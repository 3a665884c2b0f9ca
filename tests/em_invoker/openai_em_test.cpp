/*
 * Exercises the OpenAI and Azure OpenAI embedding invokers, and the builder that creates them from
 * an identifier, against a local HTTP server. Most tests route the embeddings path to a handler
 * that answers in the encoding the request asked for, run a call to its end, then inspect the
 * recorded requests for body, key and count. Others give canned replies to check error classes and
 * retries, or inspect the client arguments without sending anything. Environment variables are
 * changed through guards, because the key lookup reads them.
 */
#include <cstring>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/em_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "support/recording_tracing.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/openapi_check.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
namespace utils = qorv_zavodizod::utils;
namespace zschema = qorv_zavodizod::schema;
using em::Vector;
using qorv_test::EnvGuard;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;

// Values exact in float32, so both encodings give the same doubles.
Vector vector_for(std::size_t i) { return {0.5 * static_cast<double>(i), -1.25, 3.0}; }

// Packs each number as a 4-byte float in the host's byte order and encodes the whole run once.
// Three numbers make 12 bytes, hence 16 base64 characters.
std::string float32_base64(const Vector& vector) {
  std::string bytes;
  for (double x : vector) {
    const float f = static_cast<float>(x);
    char raw[4];
    // Copying the bytes is the defined way to view a float as raw memory; a pointer cast to
    // another type would break aliasing rules for most types.
    std::memcpy(raw, &f, 4);
    // The explicit length matters because vector_for(0) starts with 0.0, whose bytes are all zero
    // and would end a C string at once.
    bytes.append(raw, 4);
  }
  return zschema::Attachment::encode_base64(bytes);
}

// An embeddings endpoint answering one vector per input, in the encoding the request asks for.
Reply embeddings_reply(const RecordedRequest& request) {
  const json::object body = request.json().as_object();
  // A request that names no encoding gets plain JSON numbers.
  const bool base64 = body.contains("encoding_format") && body.at("encoding_format") == "base64";
  json::array data;
  // Throws unless input is a list, so a client that sent a bare string would not get a normal
  // answer.
  const std::size_t n = body.at("input").as_array().size();
  for (std::size_t i = 0; i < n; ++i) {
    json::value embedding;
    if (base64)
      embedding = float32_base64(vector_for(i));
    else
      embedding = json::value_from(vector_for(i));
    data.push_back(json::object{{"object", "embedding"}, {"index", i}, {"embedding", embedding}});
  }
  return Reply::json({{"object", "list"},
                      {"data", data},
                      {"model", body.at("model")},
                      {"usage", {{"prompt_tokens", 3}, {"total_tokens", 3}}}});
}

// Builds an error body in OpenAI's shape. The cases vary the status and the message while the type
// stays the same, so different error classes must come from something other than the type.
Reply openai_error(int status, const std::string& message) {
  return Reply::json({{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", nullptr},
                                 {"code", nullptr}}}},
                     status);
}

// One-millisecond delays without jitter keep retry tests quick and repeatable, while the
// ten-second timeout leaves each attempt ample room.
qorv_core::RetryConfig quick_retries(int max_retries) {
  qorv_core::RetryConfig config;
  config.max_retries = max_retries;
  config.base_delay = 0.001;
  config.max_delay = 0.001;
  config.jitter = false;
  config.timeout = 10.0;
  return config;
}

class OpenAIEmbeddingsTest : public ::testing::Test {
 protected:
  // Points the invoker at the fixture's server, so it never counts as OpenAI's own URL. Passing
  // std::nullopt as the key leaves it unset, which differs from the default "sk-test".
  std::shared_ptr<em::OpenAIEMInvoker> make(std::optional<std::string> key = std::string("sk-test"),
                                            em::EMInvokerOptions base = {}) {
    em::OpenAIEMInvoker::Options o;
    o.model_name = "text-embedding-3-small";
    o.api_key = std::move(key);
    o.base_url = server_.url("/v1");
    o.base = std::move(base);
    return em::OpenAIEMInvoker::create(std::move(o));
  }
  std::vector<Vector> embed(em::BaseEMInvoker& invoker, std::vector<em::EMContent> content,
                            std::optional<json::object> hp = std::nullopt) {
    // The list is moved out inside the lambda, so the lambda is good for one run only.
    return qorv_test::run_task([&] { return invoker.invoke(std::move(content), hp); });
  }

  FakeServer server_;
};

TEST_F(OpenAIEmbeddingsTest, OneRequestPerCallInBothEncodings) {
  server_.route("POST", "/v1/embeddings", qorv_test::Handler(embeddings_reply));
  auto invoker = make();
  // Both encodings must decode to the same doubles, which is why one expectation serves both
  // passes.
  for (const char* encoding : {"float", "base64"}) {
    SCOPED_TRACE(encoding);
    const auto vectors = embed(*invoker, {std::string("a"), std::string("b"), std::string("c")},
                               json::object{{"encoding_format", encoding}, {"dimensions", 3}});
    EXPECT_EQ(vectors, (std::vector<Vector>{vector_for(0), vector_for(1), vector_for(2)}));
  }
  const auto requests = server_.requests();
  // One request per pass: the three texts travel together instead of one by one.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    // Checks the whole body against the published request schema, so a misnamed or mistyped member
    // is caught beyond the fields compared below.
    EXPECT_TRUE(qorv_test::matches_openai_schema("CreateEmbeddingRequest", request.json()));
    EXPECT_EQ(request.json().at("input"), json::parse(R"(["a","b","c"])"));
    EXPECT_EQ(request.json().at("model"), "text-embedding-3-small");
  }
  // A single text goes as a list of one and comes back as the vector itself.
  const Vector one = qorv_test::run_task([&] { return invoker->invoke(std::string("x")); });
  EXPECT_EQ(one, vector_for(0));
  EXPECT_EQ(server_.requests().back().json().at("input"), json::parse(R"(["x"])"));
}

TEST_F(OpenAIEmbeddingsTest, TuplesOfTextsTravelTogetherAndAreFused) {
  server_.route("POST", "/v1/embeddings", qorv_test::Handler(embeddings_reply));
  em::EMInvokerOptions base;
  base.vector_fuser = zschema::VectorFuserType::SUM;
  auto invoker = make("sk-test", base);
  const auto vectors = embed(*invoker, {std::vector<em::EMContentPart>{std::string("a"), std::string("b")}});
  // Element by element, {0, -1.25, 3} plus {0.5, -1.25, 3} gives {0.5, -2.5, 6}.
  EXPECT_EQ(vectors, (std::vector<Vector>{{0.5, -2.5, 6.0}}));
  EXPECT_EQ(server_.requests().at(0).json().at("input"), json::parse(R"(["a","b"])"));
}

TEST_F(OpenAIEmbeddingsTest, RefusedInputsSendNothing) {
  // The route exists on purpose: a request that slipped out would be answered, and the final check
  // for an empty record would then fail.
  server_.route("POST", "/v1/embeddings", qorv_test::Handler(embeddings_reply));
  auto invoker = make();
  auto picture = zschema::Attachment::create(
      {.data = "x", .filename = "a.png", .mime_type = "image/png", .extension = "png"});
  EXPECT_THROW(embed(*invoker, {picture}), exc::ZavodizodValueError);
  // Even a tuple with a single member needs a vector fuser, and this invoker has none.
  EXPECT_THROW(embed(*invoker, {std::vector<em::EMContentPart>{std::string("a")}}), exc::ZavodizodValueError);
  // A hyperparameter that repeats a fixed request member fails the attempt before sending.
  EXPECT_THROW(embed(*invoker, {std::string("a")}, json::object{{"model", "other"}}), exc::BaseInvokerError);
  EXPECT_THROW(embed(*invoker, {std::string("a")}, json::object{{"input", "other"}}), exc::BaseInvokerError);
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(OpenAIEmbeddingsTest, FailuresBecomeCodedErrors) {
  // An empty error_class means that any BaseInvokerError will do; the class name is then not
  // compared.
  struct Case {
    const char* name;
    Reply reply;
    std::string error_class;
  };
  // The first four rows fail by status. The others carry a body that cannot be used: no vectors
  // for one input, no data member, and a character outside the base64 alphabet.
  const std::vector<Case> cases = {
      {"unauthorised", openai_error(401, "bad key"), "ProviderAuthError"},
      {"rate limited", openai_error(429, "slow down"), "ProviderRateLimitError"},
      {"invalid request", openai_error(400, "bad input"), "ProviderInvalidArgsError"},
      {"server error", openai_error(500, "oops"), "ProviderInternalError"},
      {"short answer", Reply::json({{"data", json::array{}}}), "InvokerRuntimeError"},
      {"no data", Reply::json({{"object", "list"}}), ""},
      {"bad base64", Reply::json({{"data", json::array{{{"embedding", "AAA*"}}}}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server per case keeps the canned replies apart; the fixture's own server takes no part
    // here.
    FakeServer server;
    server.route("POST", "/v1/embeddings", c.reply);
    em::OpenAIEMInvoker::Options o;
    o.model_name = "m";
    o.api_key = "sk-secret-key";
    o.base_url = server.url("/v1");
    auto invoker = em::OpenAIEMInvoker::create(std::move(o));
    try {
      embed(*invoker, {std::string("a")});
      // FAIL returns from the test function, so a case that raises nothing also skips the rows
      // after it.
      FAIL() << "no error";
    } catch (const exc::BaseInvokerError& e) {
      if (!c.error_class.empty()) EXPECT_EQ(e.class_name(), c.error_class);
      // The key must not leak into the error text, whichever case produced it.
      EXPECT_EQ(std::string(e.what()).find("sk-secret-key"), std::string::npos);
    }
  }
}

TEST_F(OpenAIEmbeddingsTest, RetriesAfterRateLimitAndServerErrors) {
  // The replies are served in order, one per attempt: a rate limit, a server error, then a usable
  // vector.
  server_.route("POST", "/v1/embeddings",
                std::vector<Reply>{openai_error(429, "slow down").with_header("retry-after-ms", "1"),
                                   openai_error(503, "busy"), Reply::json({{"data", json::array{{{"embedding", json::array{1, 2}}}}}})});
  em::EMInvokerOptions base;
  // Two retries after the first attempt allow three requests, exactly enough to reach the third
  // reply. With one retry the 503 would be the final result.
  base.retry_config = quick_retries(2);
  auto invoker = make("sk-test", base);
  EXPECT_EQ(embed(*invoker, {std::string("a")}), (std::vector<Vector>{{1, 2}}));
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(OpenAIEmbeddingsTest, TheOpenAIKeyVariableGoesOnlyToOpenAI) {
  server_.route("POST", "/v1/embeddings", qorv_test::Handler(embeddings_reply));
  EnvGuard env("OPENAI_API_KEY", "sk-from-env");
  embed(*make(std::nullopt), {std::string("a")});
  // The fake server is not OpenAI's URL, so the variable's key is held back and the placeholder
  // EMPTY is sent. Without this rule a key meant for OpenAI would go to any compatible server.
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer EMPTY");
  // A key passed explicitly is sent to whatever URL was configured.
  embed(*make("sk-given"), {std::string("a")});
  EXPECT_EQ(server_.requests().at(1).header("Authorization"), "Bearer sk-given");

  // At OpenAI's own URL without a key or variable, the invoker is refused, naming the variable.
  env.set("OPENAI_API_KEY", std::nullopt);
  // No base_url is set here, which selects OpenAI's own address and makes a key mandatory.
  em::OpenAIEMInvoker::Options o;
  o.model_name = "m";
  try {
    em::OpenAIEMInvoker::create(std::move(o));
    ADD_FAILURE() << "built without a key";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "The API key is missing. Provide `api_key` or set the 'OPENAI_API_KEY' environment variable and retry.");
  }
  // Still the two requests from above: the refusal happens during creation, before anything is
  // sent.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(OpenAIEmbeddingsTest, ClientArgumentsAndModelIdentifier) {
  em::OpenAIEMInvoker::Options o;
  o.model_name = "m";
  o.api_key = "k";
  // Two of these are overridden: the timeout comes from the retry configuration (10.0, not 1), and
  // max_retries becomes 0 so that the client does not add retries of its own to the invoker's. The
  // organization passes through untouched.
  o.model_kwargs = utils::AnyMap{{"timeout", 1}, {"max_retries", 5}, {"organization", "org"}};
  o.base.retry_config = json::object{{"timeout", 10.0}};
  // The extra slashes must not make this look like a foreign URL; the identifier below stays
  // "openai/m" with no address in it.
  o.base_url = "https://api.openai.com/v1//";
  // Passes a copy, because the same options are changed and used again further down.
  auto invoker = em::OpenAIEMInvoker::create(o);
  const utils::AnyMap& kwargs = invoker->client_kwargs();
  EXPECT_EQ(kwargs.size(), 5u);
  EXPECT_EQ(kwargs.at("timeout"), utils::Value(10.0));
  EXPECT_EQ(kwargs.at("max_retries"), utils::Value(0));
  EXPECT_EQ(kwargs.at("organization"), utils::Value("org"));
  EXPECT_EQ(kwargs.at("api_key"), utils::Value("k"));
  EXPECT_EQ(invoker->model_id(), "openai/m");
  o.base_url = "http://other.example/v1/";
  // Any other address becomes part of the identifier exactly as written, trailing slash included,
  // followed by a colon and the model name.
  EXPECT_EQ(em::OpenAIEMInvoker::create(o)->model_id(), "openai/http://other.example/v1/:m");
}

TEST_F(OpenAIEmbeddingsTest, PersistentClientIsReusedAndRebuiltAfterRelease) {
  server_.route("POST", "/v1/embeddings", qorv_test::Handler(embeddings_reply));
  em::EMInvokerOptions base;
  base.client_config = utils::AnyMap{{"lifecycle", "persistent"}};
  auto invoker = make("sk-test", base);
  // The persistent client is available before the first call, and the call below must reuse it
  // instead of replacing it.
  auto first = invoker->persistent_client();
  ASSERT_NE(first, nullptr);
  embed(*invoker, {std::string("a")});
  EXPECT_EQ(invoker->persistent_client(), first);
  // Releasing drops the client but does not retire the invoker: the next call builds a new one and
  // still succeeds.
  qorv_test::run_task([&] { return invoker->release_resources(); });
  embed(*invoker, {std::string("a")});
  EXPECT_NE(invoker->persistent_client(), first);
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(OpenAIEmbeddingsTest, AnInjectedTransportStaysOpen) {
  server_.route("POST", "/v1/embeddings", qorv_test::Handler(embeddings_reply));
  // The test owns this client and keeps its own reference, so it can look at its state after the
  // invoker has released its resources.
  auto http = std::make_shared<qorv_core::net::HttpClient>();
  em::OpenAIEMInvoker::Options o;
  o.model_name = "m";
  o.api_key = "k";
  o.base_url = server_.url("/v1");
  o.model_kwargs = utils::AnyMap{{"http_client", utils::Value::object(http)}};
  auto invoker = em::OpenAIEMInvoker::create(std::move(o));
  embed(*invoker, {std::string("a")});
  embed(*invoker, {std::string("b")});
  // Releasing must leave a client that the caller supplied open, since the caller may share it
  // with other code.
  qorv_test::run_task([&] { return invoker->release_resources(); });
  EXPECT_EQ(server_.requests().size(), 2u);
  EXPECT_FALSE(http->is_closed());
}

// ---- Azure OpenAI

TEST(AzureOpenAIEmbeddings, SendsToTheDeploymentsEndpoint) {
  FakeServer server;
  server.route("POST", "/openai/v1/embeddings", qorv_test::Handler(embeddings_reply));
  EnvGuard env("AZURE_OPENAI_API_KEY", "az-env-key");
  // The variable's key goes to the resource that AZURE_OPENAI_ENDPOINT names.
  env.set("AZURE_OPENAI_ENDPOINT", server.url("/"));
  // Installed before the call, so that the span of the call is recorded.
  qorv_test::RecordingTracing tracing;

  em::AzureOpenAIEMInvoker::Options o;
  o.azure_endpoint = server.url("/openai/v1");
  // The deployment takes the place of the model name, in the invoker and in the request's model
  // member.
  o.azure_deployment = "my-deployment";
  o.api_key = "";  // empty: the variable
  auto invoker = em::AzureOpenAIEMInvoker::create(std::move(o));
  EXPECT_EQ(invoker->model_provider(), "azure-openai");
  EXPECT_EQ(invoker->model_name(), "my-deployment");
  EXPECT_EQ(invoker->parsed_model_id().path, server.url("/openai/v1"));
  EXPECT_EQ(invoker->client_kwargs().at("timeout"), utils::Value(30.0));
  // The client's own retries are off here too, and the timeout of 30 seconds applies because no
  // retry configuration was given.
  EXPECT_EQ(invoker->client_kwargs().at("max_retries"), utils::Value(0));

  const auto vectors =
      qorv_test::run_task([&] { return invoker->invoke(std::vector<em::EMContent>{std::string("a"), std::string("b")}); });
  EXPECT_EQ(vectors, (std::vector<Vector>{vector_for(0), vector_for(1)}));
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.header("Authorization"), "Bearer az-env-key");
  EXPECT_EQ(request.json().at("model"), "my-deployment");
  // A copy of the finished spans, so they stay usable after the provider is reset on the next
  // line.
  const auto spans = tracing.exporter().get_finished_spans();
  qorv_zavodizod::observability::otel::set_tracer_provider(nullptr);
  ASSERT_EQ(spans.size(), 1u);
  const auto* name = spans[0].attribute("gen_ai.provider.name");
  ASSERT_NE(name, nullptr);
  // The span carries the telemetry name of the provider, which differs from the "azure-openai"
  // used in identifiers.
  EXPECT_EQ(std::get<std::string>(*name), "azure.ai.openai");
}

TEST(AzureOpenAIEmbeddings, KeyIsCheckedBeforeTheEndpoint) {
  EnvGuard env("AZURE_OPENAI_API_KEY", std::nullopt);
  em::AzureOpenAIEMInvoker::Options o;
  // This endpoint is invalid as well, so getting the key message proves that the key is checked
  // first.
  o.azure_endpoint = "https://x.example/openai";
  o.azure_deployment = "d";
  try {
    em::AzureOpenAIEMInvoker::create(o);
    FAIL() << "no error";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_STREQ(e.what(),
                 "The API key is missing. Provide `api_key` or set the 'AZURE_OPENAI_API_KEY' environment variable and "
                 "retry.");
  }
  o.api_key = "k";
  // One endpoint lacks /v1 and the other adds a slash after it. Both are refused, so unlike the
  // OpenAI base URL a trailing slash is not tolerated here.
  for (const char* endpoint : {"https://x.example/openai", "https://x.example/openai/v1/"}) {
    o.azure_endpoint = endpoint;
    try {
      em::AzureOpenAIEMInvoker::create(o);
      FAIL() << "no error";
    } catch (const exc::ProviderInvalidArgsError& e) {
      // Looks for the sentence inside the message instead of comparing all of it, so text around
      // it does not matter.
      EXPECT_NE(std::string(e.what()).find("The Azure OpenAI endpoint '" + std::string(endpoint) +
                                           "' is invalid. Use an endpoint that ends with '/openai/v1' and retry."),
                std::string::npos)
          << e.what();
    }
  }
}

// ---- builder

TEST(BuildEMInvoker, BuildsTheProvidersClassFromTheIdentifier) {
  FakeServer server;
  server.route("POST", "/v1/embeddings", qorv_test::Handler(embeddings_reply));
  qorv_core::testing::LogCapture logs;
  // The text before the first slash names the provider. The URL contains colons of its own, after
  // the scheme and before the port, and the model name is what follows the last one.
  auto invoker = em::build_em_invoker("openai/" + server.url("/v1") + ":text-embedding-3-small",
                                     utils::Value("sk-built"),
                                     utils::AnyMap{{"default_hyperparameters", utils::AnyMap{{"dimensions", 3}}},
                                                   {"vector_fuser", "average"}});
  ASSERT_NE(std::dynamic_pointer_cast<em::OpenAIEMInvoker>(invoker), nullptr);
  EXPECT_EQ(invoker->model_name(), "text-embedding-3-small");
  // The setting was the plain string "average", which the builder turned into a fuser object.
  EXPECT_EQ(invoker->vector_fuser()->class_name(), "AverageVectorFuser");
  qorv_test::run_task([&] { return invoker->invoke(std::string("a")); });
  EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer sk-built");
  // The nested default hyperparameters reach the request body, since the call itself passes none.
  EXPECT_EQ(server.requests().at(0).json().at("dimensions"), 3);
  // Goes through the captured lines of every logger, because building an invoker must not print
  // the key.
  for (const auto& line : logs.messages()) EXPECT_EQ(line.find("sk-built"), std::string::npos) << line;

  // Creation alone is checked; nothing is sent to this address.
  auto azure = em::build_em_invoker("azure-openai/https://r.example/openai/v1:dep", utils::Value("k"));
  EXPECT_NE(std::dynamic_pointer_cast<em::AzureOpenAIEMInvoker>(azure), nullptr);
  EXPECT_EQ(azure->model_name(), "dep");
}

TEST(BuildEMInvoker, UnknownProvidersAndSettings) {
  try {
    em::build_em_invoker("anthropic/claude");
    FAIL() << "no error";
  } catch (const exc::ZavodizodValueError& e) {
    // The whole message is compared, with the providers in alphabetical order, so adding a
    // provider means updating this text.
    EXPECT_STREQ(e.what(),
                 "Invalid model provider: 'anthropic'.\nValid providers include:\n- 'azure-openai'\n- 'bedrock'\n"
                 "- 'cohere'\n- 'google'\n- 'huggingface'\n- 'jina'\n- 'langchain'\n- 'openai'\n- 'snowflake'\n"
                 "- 'twelvelabs'\n- 'vllm'\n- 'voyage'. Use one of the valid providers and retry.");
  }
  // A setting the builder does not know raises a TypeError, a different class from the one for an
  // unknown provider.
  EXPECT_THROW(em::build_em_invoker("openai/m", {}, utils::AnyMap{{"unknown", 1}}), qorv_core::TypeError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
