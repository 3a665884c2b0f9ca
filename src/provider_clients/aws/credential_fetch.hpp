// The fetches behind the temporary AWS credential sources: STS AssumeRole and
// AssumeRoleWithWebIdentity, the SSO portal's GetRoleCredentials, the container and instance
// metadata services, and credential_process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "provider_clients/aws/credentials.hpp"
#include "qorv_core/task.hpp"

namespace qorv_zavodizod::provider_clients::aws {

struct TimedCredentials {
  Credentials credentials;
  // None: the credentials do not expire.
  std::optional<std::chrono::system_clock::time_point> expiration{};
};

// "2026-01-02T03:04:05Z", with optional fractional seconds and a "+HH:MM" offset in place of "Z".
std::optional<std::chrono::system_clock::time_point> parse_aws_timestamp(std::string_view text);

struct RoleRequest {
  std::string role_arn;
  std::string session_name;
  std::optional<std::string> external_id{};
  std::optional<int> duration_seconds{};
  // STS is called and signed in this region.
  std::string region;
  // The global endpoint https://sts.amazonaws.com, signed for us-east-1 (AWS_STS_REGIONAL_ENDPOINTS
  // "legacy"); not used when CredentialEndpoints::sts_url is set.
  bool global_endpoint = false;
};

// STS AssumeRole signed with `source`. A refusal is "botocore.exceptions.ClientError" for the
// AssumeRole operation.
qorv_core::Task<TimedCredentials> fetch_assume_role(const CredentialEndpoints& endpoints,
                                                    std::shared_ptr<qorv_core::net::HttpClient> http,
                                                    const Credentials& source, const RoleRequest& request);

// STS AssumeRoleWithWebIdentity with the token read from `token_file` (again at each fetch).
qorv_core::Task<TimedCredentials> fetch_web_identity(const CredentialEndpoints& endpoints,
                                                     std::shared_ptr<qorv_core::net::HttpClient> http,
                                                     const std::string& token_file, const RoleRequest& request);

struct SsoRequest {
  // The cache key: the sso_session name, or the start URL of a legacy profile.
  std::string cache_key;
  std::string start_url;
  std::string sso_region;
  std::string account_id;
  std::string role_name;
  // The directory holding the token cache (~/.aws/sso/cache).
  std::string cache_dir;
};

// The cached SSO token, then the portal's GetRoleCredentials. A missing token is
// "botocore.exceptions.SSOTokenLoadError", an expired or refused one
// "botocore.exceptions.UnauthorizedSSOTokenError".
qorv_core::Task<TimedCredentials> fetch_sso(const CredentialEndpoints& endpoints,
                                            std::shared_ptr<qorv_core::net::HttpClient> http,
                                            const SsoRequest& request);

// GET `url` with the optional Authorization value. Failures, an Authorization value holding CR or
// LF among them (refused before anything is sent), are "botocore.exceptions.CredentialRetrievalError".
qorv_core::Task<TimedCredentials> fetch_container(const CredentialEndpoints& endpoints,
                                                  std::shared_ptr<qorv_core::net::HttpClient> http,
                                                  const std::string& url, std::optional<std::string> authorization);

// IMDSv2: a session token, the role name, then the role's credentials. An unreachable or silent
// service is "botocore.exceptions.NoCredentialsError" within endpoints.metadata_timeout per step.
qorv_core::Task<TimedCredentials> fetch_instance(const CredentialEndpoints& endpoints,
                                                 std::shared_ptr<qorv_core::net::HttpClient> http);

// Runs `command` (split as a POSIX shell splits words, run without a shell) off the event loop and
// reads its JSON output ("Version": 1, "AccessKeyId", "SecretAccessKey", optional "SessionToken" and
// "Expiration"). Failures are "botocore.exceptions.CredentialRetrievalError"; a failed process's error
// output becomes the message as process_error_text() gives it.
qorv_core::Task<TimedCredentials> fetch_process(const std::string& command, std::chrono::milliseconds limit);

// Longest part of a failed process's error output that goes into its error, in bytes.
inline constexpr std::size_t MAX_PROCESS_ERROR_BYTES = 1024;

// A failed process's error output as its error shows it: control characters and escape sequences
// removed (line breaks become blanks), `secrets` masked, cut to MAX_PROCESS_ERROR_BYTES.
std::string process_error_text(std::string_view err, std::span<const std::string> secrets);

}  // namespace qorv_zavodizod::provider_clients::aws
