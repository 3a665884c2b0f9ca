// Asynchronous client of Perplexity's decisions endpoint over the shared ApiClient. The API key
// travels with each request as its Authorization header; the client never retries.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "../api_client.hpp"
#include "../api_key.hpp"
#include "qorv_core/net/headers.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::perplexity {

inline constexpr std::string_view API_KEY_ENV = "PERPLEXITY_API_KEY";
inline constexpr std::string_view API_URL = "https://api.perplexity.ai";
inline constexpr KeyVariable API_KEY_VARIABLE{.name = API_KEY_ENV, .home_url = API_URL};
inline constexpr std::string_view DECISIONS_PATH = "/v1/decisions";

struct ClientOptions {
  // Seconds per connect and read and for the whole call; none gives DEFAULT_TIMEOUT_SECONDS.
  std::optional<double> timeout{};
  // A caller-owned transport, left open by close(); none makes a private one.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
};

class PerplexityClient {
 public:
  explicit PerplexityClient(ClientOptions options);
  // From keyword arguments: "timeout" and "http_client" (an object leaf holding a qorv_core
  // HttpClient). Null entries count as absent; any other name throws qorv_core::TypeError.
  static std::shared_ptr<PerplexityClient> from_kwargs(const utils::AnyMap& kwargs);

  PerplexityClient(const PerplexityClient&) = delete;
  PerplexityClient& operator=(const PerplexityClient&) = delete;

  // POST of `body` as it is (no member is read as a request option) with `headers` added. Error
  // statuses raise the status error ("httpx.HTTPStatusError"); the reply's JSON is returned.
  qorv_core::Task<boost::json::value> post_decisions(const boost::json::object& body,
                                                     const qorv_core::net::Headers& headers);

  qorv_core::Task<void> aclose() {
    api_.close();
    co_return;
  }
  bool is_closed() const noexcept { return api_.is_closed(); }
  std::optional<std::chrono::milliseconds> timeout() const noexcept { return api_.timeout(); }
  const qorv_core::net::HttpClient& http_client() const noexcept { return api_.http_client(); }

 private:
  ApiClient api_;
};

}  // namespace qorv_zavodizod::provider_clients::perplexity
