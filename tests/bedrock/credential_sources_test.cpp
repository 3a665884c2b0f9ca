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

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "fake_bedrock.hpp"
#include "provider_clients/aws/bedrock_client.hpp"
#include "provider_clients/aws/credential_fetch.hpp"
#include "support/env_guard.hpp"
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

}  // namespace

}  // namespace QORV_UNITY_ID
