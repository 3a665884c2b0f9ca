/*
 * Signs with OpenSSL's one-shot digest interface, in two passes over one context: the first asks
 * for the size, the second writes the signature.
 */
#include "utils/rs256.hpp"

namespace qorv_zavodizod::utils {

std::optional<std::string> rs256_signature(EVP_PKEY* key, std::string_view input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string signature;
  std::size_t length = 0;
  // With a null buffer, EVP_DigestSign only stores the largest possible size in `length`.
  bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(ctx, nullptr, &length, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) == 1;
  if (ok) {
    signature.resize(length);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // The second pass sets `length` to the bytes written, which may be fewer.
    signature.resize(length);
  }
  // Reached on success and failure alike; a null context is accepted.
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return signature;
}

}  // namespace qorv_zavodizod::utils
