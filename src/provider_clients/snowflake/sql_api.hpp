// Client of the Snowflake SQL API (v2): one statement with bound parameters per call, its rows
// back as JSON values, over the shared ApiClient. Never retries; the caller's retry loop does.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "../api_client.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::snowflake {

// Key-pair sign-in: JWTs signed with the user's RSA private key.
class KeyPairJwt {
 public:
  // `pem` is a PKCS#8 or PKCS#1 private key, encrypted when `passphrase` is given. Throws
  // ZavodizodValueError for a key that cannot be read as RSA.
  KeyPairJwt(std::string account, std::string user, const std::string& pem,
             const std::optional<std::string>& passphrase);
  ~KeyPairJwt();
  KeyPairJwt(const KeyPairJwt&) = delete;
  KeyPairJwt& operator=(const KeyPairJwt&) = delete;

  // An RS256 JWT: iss "<ACCOUNT>.<USER>.SHA256:<fingerprint>", sub "<ACCOUNT>.<USER>", iat `now`,
  // exp one hour later. The account is upper-cased without any region suffix (what follows the
  // first "."), the user upper-cased.
  std::string make(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
  // A JWT reused until JWT_RENEW_AFTER has passed, then a new one. Every JWT made is kept for masking.
  std::string current() const;
  std::vector<std::string> issued() const;
  // "SHA256:" and the base64 SHA-256 of the DER public key.
  const std::string& fingerprint() const noexcept { return fingerprint_; }

 private:
  struct Key;
  std::string qualified_;  // ACCOUNT.USER
  std::string fingerprint_;
  std::unique_ptr<Key> key_;
  struct State;
  std::unique_ptr<State> state_;
};

// A JWT lives an hour; a new one is made after this long.
inline constexpr std::chrono::minutes JWT_RENEW_AFTER{50};

// The settings of a connection, from the connector-style connection parameters.
struct ConnectionSettings {
  std::string account;
  std::optional<std::string> user;
  // Token type sent beside the bearer token: PROGRAMMATIC_ACCESS_TOKEN, OAUTH or KEYPAIR_JWT.
  std::string token_type;
  std::string token;
  // Key-pair sign-in (authenticator "snowflake_jwt"); the token is then empty.
  std::shared_ptr<const KeyPairJwt> key_pair;
  std::optional<std::string> warehouse;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> role;
  // "<protocol>://<host>:<port>"; the host defaults to "<account>.snowflakecomputing.com".
  std::string base_url;

  // Reads "account", "user", "authenticator" ("programmatic_access_token", "oauth" or
  // "snowflake_jwt"), "token", "private_key" (PEM text) or "private_key_file" (a path) with
  // "private_key_file_pwd", "warehouse", "database", "schema", "role", "host", "port", "protocol"
  // and "login_timeout" (not used). Throws ZavodizodValueError for an account that is not a host
  // name label, a missing token, a key-pair sign-in without user or readable key, "password"
  // sign-in (the SQL API has none) or another authenticator; unknown names throw
  // qorv_core::TypeError.
  static ConnectionSettings from_connection_config(const utils::AnyMap& config);
};

// A bound parameter: its Snowflake type and its text.
struct Binding {
  std::string type;
  std::string value;
};

class SqlApiClient {
 public:
  // `timeout` in seconds per request; none leaves the kit's default.
  SqlApiClient(ConnectionSettings settings, std::optional<double> timeout);

  // Runs `statement` ("?" markers bound in order to `bindings`) and returns every row of its
  // result, all partitions, in order. A statement still running (202) is polled until it ends.
  qorv_core::Task<boost::json::array> execute(std::string_view statement, const std::vector<Binding>& bindings);

  void close() { api_.close(); }
  bool is_closed() const noexcept { return api_.is_closed(); }
  const std::string& base_url() const noexcept { return api_.base_url(); }

 private:
  ConnectionSettings settings_;
  ApiClient api_;
};

}  // namespace qorv_zavodizod::provider_clients::snowflake
