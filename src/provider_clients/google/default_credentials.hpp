// Application default credentials, looked up in Google's documented order:
//  1. GOOGLE_APPLICATION_CREDENTIALS: a service-account key file, or an "authorized_user" file
//     (refresh-token grant at its token_uri);
//  2. the gcloud file: $CLOUDSDK_CONFIG or ~/.config/gcloud, application_default_credentials.json;
//  3. the metadata server of Google's compute platforms (GCE_METADATA_HOST, else
//     metadata.google.internal), unless NO_GCE_CHECK is "true"; its token endpoint is asked with
//     the "Metadata-Flavor: Google" header under a short time limit.
// The project comes from GOOGLE_CLOUD_PROJECT (or GCLOUD_PROJECT), else from the credentials (the
// key's project_id, the user file's quota_project_id, the metadata server's project).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "service_account_token.hpp"

namespace qorv_zavodizod::provider_clients::google {

inline constexpr std::string_view DEFAULT_METADATA_HOST = "metadata.google.internal";

struct DefaultCredentialsOptions {
  // Transport of the token exchanges; none makes a private one.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  // Seconds per token exchange; none gives the kit's default.
  std::optional<double> timeout{};
  // Replaces the metadata server's "host[:port]" (tests); never read from our own settings.
  std::optional<std::string> metadata_host{};
  // Per request to the metadata server, so that a laptop does not stall.
  std::chrono::milliseconds metadata_timeout{3000};
};

// A user's OAuth client and refresh token (gcloud's "authorized_user" file).
class AuthorizedUserTokenSource final : public AccessTokenSource {
 public:
  // From the file's contents: "client_id", "client_secret" and "refresh_token" required,
  // "token_uri" (default Google's) and "quota_project_id" optional. Throws ZavodizodValueError for
  // contents that lack one of the three.
  AuthorizedUserTokenSource(const boost::json::object& info, DefaultCredentialsOptions options);

  std::optional<std::string> project() const override { return quota_project_; }
  std::string_view kind() const noexcept override { return "authorized_user"; }

 private:
  qorv_core::Task<Fetched> fetch() override;

  std::string client_id_;
  std::string client_secret_;
  std::string refresh_token_;
  std::string token_uri_;
  std::optional<std::string> quota_project_;
  DefaultCredentialsOptions options_;
};

// The default service account of a Google compute platform, through its metadata server.
class MetadataTokenSource final : public AccessTokenSource {
 public:
  explicit MetadataTokenSource(DefaultCredentialsOptions options);

  std::string_view kind() const noexcept override { return "compute_engine"; }
  // The metadata server's project id (project/project-id).
  qorv_core::Task<std::string> fetch_project();
  const std::string& host() const noexcept { return host_; }

 private:
  qorv_core::Task<Fetched> fetch() override;
  // GET of a metadata path; the reply must carry "Metadata-Flavor: Google".
  qorv_core::Task<qorv_core::net::HttpResponse> get(std::string path);

  std::string host_;
  DefaultCredentialsOptions options_;
};

struct DefaultCredentials {
  std::shared_ptr<AccessTokenSource> source;
  // GOOGLE_CLOUD_PROJECT, else the credentials' project; for the metadata server, read from it.
  std::optional<std::string> project;
};

// The lookup above. A named file that is missing, unreadable or of another type, and the end of
// the lookup without credentials, throw GoogleError "google.genai.errors.Unauthenticated" with
// Google's "Your default credentials were not found" guidance. With `need_project` and no project
// otherwise, the metadata server is asked for it (blocking, within its time limit).
DefaultCredentials find_default_credentials(const DefaultCredentialsOptions& options, bool need_project);

// True when application default credentials may go to `url`: https on a googleapis.com name
// (regional, multi-region and private service connect names included).
bool default_credentials_go_to(std::string_view url);

// Where credentials that keep to Google's own hosts come from.
enum class KeyOrigin {
  ambient,     // the application default credentials
  table_file,  // a key file a catalog row named (utils::KeyFilesOfATable)
};

// Throws GoogleError "google.genai.errors.Unauthenticated" unless default_credentials_go_to(url),
// before anything is looked up or sent; the message names what to pass instead.
void refuse_foreign_host(std::string_view url, KeyOrigin origin = KeyOrigin::ambient);

}  // namespace qorv_zavodizod::provider_clients::google
