// The AWS credential sources over real sockets and real child processes: shared files and
// profiles, roles assumed through an STS stand-in (chains, loops), SSO, web identity, container
// and instance metadata, credential_process; caching, refresh and masking. Every Bedrock call is
// signed with the fetched credentials and checked by the stand-in.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fake_bedrock.hpp"
#include "provider_clients/aws/bedrock_client.hpp"
#include "provider_clients/aws/credential_fetch.hpp"
#include "provider_clients/aws/endpoints.hpp"
#include "support/env_guard.hpp"
#include "support/failing_listener.hpp"
#include "support/run_task.hpp"

namespace QORV_UNITY_ID {

namespace {

using namespace bedrock_fake;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::run_task;
namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

// No test of this program may reach a cloud metadata service: the instance metadata step of the
// AWS chain and the metadata-server step of Google's default credentials are off unless a test
// points them at a stand-in.
class NoCloudMetadata : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
    ::setenv("NO_GCE_CHECK", "true", 1);
  }
};
[[maybe_unused]] ::testing::Environment* const kNoCloudMetadata =
    ::testing::AddGlobalTestEnvironment(new NoCloudMetadata);

std::string iso(SystemClock::time_point t) {
  const std::time_t s = SystemClock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::map<std::string, std::string> form_of(std::string_view body) {
  std::map<std::string, std::string> out;
  for (std::size_t start = 0; start < body.size();) {
    auto amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    const std::string_view field = body.substr(start, amp - start);
    const auto eq = field.find('=');
    auto decode = [](std::string_view s) { return percent_decoded(s, /*plus_is_space=*/true); };
    out[decode(field.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(field.substr(eq + 1));
    start = amp + 1;
  }
  return out;
}

std::string sts_reply(std::string_view action, const aws::Credentials& c, SystemClock::time_point expires) {
  return "<" + std::string(action) + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" +
         std::string(action) + "Result><Credentials><AccessKeyId>" + c.access_key_id +
         "</AccessKeyId><SecretAccessKey>" + c.secret_access_key + "</SecretAccessKey><SessionToken>" +
         c.session_token + "</SessionToken><Expiration>" + iso(expires) + "</Expiration></Credentials></" +
         std::string(action) + "Result></" + std::string(action) + "Response>";
}

Reply sts_error(std::string_view code, std::string_view message, int status = 403) {
  return Reply::text("<ErrorResponse><Error><Type>Sender</Type><Code>" + std::string(code) + "</Code><Message>" +
                         std::string(message) + "</Message></Error><RequestId>r-1</RequestId></ErrorResponse>",
                     "text/xml", status);
}

// A private home with empty AWS settings; the metadata step stays off and the cache starts empty.
class AwsHome {
 public:
  AwsHome()
      : dir_(fs::temp_directory_path() / ("aws-home-" + std::to_string(::getpid()) + "-" + std::to_string(++count_))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_ / ".aws" / "sso" / "cache");
    for (const char* name :
         {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_REGION",
          "AWS_DEFAULT_REGION", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME",
          "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "AWS_CONTAINER_CREDENTIALS_FULL_URI",
          "AWS_CONTAINER_AUTHORIZATION_TOKEN", "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_ENDPOINT_URL",
          "AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_SSO",
          "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_EC2_METADATA_SERVICE_ENDPOINT",
          "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "AWS_STS_REGIONAL_ENDPOINTS"})
      env.unset(name);
    env.set("HOME", dir_.string());
    env.set("AWS_CONFIG_FILE", (dir_ / ".aws" / "config").string());
    env.set("AWS_SHARED_CREDENTIALS_FILE", (dir_ / ".aws" / "credentials").string());
    env.set("AWS_EC2_METADATA_DISABLED", "true");
    aws::clear_credential_cache();
  }
  ~AwsHome() {
    aws::clear_credential_cache();
    fs::remove_all(dir_);
  }
  void config(const std::string& text) const { std::ofstream(dir_ / ".aws" / "config") << text; }
  void credentials(const std::string& text) const { std::ofstream(dir_ / ".aws" / "credentials") << text; }
  std::string file(const std::string& name, const std::string& text, bool executable = false) const {
    const auto path = dir_ / name;
    std::ofstream(path) << text;
    if (executable) fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  const fs::path& dir() const { return dir_; }

  qorv_test::EnvGuard env;

 private:
  static inline int count_ = 0;
  fs::path dir_;
};

aws::CredentialEndpoints endpoints_at(const FakeServer& server) {
  aws::CredentialEndpoints e;
  e.sts_url = server.url();
  e.sso_portal_url = server.url();
  e.container_url = server.url();
  e.imds_url = server.url();
  e.metadata_timeout = std::chrono::milliseconds(2000);
  return e;
}

// A Converse call through a client on the chain; the stand-in accepts only `secret`'s signature.
json::value converse_signed(FakeServer& server, std::string_view secret, const aws::CredentialArgs& args = {},
                            std::optional<aws::CredentialEndpoints> endpoints = std::nullopt) {
  server.route("POST", std::string(kModelPath) + "/converse", [secret = std::string(secret)](const RecordedRequest& r) {
    if (const std::string problem = signature_problem(r, secret); !problem.empty())
      return Reply::json({{"message", "signature mismatch: " + problem}}, 403);
    return Reply::json(converse_reply(json::array{{{"text", "Hi"}}}));
  });
  // The chain's credentials sign for the endpoint the environment names, as on a private network.
  qorv_test::EnvGuard env("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", server.url());
  aws::BedrockClientOptions o;
  o.credentials = args;
  o.credential_endpoints = endpoints.value_or(endpoints_at(server));
  aws::BedrockClient client(std::move(o));
  return run_task([&]() -> qorv_core::Task<json::value> {
    co_return co_await client.converse(kModel, {{"messages", json::array{}}});
  });
}

std::size_t count(const FakeServer& server, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == path;
  return n;
}

TEST(AwsSharedFiles, ProfilesFromBothFilesAndTheirFailures) {
  const std::string config =
      "[default]\nregion = eu-west-3\naws_access_key_id = CFGDEFAULT\naws_secret_access_key = c0\n"
      "[profile cfg]\naws_access_key_id = CFGONLY\naws_secret_access_key = c1\ns3 =\n  max_concurrency = 2\n"
      "[profile both]\naws_access_key_id = CFGBOTH\naws_secret_access_key = c2\n"
      "[cfg-without-prefix]\naws_access_key_id = IGNORED\naws_secret_access_key = x\n"
      "[profile loop-a]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = loop-b\n"
      "[profile loop-b]\nrole_arn = arn:aws:iam::1:role/b\nsource_profile = loop-a\n"
      "[profile two-sources]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = cfg\ncredential_source = Environment\n"
      "[profile no-source]\nrole_arn = arn:aws:iam::1:role/a\n"
      "[profile missing-source]\nrole_arn = arn:aws:iam::1:role/a\nsource_profile = nowhere\n"
      "[profile bad-sso]\nsso_session = absent\nsso_account_id = 1\nsso_role_name = r\n"
      "[profile half-sso]\nsso_start_url = https://x.awsapps.com/start\nsso_role_name = r\n";
  const std::string credentials = "[both]\naws_access_key_id = CREDBOTH\naws_secret_access_key = k2\n";
  struct Case {
    const char* name;
    std::optional<std::string> profile;
    std::string expect;  // key id, or "!" and the error kind
  };
  const std::vector<Case> cases = {
      {"default profile from the config file", std::nullopt, "CFGDEFAULT"},
      {"[profile x] section", "cfg", "CFGONLY"},
      {"the credentials file wins", "both", "CREDBOTH"},
      {"a config section without the prefix is no profile", "cfg-without-prefix", "!ProfileNotFound"},
      {"source_profile loop", "loop-a", "!InvalidConfigError"},
      {"both sources", "two-sources", "!InvalidConfigError"},
      {"no source", "no-source", "!InvalidConfigError"},
      {"missing source profile", "missing-source", "!ProfileNotFound"},
      {"unknown sso_session", "bad-sso", "!InvalidConfigError"},
      {"incomplete legacy SSO", "half-sso", "!InvalidConfigError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AwsHome home;
    home.config(config);
    home.credentials(credentials);
    aws::CredentialArgs args;
    args.profile = c.profile;
    if (c.expect.starts_with("!")) {
      const auto error = catch_aws([&] { aws::credential_chain(args); });
      EXPECT_EQ(error.qualified_type, "botocore.exceptions." + c.expect.substr(1)) << error.what();
    } else {
      const auto provider = aws::credential_chain(args);
      EXPECT_EQ(run_task([&] { return provider->get(); }).access_key_id, c.expect);
    }
  }
  AwsHome home;
  home.config(config);
  const auto loop = catch_aws([&] { aws::credential_chain({.profile = "loop-a"}); });
  EXPECT_NE(std::string(loop.what()).find("Visited profiles: [loop-a, loop-b]"), std::string::npos) << loop.what();
  EXPECT_EQ(aws::resolve_region(std::nullopt), "eu-west-3");
  EXPECT_EQ(aws::resolve_region("ap-south-1"), "ap-south-1");
  home.env.set("AWS_DEFAULT_REGION", "us-west-1");
  EXPECT_EQ(aws::resolve_region(std::nullopt), "us-west-1");
  home.env.set("AWS_REGION", "us-west-2");
  EXPECT_EQ(aws::resolve_region(std::nullopt), "us-west-2");
  EXPECT_EQ(aws::resolve_region(std::nullopt, "cfg"), "us-west-2");
}

TEST(AwsSharedFiles, TheBedrockClientTakesItsRegionFromTheProfile) {
  AwsHome home;
  home.config("[profile eu]\nregion = eu-central-1\naws_access_key_id = K\naws_secret_access_key = S\n");
  AnyMap kwargs{{"profile_name", "eu"}};
  EXPECT_EQ(aws::BedrockClient::from_kwargs(kwargs)->base_url(), "https://bedrock-runtime.eu-central-1.amazonaws.com");
  kwargs.set("region_name", Value(std::string("us-east-2")));
  EXPECT_EQ(aws::BedrockClient::from_kwargs(kwargs)->base_url(), "https://bedrock-runtime.us-east-2.amazonaws.com");
}

// An STS stand-in: each role's credentials, granted only to requests signed by the expected
// caller (the base keys, or the credentials of the previous role in the chain).
struct StsStandIn {
  struct Role {
    std::string caller_secret;
    aws::Credentials grant;
  };
  std::map<std::string, Role> roles;
  std::chrono::seconds lifetime{3600};

  qorv_test::Handler handler() {
    return [this](const RecordedRequest& r) {
      const auto form = form_of(r.body);
      if (form.count("Action") == 0 || form.at("Version") != "2011-06-15") return sts_error("InvalidAction", "bad");
      const auto role = roles.find(form.count("RoleArn") ? form.at("RoleArn") : "");
      if (role == roles.end()) return sts_error("AccessDenied", "unknown role");
      if (form.at("Action") == "AssumeRole") {
        if (const auto problem = signature_problem(r, role->second.caller_secret); !problem.empty())
          return sts_error("SignatureDoesNotMatch", problem);
      } else if (r.header("Authorization")) {
        return sts_error("InvalidAction", "web identity calls are not signed", 400);
      }
      return Reply::text(sts_reply(form.at("Action"), role->second.grant, SystemClock::now() + lifetime), "text/xml");
    };
  }
};

TEST(AwsAssumeRole, ARoleChainSignsEachStepWithThePreviousCredentialsAndIsCached) {
  AwsHome home;
  home.config(
      "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
      "[profile mid]\nrole_arn = arn:aws:iam::111:role/mid\nsource_profile = base\nexternal_id = ext-42\n"
      "duration_seconds = 1800\nrole_session_name = mid-session\nregion = eu-west-1\n"
      "[profile top]\nrole_arn = arn:aws:iam::222:role/top\nsource_profile = mid\n");
  FakeServer server;
  StsStandIn sts;
  sts.roles["arn:aws:iam::111:role/mid"] = {"base-secret", {"ASIAMID", "mid-secret", "mid-token"}};
  sts.roles["arn:aws:iam::222:role/top"] = {"mid-secret", {"ASIATOP", "top-secret", "top-token"}};
  server.route("POST", "/", sts.handler());

  EXPECT_EQ(converse_signed(server, "top-secret", {.profile = "top"}).at("stopReason"), "end_turn");
  const auto requests = server.requests();
  ASSERT_EQ(count(server, "/"), 2u);
  const auto first = form_of(requests[0].body);
  EXPECT_EQ(first.at("Action"), "AssumeRole");
  EXPECT_EQ(first.at("RoleArn"), "arn:aws:iam::111:role/mid");
  EXPECT_EQ(first.at("ExternalId"), "ext-42");
  EXPECT_EQ(first.at("DurationSeconds"), "1800");
  EXPECT_EQ(first.at("RoleSessionName"), "mid-session");
  EXPECT_NE(requests[0].header("Authorization").value_or("").find("/eu-west-1/sts/aws4_request"), std::string::npos);
  EXPECT_EQ(form_of(requests[1].body).at("RoleArn"), "arn:aws:iam::222:role/top");
  EXPECT_TRUE(form_of(requests[1].body).at("RoleSessionName").starts_with("botocore-session-"));
  EXPECT_EQ(requests[1].header("X-Amz-Security-Token"), "mid-token");
  EXPECT_EQ(requests.back().header("X-Amz-Security-Token"), "top-token");

  // A client rebuilt for the next call reuses the cached credentials.
  converse_signed(server, "top-secret", {.profile = "top"});
  EXPECT_EQ(count(server, "/"), 2u);
}

TEST(AwsAssumeRole, CredentialSourcesAndProfileWebIdentity) {
  AwsHome home;
  home.config(
      "[profile from-env]\nrole_arn = arn:aws:iam::1:role/env\ncredential_source = Environment\n"
      "[profile from-container]\nrole_arn = arn:aws:iam::1:role/ecs\ncredential_source = EcsContainer\n"
      "[profile pod]\nrole_arn = arn:aws:iam::1:role/pod\nweb_identity_token_file = " +
      home.file("pod-token", "pod.jwt") + "\n");
  FakeServer server;
  StsStandIn sts;
  sts.roles["arn:aws:iam::1:role/env"] = {"env-secret", {"ASIAENV", "env-role-secret", "t1"}};
  sts.roles["arn:aws:iam::1:role/ecs"] = {"task-secret", {"ASIAECS", "ecs-role-secret", "t2"}};
  sts.roles["arn:aws:iam::1:role/pod"] = {"", {"ASIAPODROLE", "pod-role-secret", "t3"}};
  server.route("POST", "/", sts.handler());
  server.route("GET", "/task", Reply::json({{"AccessKeyId", "ASIATASK"},
                                            {"SecretAccessKey", "task-secret"},
                                            {"Token", "task-token"},
                                            {"Expiration", iso(SystemClock::now() + std::chrono::hours(1))}}));
  // A profile named in code passes over the environment's keys, which it may name as its source.
  home.env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  home.env.set("AWS_SECRET_ACCESS_KEY", "env-secret");
  converse_signed(server, "env-role-secret", {.profile = "from-env"});
  home.env.unset("AWS_ACCESS_KEY_ID");
  home.env.unset("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(catch_aws([&] { aws::credential_chain({.profile = "from-env"}); }).qualified_type,
            "botocore.exceptions.CredentialRetrievalError");
  home.env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/task");
  converse_signed(server, "ecs-role-secret", {.profile = "from-container"});
  converse_signed(server, "pod-role-secret", {.profile = "pod"});
  bool exchanged = false;
  for (const auto& r : server.requests()) {
    const auto form = form_of(r.body);
    exchanged = exchanged || (form.count("WebIdentityToken") != 0 && form.at("WebIdentityToken") == "pod.jwt");
  }
  EXPECT_TRUE(exchanged);
}

TEST(AwsAssumeRole, AnInvokerReachesStsAtItsOwnAddressThroughTheInjectedTransport) {
  AwsHome home;
  home.config("[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
              "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\nregion = eu-west-1\n");
  FakeServer server(FakeServer::Options{.tls = true, .hosts = {"localhost", "127.0.0.1", "sts.eu-west-1.amazonaws.com"}});
  StsStandIn sts;
  sts.roles["arn:aws:iam::1:role/r"] = {"base-secret", {"ASIAINV", "invoker-secret", "invoker-token"}};
  server.route("POST", "/", sts.handler());
  home.env.set("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", server.url());
  lm::BedrockLMInvoker::Options o;
  o.model_name = std::string(kModel);
  o.model_kwargs = AnyMap{{"endpoint_url", server.url()},
                          {"profile_name", "r"},
                          {"http_client", Value::object(std::make_shared<qorv_core::net::HttpClient>(
                                              server.client_options({"sts.eu-west-1.amazonaws.com"})))}};
  auto invoker = lm::BedrockLMInvoker::create(std::move(o));
  const std::string secret = "invoker-secret";
  server.route("POST", std::string(kModelPath) + "/converse", [secret](const RecordedRequest& r) {
    if (const std::string problem = signature_problem(r, secret); !problem.empty())
      return Reply::json({{"message", problem}}, 403);
    return Reply::json(converse_reply(json::array{{{"text", "Hi"}}}));
  });
  EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "Hi");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Host"), "sts.eu-west-1.amazonaws.com");
  EXPECT_EQ(form_of(requests[0].body).at("Action"), "AssumeRole");
}

TEST(AwsAssumeRole, RefusalsAreClientErrorsAndSecretsNeverShow) {
  AwsHome home;
  home.config(
      "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
      "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n");
  FakeServer server;
  server.route("POST", "/", sts_error("AccessDenied", "User AKIDBASE with base-secret may not assume role"));
  const auto provider = aws::credential_chain({.profile = "r"}, endpoints_at(server));
  const auto error = catch_aws([&] { run_task([&] { return provider->get(); }); });
  EXPECT_EQ(error.qualified_type, "botocore.exceptions.ClientError");
  EXPECT_EQ(error.error_code(), "AccessDenied");
  const std::string text = error.what();
  EXPECT_NE(text.find("when calling the AssumeRole operation"), std::string::npos) << text;
  EXPECT_EQ(text.find("base-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("AKIDBASE"), std::string::npos) << text;

  // An STS that never answers fails within its limit.
  FakeServer silent;
  silent.route("POST", "/", Reply::text("<late/>", "text/xml").stall());
  aws::CredentialEndpoints quick = endpoints_at(silent);
  quick.service_timeout = std::chrono::milliseconds(200);
  const auto stalled = aws::credential_chain({.profile = "r"}, quick);
  EXPECT_EQ(catch_aws([&] { run_task([&] { return stalled->get(); }); }).qualified_type,
            "botocore.exceptions.ReadTimeoutError");

  // Temporary credentials are masked in the service's errors too.
  FakeServer good;
  StsStandIn sts;
  sts.roles["arn:aws:iam::1:role/r"] = {"base-secret", {"ASIAR", "r-secret", "r-session-token"}};
  good.route("POST", "/", sts.handler());
  good.route("POST", std::string(kModelPath) + "/converse",
             Reply::json({{"message", "token r-session-token of ASIAR is not allowed"}}, 400)
                 .with_header("x-amzn-ErrorType", "ValidationException"));
  home.env.set("AWS_ENDPOINT_URL", good.url());
  aws::BedrockClientOptions o;
  o.credentials.profile = "r";
  o.credential_endpoints = endpoints_at(good);
  aws::BedrockClient client(std::move(o));
  const auto denied = catch_aws(
      [&] { run_task([&]() -> qorv_core::Task<json::value> { co_return co_await client.converse(kModel, {}); }); });
  EXPECT_EQ(denied.error_code(), "ValidationException");
  EXPECT_EQ(std::string(denied.what()).find("r-session-token"), std::string::npos) << denied.what();
  EXPECT_EQ(std::string(denied.what()).find("ASIAR"), std::string::npos) << denied.what();
}

// An STS (or a proxy before it) that echoes the signed request, in the refusal's message and in its
// headers: the signature and the signer's session token show nowhere in the error.
TEST(AwsAssumeRole, AnEchoedSignedRequestIsMaskedInTheRefusal) {
  AwsHome home;
  home.config(
      "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
      "aws_session_token = base-session-Tok9\n"
      "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n");
  FakeServer server;
  server.route("POST", "/", [](const RecordedRequest& r) {
    const std::string authorization = r.header("Authorization").value_or("");
    const std::string token = r.header("X-Amz-Security-Token").value_or("");
    return sts_error("AccessDenied", "Request " + authorization + " with token " + token + " denied")
        .with_header("x-echo-authorization", authorization)
        .with_header("x-echo-token", token);
  });
  const auto provider = aws::credential_chain({.profile = "r"}, endpoints_at(server));
  const auto error = catch_aws([&] { run_task([&] { return provider->get(); }); });
  ASSERT_EQ(server.requests().size(), 1u);
  const std::string authorization = server.requests()[0].header("Authorization").value_or("");
  const std::size_t at = authorization.find("Signature=");
  ASSERT_NE(at, std::string::npos) << authorization;
  const std::string signature = authorization.substr(at + 10);
  ASSERT_GE(signature.size(), 64u);
  EXPECT_EQ(error.error_code(), "AccessDenied");
  const std::string shown = std::string(error.what()) + "\n" +
                            (error.aws_response ? json::serialize(*error.aws_response) : std::string()) + "\n" +
                            (error.body ? json::serialize(*error.body) : std::string());
  EXPECT_NE(shown.find("denied"), std::string::npos) << shown;
  for (const std::string& secret : {signature, std::string("base-session-Tok9")})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
}

TEST(AwsWebIdentity, TheTokenFileIsExchangedUnsignedAndMasked) {
  AwsHome home;
  FakeServer server;
  StsStandIn sts;
  sts.roles["arn:aws:iam::9:role/pod"] = {"", {"ASIAPOD", "pod-secret", "pod-token"}};
  server.route("POST", "/", sts.handler());
  home.env.set("AWS_WEB_IDENTITY_TOKEN_FILE", home.file("token", "eyJ.web-identity.sig\n"));
  home.env.set("AWS_ROLE_ARN", "arn:aws:iam::9:role/pod");
  home.env.set("AWS_ROLE_SESSION_NAME", "pod-1");
  EXPECT_EQ(aws::credential_chain({})->method(), "assume-role-with-web-identity");
  converse_signed(server, "pod-secret");
  const auto form = form_of(server.requests().at(0).body);
  EXPECT_EQ(form.at("Action"), "AssumeRoleWithWebIdentity");
  EXPECT_EQ(form.at("WebIdentityToken"), "eyJ.web-identity.sig");
  EXPECT_EQ(form.at("RoleSessionName"), "pod-1");

  aws::clear_credential_cache();
  FakeServer refusing;
  refusing.route("POST", "/", sts_error("InvalidIdentityToken", "Token eyJ.web-identity.sig has expired", 400));
  const auto provider = aws::credential_chain({}, endpoints_at(refusing));
  const auto error = catch_aws([&] { run_task([&] { return provider->get(); }); });
  EXPECT_EQ(error.error_code(), "InvalidIdentityToken");
  EXPECT_EQ(std::string(error.what()).find("eyJ.web-identity.sig"), std::string::npos) << error.what();
}

std::string sha1_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  std::string out;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

TEST(AwsSso, TheCachedTokenBuysRoleCredentialsFromThePortal) {
  AwsHome home;
  home.config(
      "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
      "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n"
      "[profile legacy]\nsso_start_url = https://old.awsapps.com/start\nsso_region = us-east-1\n"
      "sso_account_id = 210987654321\nsso_role_name = Ops\n");
  const auto cache = home.dir() / ".aws" / "sso" / "cache";
  std::ofstream(cache / (sha1_hex("corp") + ".json")) << json::serialize(json::object{
      {"accessToken", "sso-access-token"}, {"expiresAt", iso(SystemClock::now() + std::chrono::hours(1))}});
  std::ofstream(cache / (sha1_hex("https://old.awsapps.com/start") + ".json")) << json::serialize(json::object{
      {"accessToken", "old-access-token"}, {"expiresAt", iso(SystemClock::now() - std::chrono::minutes(1))}});
  FakeServer server;
  server.route("GET", "/federation/credentials", [](const RecordedRequest& r) {
    if (r.header("x-amz-sso_bearer_token") != "sso-access-token" || r.query_param("role_name") != "Dev" ||
        r.query_param("account_id") != "123456789012")
      return Reply::json({{"message", "Session token not found or invalid"}}, 401);
    const auto expires = std::chrono::duration_cast<std::chrono::milliseconds>(
        (SystemClock::now() + std::chrono::hours(1)).time_since_epoch());
    return Reply::json({{"roleCredentials",
                         {{"accessKeyId", "ASIASSO"},
                          {"secretAccessKey", "sso-secret"},
                          {"sessionToken", "sso-token"},
                          {"expiration", expires.count()}}}});
  });
  converse_signed(server, "sso-secret", {.profile = "dev"});
  EXPECT_EQ(count(server, "/federation/credentials"), 1u);

  // An expired token asks the user to sign in again, before any request.
  const auto expired = catch_aws([&] {
    auto p = aws::credential_chain({.profile = "legacy"}, endpoints_at(server));
    run_task([&] { return p->get(); });
  });
  EXPECT_EQ(expired.qualified_type, "botocore.exceptions.UnauthorizedSSOTokenError");
  EXPECT_NE(std::string(expired.what()).find("aws sso login"), std::string::npos);
  EXPECT_EQ(count(server, "/federation/credentials"), 1u);

  // No cached token at all; a token the portal refuses.
  fs::remove(cache / (sha1_hex("corp") + ".json"));
  aws::clear_credential_cache();
  const auto missing = catch_aws([&] {
    auto p = aws::credential_chain({.profile = "dev"}, endpoints_at(server));
    run_task([&] { return p->get(); });
  });
  EXPECT_EQ(missing.qualified_type, "botocore.exceptions.SSOTokenLoadError");
  std::ofstream(cache / (sha1_hex("corp") + ".json")) << json::serialize(
      json::object{{"accessToken", "revoked-token"}, {"expiresAt", iso(SystemClock::now() + std::chrono::hours(1))}});
  const auto refused = catch_aws([&] {
    auto p = aws::credential_chain({.profile = "dev"}, endpoints_at(server));
    run_task([&] { return p->get(); });
  });
  EXPECT_EQ(refused.qualified_type, "botocore.exceptions.UnauthorizedSSOTokenError");
  EXPECT_EQ(std::string(refused.what()).find("revoked-token"), std::string::npos);
}

TEST(AwsCredentialProcess, ARealChildProcessWithoutAShell) {
  AwsHome home;
  const std::string future = iso(SystemClock::now() + std::chrono::hours(1));
  // The first argument comes back as the key id, so the split of the quoted command shows.
  const std::string script = home.file("cred helper.sh",
                                       "#!/bin/sh\nprintf '{\"Version\": 1, \"AccessKeyId\": \"%s\", "
                                       "\"SecretAccessKey\": \"proc-secret\", \"SessionToken\": \"proc-token\", "
                                       "\"Expiration\": \"" +
                                           future + "\"}' \"$1\"\n",
                                       true);
  const std::string fails = home.file("fails.sh", "#!/bin/sh\necho 'helper: not signed in' >&2\nexit 3\n", true);
  const std::string bad_json = home.file("bad.sh", "#!/bin/sh\necho 'AccessKeyId=oops'\n", true);
  const std::string version2 = home.file(
      "v2.sh", "#!/bin/sh\necho '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}'\n", true);
  const std::string slow = home.file("slow.sh", "#!/bin/sh\nsleep 5\n", true);
  home.config("[profile ok]\ncredential_process = '" + script +
              "' \"AKID\\$PROC\" ; not-a-shell\n"
              "[profile fails]\ncredential_process = " +
              fails +
              "\n"
              "[profile bad]\ncredential_process = " +
              bad_json +
              "\n"
              "[profile v2]\ncredential_process = " +
              version2 +
              "\n"
              "[profile slow]\ncredential_process = " +
              slow + "\n");
  FakeServer server;
  aws::CredentialEndpoints endpoints = endpoints_at(server);
  endpoints.process_timeout = std::chrono::milliseconds(300);
  const auto provider = aws::credential_chain({.profile = "ok"}, endpoints);
  EXPECT_EQ(provider->method(), "custom-process");
  EXPECT_EQ(run_task([&] { return provider->get(); }).access_key_id, "AKID$PROC");
  converse_signed(server, "proc-secret", {.profile = "ok"}, endpoints);

  struct Case {
    const char* profile;
    const char* expect;
  };
  for (const Case c : {Case{"fails", "helper: not signed in"}, Case{"bad", "not a JSON object"},
                       Case{"v2", "Unsupported version '2'"}, Case{"slow", "did not finish within 300 ms"}}) {
    SCOPED_TRACE(c.profile);
    const auto started = std::chrono::steady_clock::now();
    const auto error = catch_aws([&] {
      auto p = aws::credential_chain({.profile = c.profile}, endpoints);
      run_task([&] { return p->get(); });
    });
    EXPECT_EQ(error.qualified_type, "botocore.exceptions.CredentialRetrievalError");
    EXPECT_NE(std::string(error.what()).find(c.expect), std::string::npos) << error.what();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  }
}

TEST(AwsContainer, RelativeAndFullUrisWithTheirAuthorization) {
  AwsHome home;
  FakeServer server;
  server.route("GET", "/v2/credentials/task", [](const RecordedRequest& r) {
    if (r.header("Authorization") != "container-auth-token") return Reply::json({{"message", "denied"}}, 401);
    return Reply::json({{"AccessKeyId", "ASIATASK"},
                        {"SecretAccessKey", "task-secret"},
                        {"Token", "task-token"},
                        {"Expiration", iso(SystemClock::now() + std::chrono::hours(6))}});
  });
  home.env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/v2/credentials/task");
  home.env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home.file("auth", "container-auth-token\n"));
  EXPECT_EQ(aws::credential_chain({})->method(), "container-role");
  converse_signed(server, "task-secret");

  // The full URI on a loopback host, the token from the environment.
  aws::clear_credential_cache();
  home.env.unset("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  home.env.unset("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  home.env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url("/v2/credentials/task"));
  home.env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-auth-token");
  aws::CredentialEndpoints no_override;
  converse_signed(server, "task-secret", {}, no_override);

  // Other hosts are refused; a refusal from the service is a retrieval error without the token.
  home.env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://169.254.169.254.nip.io/creds");
  EXPECT_EQ(catch_aws([&] { aws::credential_chain({}); }).qualified_type, "botocore.exceptions.InvalidConfigError");
  home.env.set("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url("/v2/credentials/task"));
  home.env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "wrong-token");
  aws::clear_credential_cache();
  const auto error = catch_aws([&] {
    auto p = aws::credential_chain({});
    run_task([&] { return p->get(); });
  });
  EXPECT_EQ(error.qualified_type, "botocore.exceptions.CredentialRetrievalError");
  EXPECT_EQ(std::string(error.what()).find("wrong-token"), std::string::npos);
}

TEST(AwsInstanceMetadata, ImdsV2TokensAndAnUnreachableServiceWithinItsLimit) {
  AwsHome home;
  home.env.unset("AWS_EC2_METADATA_DISABLED");
  FakeServer server;
  server.route("PUT", "/latest/api/token", [](const RecordedRequest& r) {
    if (r.header("X-aws-ec2-metadata-token-ttl-seconds") != "21600") return Reply::text("", "text/plain", 400);
    return Reply::text("imds-session-token");
  });
  auto with_token = [](Reply reply) {
    return [reply](const RecordedRequest& r) {
      return r.header("X-aws-ec2-metadata-token") == "imds-session-token" ? reply : Reply::text("", "text/plain", 401);
    };
  };
  server.route("GET", "/latest/meta-data/iam/security-credentials/", with_token(Reply::text("web-role\n")));
  server.route("GET", "/latest/meta-data/iam/security-credentials/web-role",
               with_token(Reply::json({{"Code", "Success"},
                                       {"AccessKeyId", "ASIAEC2"},
                                       {"SecretAccessKey", "ec2-secret"},
                                       {"Token", "ec2-token"},
                                       {"Expiration", iso(SystemClock::now() + std::chrono::hours(6))}})));
  EXPECT_EQ(aws::credential_chain({}, endpoints_at(server))->method(), "iam-role");
  converse_signed(server, "ec2-secret");

  // A service that accepts the connection and never answers.
  aws::clear_credential_cache();
  FakeServer silent;
  silent.route("*", "/latest/api/token", Reply::text("late-token").stall());
  aws::CredentialEndpoints e = endpoints_at(silent);
  e.metadata_timeout = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  const auto error = catch_aws([&] {
    auto p = aws::credential_chain({}, e);
    run_task([&] { return p->get(); });
  });
  EXPECT_EQ(error.qualified_type, "botocore.exceptions.NoCredentialsError");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

  // Disabled: the chain ends before any request.
  home.env.set("AWS_EC2_METADATA_DISABLED", "TRUE");
  EXPECT_EQ(catch_aws([&] { aws::credential_chain({}, endpoints_at(server)); }).qualified_type,
            "botocore.exceptions.NoCredentialsError");
}

TEST(AwsCredentialCache, OneRefreshForManyWaitersAndAgainBeforeExpiry) {
  AwsHome home;
  FakeServer server;
  std::atomic<int> served = 0;
  server.route("GET", "/creds", [&](const RecordedRequest&) {
    ++served;
    // The first credentials are already inside the refresh margin; the next last an hour.
    const auto expires = SystemClock::now() + (served == 1 ? std::chrono::minutes(2) : std::chrono::minutes(60));
    Reply r = Reply::json({{"AccessKeyId", "ASIA" + std::to_string(served)},
                           {"SecretAccessKey", "secret-" + std::to_string(served)},
                           {"Token", "token-" + std::to_string(served)},
                           {"Expiration", iso(expires)}});
    r.first_byte_delay = std::chrono::milliseconds(150);
    return r;
  });
  home.env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
  const auto provider = aws::credential_chain({}, endpoints_at(server));
  using namespace boost::asio::experimental::awaitable_operators;
  const auto [a, b, c] =
      run_task([&]() -> qorv_core::Task<std::tuple<aws::Credentials, aws::Credentials, aws::Credentials>> {
        co_return co_await (provider->get() && provider->get() && provider->get());
      });
  EXPECT_EQ(served, 1);
  EXPECT_EQ(a.access_key_id, "ASIA1");
  EXPECT_EQ(c.access_key_id, "ASIA1");
  // Close to expiry: the next call fetches anew, and the one after uses the new credentials.
  EXPECT_EQ(run_task([&] { return provider->get(); }).access_key_id, "ASIA2");
  EXPECT_EQ(run_task([&] { return provider->get(); }).access_key_id, "ASIA2");
  EXPECT_EQ(served, 2);
  // Every credential handed out stays masked.
  const auto secrets = provider->secrets();
  for (const char* s : {"secret-1", "token-1", "secret-2", "token-2"})
    EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;

  // Callers on other threads and event loops share one refresh as well.
  aws::clear_credential_cache();
  served = 1;
  const auto shared = aws::credential_chain({}, endpoints_at(server));
  std::vector<std::string> keys(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] { keys[i] = run_task([&] { return shared->get(); }).access_key_id; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(served, 2);
  EXPECT_EQ(keys, std::vector<std::string>(4, "ASIA2"));
}

// Runs the coroutine on a loop of its own and stops the loop once it ends, whatever fetches it
// left under way (a server's loop runs on; run_task would wait for them).
void run_then_stop(const std::function<qorv_core::Task<void>()>& make) {
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, make(), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// The credentials, or none when `limit` (a call's per-attempt time-out) passes first.
qorv_core::Task<std::optional<aws::Credentials>> get_within(std::shared_ptr<aws::CredentialProvider> provider,
                                                            std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (provider->get() || timer.async_wait(boost::asio::use_awaitable));
  if (first.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// A fetch hung on its endpoint (bounded far beyond the caller's time-out) holds no later call
// once its caller has left: the next call asks the recovered endpoint again.
TEST(AwsCredentialCache, AHungFetchHoldsNoCallAfterTheEndpointRecovers) {
  struct Case {
    const char* name;
    const char* method;
    std::string path;
  };
  for (const Case& c : {Case{"web identity", "POST", "/"}, Case{"role chain", "POST", "/chain"},
                        Case{"sso", "GET", "/federation/credentials"}, Case{"container", "GET", "/creds"}}) {
    SCOPED_TRACE(c.name);
    AwsHome home;
    aws::CredentialArgs args;
    std::atomic<int> asked = 0;
    auto hung_first = [&](Reply reply) {
      if (++asked == 1) reply.first_byte_delay = std::chrono::hours(24);
      return reply;
    };
    const auto expires = SystemClock::now() + std::chrono::hours(1);
    const aws::Credentials granted{"ASIALATE", "late-secret", "late-token"};
    StsStandIn sts;
    FakeServer server;
    if (c.path == "/") {
      sts.roles["arn:aws:iam::9:role/pod"] = {"", granted};
      server.route("POST", "/", [&, handler = sts.handler()](const RecordedRequest& r) { return hung_first(handler(r)); });
      home.env.set("AWS_WEB_IDENTITY_TOKEN_FILE", home.file("token", "eyJ.web-identity.sig\n"));
      home.env.set("AWS_ROLE_ARN", "arn:aws:iam::9:role/pod");
    } else if (c.path == "/chain") {
      // The hung request is the source role's; the role assumed from it waits on that fetch.
      home.config(
          "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
          "[profile mid]\nrole_arn = arn:aws:iam::111:role/mid\nsource_profile = base\n"
          "[profile top]\nrole_arn = arn:aws:iam::222:role/top\nsource_profile = mid\n");
      sts.roles["arn:aws:iam::111:role/mid"] = {"base-secret", {"ASIAMID", "mid-secret", "mid-token"}};
      sts.roles["arn:aws:iam::222:role/top"] = {"mid-secret", granted};
      server.route("POST", "/", [&, handler = sts.handler()](const RecordedRequest& r) { return hung_first(handler(r)); });
      args.profile = "top";
    } else if (c.path == "/creds") {
      server.route("GET", "/creds", [&](const RecordedRequest&) {
        return hung_first(Reply::json({{"AccessKeyId", granted.access_key_id},
                                       {"SecretAccessKey", granted.secret_access_key},
                                       {"Token", granted.session_token},
                                       {"Expiration", iso(expires)}}));
      });
      home.env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
    } else {
      home.config(
          "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
          "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n");
      std::ofstream(home.dir() / ".aws" / "sso" / "cache" / (sha1_hex("corp") + ".json"))
          << json::serialize(json::object{{"accessToken", "sso-access-token"}, {"expiresAt", iso(expires)}});
      server.route("GET", c.path, [&](const RecordedRequest&) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch());
        return hung_first(Reply::json({{"roleCredentials",
                                        {{"accessKeyId", granted.access_key_id},
                                         {"secretAccessKey", granted.secret_access_key},
                                         {"sessionToken", granted.session_token},
                                         {"expiration", ms.count()}}}}));
      });
      args.profile = "dev";
    }
    aws::CredentialEndpoints endpoints = endpoints_at(server);
    endpoints.service_timeout = endpoints.metadata_timeout = std::chrono::seconds(60);
    const auto provider = aws::credential_chain(args, endpoints);
    std::optional<aws::Credentials> first, later;
    run_then_stop([&]() -> qorv_core::Task<void> {
      first = co_await get_within(provider, std::chrono::milliseconds(300));
      later = co_await get_within(provider, std::chrono::seconds(10));
    });
    EXPECT_FALSE(first);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->secret_access_key, "late-secret");
    // Asked again once; a chain asks for each of its two roles.
    EXPECT_EQ(asked, c.path == "/chain" ? 3 : 2);
  }
}

// A metadata credential source that does not answer in time fails a Bedrock call with a
// time-out that names the source, not with a refused key.
TEST(AwsCredentialTimeouts, ABedrockCallNamesTheSourceThatDidNotAnswer) {
  struct Case {
    const char* name;
    const char* variable;
    std::string path;
    const char* source;
  };
  for (const Case& c : {Case{"container", "AWS_CONTAINER_CREDENTIALS_FULL_URI", "/creds", "container-role"},
                        Case{"instance metadata", "AWS_EC2_METADATA_SERVICE_ENDPOINT", "", "iam-role"}}) {
    SCOPED_TRACE(c.name);
    AwsHome home;
    qorv_test::FailingListener silent(qorv_test::FailingListener::Mode::silent);
    home.env.set(c.variable, silent.url(c.path));
    if (c.path.empty()) home.env.unset("AWS_EC2_METADATA_DISABLED");
    FakeServer server;
    home.env.set("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", server.url());
    lm::BedrockLMInvoker::Options o;
    o.model_name = std::string(kModel);
    const auto invoker = lm::BedrockLMInvoker::create(std::move(o));
    std::exception_ptr error;
    try {
      run_task([&] { return invoker->invoke(std::string("Hi")); });
    } catch (...) {
      error = std::current_exception();
    }
    ASSERT_TRUE(error);
    try {
      std::rethrow_exception(error);
    } catch (const qorv_zavodizod::exceptions::APITimeoutError& e) {
      EXPECT_NE(std::string(e.what()).find(c.source), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(silent.host_port()), std::string::npos) << e.what();
    } catch (...) {
      ADD_FAILURE() << qorv_core::describe_exception(error);
    }
    EXPECT_GE(silent.connections(), 1u);
    EXPECT_EQ(server.requests().size(), 0u);
  }
}

TEST(AwsCredentialCache, TimestampsInTheFormsTheServicesSend) {
  const auto base = aws::parse_aws_timestamp("2026-03-04T05:06:07Z");
  ASSERT_TRUE(base);
  EXPECT_EQ(SystemClock::to_time_t(*base), 1772600767);
  EXPECT_EQ(aws::parse_aws_timestamp("2026-03-04T05:06:07.123Z"), base);
  EXPECT_EQ(aws::parse_aws_timestamp("2026-03-04T07:06:07+02:00"), base);
  EXPECT_EQ(aws::parse_aws_timestamp("2026-03-04T05:06:07UTC"), base);
  EXPECT_FALSE(aws::parse_aws_timestamp("tomorrow"));
  EXPECT_FALSE(aws::parse_aws_timestamp("2026-13-04T05:06:07Z"));
}

// Every source whose credentials carry an expiry, each answering with credentials that have
// already expired: none is handed out, and each later call is refused again.
TEST(AwsCredentialExpiry, AlreadyExpiredCredentialsAreRefusedFromEverySource) {
  const auto past = SystemClock::now() - std::chrono::minutes(10);
  const aws::Credentials stale{"ASIASTALE", "stale-secret", "stale-token"};
  const json::value metadata_reply{{"Code", "Success"},
                                   {"AccessKeyId", stale.access_key_id},
                                   {"SecretAccessKey", stale.secret_access_key},
                                   {"Token", stale.session_token},
                                   {"Expiration", iso(past)}};
  struct Case {
    const char* source;
    std::function<void(AwsHome&, FakeServer&)> setup;
    aws::CredentialArgs args;
  };
  const std::vector<Case> cases = {
      {"custom-process",
       [&](AwsHome& home, FakeServer&) {
         home.config("[profile p]\ncredential_process = " +
                     home.file("stale.sh",
                               "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"ASIASTALE\", \"SecretAccessKey\": "
                               "\"stale-secret\", \"Expiration\": \"" +
                                   iso(past) + "\"}'\n",
                               true) +
                     "\n");
       },
       {.profile = "p"}},
      {"assume-role",
       [&](AwsHome& home, FakeServer& server) {
         home.config("[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
                     "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n");
         server.route("POST", "/", Reply::text(sts_reply("AssumeRole", stale, past), "text/xml"));
       },
       {.profile = "r"}},
      {"assume-role-with-web-identity",
       [&](AwsHome& home, FakeServer& server) {
         home.env.set("AWS_WEB_IDENTITY_TOKEN_FILE", home.file("token", "eyJ.token.sig"));
         home.env.set("AWS_ROLE_ARN", "arn:aws:iam::9:role/pod");
         server.route("POST", "/", Reply::text(sts_reply("AssumeRoleWithWebIdentity", stale, past), "text/xml"));
       },
       {}},
      {"sso",
       [&](AwsHome& home, FakeServer& server) {
         home.config("[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
                     "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n");
         std::ofstream(home.dir() / ".aws" / "sso" / "cache" / (sha1_hex("corp") + ".json"))
             << json::serialize(json::object{{"accessToken", "sso-access-token"},
                                             {"expiresAt", iso(SystemClock::now() + std::chrono::hours(1))}});
         const auto expired_ms =
             std::chrono::duration_cast<std::chrono::milliseconds>(past.time_since_epoch()).count();
         server.route("GET", "/federation/credentials",
                      Reply::json({{"roleCredentials",
                                    {{"accessKeyId", stale.access_key_id},
                                     {"secretAccessKey", stale.secret_access_key},
                                     {"sessionToken", stale.session_token},
                                     {"expiration", expired_ms}}}}));
       },
       {.profile = "dev"}},
      {"container-role",
       [&](AwsHome& home, FakeServer& server) {
         home.env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
         server.route("GET", "/creds", Reply::json(metadata_reply));
       },
       {}},
      {"iam-role",
       [&](AwsHome& home, FakeServer& server) {
         home.env.unset("AWS_EC2_METADATA_DISABLED");
         server.route("PUT", "/latest/api/token", Reply::text("imds-session-token"));
         server.route("GET", "/latest/meta-data/iam/security-credentials/", Reply::text("web-role"));
         server.route("GET", "/latest/meta-data/iam/security-credentials/web-role", Reply::json(metadata_reply));
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    AwsHome home;
    FakeServer server;
    c.setup(home, server);
    const auto provider = aws::credential_chain(c.args, endpoints_at(server));
    EXPECT_EQ(provider->method(), c.source);
    for (int call = 0; call < 2; ++call) {
      const auto error = catch_aws([&] { run_task([&] { return provider->get(); }); });
      EXPECT_EQ(error.qualified_type, "botocore.exceptions.CredentialRetrievalError");
      EXPECT_NE(std::string(error.what()).find("refreshed credentials are still expired"), std::string::npos)
          << error.what();
      EXPECT_EQ(std::string(error.what()).find("stale-secret"), std::string::npos) << error.what();
    }
  }
}

TEST(AwsSharedFiles, SectionHeadersFollowedByAComment) {
  AwsHome home;
  home.config("[default] # the team's account\naws_access_key_id = CFGDEFAULT\naws_secret_access_key = c0\n"
              "[profile x] ; staging\naws_access_key_id = CFGX\naws_secret_access_key = c1\n"
              "[profile  spaced ]\naws_access_key_id = CFGSPACED\naws_secret_access_key = c2\n");
  home.credentials("[creds]# note\naws_access_key_id = CREDS\naws_secret_access_key = k\n");
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "CFGDEFAULT"}, {"x", "CFGX"}, {"spaced", "CFGSPACED"}, {"creds", "CREDS"}};
  for (const auto& [profile, key_id] : cases) {
    SCOPED_TRACE(profile.value_or("default"));
    EXPECT_EQ(aws::resolve_credentials({.profile = profile}).access_key_id, key_id);
  }
}

TEST(AwsContainer, AnAuthorizationTokenWithALineBreakIsARetrievalError) {
  for (const char* token : {"token\r\nX-Injected: 1", "token\nsecond", "first\rsecond"}) {
    SCOPED_TRACE(token);
    AwsHome home;
    FakeServer server;
    server.route("GET", "/creds", Reply::json({{"AccessKeyId", "A"}, {"SecretAccessKey", "S"}}));
    home.env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
    home.env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN", token);
    const auto provider = aws::credential_chain({}, endpoints_at(server));
    const auto error = catch_aws([&] { run_task([&] { return provider->get(); }); });
    EXPECT_EQ(error.qualified_type, "botocore.exceptions.CredentialRetrievalError");
    EXPECT_NE(std::string(error.what()).find("container-role"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("second"), std::string::npos) << error.what();
    EXPECT_TRUE(server.requests().empty());
  }
  // A token file may end in a line break; one inside it is refused too.
  AwsHome home;
  FakeServer server;
  home.env.set("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/creds");
  home.env.set("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", home.file("auth", "part-one\npart-two\n"));
  const auto provider = aws::credential_chain({}, endpoints_at(server));
  EXPECT_EQ(catch_aws([&] { run_task([&] { return provider->get(); }); }).qualified_type,
            "botocore.exceptions.CredentialRetrievalError");
  EXPECT_TRUE(server.requests().empty());
}

TEST(AwsCredentialProcess, ErrorOutputIsCleanedMaskedAndBounded) {
  AwsHome home;
  // Colours, a bell, a cursor move, a C1 control, line breaks; the keys it printed on its output.
  const std::string noisy = home.file(
      "noisy.sh",
      "#!/bin/sh\necho '{\"Version\": 1, \"AccessKeyId\": \"ASIAPRINTED\", \"SecretAccessKey\": \"printed-secret\"}'\n"
      "printf '\\033[31mlogin failed\\033[0m\\a\\033[2K for printed-secret\\302\\205\\r\\nsee\\tlog\\n' >&2\nexit 1\n",
      true);
  const std::string flood =
      home.file("flood.sh", "#!/bin/sh\nhead -c 60000 /dev/zero | tr '\\0' 'x' >&2\nexit 2\n", true);
  home.config("[profile noisy]\ncredential_process = " + noisy + "\n[profile flood]\ncredential_process = " + flood +
              "\n");
  const auto message = [&](const char* profile) {
    return std::string(catch_aws([&] {
                         auto p = aws::credential_chain({.profile = profile});
                         run_task([&] { return p->get(); });
                       }).what());
  };
  const std::string noisy_text = message("noisy");
  EXPECT_NE(noisy_text.find("login failed for *** see log"), std::string::npos) << noisy_text;
  for (const char c : noisy_text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << noisy_text;
  EXPECT_EQ(noisy_text.find("\xc2\x85"), std::string::npos);
  const std::string flood_text = message("flood");
  EXPECT_NE(flood_text.find("xxx..."), std::string::npos);
  EXPECT_LT(flood_text.size(), 2 * aws::MAX_PROCESS_ERROR_BYTES);

  // The text alone: a secret across the bound is masked whole, not cut into a visible prefix.
  const std::vector<std::string> secrets{"SECRETVALUE"};
  const std::string cut = aws::process_error_text(std::string(aws::MAX_PROCESS_ERROR_BYTES - 4, 'a') + "SECRETVALUE",
                                                  secrets);
  EXPECT_EQ(cut.find("SECR"), std::string::npos) << cut.substr(cut.size() - 20);
}

// The endpoint variables of the AWS SDKs, each shown by where the chain and the client go.
TEST(AwsEndpointVariables, ServiceSpecificThenGlobalUnlessIgnored) {
  AwsHome home;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string runtime;  // the Bedrock Runtime base URL
  };
  const std::string own = "https://bedrock-runtime.us-east-1.amazonaws.com";
  const std::vector<Case> cases = {
      {"none", {}, own},
      {"global", {{"AWS_ENDPOINT_URL", "https://vpce.example.internal"}}, "https://vpce.example.internal"},
      {"service-specific wins",
       {{"AWS_ENDPOINT_URL", "https://global.example"},
        {"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "https://bedrock.vpce.example"}},
       "https://bedrock.vpce.example"},
      {"another service's variable", {{"AWS_ENDPOINT_URL_STS", "https://sts.example"}}, own},
      {"ignored",
       {{"AWS_ENDPOINT_URL", "https://global.example"},
        {"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "https://bedrock.vpce.example"},
        {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"}},
       own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_test::EnvGuard env;
    for (const auto& [k, v] : c.env) env.set(k, v);
    aws::BedrockClientOptions o;
    o.credentials = {.access_key_id = "AKID", .secret_access_key = "S"};
    EXPECT_EQ(aws::BedrockClient(std::move(o)).base_url(), c.runtime);
  }
  // An endpoint given in code passes over the variables.
  home.env.set("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "https://bedrock.vpce.example");
  aws::BedrockClientOptions o;
  o.endpoint_url = "https://given.example";
  o.credentials = {.access_key_id = "AKID", .secret_access_key = "S"};
  EXPECT_EQ(aws::BedrockClient(std::move(o)).base_url(), "https://given.example");
}

TEST(AwsEndpointVariables, StsAndSsoAreReachedWhereTheVariablesSay) {
  AwsHome home;
  home.config("[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
              "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n"
              "[sso-session corp]\nsso_start_url = https://corp.awsapps.com/start\nsso_region = eu-west-1\n"
              "[profile dev]\nsso_session = corp\nsso_account_id = 123456789012\nsso_role_name = Dev\n");
  std::ofstream(home.dir() / ".aws" / "sso" / "cache" / (sha1_hex("corp") + ".json")) << json::serialize(
      json::object{{"accessToken", "sso-access-token"}, {"expiresAt", iso(SystemClock::now() + std::chrono::hours(1))}});
  FakeServer sts_server;
  StsStandIn sts;
  sts.roles["arn:aws:iam::1:role/r"] = {"base-secret", {"ASIAR", "r-secret", "r-token"}};
  sts_server.route("POST", "/", sts.handler());
  FakeServer sso_server;
  const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
                         (SystemClock::now() + std::chrono::hours(1)).time_since_epoch())
                         .count();
  sso_server.route("GET", "/federation/credentials",
                   Reply::json({{"roleCredentials",
                                 {{"accessKeyId", "ASIASSO"},
                                  {"secretAccessKey", "sso-secret"},
                                  {"sessionToken", "t"},
                                  {"expiration", later}}}}));
  home.env.set("AWS_ENDPOINT_URL_STS", sts_server.url());
  home.env.set("AWS_ENDPOINT_URL", sso_server.url());
  // No override in code: the variables lead there.
  EXPECT_EQ(aws::resolve_credentials({.profile = "r"}).access_key_id, "ASIAR");
  EXPECT_EQ(aws::resolve_credentials({.profile = "dev"}).access_key_id, "ASIASSO");
  EXPECT_EQ(sts_server.requests().size(), 1u);
  EXPECT_EQ(sso_server.requests().size(), 1u);
  // Ignored: STS is AWS's own again, which this machine cannot reach under the short limit.
  aws::clear_credential_cache();
  home.env.set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  aws::CredentialEndpoints quick;
  quick.service_timeout = std::chrono::milliseconds(300);
  quick.http_client = std::make_shared<qorv_core::net::HttpClient>(sts_server.client_options({"sts.us-east-1.amazonaws.com"}));
  EXPECT_ANY_THROW(aws::resolve_credentials({.profile = "r"}, quick));
  EXPECT_EQ(count(sts_server, "/"), 1u);
}

TEST(AwsEndpointVariables, LegacyStsEndpointsAndTheirValues) {
  AwsHome home;
  FakeServer server(FakeServer::Options{
      .tls = true, .hosts = {"localhost", "sts.amazonaws.com", "sts.eu-west-1.amazonaws.com", "sts.af-south-1.amazonaws.com"}});
  StsStandIn sts;
  sts.roles["arn:aws:iam::1:role/r"] = {"base-secret", {"ASIAR", "r-secret", "r-token"}};
  server.route("POST", "/", sts.handler());
  aws::CredentialEndpoints through;
  through.http_client = std::make_shared<qorv_core::net::HttpClient>(server.client_options(
      {"sts.amazonaws.com", "sts.eu-west-1.amazonaws.com", "sts.af-south-1.amazonaws.com"}));
  struct Case {
    const char* setting;
    const char* region;
    const char* host;
    const char* signed_region;
  };
  for (const Case c : {Case{nullptr, "eu-west-1", "sts.eu-west-1.amazonaws.com", "eu-west-1"},
                       Case{"regional", "eu-west-1", "sts.eu-west-1.amazonaws.com", "eu-west-1"},
                       Case{"legacy", "eu-west-1", "sts.amazonaws.com", "us-east-1"},
                       Case{"LEGACY", "eu-west-1", "sts.amazonaws.com", "us-east-1"},
                       // A region that never had the global endpoint stays regional.
                       Case{"legacy", "af-south-1", "sts.af-south-1.amazonaws.com", "af-south-1"}}) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "unset") + " " + c.region);
    aws::clear_credential_cache();
    std::string config = "[profile base]\naws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n"
                         "[profile r]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\nregion = " +
                         std::string(c.region) + "\n";
    home.config(config);
    home.env.set("AWS_STS_REGIONAL_ENDPOINTS", c.setting ? std::optional<std::string>(c.setting) : std::nullopt);
    EXPECT_EQ(aws::resolve_credentials({.profile = "r"}, through).access_key_id, "ASIAR");
    const auto request = server.requests().back();
    EXPECT_EQ(request.header("Host"), c.host);
    EXPECT_NE(request.header("Authorization").value_or("").find(std::string("/") + c.signed_region + "/sts/"),
              std::string::npos)
        << request.header("Authorization").value_or("");
  }
  home.env.set("AWS_STS_REGIONAL_ENDPOINTS", "global");
  EXPECT_EQ(catch_aws([&] { aws::credential_chain({.profile = "r"}); }).qualified_type,
            "botocore.exceptions.InvalidSTSRegionalEndpointsConfigError");
}

TEST(AwsEndpointVariables, InstanceMetadataEndpointAndMode) {
  AwsHome home;
  home.env.unset("AWS_EC2_METADATA_DISABLED");
  FakeServer server;
  server.route("PUT", "/latest/api/token", Reply::text("imds-session-token"));
  server.route("GET", "/latest/meta-data/iam/security-credentials/", Reply::text("web-role"));
  server.route("GET", "/latest/meta-data/iam/security-credentials/web-role",
               Reply::json({{"AccessKeyId", "ASIAEC2"},
                            {"SecretAccessKey", "ec2-secret"},
                            {"Token", "ec2-token"},
                            {"Expiration", iso(SystemClock::now() + std::chrono::hours(6))}}));
  // The endpoint variable leads to the stand-in, a trailing "/" and the mode notwithstanding.
  home.env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url() + "/");
  home.env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6");
  EXPECT_EQ(aws::resolve_credentials({}).access_key_id, "ASIAEC2");
  EXPECT_EQ(server.requests().front().path, "/latest/api/token");

  struct Case {
    std::optional<std::string> endpoint;
    std::optional<std::string> mode;
    std::string expect;  // the error kind
  };
  for (const auto& c : {Case{"not a url", std::nullopt, "InvalidIMDSEndpointError"},
                        Case{"ftp://169.254.169.254", std::nullopt, "InvalidIMDSEndpointError"},
                        Case{std::nullopt, "IPv5", "InvalidIMDSEndpointModeError"}}) {
    SCOPED_TRACE(c.expect);
    aws::clear_credential_cache();
    home.env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT", c.endpoint);
    home.env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", c.mode);
    EXPECT_EQ(catch_aws([&] { aws::credential_chain({}); }).qualified_type, "botocore.exceptions." + c.expect);
  }
  home.env.unset("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  for (const auto& [mode, url] : std::vector<std::pair<std::optional<std::string>, std::string_view>>{
           {std::nullopt, aws::IMDS_IPV4_URL}, {"ipv4", aws::IMDS_IPV4_URL}, {"ipv6", aws::IMDS_IPV6_URL}}) {
    home.env.set("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", mode);
    EXPECT_EQ(aws::metadata_endpoint(), url);
  }
}

// The chain's credentials sign only for AWS's own hosts and the endpoints the environment names;
// a key pair given in code goes wherever the caller points it.
TEST(AwsChainCredentials, SignOnlyForAwsHostsAndConfiguredEndpoints) {
  AwsHome home;
  home.env.set("AWS_ACCESS_KEY_ID", "AKIDENV");
  home.env.set("AWS_SECRET_ACCESS_KEY", "env-secret");
  FakeServer server;
  struct Case {
    std::string endpoint;
    bool signs;
  };
  const std::vector<Case> cases = {
      {"https://bedrock-runtime.us-east-1.amazonaws.com", true},
      {"https://vpce-0a1b2c3d-4e5f.bedrock-runtime.us-east-1.vpce.amazonaws.com", true},
      {"https://bedrock-runtime.us-east-1.api.aws", true},
      {"https://bedrock-runtime.cn-north-1.amazonaws.com.cn", true},
      {"https://BEDROCK-RUNTIME.US-EAST-1.AMAZONAWS.COM.", true},
      {server.url(), false},
      {"http://bedrock-runtime.us-east-1.amazonaws.com", false},
      {"https://bedrock-runtime.us-east-1.amazonaws.com.evil.example", false},
      {"https://evilamazonaws.com", false},
      {"https://bedrock-runtime.us-east-1.amazonaws.com@evil.example", false},
      {"https://gateway.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    aws::BedrockClientOptions o;
    o.endpoint_url = c.endpoint;
    if (c.signs) {
      EXPECT_NO_THROW(aws::BedrockClient{std::move(o)});
      continue;
    }
    const auto error = catch_aws([&] { aws::BedrockClient{std::move(o)}; });
    EXPECT_EQ(error.qualified_type, "botocore.exceptions.NoCredentialsError");
    EXPECT_NE(std::string(error.what()).find("aws_access_key_id"), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).find("env-secret"), std::string::npos) << error.what();
  }
  // The control API's variable and the global one admit their origins; a given pair admits any host.
  for (const char* variable : {"AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "AWS_ENDPOINT_URL"}) {
    SCOPED_TRACE(variable);
    qorv_test::EnvGuard env(variable, server.url());
    EXPECT_NO_THROW(aws::BedrockClient({.endpoint_url = server.url() + "/"}));
  }
  {
    qorv_test::EnvGuard env("AWS_ENDPOINT_URL_BEDROCK", server.url());
    EXPECT_NO_THROW(aws::BedrockClient({.service_name = "bedrock", .endpoint_url = server.url()}));
    EXPECT_ANY_THROW(aws::BedrockClient({.endpoint_url = server.url()}));
  }
  EXPECT_NO_THROW(aws::BedrockClient(
      {.endpoint_url = "https://gateway.example", .credentials = {.access_key_id = "AKID", .secret_access_key = "S"}}));

  // Through an invoker: refused before anything is sent, with the keys of the environment and of a profile.
  home.config("[profile p]\naws_access_key_id = AKIDPROFILE\naws_secret_access_key = profile-secret\n");
  server.route("POST", std::string(kModelPath) + "/converse", Reply::json(converse_reply(json::array{{{"text", "Hi"}}})));
  for (const AnyMap& kwargs : {AnyMap{{"endpoint_url", server.url()}},
                               AnyMap{{"endpoint_url", server.url()}, {"profile_name", "p"}}}) {
    lm::BedrockLMInvoker::Options o;
    o.model_name = std::string(kModel);
    o.model_kwargs = kwargs;
    auto invoker = lm::BedrockLMInvoker::create(std::move(o));
    EXPECT_ANY_THROW(run_task([&] { return invoker->invoke(std::string("Hi")); }));
  }
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

}  // namespace QORV_UNITY_ID
