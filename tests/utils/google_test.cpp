#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions.hpp"
#include "qorv_zavodizod/utils/google.hpp"
#include "support/rsa_key.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace u = qorv_zavodizod::utils;
namespace ex = qorv_zavodizod::exceptions;
using u::AnyMap;
using u::Value;

namespace {

const qorv_test::TestRsaKey& test_key() { return qorv_test::test_rsa_key(); }

AnyMap service_account(bool with_project = true) {
  AnyMap info{{"type", "service_account"},
              {"client_email", "bot@proj.iam.gserviceaccount.com"},
              {"private_key_id", "kid-1"},
              {"private_key", test_key().pem()}};
  if (with_project) info.set("project_id", "proj");
  return info;
}

std::string base64url_decode(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int>(s.size()));
  out.resize(static_cast<std::size_t>(n) - std::count(s.end() - 2, s.end(), '='));
  return out;
}

const std::string kOnlyOne =
    "Only one of `api_key`, `credentials_path`, or `credentials_info` may be provided. Use `api_key` for Google Gen AI "
    "and service account credentials (file path or dict)for Google Vertex AI.";

}  // namespace

TEST(GoogleAuthParams, Shapes) {
  EXPECT_TRUE(u::build_google_auth_params(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(u::build_google_auth_params(std::nullopt, std::nullopt, std::nullopt, "p", "l").empty());
  EXPECT_EQ(u::build_google_auth_params("k", std::nullopt, std::nullopt, "p", "l"), (AnyMap{{"api_key", "k"}}));
  for (const auto& [key, path, info] : {std::tuple<std::optional<std::string>, std::optional<std::string>, std::optional<AnyMap>>{
                                            "", "x.json", std::nullopt},
                                        {"k", std::nullopt, AnyMap{}},
                                        {std::nullopt, "x.json", AnyMap{}}}) {
    try {
      u::build_google_auth_params(key, path, info, std::nullopt, std::nullopt);
      FAIL();
    } catch (const ex::ZavodizodValueError& e) {
      EXPECT_EQ(e.message(), kOnlyOne);
    }
  }

  const auto vertex = u::build_google_auth_params(std::nullopt, std::nullopt, service_account(), std::nullopt, std::nullopt);
  EXPECT_EQ(vertex.keys(), (std::vector<std::string>{"vertexai", "credentials", "project", "location"}));
  EXPECT_EQ(vertex.at("vertexai"), Value(true));
  EXPECT_EQ(vertex.at("project"), Value("proj"));
  EXPECT_TRUE(vertex.at("location").is_null());
  EXPECT_TRUE(vertex.at("credentials").is_object_of<u::ServiceAccountCredentials>());
  EXPECT_EQ(u::build_google_auth_params(std::nullopt, std::nullopt, service_account(), "", "eu").at("project"), Value("proj"));
  EXPECT_EQ(u::build_google_auth_params(std::nullopt, std::nullopt, service_account(), "mine", "eu").at("project"),
            Value("mine"));
  EXPECT_TRUE(u::build_google_auth_params(std::nullopt, std::nullopt, service_account(false), std::nullopt, std::nullopt)
                  .at("project")
                  .is_null());
}

TEST(GoogleAuthParams, CredentialsFileAndKeySecrecy) {
  const auto path = std::filesystem::temp_directory_path() / ("qorv_sa_" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(path);
    out << boost::json::serialize(service_account().to_json());
  }
  const auto params = u::build_google_auth_params(std::nullopt, path.string(), std::nullopt, std::nullopt, "us-central1");
  std::filesystem::remove(path);
  EXPECT_EQ(params.at("project"), Value("proj"));
  EXPECT_EQ(params.at("location"), Value("us-central1"));
  const std::string text = params.repr();
  EXPECT_NE(text.find("bot@proj.iam.gserviceaccount.com"), std::string::npos);
  EXPECT_EQ(text.find("PRIVATE"), std::string::npos);

  EXPECT_THROW(u::build_google_auth_params(std::nullopt, "/nonexistent/sa.json", std::nullopt, std::nullopt, std::nullopt),
               ex::ZavodizodFileNotFoundError);
  AnyMap broken = service_account();
  broken.set("private_key", "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
  try {
    u::build_google_auth_params(std::nullopt, std::nullopt, broken, std::nullopt, std::nullopt);
    FAIL();
  } catch (const ex::ZavodizodValueError& e) {
    EXPECT_EQ(e.message()->find("not a key"), std::string::npos);
  }
}

TEST(ServiceAccountCredentials, SignsAVerifiableAssertion) {
  const std::vector<std::string> scopes(qorv_zavodizod::constants::GOOGLE_SCOPES.begin(),
                                        qorv_zavodizod::constants::GOOGLE_SCOPES.end());
  const auto creds = u::ServiceAccountCredentials::from_service_account_info(service_account(), scopes);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const std::string jwt = creds->make_assertion(now);
  const auto dot1 = jwt.find('.');
  const auto dot2 = jwt.find('.', dot1 + 1);
  ASSERT_NE(dot2, std::string::npos);
  EXPECT_EQ(boost::json::parse(base64url_decode(jwt.substr(0, dot1))),
            (boost::json::object{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
  EXPECT_EQ(boost::json::parse(base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1))),
            (boost::json::object{{"iss", "bot@proj.iam.gserviceaccount.com"},
                                 {"scope", "https://www.googleapis.com/auth/cloud-platform"},
                                 {"aud", "https://oauth2.googleapis.com/token"},
                                 {"iat", 1700000000},
                                 {"exp", 1700003600}}));
  const std::string signed_part = jwt.substr(0, dot2);
  const std::string signature = base64url_decode(jwt.substr(dot2 + 1));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, test_key().pkey), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()),
            1);
  EVP_MD_CTX_free(ctx);
}

}  // namespace QORV_UNITY_ID
