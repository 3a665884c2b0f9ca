// Where AWS credentials come from, in order: the given key pair, the environment
// (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN), then the shared credentials
// file (AWS_SHARED_CREDENTIALS_FILE or ~/.aws/credentials) at the profile AWS_PROFILE or "default".
// Only static keys are read; single sign-on, credential processes, container and instance
// metadata are not sources here.
#pragma once

#include <optional>
#include <string>

#include "provider_clients/aws/sigv4.hpp"

namespace qorv_zavodizod::provider_clients::aws {

struct CredentialArgs {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  // None: AWS_PROFILE, else "default".
  std::optional<std::string> profile;
};

// Throws AwsError "botocore.exceptions.PartialCredentialsError" when a source holds only half of a
// pair, "botocore.exceptions.ProfileNotFound" for a named profile the file lacks, and
// "botocore.exceptions.NoCredentialsError" when no source has keys. Empty values count as absent.
Credentials resolve_credentials(const CredentialArgs& args);

}  // namespace qorv_zavodizod::provider_clients::aws
