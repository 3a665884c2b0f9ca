// Construction of the Datasaur invoker: credential resolution, client settings, the JWE key and
// claims, refusing setters, and the content formatting steps.
#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/tools.hpp"
#include "utils/jwe.hpp"
#include "qorv_zavodizod/lm_invoker/schema/datasaur.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace datasaur_construction {

using namespace datasaur_test;
namespace ex = qorv_zavodizod::exceptions;
namespace jwe = qorv_zavodizod::utils::jwe;
using qorv_zavodizod::lm_invoker::schema::datasaur::DatasaurJWEConfig;

// The tests compare these texts whole with what() of the failure, so a reworded message, even in
// its backquotes, must be changed here as well.
constexpr const char* kBothMessage =
    "Both `api_key` and `jwe_secret_or_config` were provided. Provide only one of them and retry.";
constexpr const char* kMissingMessage =
    "Missing authentication credentials. Please provide `api_key`, `jwe_secret_or_config`, or set the "
    "`DATASAUR_API_KEY` environment variable.";

// Builds an invoker for one fixed base URL. An absent credential and an empty one are different
// inputs: std::nullopt and utils::Value() mean that nothing was given, while "" and an empty
// AnyMap are passed on as they are, and CredentialResolution depends on that difference.
std::shared_ptr<lm::DatasaurLMInvoker> make(std::optional<std::string> api_key, utils::Value secret,
                                            std::optional<utils::AnyMap> model_kwargs = std::nullopt) {
  lm::DatasaurOptions options;
  options.base_url = "https://deploy.example/api/v1";
  options.api_key = std::move(api_key);
  options.jwe_secret_or_config = std::move(secret);
  options.model_kwargs = std::move(model_kwargs);
  return lm::DatasaurLMInvoker::create(std::move(options));
}

// Turns an expected failure into its text, so a test can compare it with EXPECT_EQ. A missing
// failure gives the marker below, which then shows up as a plain mismatch. Something thrown that
// is not a std::exception passes through.
std::string failure_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

// The claims of a token made by the invoker, read back with the derived key.
json::object claims_of(const lm::DatasaurLMInvoker& invoker, json::object* header = nullptr) {
  // Makes a new token on this call, so its times and random values need not match those of a token
  // the test asks for separately. The key comes from the invoker's own JWK and is therefore
  // already cut or padded to size.
  const std::string token = DatasaurTestPeer::token(invoker);
  const std::string key = jwe::base64url_decode(DatasaurTestPeer::jwk(invoker).at("k").as_string());
  jwe::Decrypted opened = jwe::decrypt_compact(token, key);
  if (header != nullptr) *header = opened.header;
  return json::parse(opened.plaintext).as_object();
}

// Each row sets the two credential arguments and the two environment variables, and the outcome is
// folded into one string. Success and failure can then share a single comparison.
TEST(DatasaurConstruction, CredentialResolution) {
  struct Case {
    const char* name;
    std::optional<std::string> api_key;
    utils::Value secret;
    std::optional<std::string> env;
    std::string expected;  // "key:<value>", "jwe" or the failure text
    // Rows that leave this out get the host that make() uses, so a key from the variable may be
    // sent there. Only the rows about another or an unset deployment name it.
    std::optional<std::string> deployment = "https://deploy.example";
  };
  // An empty secret text counts as no secret, so key "k-1" is used beside it. An empty map beside
  // a key is still read as a configuration and fails validation, yet with no other credential it
  // ends in the missing-credentials message. A given secret wins over the variable, as the "secret
  // text" row shows.
  const Case cases[] = {
      {"key and secret", "k-1", utils::Value("s3cret"), std::nullopt, kBothMessage},
      {"key and empty secret", "k-1", utils::Value(""), std::nullopt, "key:k-1"},
      {"key and empty map", "k-1", utils::Value(utils::AnyMap{}), std::nullopt, "ValidationError"},
      {"variable only", std::nullopt, utils::Value(), "k-env", "key:k-env"},
      {"variable for another deployment", std::nullopt, utils::Value(), "k-env",
       "The API key in the 'DATASAUR_API_KEY' environment variable is not sent to 'https://deploy.example:443': it "
       "goes only to 'https://other.example:443' (named by the 'DATASAUR_BASE_URL' environment variable). Provide "
       "`api_key` to use this base URL and retry.",
       "https://other.example"},
      {"variable without a deployment", std::nullopt, utils::Value(), "k-env",
       "The API key in the 'DATASAUR_API_KEY' environment variable is not sent to 'https://deploy.example:443': it "
       "goes only to the host that the 'DATASAUR_BASE_URL' environment variable names (unset). Provide `api_key` to "
       "use this base URL and retry.",
       std::nullopt},
      {"empty key falls back to the variable", "", utils::Value(), "k-env", "key:k-env"},
      {"nothing", std::nullopt, utils::Value(), std::nullopt, kMissingMessage},
      {"empty variable", std::nullopt, utils::Value(), "", kMissingMessage},
      {"empty map and nothing else", std::nullopt, utils::Value(utils::AnyMap{}), std::nullopt, kMissingMessage},
      {"secret text", std::nullopt, utils::Value("s3cret"), "k-env", "jwe"},
      {"config map", std::nullopt, utils::Value(utils::AnyMap{{"secret", "s"}, {"enc", "A128GCM"}, {"x", 1}}),
       std::nullopt, "jwe"},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that both variables hold this row's values while make() runs.
    qorv_test::EnvGuard env(std::string(lm::DATASAUR_API_KEY_ENV), c.env);
    // The deployment that a key from the variable is for.
    env.set(std::string(lm::DATASAUR_BASE_URL_ENV), c.deployment);
    std::string got;
    try {
      auto invoker = make(c.api_key, c.secret);
      const utils::Value* key = invoker->client_kwargs().find("api_key");
      // A null jwe_config() means the invoker runs on an API key. The "?" stands in when no key
      // was stored, so the row fails on its text and no null pointer is read.
      got = invoker->jwe_config().is_null() ? "key:" + (key ? key->as_string() : std::string("?")) : "jwe";
      // With a JWE configuration no fixed key may sit in the client settings, since the credential
      // is then a token made from the secret.
      if (!invoker->jwe_config().is_null()) EXPECT_EQ(key, nullptr) << c.name;
    } catch (const utils::ValidationError&) {
      // Only the kind of this failure is recorded, as the rows do not fix its wording. A
      // ZavodizodValueError is compared by its full text instead.
      got = "ValidationError";
    } catch (const ex::ZavodizodValueError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(DatasaurConstruction, ClientSettingsAndIdentity) {
  qorv_test::EnvGuard env(std::string(lm::DATASAUR_API_KEY_ENV), std::nullopt);
  // The model kwargs are laid over the invoker's own settings: "k-2" replaces the "k-1" argument,
  // 5 replaces the default timeout, and the additional "project" entry is passed along. The base
  // URL and max_retries 0 stay because nothing here overrides them.
  auto invoker = make("k-1", utils::Value(), utils::AnyMap{{"timeout", 5}, {"api_key", "k-2"}, {"project", "p"}});
  EXPECT_EQ(invoker->client_kwargs(), (utils::AnyMap{{"base_url", "https://deploy.example/api/v1"},
                                                     {"timeout", 5},
                                                     {"max_retries", 0},
                                                     {"api_key", "k-2"},
                                                     {"project", "p"}}));
  // The id is the provider prefix followed by the base URL. A deployment has no separate model
  // name, so model_name() stays empty.
  EXPECT_EQ(invoker->model_id(), "datasaur/https://deploy.example/api/v1");
  EXPECT_FALSE(invoker->model_name().has_value());
  // Without model kwargs the timeout is the default 30.0.
  EXPECT_EQ(make("k", utils::Value())->client_kwargs().at("timeout"), utils::Value(30.0));
}

TEST(DatasaurConstruction, PersistentClientConfigIsKeptWithoutEffect) {
  // No client is built at construction or on copy, so no other provider's key is looked for.
  qorv_test::EnvGuard openai("OPENAI_API_KEY", std::nullopt);
  lm::DatasaurOptions options;
  options.base_url = "https://deploy.example/api/v1";
  options.jwe_secret_or_config = utils::Value("s3cret");
  options.base.client_config = schema::ClientConfig::create(schema::ClientLifecycle::PERSISTENT);
  auto invoker = lm::DatasaurLMInvoker::create(std::move(options));
  // The setting can still be read back, although no persistent client stands behind it.
  EXPECT_EQ(invoker->client_config()->lifecycle(), schema::ClientLifecycle::PERSISTENT);
  EXPECT_EQ(invoker->persistent_client(), nullptr);
  auto copy = invoker->copy();
  EXPECT_EQ(copy->class_name(), "DatasaurLMInvoker");
}

TEST(DatasaurConstruction, SecretTextTakesTheDefaultsAndKeyBytesAreCutOrPadded) {
  auto defaults = make(std::nullopt, utils::Value("short"));
  // A plain text secret is turned into a full configuration record, the same type that a map
  // gives. The assertion has to come first because the lines after it dereference the pointer.
  auto config = defaults->jwe_config().get_object<const DatasaurJWEConfig>();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->issuer, "agentkit");
  EXPECT_EQ(config->expires_in_seconds, 3600);
  EXPECT_EQ(config->alg, "dir");
  EXPECT_EQ(config->enc, "A256GCM");
  // In bytes: the 256 bits that A256GCM takes.
  EXPECT_EQ(config->key_len(), 32);

  struct Case {
    std::string secret;
    const char* enc;
    std::string key;
  };
  // The key length follows enc when alg is the default "dir": 16 bytes for A128GCM and 32 for
  // A256GCM. Ten bytes thus gain six zero bytes, 40 bytes lose their last eight, and the 17 bytes
  // of the third row lose one.
  const Case cases[] = {
      {"0123456789", "A128GCM", std::string("0123456789") + std::string(6, '\0')},
      {std::string(40, 'x'), "A256GCM", std::string(32, 'x')},
      // The cut counts bytes, even inside a character: 15 ASCII bytes and the first byte of "é".
      {std::string(15, 'a') + "\xc3\xa9", "A128GCM", std::string(15, 'a') + "\xc3"},
  };
  for (const Case& c : cases) {
    auto invoker = make(std::nullopt, utils::Value(utils::AnyMap{{"secret", c.secret}, {"enc", c.enc}}));
    const json::object jwk = DatasaurTestPeer::jwk(*invoker);
    EXPECT_EQ(jwk.at("kty"), "oct");
    EXPECT_EQ(jwe::base64url_decode(jwk.at("k").as_string()), c.key) << c.enc;
    // A JWK carries its key without '=' fill, so a 16-byte key takes 22 characters rather than 24.
    EXPECT_EQ(std::string(jwk.at("k").as_string()).find('='), std::string::npos);
  }
}

TEST(DatasaurConstruction, TokenHeaderAndClaims) {
  // The extra claims try to set "iss" themselves. The configured issuer, here the default, must
  // win, while "user" is carried over unchanged.
  auto invoker = make(std::nullopt,
                      utils::Value(utils::AnyMap{{"secret", "s3cret"},
                                                 {"claims", utils::AnyMap{{"iss", "other"}, {"user", "Zoë"}}},
                                                 {"expires_in_seconds", 120}}));
  json::object header;
  const json::object claims = claims_of(*invoker, &header);
  std::vector<std::string> keys;
  for (const auto& entry : claims) keys.emplace_back(entry.key());
  // A boost::json object keeps insertion order, so this checks the order in which the claims were
  // written as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"iss", "user", "iat", "exp"}));
  EXPECT_EQ(claims.at("iss"), "agentkit");
  EXPECT_EQ(claims.at("user"), "Zoë");
  // Comparing the difference keeps the check independent of the clock.
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), 120);

  // The exact texts: ", " / ": " separators and ASCII escapes.
  const std::string token = DatasaurTestPeer::token(*invoker);
  EXPECT_EQ(jwe::base64url_decode(token.substr(0, token.find('.'))), R"({"alg": "dir", "enc": "A256GCM"})");
  // Under "dir" there is no encrypted key, so the second of the five segments is empty and two
  // dots meet.
  EXPECT_NE(token.find(".."), std::string::npos);
  const std::string key = jwe::base64url_decode(DatasaurTestPeer::jwk(*invoker).at("k").as_string());
  const std::string payload = jwe::decrypt_compact(token, key).plaintext;
  EXPECT_TRUE(payload.starts_with(R"({"iss": "agentkit", "user": "Zo\u00eb", "iat": )")) << payload;
}

TEST(DatasaurConstruction, KeyWrapConfigurationsMakeTokensAndAnUnknownEncFailsPerCall) {
  for (const char* alg : {"A128KW", "A256KW", "A128GCMKW", "A256GCMKW"}) {
    for (const char* enc : {"A128GCM", "A256CBC-HS512"}) {
      // With a key-wrap alg the length follows alg, not enc: the one-byte secret is padded to 16
      // bytes for A128KW even when enc is A256CBC-HS512, whose content key is longer.
      auto invoker = make(std::nullopt, utils::Value(utils::AnyMap{{"secret", "s"}, {"alg", alg}, {"enc", enc}}));
      json::object header;
      // Called for the header, but it also opens the token, so a key that does not unwrap fails
      // the test here.
      claims_of(*invoker, &header);
      EXPECT_EQ(header.at("alg"), alg);
      EXPECT_EQ(header.at("enc"), enc);
    }
  }
  // The record accepts any enc beside a key-wrap alg; the token then cannot be made.
  auto invoker = make(std::nullopt, utils::Value(utils::AnyMap{{"secret", "topsecret"}, {"alg", "A128KW"}, {"enc", "X"}}));
  try {
    // Construction has already succeeded at this point; the failure belongs to the making of the
    // token.
    DatasaurTestPeer::token(*invoker);
    ADD_FAILURE() << "no failure";
  } catch (const ex::ProviderAuthError& e) {
    EXPECT_EQ(std::string(e.what()),
              "[DatasaurLMInvoker] Failed to create the JWE token. Check the JWE configuration and credentials, then "
              "retry.");
    // The underlying error stays reachable as the cause, while the message itself is fixed text
    // that must not contain the secret.
    EXPECT_TRUE(e.cause());
    EXPECT_EQ(std::string(e.what()).find("topsecret"), std::string::npos);
  }
}

TEST(DatasaurConstruction, ToolsAndResponseSchemaAreRefused) {
  auto invoker = make("k", utils::Value());
  const std::string tools = "This model does not support tool calling. Remove the tools and retry.";
  const std::string schema_text = "This model does not support response schema. Remove the response schema and retry.";
  // Even an empty list is refused, and so is clearing: the setters refuse the call itself,
  // whatever it carries.
  EXPECT_EQ(failure_of([&] { invoker->set_tools(std::vector<schema::LMTool>{}); }), tools);
  EXPECT_EQ(failure_of([&] { invoker->clear_tools(); }), tools);
  EXPECT_EQ(failure_of([&] { invoker->set_response_schema(json::object{{"title", "T"}}); }), schema_text);
  EXPECT_EQ(failure_of([&] { invoker->clear_response_schema(); }), schema_text);
  EXPECT_THROW(invoker->set_tools(std::nullopt), ex::ZavodizodNotImplementedError);

  lm::DatasaurOptions options;
  options.base_url = "https://d";
  options.api_key = "k";
  // Tools that arrive through the options meet the same refusal as set_tools(), so create() is no
  // way round it.
  options.base.tools = std::vector<schema::LMTool>{qorv_test::weather_tool()};
  EXPECT_EQ(failure_of([&] { lm::DatasaurLMInvoker::create(options); }), tools);
}

TEST(DatasaurFormatting, SystemMessageAndAttachmentParts) {
  auto invoker = make("k", utils::Value());
  using schema::Message;
  EXPECT_EQ(failure_of([&] { DatasaurTestPeer::system(*invoker, {Message::system("Be brief."), Message::user("Hi")}); }),
            "This model does not support system messages. Remove the system message and retry.");
  // A system message that stands alone is not refused. It becomes the user message, and no extra
  // configuration comes out of the step.
  auto [alone, config] = DatasaurTestPeer::system(*invoker, {Message::system("Only me")});
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].role, schema::MessageRole::USER);
  EXPECT_TRUE(config.empty());
  // An empty system text is dropped, not refused.
  EXPECT_EQ(DatasaurTestPeer::system(*invoker, {Message::system(""), Message::user("Hi")}).first.size(), 1u);

  // The URL is set after creation because from_bytes() is given only the bytes and the name here.
  // Serializing the part lets the checks cover member order too.
  auto part = [&](std::string bytes, std::string filename, std::optional<std::string> url = std::nullopt) {
    auto attachment = schema::Attachment::from_bytes(std::move(bytes), std::move(filename));
    attachment->url = std::move(url);
    return json::serialize(DatasaurTestPeer::attachment_part(*invoker, *attachment));
  };
  // Without a URL the bytes travel inside a data URL. The nine bytes here make exactly twelve
  // base64 characters, so no fill appears.
  EXPECT_EQ(part("%PDF-1.4\n", "a.pdf"), R"({"type":"url","url":"data:application/pdf;base64,JVBERi0xLjQK","name":"a.pdf"})");
  // An attachment with its own URL is sent as that link, even though its bytes are at hand and it
  // is audio.
  EXPECT_EQ(part("RIFF....WAVEfmt ", "s.wav", "https://files.example/s.wav"),
            R"({"type":"url","url":"https://files.example/s.wav","name":"s.wav"})");
  // The length has to be given because the text holds zero bytes; without it the string would end
  // after "RIFF$", five bytes instead of 16.
  const std::string audio = part(std::string("RIFF\x24\x00\x00\x00WAVEfmt ", 16), "s.wav");
  // Audio without a URL takes a part type of its own, with the format named beside the data,
  // rather than a data URL.
  EXPECT_TRUE(audio.starts_with(R"({"type":"input_audio","input_audio":{"data":")")) << audio;
  EXPECT_NE(audio.find(R"("format":"wav")"), std::string::npos) << audio;
}

}  // namespace datasaur_construction

}  // namespace QORV_UNITY_ID
