/*
 * Supplies the transport that the token refresh falls back on when the settings name none: a
 * function that POSTs a form body and returns status and text.
 */
#include "http_transport.hpp"

#include <memory>

#include "qorv_core/net/http.hpp"

namespace qorv_zavodizod::schema {

OAuthCredentials::Transport default_http_transport(std::chrono::milliseconds timeout) {
  // A coroutine that takes references: the caller must keep both strings, and the function object
  // that holds timeout, alive until the call finishes.
  return [timeout](const std::string& url, const std::string& body) -> qorv_core::Task<OAuthHttpResponse> {
    // The client secret and refresh token never go to another origin.
    qorv_core::net::HttpClient client(qorv_core::net::HttpClientOptions{.connect_timeout = timeout,
                                                                        .read_timeout = timeout,
                                                                        .total_timeout = timeout,
                                                                        .redirects = qorv_core::net::RedirectMode::same_origin,
                                                                        .keep_alive = false});
    // Error statuses come back as responses, leaving the refresh to raise its own failure.
    auto response = co_await client.request({.method = "POST",
                                             .url = url,
                                             .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                                             .body = body,
                                             .throw_on_status = false});
    co_return OAuthHttpResponse{response.status, std::move(response.body)};
  };
}

}  // namespace qorv_zavodizod::schema
