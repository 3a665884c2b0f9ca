// The signer against the published SigV4 suite, and the signing of a real runtime request.
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "provider_clients/aws/sigv4.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace aws = qorv_zavodizod::provider_clients::aws;
namespace json = boost::json;

json::value load_suite() {
  std::ifstream in(qorv_test::fixture_path("aws-sigv4/suite.json"));
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// The "basic" and "sts" groups. The "normalizePath" group is for services that normalise paths
// ("/example/.." signed as "/"); the runtime APIs sign the path as sent, and so does this signer.
TEST(SigV4Suite, ReproducesCanonicalRequestStringToSignAndAuthorization) {
  const json::value suite = load_suite();
  const auto& config = suite.at("config");
  const aws::Credentials credentials{std::string(config.at("accessKeyId").as_string()),
                                     std::string(config.at("secretAccessKey").as_string()), ""};
  int checked = 0;
  for (const char* group : {"basic", "sts"}) {
    for (const auto& test : suite.at("tests").at(group).as_array()) {
      SCOPED_TRACE(std::string(test.at("name").as_string()));
      const auto& request = test.at("request");
      qorv_core::net::Headers headers;
      std::string date;
      for (const auto& h : request.at("headers").as_array()) {
        headers.add(std::string(h.at(0).as_string()), std::string(h.at(1).as_string()));
        if (h.at(0).as_string() == "X-Amz-Date") date = h.at(1).as_string();
      }
      const std::string method(request.at("method").as_string());
      const std::string path(request.at("path").as_string());
      const std::string query(request.at("query").as_string());
      const std::string body(request.at("body").as_string());
      ++checked;
      const aws::Signature s = aws::compute_signature(
          {method, path, query, &headers, body},
          {config.at("region").as_string(), config.at("service").as_string(), date}, credentials);
      EXPECT_EQ(s.canonical_request, test.at("creq").as_string());
      // The two form-body cases list a string to sign and a signature made over another canonical
      // request than the one they list (the hash of their "creq" is not the one in their "sts"), so
      // only their canonical request is compared.
      if (std::string_view(test.at("name").as_string()).starts_with("post-x-www-form-urlencoded")) continue;
      EXPECT_EQ(s.string_to_sign, test.at("sts").as_string());
      EXPECT_EQ(s.authorization, test.at("authz").as_string());
    }
  }
  EXPECT_EQ(checked, 22);
}

TEST(SigV4, SignsARuntimeRequestWithItsEncodedPathEncodedAgainAndTheSessionToken) {
  qorv_core::net::HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:8123/model/us.amazon.nova-lite-v1%3A0/converse";
  request.body = R"({"messages":[]})";
  request.headers.set("Content-Type", "application/json");
  request.headers.set("User-Agent", "test");
  const aws::Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "token/1"};
  // 2015-08-30T12:36:00Z
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
  aws::sign_request(request, credentials, "us-east-1", "bedrock", when);

  EXPECT_EQ(request.headers.get("Host"), "127.0.0.1:8123");
  EXPECT_EQ(request.headers.get("X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(request.headers.get("X-Amz-Security-Token"), "token/1");
  const std::string authorization = request.headers.get("Authorization").value_or("");
  EXPECT_TRUE(authorization.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/bedrock/"
                                        "aws4_request, SignedHeaders=content-type;host;x-amz-date;"
                                        "x-amz-security-token, Signature="))
      << authorization;

  qorv_core::net::Headers signed_headers;
  for (const auto& [name, value] : request.headers)
    if (name != "User-Agent" && name != "Authorization") signed_headers.add(name, value);
  const aws::Signature s = aws::compute_signature(
      {"POST", "/model/us.amazon.nova-lite-v1%3A0/converse", "", &signed_headers, request.body},
      {"us-east-1", "bedrock", "20150830T123600Z"}, credentials);
  EXPECT_NE(s.canonical_request.find("\n/model/us.amazon.nova-lite-v1%253A0/converse\n"), std::string::npos);
  EXPECT_EQ(s.authorization, authorization);
}

// Signing keys are kept between requests: a signature must not depend on what was signed before.
TEST(SigV4, SignsEachScopeAndSecretAsAFreshSignerDoes) {
  struct Case {
    const char* secret;
    const char* region;
    const char* service;
    const char* date;
  };
  const std::vector<Case> cases{{"secret-a", "us-east-1", "bedrock", "20150830T123600Z"},
                                {"secret-b", "us-east-1", "bedrock", "20150830T123600Z"},
                                {"secret-a", "us-east-1", "bedrock", "20150831T000000Z"},
                                {"secret-a", "eu-west-3", "bedrock", "20150830T123600Z"},
                                {"secret-a", "us-east-1", "bedrock-runtime", "20150830T123600Z"}};
  qorv_core::net::Headers headers;
  headers.add("Host", "example.amazonaws.com");
  auto sign = [&](const Case& c) {
    return aws::compute_signature({"POST", "/model/m/converse", "", &headers, "{}"}, {c.region, c.service, c.date},
                                  aws::Credentials{"AKID", c.secret, ""})
        .authorization;
  };
  std::vector<std::string> fresh;
  for (const auto& c : cases) std::thread([&] { fresh.push_back(sign(c)); }).join();
  for (std::size_t i = 1; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(fresh[i], fresh[0]);
    EXPECT_EQ(sign(cases[0]), fresh[0]);
    EXPECT_EQ(sign(cases[i]), fresh[i]);
    EXPECT_EQ(sign(cases[i]), fresh[i]);
  }
  EXPECT_EQ(sign(cases[0]), fresh[0]);
}

}  // namespace

}  // namespace QORV_UNITY_ID
