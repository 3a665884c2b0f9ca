// Which provider-given URLs a client follows with its credentials.
#include <gtest/gtest.h>

#include "provider_clients/api_client.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace followed_url_test {

using qorv_zavodizod::provider_clients::path_under_base;

// A URL is accepted only if scheme, host, port and base path all match. What comes back is the
// path relative to the base, ready to be requested through the client.
TEST(PathUnderBase, FollowsOnlyUrlsUnderTheBase) {
  // An empty path means the URL must not be followed.
  struct Case {
    const char* base;
    const char* url;
    std::optional<std::string> path;
  };
  // In the second case, letter case and the default port 443 make no difference and the query is
  // kept. In the third, "/proxy" is stripped, leaving "/v1/r". "/proxyless" shares the prefix text
  // but not the segment, and dot segments are refused in plain and percent-encoded form.
  const std::vector<Case> cases{
      {"https://api.example.com", "https://api.example.com/v1/batches/b1/results", "/v1/batches/b1/results"},
      {"https://api.example.com/", "HTTPS://API.Example.com:443/v1/r?page=2", "/v1/r?page=2"},
      {"http://127.0.0.1:8080/proxy/", "http://127.0.0.1:8080/proxy/v1/r", "/v1/r"},
      {"https://api.example.com", "https://api.example.com.evil.test/v1/r", std::nullopt},
      {"https://api.example.com", "http://api.example.com/v1/r", std::nullopt},
      {"https://api.example.com", "https://api.example.com:8443/v1/r", std::nullopt},
      {"https://api.example.com", "https://user@api.example.com/v1/r", std::nullopt},
      {"http://127.0.0.1:8080/proxy", "http://127.0.0.1:8080/proxyless/v1/r", std::nullopt},
      {"http://127.0.0.1:8080/proxy", "http://127.0.0.1:8080/other/v1/r", std::nullopt},
      {"http://127.0.0.1:8080/proxy", "http://127.0.0.1:8080/proxy/../admin", std::nullopt},
      {"http://127.0.0.1:8080/proxy", "http://127.0.0.1:8080/proxy/%2E%2E/admin", std::nullopt},
      {"https://api.example.com", "/v1/batches/b1/results", std::nullopt},
      {"https://api.example.com", "not a url", std::nullopt},
  };
  // The base and URL are printed on failure, since the cases share one assertion.
  for (const auto& c : cases) EXPECT_EQ(path_under_base(c.base, c.url), c.path) << c.base << " " << c.url;
}

}  // namespace followed_url_test

}  // namespace QORV_UNITY_ID
