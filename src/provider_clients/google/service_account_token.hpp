// OAuth access tokens for service-account credentials: an RS256 JWT assertion exchanged at the
// credentials' token endpoint, cached per credentials object until shortly before it expires.
// Every source built on the same credentials shares that cache, so clients rebuilt per operation
// sign in once. Neither the assertion nor the token appears in errors or logs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "../api_client.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/google.hpp"

namespace qorv_zavodizod::provider_clients::google {

// Scope requested for Gemini on Vertex AI and for other Cloud APIs.
inline constexpr std::string_view CLOUD_PLATFORM_SCOPE = "https://www.googleapis.com/auth/cloud-platform";
// A cached token is renewed this long before the expiry the endpoint announced.
inline constexpr std::chrono::seconds TOKEN_REFRESH_MARGIN{60};

struct ServiceAccountTokenOptions {
  // A caller-owned transport (tests point it at a local endpoint); none makes a private one.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  // Replaces the credentials' token_uri.
  std::optional<std::string> token_uri{};
  // Seconds for the exchange; none gives the kit's default.
  std::optional<double> timeout{};
};

class ServiceAccountTokenSource {
 public:
  explicit ServiceAccountTokenSource(std::shared_ptr<const utils::ServiceAccountCredentials> credentials,
                                     ServiceAccountTokenOptions options = {});
  ~ServiceAccountTokenSource();
  ServiceAccountTokenSource(const ServiceAccountTokenSource&) = delete;
  ServiceAccountTokenSource& operator=(const ServiceAccountTokenSource&) = delete;

  // A valid access token: the cached one, or a new one from the token endpoint. An error reply
  // raises GoogleError ("google.genai.errors.Unauthenticated" for 400/401 from the endpoint).
  qorv_core::Task<std::string> token();

  // The token() of a shared source in the form AuthPolicy::oauth takes.
  static std::function<qorv_core::Task<std::string>()> as_function(std::shared_ptr<ServiceAccountTokenSource> source);
  // AuthPolicy::oauth over a shared source.
  static AuthPolicy auth_policy(std::shared_ptr<ServiceAccountTokenSource> source);

  // Drops every cached token (tests).
  static void clear_cache();

  // The token shared by every source on one credentials object.
  struct Cache;

 private:
  std::shared_ptr<const utils::ServiceAccountCredentials> credentials_;
  std::shared_ptr<Cache> cache_;
  ServiceAccountTokenOptions options_;
};

}  // namespace qorv_zavodizod::provider_clients::google
