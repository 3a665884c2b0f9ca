// Test certificate authority: a CA and a server certificate made with OpenSSL at run time.
#pragma once

#include <string>
#include <vector>

namespace qorv_test {

struct TestCertificates {
  std::string ca_pem;    // CA certificate to trust
  std::string cert_pem;  // server certificate, signed by the CA
  std::string key_pem;   // server private key
};

// The server certificate names each host (a DNS name, or an IP address literal).
TestCertificates make_test_certificates(const std::vector<std::string>& hosts);

}  // namespace qorv_test
