// Runtime clients kept across calls: only a given key pair over an injected transport is kept, and
// what a kept client or the per-thread signing key holds never signs another invoker's request.
#include <gtest/gtest.h>

#include "fake_bedrock.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_zavodizod/em_invoker/bedrock_em_invoker.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"

namespace QORV_UNITY_ID {

namespace {

using namespace bedrock_fake;
namespace em = qorv_zavodizod::em_invoker;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::run_task;

constexpr std::string_view kEmModel = "amazon.titan-embed-text-v2:0";
constexpr std::string_view kEmPath = "/model/amazon.titan-embed-text-v2%3A0/invoke";

// Who signs: a key pair given to the invoker, or none (the environment's).
struct Signer {
  std::optional<std::string> secret;
  std::string region = "us-east-1";
};

AnyMap client_args(const FakeServer& server, const std::shared_ptr<qorv_core::net::HttpClient>& http) {
  AnyMap kwargs = endpoint(server);
  if (http) kwargs.set("http_client", Value::object(http));
  return kwargs;
}

std::shared_ptr<lm::BedrockLMInvoker> lm_invoker(const FakeServer& server, const Signer& signer,
                                                 std::shared_ptr<qorv_core::net::HttpClient> http) {
  lm::BedrockLMInvoker::Options o;
  o.model_name = std::string(kModel);
  if (signer.secret) {
    o.access_key_id = std::string(kKeyId);
    o.secret_access_key = *signer.secret;
  }
  o.region_name = signer.region;
  o.model_kwargs = client_args(server, http);
  return lm::BedrockLMInvoker::create(std::move(o));
}

std::shared_ptr<em::BedrockEMInvoker> em_invoker(const FakeServer& server, const Signer& signer,
                                                 std::shared_ptr<qorv_core::net::HttpClient> http) {
  em::BedrockEMInvoker::Options o;
  o.model_name = std::string(kEmModel);
  if (signer.secret) {
    o.access_key_id = std::string(kKeyId);
    o.secret_access_key = *signer.secret;
  }
  o.region_name = signer.region;
  o.model_kwargs = client_args(server, http);
  return em::BedrockEMInvoker::create(std::move(o));
}

// Answers every Converse and InvokeModel request; the test checks the signatures afterwards.
void serve(FakeServer& server) {
  server.route("POST", std::string(kModelPath) + "/converse",
               Reply::json(converse_reply(json::array{{{"text", "hi"}}})));
  server.route("POST", std::string(kEmPath), Reply::json({{"embedding", json::array{0.5}}, {"inputTextTokenCount", 1}}));
}

// One call through each invoker kind.
void call_both(const std::shared_ptr<lm::BedrockLMInvoker>& lm_side, const std::shared_ptr<em::BedrockEMInvoker>& em_side) {
  EXPECT_EQ(run_task([&] { return lm_side->invoke(std::vector<zs::Message>{zs::Message::user("q")}); }).text(), "hi");
  EXPECT_EQ(run_task([&] { return em_side->invoke(zs::EMContent(std::string("q"))); }), (zs::Vector{0.5}));
}

// The region of a request's credential scope.
std::string scope_region(const RecordedRequest& r) {
  const std::string authorization = r.header("Authorization").value_or("");
  const auto scope = authorization.find("Credential=");
  if (scope == std::string::npos) return {};
  std::vector<std::string> parts;
  for (std::size_t start = scope + 11; parts.size() < 3;) {
    const auto slash = authorization.find('/', start);
    if (slash == std::string::npos) return {};
    parts.push_back(authorization.substr(start, slash - start));
    start = slash + 1;
  }
  return parts[2];
}

TEST(BedrockClientReuse, InvokersOnOneTransportAndThreadSignWithTheirOwnSecretAndRegion) {
  FakeServer server;
  serve(server);
  auto http = std::make_shared<qorv_core::net::HttpClient>();
  // Alternating between invokers on one thread: neither a kept client nor the thread's last
  // signing key may carry over from one to the other.
  const std::vector<Signer> signers = {{"first/secret", "us-east-1"}, {"second/secret", "us-east-1"},
                                       {"first/secret", "eu-west-1"}};
  std::vector<std::pair<std::shared_ptr<lm::BedrockLMInvoker>, std::shared_ptr<em::BedrockEMInvoker>>> invokers;
  for (const Signer& s : signers) invokers.emplace_back(lm_invoker(server, s, http), em_invoker(server, s, http));
  for (int round = 0; round < 2; ++round)
    for (const auto& [lm_side, em_side] : invokers) call_both(lm_side, em_side);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2 * 2 * signers.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Signer& s = signers[(i / 2) % signers.size()];
    SCOPED_TRACE(requests[i].path + " by signer " + std::to_string((i / 2) % signers.size()));
    EXPECT_EQ(signature_problem(requests[i], *s.secret), "");
    EXPECT_EQ(scope_region(requests[i]), s.region);
  }
}

TEST(BedrockClientReuse, CredentialsFromTheEnvironmentAreReadAgainAtEachCall) {
  FakeServer server;
  serve(server);
  qorv_test::EnvGuard env;
  env.unset("AWS_PROFILE");
  env.unset("AWS_SESSION_TOKEN");
  env.set("AWS_ACCESS_KEY_ID", std::string(kKeyId));
  env.set("AWS_SECRET_ACCESS_KEY", "env/secret/one");
  // Keys of the environment sign for the endpoint the environment names.
  env.set("AWS_ENDPOINT_URL", server.url());
  auto http = std::make_shared<qorv_core::net::HttpClient>();
  for (const bool injected : {true, false}) {
    SCOPED_TRACE(injected ? "injected transport" : "own transport");
    auto lm_side = lm_invoker(server, {}, injected ? http : nullptr);
    auto em_side = em_invoker(server, {}, injected ? http : nullptr);
    const std::size_t before = server.requests().size();
    env.set("AWS_SECRET_ACCESS_KEY", "env/secret/one");
    call_both(lm_side, em_side);
    // Rotated keys sign the next call of the same invokers.
    env.set("AWS_SECRET_ACCESS_KEY", "env/secret/two");
    call_both(lm_side, em_side);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 4);
    for (std::size_t i = before; i < requests.size(); ++i) {
      SCOPED_TRACE(requests[i].path);
      EXPECT_EQ(signature_problem(requests[i], i - before < 2 ? "env/secret/one" : "env/secret/two"), "");
    }
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
