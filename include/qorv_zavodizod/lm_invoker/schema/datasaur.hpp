// Vocabulary of the Datasaur invoker and the settings of its JWE tokens.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>

#include "qorv_core/str_enum.hpp"
#include "qorv_zavodizod/schema/credentials.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker::schema::datasaur {

// Field names of the Datasaur invoker: JWE header fields, token claims, client parameters,
// content-part and response fields.
QORV_STR_ENUM(Key,
              (ALG, "alg"),
              (API_KEY, "api_key"),
              (BASE_URL, "base_url"),
              (CONTEXTS, "contexts"),
              (ENC, "enc"),
              (EXP, "exp"),
              (IAT, "iat"),
              (ISS, "iss"),
              (MAX_RETRIES, "max_retries"),
              (NAME, "name"),
              (TIMEOUT, "timeout"),
              (TYPE, "type"),
              (URL, "url"),
              (USAGE, "usage"));

// Type value of a content part that passes an attachment by URL.
QORV_STR_ENUM(InputType, (URL, "url"));

// Content-encryption algorithm ("enc") -> key bytes.
inline constexpr std::array<std::pair<std::string_view, int>, 6> JWE_ENCRYPTION_KEY_SIZES{{
    {"A128GCM", 16}, {"A192GCM", 24}, {"A256GCM", 32}, {"A128CBC-HS256", 32}, {"A192CBC-HS384", 48}, {"A256CBC-HS512", 64}}};

// Key-management algorithm ("alg") -> key-encryption key bytes.
inline constexpr std::array<std::pair<std::string_view, int>, 6> JWE_KEY_WRAP_KEY_SIZES{{
    {"A128KW", 16}, {"A192KW", 24}, {"A256KW", 32}, {"A128GCMKW", 16}, {"A192GCMKW", 24}, {"A256GCMKW", 32}}};

// JWE authentication settings of the Datasaur invoker. Built only through create() or
// model_validate(), which check the fields and infer the key length.
class DatasaurJWEConfig {
 public:
  struct Fields {
    qorv_zavodizod::schema::SecretStr secret;
    utils::AnyMap claims{};
    std::string issuer = "agentkit";
    std::int64_t expires_in_seconds = 3600;
    // "dir" uses the shared key directly as the content-encryption key.
    std::string alg = "dir";
    std::string enc = "A256GCM";
  };

  // Throws utils::ValidationError for expires_in_seconds <= 0 or an unsupported alg/enc pair
  // (carrying the ZavodizodValueError's message).
  static DatasaurJWEConfig create(Fields fields);
  // Map road: secret required and text; claims a map; unknown keys ignored.
  static DatasaurJWEConfig model_validate(const utils::AnyMap& input);

  // Sets the key length from alg (and enc for "dir"); throws ZavodizodValueError when unsupported.
  DatasaurJWEConfig& infer_key_size();
  // Byte length of the symmetric key.
  int key_len() const noexcept { return _key_len.value_or(0); }

  // Field map with the secret masked.
  boost::json::object to_json() const;
  std::string repr() const;
  std::string str() const { return repr(); }

  qorv_zavodizod::schema::SecretStr secret;
  utils::AnyMap claims;
  std::string issuer;
  std::int64_t expires_in_seconds;
  std::string alg;
  std::string enc;

 private:
  explicit DatasaurJWEConfig(Fields f);
  std::optional<int> _key_len;
};

}  // namespace qorv_zavodizod::lm_invoker::schema::datasaur
