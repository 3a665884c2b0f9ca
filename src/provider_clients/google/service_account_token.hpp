// OAuth access tokens for Google APIs. AccessTokenSource caches a token until shortly before it
// expires and shares it between every source on the same credentials, so clients rebuilt per
// operation sign in once; concurrent callers wait for one exchange. ServiceAccountTokenSource
// exchanges an RS256 JWT assertion at the credentials' token endpoint; the application default
// credentials sources are in default_credentials.hpp. Neither assertions, refresh tokens nor access
// tokens appear in errors or logs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../api_client.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/google.hpp"

namespace qorv_zavodizod::provider_clients::google {

// Scope requested for Gemini on Vertex AI and for other Cloud APIs.
inline constexpr std::string_view CLOUD_PLATFORM_SCOPE = "https://www.googleapis.com/auth/cloud-platform";
// A cached token is renewed this long before the expiry the endpoint announced.
inline constexpr std::chrono::seconds TOKEN_REFRESH_MARGIN{60};
// What a token exchange's reply (a few kilobytes) may cost: its decoded body and its document.
inline constexpr std::size_t MAX_TOKEN_REPLY_BYTES = std::size_t{1} << 20;

class AccessTokenSource : public std::enable_shared_from_this<AccessTokenSource> {
 public:
  virtual ~AccessTokenSource();
  AccessTokenSource(const AccessTokenSource&) = delete;
  AccessTokenSource& operator=(const AccessTokenSource&) = delete;

  // A valid access token: the cached one, or a new one (one exchange for every caller waiting
  // meanwhile, which a cancelled caller leaves to the others; a source owned by a shared_ptr is
  // kept to the exchange's end, one that is not keeps its first caller waiting there). An error
  // reply raises GoogleError ("google.genai.errors.Unauthenticated" for 400/401 from a token
  // endpoint).
  qorv_core::Task<std::string> token();
  // The project the credentials name, if any.
  virtual std::optional<std::string> project() const { return std::nullopt; }
  // "service_account", "authorized_user" or "compute_engine".
  virtual std::string_view kind() const noexcept = 0;
  // The credentials' own secrets and every access token handed out, for masking.
  std::vector<std::string> secrets() const;

  // The token() of a shared source in the form AuthPolicy::oauth takes.
  static std::function<qorv_core::Task<std::string>()> as_function(std::shared_ptr<AccessTokenSource> source);
  // AuthPolicy::oauth over a shared source; its tokens are masked in the client's errors.
  static AuthPolicy auth_policy(std::shared_ptr<AccessTokenSource> source);

  // Drops every cached token (tests).
  static void clear_cache();

  // The token shared by every source with one cache key.
  struct Cache;

 protected:
  struct Fetched {
    std::string token;
    std::chrono::seconds expires_in{3600};
  };
  // Sources with equal keys share their cache while any of them lives.
  explicit AccessTokenSource(const std::string& cache_key);
  // One exchange with the token endpoint.
  virtual qorv_core::Task<Fetched> fetch() = 0;
  // The access token of a token endpoint's JSON reply ({"access_token", "expires_in"}).
  static Fetched read_token_reply(const ApiClient& api, const qorv_core::net::HttpResponse& response);

  // Masked besides the tokens (refresh token, client secret).
  std::vector<std::string> fixed_secrets_;

 private:
  std::shared_ptr<Cache> cache_;
};

struct ServiceAccountTokenOptions {
  // A caller-owned transport (tests point it at a local endpoint); none makes a private one.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  // Replaces the credentials' token_uri.
  std::optional<std::string> token_uri{};
  // Seconds for the exchange; none gives the kit's default.
  std::optional<double> timeout{};
};

class ServiceAccountTokenSource final : public AccessTokenSource {
 public:
  explicit ServiceAccountTokenSource(std::shared_ptr<const utils::ServiceAccountCredentials> credentials,
                                     ServiceAccountTokenOptions options = {});
  ~ServiceAccountTokenSource() override;

  std::optional<std::string> project() const override { return credentials_->project_id(); }
  std::string_view kind() const noexcept override { return "service_account"; }

 private:
  qorv_core::Task<Fetched> fetch() override;

  std::shared_ptr<const utils::ServiceAccountCredentials> credentials_;
  ServiceAccountTokenOptions options_;
};

// Kind "google.genai.errors.Unauthenticated" for 400 and 401 from a token endpoint.
const ErrorPolicy& token_error_policy();

}  // namespace qorv_zavodizod::provider_clients::google
