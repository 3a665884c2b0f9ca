// RSASSA-PKCS1-v1_5 with SHA-256 on OpenSSL, the signature of RS256 tokens.
#pragma once

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace qorv_zavodizod::utils {

// The signature of `input` under the private key `key`; none when OpenSSL fails.
std::optional<std::string> rs256_signature(EVP_PKEY* key, std::string_view input);

}  // namespace qorv_zavodizod::utils
