// Where AWS credentials come from, in the order the AWS SDKs look:
//  1. the given key pair (with its session token);
//  2. the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN (passed over when
//     a profile is given in code; AWS_PROFILE does not);
//  3. the shared files at the profile (the given one, else AWS_PROFILE, else "default"):
//     ~/.aws/credentials (AWS_SHARED_CREDENTIALS_FILE) and ~/.aws/config (AWS_CONFIG_FILE, "[profile x]"
//     sections), merged, the credentials file winning. A profile with role_arn assumes that role
//     through STS from its source_profile (roles chain; a loop is refused) or its credential_source
//     ("Environment", "Ec2InstanceMetadata", "EcsContainer"), or from its web_identity_token_file;
//     one with sso_session (or the legacy sso_start_url keys) gets role credentials from the SSO
//     portal with the token cached under ~/.aws/sso/cache; then static keys; then credential_process;
//  4. web identity: AWS_WEB_IDENTITY_TOKEN_FILE with AWS_ROLE_ARN (STS AssumeRoleWithWebIdentity);
//  5. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, or _FULL_URI on a loopback or
//     container host, with AWS_CONTAINER_AUTHORIZATION_TOKEN or _TOKEN_FILE;
//  6. instance metadata (IMDSv2), unless AWS_EC2_METADATA_DISABLED is "true".
// Temporary credentials are fetched on first use, cached process-wide per source and fetched again
// shortly before they expire; one fetch serves every call waiting meanwhile. Credentials that
// arrive already expired are refused ("botocore.exceptions.CredentialRetrievalError").
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_clients/aws/sigv4.hpp"
#include "qorv_core/task.hpp"

namespace qorv_core::net {
class HttpClient;
}

namespace qorv_zavodizod::provider_clients::aws {

struct CredentialArgs {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  // None: AWS_PROFILE, else "default".
  std::optional<std::string> profile;
  // The client's region: STS is called there unless the profile names one.
  std::optional<std::string> region{};
};

// Where the network sources are reached. An override given here passes over the environment's
// endpoint variables (endpoints.hpp), which pass over the services' own addresses.
struct CredentialEndpoints {
  // Transport for STS, the SSO portal and the metadata services; none makes a private one.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
  // None: AWS_ENDPOINT_URL_STS, else AWS_ENDPOINT_URL, else https://sts.<region>.amazonaws.com
  // (https://sts.amazonaws.com for the legacy regions when AWS_STS_REGIONAL_ENDPOINTS is "legacy").
  std::optional<std::string> sts_url{};
  // None: AWS_ENDPOINT_URL_SSO, else AWS_ENDPOINT_URL, else https://portal.sso.<sso_region>.amazonaws.com.
  std::optional<std::string> sso_portal_url{};
  // Origin that AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is appended to; none: http://169.254.170.2.
  std::optional<std::string> container_url{};
  // None: AWS_EC2_METADATA_SERVICE_ENDPOINT, else the address of
  // AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE (http://169.254.169.254 or http://[fd00:ec2::254]).
  std::optional<std::string> imds_url{};
  // Per request to STS and the SSO portal.
  std::chrono::milliseconds service_timeout{60'000};
  // Per request to the container and instance metadata services, so a laptop does not stall.
  std::chrono::milliseconds metadata_timeout{1000};
  // A credential_process that runs longer is stopped.
  std::chrono::milliseconds process_timeout{60'000};
};

// Credentials are fetched again this long before they expire.
inline constexpr std::chrono::minutes CREDENTIAL_REFRESH_MARGIN{5};
// Longest credential_process output read, in bytes.
inline constexpr std::size_t MAX_PROCESS_OUTPUT_BYTES = 64 * 1024;

class CredentialProvider {
 public:
  virtual ~CredentialProvider() = default;
  // Credentials valid for at least CREDENTIAL_REFRESH_MARGIN (or without expiry). Failures are
  // AwsErrors under the SDK's names; secrets are masked in them.
  virtual qorv_core::Task<Credentials> get() = 0;
  // The SDK's name of the source: "explicit", "env", "shared-credentials-file", "config-file",
  // "assume-role", "assume-role-with-web-identity", "sso", "custom-process", "container-role",
  // "iam-role".
  virtual std::string_view method() const noexcept = 0;
  // Every key id, secret key and session token this source (and the source it assumes a role
  // from) has handed out, for masking. The SSO, web identity and container tokens a fetch uses
  // are masked in that fetch's own errors.
  virtual std::vector<std::string> secrets() const = 0;
};

// The source the chain above selects. Reads the environment and the shared files now; network
// sources are reached at the first get(). Throws AwsError
// "botocore.exceptions.PartialCredentialsError" when a source holds only half of a pair,
// "...ProfileNotFound" for a named profile the files lack, "...InvalidConfigError" for a
// source_profile loop ("Infinite loop in credential configuration detected...") and for a role
// profile without a usable source, and "...NoCredentialsError" when nothing is found (instance
// metadata disabled). Empty values count as absent.
std::shared_ptr<CredentialProvider> credential_chain(const CredentialArgs& args,
                                                     const CredentialEndpoints& endpoints = {});

// The chain's credentials, blocking the calling thread (not for use on an event loop).
Credentials resolve_credentials(const CredentialArgs& args, const CredentialEndpoints& endpoints = {});

// The region: `given`, else AWS_REGION, else AWS_DEFAULT_REGION, else the profile's "region"
// (profile as for credentials); none when no source names one.
std::optional<std::string> resolve_region(const std::optional<std::string>& given,
                                          const std::optional<std::string>& profile = std::nullopt);

// Drops every cached temporary credential (tests).
void clear_credential_cache();

}  // namespace qorv_zavodizod::provider_clients::aws
