/*
 * The tests drive the Snowflake embedding invoker against a local fake HTTP server and check both
 * the vectors that come back and the requests that went out. connection_config points the settings
 * at the server's port, key_pair_config derives the key-pair variant from them, and make turns
 * either into an invoker. statement_reply computes its rows from the bindings it receives, so a
 * misnumbered binding shows up as a wrong vector, while scripted replies cover polling, partitions
 * and refusals. For key-pair sign-in, OpenSSL helpers verify the token and work out the key
 * fingerprint independently of the invoker.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/json/parse.hpp>

#include "em_providers/kit.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/fake_server.hpp"
#include "support/rsa_key.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace snowflake_em_test {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
namespace u = qorv_zavodizod::utils;
using namespace em_providers_kit;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;

// Rows ordered by idx; the vector of the i-th text is [i, length of the text], as JSON text.
Reply statement_reply(const RecordedRequest& request) {
  const json::value body = request.json();
  const json::object& bindings = body.at("bindings").as_object();
  json::array data;
  // Each text takes two bindings numbered from 1: the model under the odd number, the text under
  // the even one. For i = 1 the text is under "4", and a three-character text gives the row ["1",
  // "[1, 3]"].
  for (std::size_t i = 0; i < bindings.size() / 2; ++i) {
    const auto text = bindings.at(std::to_string(2 * i + 2)).at("value").as_string();
    data.push_back(json::array{std::to_string(i), "[" + std::to_string(i) + ", " + std::to_string(text.size()) + "]"});
  }
  return Reply::json({{"resultSetMetaData", {{"numRows", data.size()}, {"format", "jsonv2"}}},
                      {"data", data},
                      {"code", "090001"},
                      {"statementHandle", "01b2-handle"}});
}

// Tests start from these settings and change single keys, so a refusal can be pinned to the
// changed key. Host, port and protocol direct the requests to the fake server over plain HTTP,
// whatever the account name is.
u::AnyMap connection_config(const FakeServer& server) {
  return u::AnyMap{{"account", "myorg-acct"},         {"user", "me"},
                   {"authenticator", "programmatic_access_token"}, {"token", "pat-secret"},
                   {"warehouse", "WH"},               {"database", "DB"},
                   {"schema", "PUBLIC"},              {"host", "127.0.0.1"},
                   {"port", server.port()},           {"protocol", "http"}};
}

std::shared_ptr<em::SnowflakeEMInvoker> make(u::AnyMap config) {
  em::SnowflakeEMInvoker::Options o;
  o.model_name = "snowflake-arctic-embed-m-v1.5";
  o.connection_config = std::move(config);
  // A retry would consume a further scripted reply and raise the request counts that the tests
  // compare exactly.
  o.base.retry_config = no_retry();
  return em::SnowflakeEMInvoker::create(std::move(o));
}

TEST(SnowflakeEM, OneStatementWithBoundTexts) {
  FakeServer server;
  server.route("POST", "/api/v2/statements", qorv_test::Handler(statement_reply));
  auto invoker = make(connection_config(server));
  // Pasted into the SQL, the quote, semicolon and dashes would change the statement. The text must
  // travel whole as a binding, so its full length, 22, has to come back in the second vector.
  const std::string tricky = "it's; DROP TABLE x; --";
  // The extra JSON object leaves no trace in the statement or the bindings, both of which are
  // compared in full below.
  EXPECT_EQ(embed(*invoker, {std::string("a"), std::string(tricky), std::string("abc")}, json::object{{"ignored", 1}}),
            (std::vector<em::Vector>{{0, 1}, {1, static_cast<double>(tricky.size())}, {2, 3}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer pat-secret");
  EXPECT_EQ(requests[0].header("X-Snowflake-Authorization-Token-Type"), "PROGRAMMATIC_ACCESS_TOKEN");
  EXPECT_TRUE(requests[0].query_param("requestId"));
  const json::object body = requests[0].json().as_object();
  // UNION ALL promises no row order, so each branch carries its idx and the outer ORDER BY sorts
  // on it. Three texts give idx 0 to 2 and six placeholders.
  EXPECT_EQ(body.at("statement"),
            "SELECT idx, vector FROM (SELECT 0 AS idx, AI_EMBED(?, ?)::ARRAY AS vector UNION ALL "
            "SELECT 1 AS idx, AI_EMBED(?, ?)::ARRAY AS vector UNION ALL "
            "SELECT 2 AS idx, AI_EMBED(?, ?)::ARRAY AS vector) ORDER BY idx");
  json::object bindings;
  const std::vector<std::string> values{"snowflake-arctic-embed-m-v1.5", "a", "snowflake-arctic-embed-m-v1.5", tricky,
                                        "snowflake-arctic-embed-m-v1.5", "abc"};
  // Placeholders count from 1, so values[0], the model name, goes under "1" and the last text
  // under "6".
  for (std::size_t i = 0; i < values.size(); ++i)
    bindings[std::to_string(i + 1)] = json::object{{"type", "TEXT"}, {"value", values[i]}};
  EXPECT_EQ(body.at("bindings"), bindings);
  EXPECT_EQ(body.at("warehouse"), "WH");
  EXPECT_EQ(body.at("database"), "DB");
  EXPECT_EQ(body.at("schema"), "PUBLIC");
}

TEST(SnowflakeEM, RunningStatementIsPolledAndArraysAreRead) {
  FakeServer server;
  // The 202 reply carries a handle but no data, so the invoker has to ask for the result with a
  // GET on that handle.
  server.route("POST", "/api/v2/statements",
               Reply::json({{"code", "333334"}, {"statementHandle", "h-1"}, {"message", "running"}}, 202));
  // The finished result comes in two partitions.
  server.route("GET", "/api/v2/statements/h-1",
               std::vector<Reply>{Reply::json(json::parse(R"({"resultSetMetaData":{"partitionInfo":[{},{}]},
                                      "data":[["0",[0.5,1]]],"statementHandle":"h-1"})")),
                                  Reply::json(json::parse(R"({"data":[["1","[2, 3]"]]})"))});
  // The first row holds its vector as a JSON array and the second as JSON text; both forms must be
  // read, and the rows of the two partitions joined.
  EXPECT_EQ(embed(*make(connection_config(server)), {std::string("a"), std::string("b")}),
            (std::vector<em::Vector>{{0.5, 1}, {2, 3}}));
  const auto requests = server.requests();
  // One POST, one GET that brings the finished result with its first rows, and one GET for
  // partition 1. The first partition is not fetched again, since its rows came with the result.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/api/v2/statements/h-1");
  EXPECT_EQ(requests[2].query_param("partition"), "1");
}

TEST(SnowflakeEM, ConnectionOpensOnceAndReleaseClosesIt) {
  FakeServer server;
  // The replies are used up in order, one per statement sent: the refusal, [1], [2], then no rows.
  // A call added or moved below shifts all later expectations.
  server.route("POST", "/api/v2/statements",
               std::vector<Reply>{Reply::json({{"code", "390303"}, {"message", "Invalid OAuth access token."}}, 401),
                                  Reply::json(json::parse(R"({"data":[["0","[1]"]]})")), Reply::json(json::parse(R"({"data":[["0","[2]"]]})")),
                                  Reply::json({{"data", json::array{}}})});
  auto invoker = make(connection_config(server));
  // An empty call opens nothing; a refused one leaves the invoker usable.
  EXPECT_TRUE(embed(*invoker, {}).empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::ProviderAuthError);
  EXPECT_EQ(embed(*invoker, {std::string("a")}), (std::vector<em::Vector>{{1}}));
  // Releasing must not retire the invoker: the next embed works again and receives the third
  // reply, [2].
  qorv_test::run_task([&] { return invoker->release_resources(); });
  EXPECT_EQ(embed(*invoker, {std::string("a")}), (std::vector<em::Vector>{{2}}));
  // Fewer rows than texts.
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::InvokerRuntimeError);
}

TEST(SnowflakeEM, UnsafeOrUnsupportedSettingsAreRefusedBeforeSending) {
  FakeServer server;
  // The handler would answer a well-formed statement with vectors, so a setting that slipped
  // through would end in success and fail the throw check.
  server.route("POST", "/api/v2/statements", qorv_test::Handler(statement_reply));
  // Each entry overrides one key of a working configuration. Characters such as '/', '?' and '@'
  // in an account or host could change which host or path a URL names. The password is refused
  // although the token is still present.
  const std::vector<std::pair<std::string, u::Value>> bad{
      {"account", "evil.test/x?"}, {"account", "a@b"}, {"account", ""}, {"host", "evil.test:1@x"},
      {"authenticator", "snowflake"}, {"token", ""}, {"password", "pw"}};
  for (const auto& [key, value] : bad) {
    SCOPED_TRACE(key + "=" + value.repr());
    u::AnyMap config = connection_config(server);
    config.set(key, value);
    // Building and embedding share one check, so either step may refuse the setting. The empty
    // request list at the end shows that neither sent anything first.
    EXPECT_THROW(embed(*make(std::move(config)), {std::string("a")}), exc::ZavodizodValueError);
  }
  EXPECT_THROW(embed(*make(connection_config(server)), {file("image/png")}), exc::ZavodizodValueError);
  EXPECT_TRUE(server.requests().empty());
}

// EVP_DecodeBlock wants the standard alphabet in groups of four and counts padding as output
// bytes. The URL alphabet is therefore mapped back and '=' restored first, and one byte is dropped
// per '=' afterwards: "YWI" becomes "YWI=", decodes to three bytes and is cut to "ab".
std::string b64decode(std::string text, bool url) {
  if (url)
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text.push_back('=');
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') {
    text.pop_back();
    out.pop_back();
  }
  return out;
}

// The claims of a bearer JWT whose RS256 signature the test key's public half verifies; empty
// otherwise.
json::object verified_jwt(const RecordedRequest& r) {
  const std::string auth = r.header("Authorization").value_or("");
  if (!auth.starts_with("Bearer ")) return {};
  const std::string jwt = auth.substr(7);
  // The first and last dots separate header, claims and signature. With no dot, or with one dot
  // that is both first and last, the token is malformed and the claims stay empty.
  const auto dot1 = jwt.find('.');
  const auto dot2 = jwt.rfind('.');
  if (dot1 == std::string::npos || dot1 == dot2) return {};
  // The signature covers the encoded header and claims with the dot between them, so the text is
  // taken as sent, not decoded.
  const std::string signed_part = jwt.substr(0, dot2);
  const std::string signature = b64decode(jwt.substr(dot2 + 1), true);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, qorv_test::test_rsa_key().pkey);
  // Only a return of 1 means a valid signature; zero and negative results both count as failure.
  const bool ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // The headers are compared as JSON values, so key order and spacing do not matter. The header is
  // parsed only once the signature has passed.
  if (!ok || json::parse(b64decode(jwt.substr(0, dot1), true)) != json::parse(R"({"alg":"RS256","typ":"JWT"})"))
    return {};
  return json::parse(b64decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1), true)).as_object();
}

// "SHA256:" and the base64 digest of the test key's DER public key, computed apart from the library.
std::string test_key_fingerprint() {
  // A null pointer makes i2d_PUBKEY allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(qorv_test::test_rsa_key().pkey, &der);
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), digest, &n, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  // The 32-byte digest encodes to 44 characters plus a terminating zero, which fits here and lets
  // the string constructor find the end.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(n));
  return "SHA256:" + std::string(reinterpret_cast<char*>(encoded));
}

std::string encrypted_test_key(const char* passphrase) {
  BIO* bio = BIO_new(BIO_s_mem());
  // With the key string and the callback both null, OpenSSL reads the last argument as a
  // zero-terminated passphrase.
  PEM_write_bio_PKCS8PrivateKey(bio, qorv_test::test_rsa_key().pkey, EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                const_cast<char*>(passphrase));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own buffer, so the text must be copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

u::AnyMap key_pair_config(const FakeServer& server) {
  u::AnyMap config = connection_config(server);
  config.erase("token");
  // The region suffix is there to be dropped: the token must name the account as "MYORG-ACCT", in
  // upper case and without ".eu-west-1".
  config.set("account", u::Value(std::string("myorg-acct.eu-west-1")));
  config.set("authenticator", u::Value(std::string("SNOWFLAKE_JWT")));
  config.set("private_key", u::Value(qorv_test::test_rsa_key().pem()));
  return config;
}

TEST(SnowflakeEM, KeyPairSignInSendsAJwtTheServerVerifiesWithThePublicKey) {
  FakeServer server;
  server.route("POST", "/api/v2/statements", [](const RecordedRequest& r) {
    const json::object claims = verified_jwt(r);
    // The emptiness test comes first because at() throws on a missing claim. Any mismatch is
    // answered with 401, so embed throws instead of returning the expected vector. The token's
    // lifetime must be exactly 3600 seconds.
    if (claims.empty() || r.header("X-Snowflake-Authorization-Token-Type") != "KEYPAIR_JWT" ||
        claims.at("iss") != json::value("MYORG-ACCT.ME." + test_key_fingerprint()) || claims.at("sub") != "MYORG-ACCT.ME" ||
        claims.at("exp").as_int64() - claims.at("iat").as_int64() != 3600)
      return Reply::json({{"code", "390144"}, {"message", "JWT token is invalid. " + r.header("Authorization").value_or("")}},
                         401);
    return statement_reply(r);
  });
  EXPECT_EQ(embed(*make(key_pair_config(server)), {std::string("abc")}), (std::vector<em::Vector>{{0, 3}}));

  // An encrypted key file with its passphrase.
  const auto path = std::filesystem::temp_directory_path() / ("sf-key-" + std::to_string(::getpid()) + ".p8");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // invoker reads it.
  std::ofstream(path) << encrypted_test_key("open sesame");
  u::AnyMap from_file = key_pair_config(server);
  from_file.erase("private_key");
  from_file.set("private_key_file", u::Value(path.string()));
  from_file.set("private_key_file_pwd", u::Value(std::string("open sesame")));
  EXPECT_EQ(embed(*make(from_file), {std::string("ab")}), (std::vector<em::Vector>{{0, 2}}));
  EXPECT_EQ(server.requests().size(), 2u);
  from_file.set("private_key_file_pwd", u::Value(std::string("wrong")));
  EXPECT_THROW(embed(*make(from_file), {std::string("a")}), exc::ZavodizodValueError);
  std::filesystem::remove(path);

  // No user, no key; a refusal that echoes the JWT keeps it out of the error.
  for (const char* missing : {"user", "private_key"}) {
    u::AnyMap config = key_pair_config(server);
    config.erase(missing);
    EXPECT_THROW(embed(*make(std::move(config)), {std::string("a")}), exc::ZavodizodValueError) << missing;
  }
  FakeServer refusing;
  refusing.route("POST", "/api/v2/statements", [](const RecordedRequest& r) {
    return Reply::json({{"code", "390144"}, {"message", "JWT token is invalid: " + r.header("Authorization").value_or("")}},
                       401);
  });
  try {
    embed(*make(key_pair_config(refusing)), {std::string("a")});
    FAIL();
  } catch (const std::exception&) {
    // The first seven characters are "Bearer ", which leaves the bare token.
    const std::string jwt = refusing.requests().at(0).header("Authorization").value_or("").substr(7);
    ASSERT_GT(jwt.size(), 40u);
    // The last 40 characters lie in the signature. Searching for this tail rather than the whole
    // token also catches one that was masked only in part.
    EXPECT_EQ(qorv_core::describe_exception(std::current_exception()).find(jwt.substr(jwt.size() - 40)), std::string::npos);
  }
}

}  // namespace snowflake_em_test

}  // namespace QORV_UNITY_ID
