// An RSA key pair made once per test run: the private key in PEM form for service-account
// contents, and the key object to verify what was signed with it.
#pragma once

#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qorv_test {

struct TestRsaKey {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ~TestRsaKey() { EVP_PKEY_free(pkey); }
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
};

inline const TestRsaKey& test_rsa_key() {
  static const TestRsaKey key;
  return key;
}

}  // namespace qorv_test
