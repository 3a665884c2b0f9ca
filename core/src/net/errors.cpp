#include "qorv_core/net/errors.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include "qorv_core/net/url.hpp"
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
QORV_CORE_ERROR_INFO(ResponseTooLargeError, ProtocolError, "ResponseTooLargeError",
                     std::string("QORV-CORE-RESPONSE-TOO-LARGE"), std::string("The response is larger than its limit."),
                     RecoveryInfo{{"retryable", false}})
QORV_CORE_ERROR_INFO(StreamCutError, NetworkError, "StreamCutError", std::nullopt,
                     std::string("The response stream ended before it was complete."), kRetryable)
QORV_CORE_ERROR_INFO(RedirectError, NetworkError, "RedirectError", std::nullopt,
                     std::string("The redirect was not followed."), RecoveryInfo{})
QORV_CORE_ERROR_INFO(HttpStatusError, NetworkError, "HttpStatusError", std::nullopt,
                     std::string("The server answered with an error status."), RecoveryInfo{})

ResponseTooLargeError::ResponseTooLargeError(std::size_t limit_bytes, std::string message, DebugInfo debug_info)
    : ProtocolError(static_class_info(), std::move(message), std::move(debug_info)), limit_bytes_(limit_bytes) {}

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

namespace {

constexpr std::string_view kMask = "***";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string percent_encoded(std::string_view s, const char* hex, bool plus_for_space) {
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) {
      out += ch;
    } else if (c == ' ' && plus_for_space) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(unit >> shift) & 15];
}

// Decodes one UTF-8 sequence at `at`; none for an invalid one (its bytes then stay as they are).
std::optional<unsigned> utf8_at(std::string_view s, std::size_t& at) {
  const auto c = static_cast<unsigned char>(s[at]);
  const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0 || at + static_cast<std::size_t>(extra) >= s.size()) return std::nullopt;
  unsigned cp = c & (0x3Fu >> extra);
  for (int i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (next & 0x3F);
  }
  at += static_cast<std::size_t>(extra);
  return cp;
}

struct JsonStyle {
  bool slash = false;     // "/" as "\/"
  bool ascii = false;     // non-ASCII as \u escapes (surrogate pairs past U+FFFF)
  bool html = false;      // "<", ">", "&" as \u escapes
};

std::string json_escaped(std::string_view s, JsonStyle style) {
  std::string out;
  for (std::size_t at = 0; at < s.size(); ++at) {
    const char ch = s[at];
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      append_u_escape(out, c);
    } else if (ch == '/' && style.slash) {
      out += "\\/";
    } else if ((ch == '<' || ch == '>' || ch == '&') && style.html) {
      append_u_escape(out, c);
    } else if (c >= 0x80 && style.ascii) {
      const std::size_t start = at;
      if (auto cp = utf8_at(s, at)) {
        if (*cp >= 0x10000) {
          append_u_escape(out, 0xD800 + ((*cp - 0x10000) >> 10));
          append_u_escape(out, 0xDC00 + ((*cp - 0x10000) & 0x3FF));
        } else {
          append_u_escape(out, *cp);
        }
      } else {
        out += s[start];
      }
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> secret_forms(std::string_view secret) {
  std::vector<std::string> forms{std::string(secret)};
  auto add = [&](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  add(percent_encoded(secret, kUpperHex, false));
  add(percent_encoded(secret, kLowerHex, false));
  add(percent_encoded(secret, kUpperHex, true));
  add(percent_encoded(secret, kLowerHex, true));
  add(json_escaped(secret, {}));
  add(json_escaped(secret, {.slash = true}));
  add(json_escaped(secret, {.ascii = true}));
  add(json_escaped(secret, {.slash = true, .ascii = true}));
  add(json_escaped(secret, {.html = true}));
  return forms;
}

std::vector<std::string> masked_forms(std::span<const std::string> secrets) {
  std::vector<std::string> out;
  for (const auto& secret : secrets) {
    if (secret.size() < MIN_MASKED_SECRET_BYTES) continue;
    for (auto& form : secret_forms(secret)) out.push_back(std::move(form));
  }
  // Longer first, so that a secret containing another is masked whole.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// Finds `form` left to right, each occurrence after the previous one's end, in time linear in the text
// whatever the form repeats (Knuth-Morris-Pratt, with memchr to the next first byte between matches).
class FormFinder {
 public:
  explicit FormFinder(std::string_view form) : form_(form), fallback_(form.size(), 0) {
    for (std::size_t i = 1, k = 0; i < form.size(); ++i) {
      while (k > 0 && form[i] != form[k]) k = fallback_[k - 1];
      if (form[i] == form[k]) ++k;
      fallback_[i] = k;
    }
  }

  // The start of the first occurrence at or after `from`, or npos.
  std::size_t find(std::string_view text, std::size_t from) const {
    const std::size_t m = form_.size();
    std::size_t k = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
      if (k == 0) {
        const void* next = std::memchr(text.data() + i, form_[0], text.size() - i);
        if (next == nullptr) return std::string_view::npos;
        i = static_cast<std::size_t>(static_cast<const char*>(next) - text.data());
      }
      while (k > 0 && text[i] != form_[k]) k = fallback_[k - 1];
      if (text[i] == form_[k]) ++k;
      if (k == m) return i + 1 - m;
    }
    return std::string_view::npos;
  }

 private:
  std::string_view form_;
  std::vector<std::size_t> fallback_;
};

}  // namespace

// Each form in turn over the text the earlier ones left, its matches left to right and apart, as
// replacing them in place would give; the text is rebuilt once per form that occurs.
void mask_forms(std::string& text, std::span<const std::string> forms) {
  for (const auto& form : forms) {
    if (form.empty() || form.size() > text.size()) continue;
    const FormFinder finder(form);
    std::size_t at = finder.find(text, 0);
    if (at == std::string::npos) continue;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (; at != std::string::npos; at = finder.find(text, done)) {
      out.append(text, done, at - done);
      out += kMask;
      done = at + form.size();
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
  }
}

std::string masked_head(std::string_view text, std::span<const std::string> forms, std::size_t bound) {
  static_assert(MIN_MASKED_SECRET_BYTES >= kMask.size(), "a mask must not lengthen a text");
  // Masking the window and masking the whole text give the same bytes up to where a form's match
  // may cross the window's end, or cross a place where an earlier form's results differ: each form
  // moves that place back by at most its length - 1, and no mask lengthens what follows. The window
  // is wide enough once its masked text reaches that far past the bound (and one byte more, which
  // a cut at a character boundary reads).
  std::size_t reach = 1;
  for (const auto& form : forms)
    if (!form.empty()) reach += form.size() - 1;
  const std::size_t needed = bound + reach;
  std::size_t window = needed;
  for (;;) {
    std::string out(text.substr(0, window));
    mask_forms(out, forms);
    if (window >= text.size() || out.size() >= needed) return out;
    window = std::max(window * 2, window + (needed - out.size()));
  }
}

void mask_secrets(std::string& text, std::span<const std::string> secrets) {
  if (secrets.empty() || text.empty()) return;
  const auto forms = masked_forms(secrets);
  mask_forms(text, forms);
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
  auto parsed = qorv_core::net::parse_uri_reference(url);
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
