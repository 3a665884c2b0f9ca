// Authentication parameters of the Google Gen AI client: API key, or service-account
// credentials for Vertex AI.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

// Service-account credentials: the identity and RSA key of a service-account key file. The key
// never appears in text forms, logs or errors.
class ServiceAccountCredentials {
 public:
  // From the parsed contents of a service-account key: "client_email" and "private_key" (PEM)
  // required, "private_key_id", "token_uri" (default Google's token endpoint) and "project_id"
  // optional. Throws ZavodizodValueError for contents that are not a usable service-account key.
  static std::shared_ptr<ServiceAccountCredentials> from_service_account_info(const AnyMap& info,
                                                                              std::vector<std::string> scopes);
  // Reads and parses a credentials file; returns the credentials and the project the file names.
  // Throws ZavodizodFileNotFoundError for a file that cannot be read, ZavodizodValueError for
  // contents that cannot be parsed.
  static std::pair<std::shared_ptr<ServiceAccountCredentials>, std::optional<std::string>> load_credentials_from_file(
      const std::string& path, std::vector<std::string> scopes);

  ~ServiceAccountCredentials();
  ServiceAccountCredentials(const ServiceAccountCredentials&) = delete;
  ServiceAccountCredentials& operator=(const ServiceAccountCredentials&) = delete;

  const std::string& client_email() const noexcept { return client_email_; }
  const std::string& token_uri() const noexcept { return token_uri_; }
  const std::vector<std::string>& scopes() const noexcept { return scopes_; }
  const std::optional<std::string>& project_id() const noexcept { return project_id_; }

  // The RS256-signed JWT bearer assertion for the token endpoint, valid for one hour from `now`.
  std::string make_assertion(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

  // ServiceAccountCredentials(client_email='...', project_id='...')
  std::string repr() const;

  // True for a key read from a file that a catalog row named under the restricted environment
  // access (KeyFilesOfATable): it goes only where application default credentials go, over https
  // to googleapis.com names.
  bool google_hosts_only() const noexcept { return google_hosts_only_; }

 private:
  struct Key;
  ServiceAccountCredentials() = default;

  std::string client_email_;
  std::optional<std::string> private_key_id_;
  std::string token_uri_;
  std::vector<std::string> scopes_;
  std::optional<std::string> project_id_;
  std::unique_ptr<Key> key_;
  bool google_hosts_only_ = false;
};

// While an object of this class lives, credential files read on its thread are a table's, not the
// caller's: a service-account key read from one keeps to Google's own hosts (google_hosts_only()),
// and a file that cannot be used is refused with one message whatever the reason, so that the
// table learns nothing of which files exist or what they hold. The catalogs hold one while they
// build a row under the restricted environment access.
class KeyFilesOfATable {
 public:
  KeyFilesOfATable();
  ~KeyFilesOfATable();
  KeyFilesOfATable(const KeyFilesOfATable&) = delete;
  KeyFilesOfATable& operator=(const KeyFilesOfATable&) = delete;
  static bool active() noexcept;

 private:
  bool outer_;
};

inline constexpr std::string_view GOOGLE_TOKEN_URI = "https://oauth2.googleapis.com/token";

// {"api_key": key} for Gen AI; {"vertexai": true, "credentials": <ServiceAccountCredentials leaf>,
// "project": ..., "location": ...} for Vertex AI; {} when nothing is given. Throws
// ZavodizodValueError when more than one of the three credentials settings is given (an empty
// text or map counts as given).
AnyMap build_google_auth_params(const std::optional<std::string>& api_key,
                                const std::optional<std::string>& credentials_path,
                                const std::optional<AnyMap>& credentials_info, const std::optional<std::string>& project_id,
                                const std::optional<std::string>& location);

}  // namespace qorv_zavodizod::utils
