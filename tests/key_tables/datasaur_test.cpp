/*
 * Checks how a JWE configuration is built from a loose map or from typed fields, and what it
 * refuses. Both ways in, model_validate and create, are expected to apply the same kind of checks
 * and to report trouble as ValidationError with a list of errors. The key length is not an input:
 * it follows from the pair of algorithm names, and a pair without a length makes the configuration
 * invalid.
 */
#include <gtest/gtest.h>

#include "qorv_zavodizod/lm_invoker/schema/datasaur.hpp"
#include "qorv_zavodizod/utils/record.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_zavodizod::lm_invoker::schema::datasaur::DatasaurJWEConfig;
using qorv_zavodizod::schema::SecretStr;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::ValidationError;

// Only the secret is required. The unknown key is dropped without an error, and the default pair
// dir with A256GCM gives a key of 256 bits, or 32 bytes.
TEST(DatasaurJWEConfig, DefaultsFromSecretAlone) {
  auto config = DatasaurJWEConfig::model_validate({{"secret", "s3cr3t-value"}, {"unknown", 1}});
  EXPECT_EQ(config.issuer, "agentkit");
  EXPECT_EQ(config.expires_in_seconds, 3600);
  EXPECT_EQ(config.alg, "dir");
  EXPECT_EQ(config.enc, "A256GCM");
  EXPECT_TRUE(config.claims.empty());
  EXPECT_EQ(config.key_len(), 32);
  EXPECT_EQ(config.secret.get_secret_value(), "s3cr3t-value");
  // None of the three text forms may show the secret, not even its beginning, nor list the derived
  // key_len as if it were a field.
  for (const std::string& text : {config.repr(), config.str(), boost::json::serialize(config.to_json())}) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("key_len"), std::string::npos) << text;
  }
  auto other = DatasaurJWEConfig::create({.secret = SecretStr("x")});
  // Changes one object after the other was built; default claims shared between instances would
  // show up in the second.
  config.claims.set("sub", "u");
  EXPECT_TRUE(other.claims.empty());
}

// With "dir" the length comes from enc, otherwise from alg, which is why A128KW gives 16 even
// beside an enc called "nothing". The CBC-HS encodings need a MAC key as well as a cipher key, so
// A192CBC-HS384 takes 24 + 24 = 48 bytes. Names are case-sensitive: "DIR" is refused.
TEST(DatasaurJWEConfig, KeyLengthFromAlgorithms) {
  struct Case {
    std::string alg;
    std::string enc;
    int key_len;  // 0: refused
  };
  const Case cases[] = {
      {"dir", "A128GCM", 16},   {"dir", "A192CBC-HS384", 48}, {"dir", "A256CBC-HS512", 64},
      {"A128KW", "nothing", 16}, {"A256GCMKW", "A128GCM", 32}, {"dir", "A128KW", 0},
      {"DIR", "A256GCM", 0},     {"RSA-OAEP", "A256GCM", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg + "/" + c.enc);
    if (c.key_len > 0) {
      EXPECT_EQ(DatasaurJWEConfig::create({.secret = SecretStr("k"), .alg = c.alg, .enc = c.enc}).key_len(), c.key_len);
      continue;
    }
    try {
      DatasaurJWEConfig::create({.secret = SecretStr("k"), .alg = c.alg, .enc = c.enc});
      FAIL();
    } catch (const ValidationError& e) {
      // A bad pair is one error about both names together, not one for each field.
      ASSERT_EQ(e.errors().size(), 1u);
      EXPECT_EQ(e.errors()[0].message, "Unsupported JWE configuration: alg='" + c.alg + "', enc='" + c.enc +
                                           "'. Use a supported JWE algorithm and encryption and retry.");
    }
  }
}

// Zero is refused and 1 accepted, so the lifetime has to be strictly positive, through either way
// of building.
TEST(DatasaurJWEConfig, FieldChecks) {
  EXPECT_THROW(DatasaurJWEConfig::model_validate({{"secret", "k"}, {"expires_in_seconds", 0}}), ValidationError);
  EXPECT_EQ(DatasaurJWEConfig::model_validate({{"secret", "k"}, {"expires_in_seconds", 1}}).expires_in_seconds, 1);
  EXPECT_THROW(DatasaurJWEConfig::create({.secret = SecretStr("k"), .expires_in_seconds = -5}), ValidationError);
  try {
    DatasaurJWEConfig::model_validate({{"claims", 3}, {"issuer", 1}});
    FAIL();
  } catch (const ValidationError& e) {
    std::vector<std::string> locs;
    for (const auto& err : e.errors()) locs.push_back(err.loc);
    // All faulty fields are collected before the throw. The missing secret comes first although
    // the input starts with claims, so the order is not simply that of the input with missing
    // fields added at the end.
    EXPECT_EQ(locs, (std::vector<std::string>{"secret", "claims", "issuer"}));
  }
}

}  // namespace

}  // namespace QORV_UNITY_ID
