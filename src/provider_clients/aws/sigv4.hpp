// AWS Signature Version 4 for the runtime APIs: canonical request, string to sign and the
// Authorization header, and a signing hook for ApiClient.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "../api_client.hpp"
#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/http.hpp"

namespace qorv_zavodizod::provider_clients::aws {

// A resolved key pair; the session token is empty for long-term keys.
struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

// What a request is signed over. `path` and `query` are as sent (percent-encoded, no "?").
struct SigningInput {
  std::string_view method;
  std::string_view path;
  std::string_view query;
  // Every header here is signed.
  const qorv_core::net::Headers* headers = nullptr;
  std::string_view body;
};

struct SigningScope {
  std::string_view region;
  std::string_view service;
  // "YYYYMMDDTHHMMSSZ".
  std::string_view amz_date;
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
};

// The signature of a request. The path is encoded once more (the rule of every service but S3) and
// never normalised: "." and ".." segments and repeated slashes are signed as sent.
Signature compute_signature(const SigningInput& input, const SigningScope& scope, const Credentials& credentials);

// "YYYYMMDDTHHMMSSZ" of a UTC time.
std::string amz_date(std::chrono::system_clock::time_point time);

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view data);

// Signs a final request in place: sets Host (from the URL, with a non-default port), X-Amz-Date,
// X-Amz-Security-Token when the credentials have one, and Authorization. Headers that proxies
// may rewrite (User-Agent, Expect) are not signed.
void sign_request(qorv_core::net::HttpRequest& request, const Credentials& credentials, std::string_view region,
                  std::string_view service, std::chrono::system_clock::time_point now);

// An ApiClient policy signing every request; the key id, the secret and the session token are masked
// in errors.
AuthPolicy signing_policy(std::shared_ptr<const Credentials> credentials, std::string region, std::string service);

class CredentialProvider;
// As above with the credentials of `provider`, asked for at each request (temporary credentials
// are refreshed there); every secret it has handed out is masked. A source that does not answer in
// time fails the request with APITimeoutError naming the source (its AwsError the cause); its other
// failures pass unchanged.
AuthPolicy signing_policy(std::shared_ptr<CredentialProvider> provider, std::string region, std::string service);

}  // namespace qorv_zavodizod::provider_clients::aws
