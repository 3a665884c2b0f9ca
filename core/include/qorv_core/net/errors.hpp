// Typed transport errors. Messages name the method and a redacted URL, never header values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/headers.hpp"

namespace qorv_core::net {

// The URL without user-info and fragment, each query value replaced by "[REDACTED]".
std::string redact_url(std::string_view url);

// Secrets shorter than this are not masked: they would hide ordinary words.
inline constexpr std::size_t MIN_MASKED_SECRET_BYTES = 4;

// The forms of `secret` a peer's echo can show: as given, percent-encoded (upper- and lower-case
// hex, "+" for a space as forms write it) and JSON-escaped (as most encoders write it, with "\/"
// for "/", with \u escapes for non-ASCII and for "<", ">", "&"). Each form once, the raw one first.
std::vector<std::string> secret_forms(std::string_view secret);

// Every form of every secret of MIN_MASKED_SECRET_BYTES or more, longest first: what mask_secrets
// looks for, to be computed once when many texts are masked with the same secrets.
std::vector<std::string> masked_forms(std::span<const std::string> secrets);

// Replaces every occurrence of a secret, in any of its forms, with "***".
void mask_secrets(std::string& text, std::span<const std::string> secrets);
// As mask_secrets, with forms from masked_forms(): each form in turn over what the earlier ones
// left, its matches left to right. Linear in the text for each form.
void mask_forms(std::string& text, std::span<const std::string> forms);
// The start of `text`, masked with `forms` (from masked_forms()), that cutting to `bound` bytes
// needs: its first `bound` + 1 bytes are those of the whole text masked, so an echo across the bound,
// or one that earlier masks pull inside it, is hidden whole. Longer than `bound` when the text goes
// on; a long text is scanned only as far as that takes (about `bound` plus the forms' lengths).
std::string masked_head(std::string_view text, std::span<const std::string> forms, std::size_t bound);

// Base of the transport failures (except timeouts, which derive from qorv_core::TimeoutError).
class NetworkError : public BaseError, public OSErrorKind {
  QORV_CORE_ERROR_BODY(NetworkError, BaseError)
};

// The connection could not be opened or broke before a response arrived.
class ConnectionError : public NetworkError {
  QORV_CORE_ERROR_BODY(ConnectionError, NetworkError)
};

// The TLS handshake failed (untrusted certificate, host-name mismatch, protocol failure).
class TlsError : public ConnectionError {
  QORV_CORE_ERROR_BODY(TlsError, ConnectionError)
};

// The host resolved to an address that the client's address policy refuses.
class AddressNotAllowedError : public ConnectionError {
  QORV_CORE_ERROR_BODY(AddressNotAllowedError, ConnectionError)
};

// The HTTP proxy refused to carry the request: it asked for credentials (407) or refused the
// tunnel. status() is the proxy's answer (0 when the proxy settings themselves are unusable).
class ProxyError : public ConnectionError {
 public:
  static const ErrorClassInfo& static_class_info();
  explicit ProxyError(int status, std::optional<std::string> message = std::nullopt, DebugInfo debug_info = {});

  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Connecting or a read/write took longer than the transport's timeout, or the whole request
// longer than its total limit.
class TransportTimeoutError : public TimeoutError {
  QORV_CORE_ERROR_BODY(TransportTimeoutError, TimeoutError)
};

// The peer sent bytes that are not a valid HTTP response (or WebSocket frame).
class ProtocolError : public NetworkError {
  QORV_CORE_ERROR_BODY(ProtocolError, NetworkError)
};

// A response past a size limit: the transport's body limit (HttpClientOptions::max_body_bytes or
// the request's own), or a reader's bound on what one reply may cost. Not worth another attempt:
// the peer would send the same reply again. The message names the limit and the setting that
// raises it; limit_bytes() is the limit.
class ResponseTooLargeError : public ProtocolError {
 public:
  static const ErrorClassInfo& static_class_info();
  ResponseTooLargeError(std::size_t limit_bytes, std::string message, DebugInfo debug_info = {});

  std::size_t limit_bytes() const noexcept { return limit_bytes_; }

 private:
  std::size_t limit_bytes_;
};

// A response body (or event stream) ended before it was complete.
class StreamCutError : public NetworkError {
  QORV_CORE_ERROR_BODY(StreamCutError, NetworkError)
};

// Too many redirects, or a redirect to a URL this client does not follow.
class RedirectError : public NetworkError {
  QORV_CORE_ERROR_BODY(RedirectError, NetworkError)
};

// A response with status >= 400.
class HttpStatusError : public NetworkError {
 public:
  static const ErrorClassInfo& static_class_info();
  HttpStatusError(int status, std::string reason, Headers headers, std::string body,
                  std::optional<std::string> message = std::nullopt, DebugInfo debug_info = {});

  int status() const noexcept { return status_; }
  const std::string& reason() const noexcept { return reason_; }
  const Headers& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string reason_;
  Headers headers_;
  std::string body_;
};

}  // namespace qorv_core::net
