#include "qorv_core/net/errors.hpp"

#include <boost/url/parse.hpp>

#include "url_text.hpp"

namespace qorv_core::net {

namespace {
const RecoveryInfo kRetryable{{"retryable", true}};
}

QORV_CORE_ERROR_INFO(NetworkError, BaseError, "NetworkError", std::nullopt,
                     std::string("A network operation failed."), RecoveryInfo{})
QORV_CORE_ERROR_INFO(ConnectionError, NetworkError, "ConnectionError", std::nullopt,
                     std::string("The connection failed."), kRetryable)
QORV_CORE_ERROR_INFO(TlsError, ConnectionError, "TlsError", std::nullopt,
                     std::string("The TLS handshake failed."), RecoveryInfo{{"retryable", false}})
QORV_CORE_ERROR_INFO(AddressNotAllowedError, ConnectionError, "AddressNotAllowedError", std::nullopt,
                     std::string("The address is not allowed."), RecoveryInfo{{"retryable", false}})
QORV_CORE_ERROR_INFO(ProxyError, ConnectionError, "ProxyError", std::nullopt,
                     std::string("The HTTP proxy refused the request."), RecoveryInfo{})
QORV_CORE_ERROR_INFO(TransportTimeoutError, TimeoutError, "TransportTimeoutError", std::nullopt,
                     std::string("The network operation timed out."), kRetryable)
QORV_CORE_ERROR_INFO(ProtocolError, NetworkError, "ProtocolError", std::nullopt,
                     std::string("The peer sent an invalid response."), RecoveryInfo{})
QORV_CORE_ERROR_INFO(StreamCutError, NetworkError, "StreamCutError", std::nullopt,
                     std::string("The response stream ended before it was complete."), kRetryable)
QORV_CORE_ERROR_INFO(RedirectError, NetworkError, "RedirectError", std::nullopt,
                     std::string("The redirect was not followed."), RecoveryInfo{})
QORV_CORE_ERROR_INFO(HttpStatusError, NetworkError, "HttpStatusError", std::nullopt,
                     std::string("The server answered with an error status."), RecoveryInfo{})

HttpStatusError::HttpStatusError(int status, std::string reason, Headers headers, std::string body,
                                 std::optional<std::string> message, DebugInfo debug_info)
    : NetworkError(static_class_info(), std::move(message), std::move(debug_info)),
      status_(status),
      reason_(std::move(reason)),
      headers_(std::move(headers)),
      body_(std::move(body)) {
  const bool retryable = status == 408 || status == 409 || status == 429 || status >= 500;
  set_recovery(RecoveryInfo{{"retryable", retryable}});
}

ProxyError::ProxyError(int status, std::optional<std::string> message, DebugInfo debug_info)
    : ConnectionError(static_class_info(), std::move(message), std::move(debug_info)), status_(status) {
  // A proxy that cannot reach the origin may manage later; refused credentials or a refused
  // destination stay refused.
  set_recovery(RecoveryInfo{{"retryable", status == 502 || status == 503 || status == 504}});
}

namespace detail {

std::string redacted(const boost::urls::url_view& u) {
  std::string out;
  if (u.has_scheme()) {
    out += u.scheme();
    out += ':';
  }
  if (u.has_authority()) {
    out += "//";
    if (u.has_userinfo()) out += "[REDACTED]@";
    out += u.encoded_host_and_port();
  }
  out += u.encoded_path();
  if (u.has_query()) {
    out += '?';
    bool first = true;
    for (auto param : u.encoded_params()) {
      if (!first) out += '&';
      first = false;
      out += param.key;
      if (param.has_value) out += "=[REDACTED]";
    }
  }
  return out;
}

}  // namespace detail

std::string redact_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    // Keep only what precedes any query or fragment, and drop user-info.
    std::string_view head = url.substr(0, url.find_first_of("?#"));
    std::string out(head);
    if (auto at = head.find('@'); at != std::string_view::npos) {
      auto scheme = head.find("://");
      out = std::string(scheme == std::string_view::npos ? std::string_view{} : head.substr(0, scheme + 3)) +
            "[REDACTED]@" + std::string(head.substr(at + 1));
    }
    if (head.size() < url.size() && url[head.size()] == '?') out += "?[REDACTED]";
    return out;
  }
  return detail::redacted(*parsed);
}

}  // namespace qorv_core::net
