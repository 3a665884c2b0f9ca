// Credentials related schemas.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "qorv_core/concurrency.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

inline constexpr std::string_view GOOGLE_OAUTH_TOKEN_URL = "https://oauth2.googleapis.com/token";
// Seconds before expiry at which a cached token is refreshed.
inline constexpr int EXPIRES_IN_BUFFER = 300;

// Text that shows a fixed mask in every text and serialised form.
class SecretStr {
 public:
  static constexpr std::string_view MASK = "**********";

  explicit SecretStr(std::string value) : value_(std::move(value)) {}
  const std::string& get_secret_value() const noexcept { return value_; }
  std::string str() const { return std::string(MASK); }
  std::string repr() const { return "SecretStr('" + std::string(MASK) + "')"; }

  friend bool operator==(const SecretStr&, const SecretStr&) = default;

 private:
  std::string value_;
};

struct OAuthHttpResponse {
  int status = 0;
  std::string body;
};
// Sends one POST of an application/x-www-form-urlencoded body and returns the response.
// Transport failures propagate unchanged.
using OAuthTransport = std::function<qorv_core::Task<OAuthHttpResponse>(const std::string& url, const std::string& body)>;

struct OAuthSettings {
  // The token endpoint; HTTPS except for loopback hosts.
  std::string token_url = std::string(GOOGLE_OAUTH_TOKEN_URL);
  // Bound on one refresh request; on expiry the refresh fails with qorv_core::TimeoutError.
  std::chrono::milliseconds timeout{30000};
  // Empty: the library's HTTP client.
  OAuthTransport transport{};
  // Wall clock in seconds since the Unix epoch; empty: the system clock.
  std::function<double()> clock{};
};

// Defines OAuth credentials for MCP connectors: client credentials and a refresh token from
// which short-lived access tokens are obtained and cached until shortly before they expire.
// At most one refresh per object is in flight; every get_access_token call holds the lock.
class OAuthCredentials {
 public:
  using HttpResponse = OAuthHttpResponse;
  using Transport = OAuthTransport;
  using Settings = OAuthSettings;

  // Throws utils::ValidationError for a token URL that is not HTTPS (loopback hosts excepted).
  static std::shared_ptr<OAuthCredentials> create(SecretStr client_id, SecretStr client_secret,
                                                  SecretStr refresh_token, Settings settings = {});
  // Requires the text fields "client_id", "client_secret" and "refresh_token".
  static std::shared_ptr<OAuthCredentials> model_validate(const utils::AnyMap& data, Settings settings = {});

  const SecretStr& client_id() const noexcept { return client_id_; }
  const SecretStr& client_secret() const noexcept { return client_secret_; }
  const SecretStr& refresh_token() const noexcept { return refresh_token_; }

  // The cached access token, refreshed first when absent or expiring. Throws
  // ZavodizodValueError when the endpoint refuses or answers without a usable token.
  qorv_core::Task<std::string> get_access_token();

  bool _is_expiring() const;
  qorv_core::Task<void> _refresh_access_token();

  // Text and serialised forms show the mask in place of every secret.
  std::string repr() const;
  boost::json::object to_json() const;

  OAuthCredentials(const OAuthCredentials&) = delete;
  OAuthCredentials& operator=(const OAuthCredentials&) = delete;

 private:
  OAuthCredentials(SecretStr client_id, SecretStr client_secret, SecretStr refresh_token, Settings settings);
  double now() const;

  SecretStr client_id_;
  SecretStr client_secret_;
  SecretStr refresh_token_;
  Settings settings_;
  std::optional<std::string> access_token_;
  std::optional<double> expires_at_;
  qorv_core::AsyncMutex refresh_lock_;
};

}  // namespace qorv_zavodizod::schema
