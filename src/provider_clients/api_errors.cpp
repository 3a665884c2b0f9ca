/*
 * Turns failed provider exchanges into ProviderError values whose texts are masked.
 * request_credentials() gathers what must not show, and make_status_error() cleans the parsed or
 * plain body with it before drawing the message, payload and code from the result. The ErrorPolicy
 * supplies the kind names, the body reader and the exception finally thrown, while the remaining
 * make_ functions build errors with no reply body. Masking comes before cutting throughout,
 * because a cut made first could leave part of a credential that no longer matches.
 */
#include "provider_clients/api_errors.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json/parse.hpp>

#include "qorv_core/json_parse.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::provider_clients {

namespace json = boost::json;

namespace {

// The response headers error classification reads; the others stay out of the error.
constexpr std::string_view kKeptErrorHeaders[] = {"retry-after", "retry-after-ms"};

// Repeated headers are all kept, in reply order and with the spelling received, so lookups have to
// ignore case as ProviderError::header() does.
exceptions::RawResponse error_response(int status, const qorv_core::net::Headers& headers) {
  exceptions::RawResponse r{json::value(status), {}};
  for (const auto& [name, value] : headers)
    if (std::any_of(std::begin(kKeptErrorHeaders), std::end(kKeptErrorHeaders),
                    [&header = name](std::string_view kept) { return qorv_core::net::iequals(header, kept); }))
      r.headers.emplace_back(name, value);
  return r;
}

constexpr std::string_view kTruncated = "... [truncated]";

// Cuts a text longer than MAX_ERROR_MESSAGE_BYTES at a character boundary and marks the cut.
void bound(std::string& text) {
  if (text.size() <= MAX_ERROR_MESSAGE_BYTES) return;
  // text[n] is the first byte to drop. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // moves back, so a three-byte character starting one byte before the limit is dropped whole
  // instead of split.
  std::size_t n = MAX_ERROR_MESSAGE_BYTES;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  // The mark comes on top of the limit: a cut text may be up to 15 bytes longer than
  // MAX_ERROR_MESSAGE_BYTES.
  text += kTruncated;
}

// A text masked and, with `bounded`, cut to MAX_ERROR_MESSAGE_BYTES; a text to be cut is masked only
// as far as the cut needs.
std::string cleaned(std::string_view text, std::span<const std::string> forms, bool bounded) {
  if (!bounded) {
    std::string out(text);
    qorv_core::net::mask_forms(out, forms);
    return out;
  }
  // bound() marks a cut only if the masked head is still longer than the limit.
  std::string out = qorv_core::net::masked_head(text, forms, MAX_ERROR_MESSAGE_BYTES);
  bound(out);
  return out;
}

// Masks (with `forms` from masked_forms) and, with `bounded`, cuts every text of a parsed body,
// object keys included.
void clean(json::value& value, std::span<const std::string> forms, bool bounded) {
  switch (value.kind()) {
    case json::kind::string: {
      json::string& s = value.get_string();
      // Nothing to cut and nothing to mask: the string is left alone without a copy.
      if ((!bounded || s.size() <= MAX_ERROR_MESSAGE_BYTES) && forms.empty()) return;
      std::string text = cleaned(s, forms, bounded);
      if (text != std::string_view(s)) s = text;
      return;
    }
    case json::kind::array:
      for (auto& item : value.get_array()) clean(item, forms, bounded);
      return;
    case json::kind::object: {
      json::object& object = value.get_object();
      bool keys_changed = false;
      for (auto& kv : object) {
        clean(kv.value(), forms, bounded);
        // One changed key is enough to force the rebuild, so the remaining keys are not cleaned
        // here; their values still are, since the recursion above runs for each member.
        if (!forms.empty() || (bounded && kv.key().size() > MAX_ERROR_MESSAGE_BYTES))
          keys_changed = keys_changed || cleaned(kv.key(), forms, bounded) != kv.key();
      }
      if (!keys_changed) return;
      // Keys cannot be renamed in place: the object is rebuilt in its order. Keys that become
      // the same keep the first value.
      json::object rebuilt(object.storage());
      rebuilt.reserve(object.size());
      for (auto& kv : object) rebuilt.emplace(cleaned(kv.key(), forms, bounded), std::move(kv.value()));
      // Both objects use the same storage, so this takes over the rebuilt members instead of
      // copying them.
      object = std::move(rebuilt);
      return;
    }
    default: return;
  }
}

}  // namespace

void mask_credentials(std::string& text, std::span<const std::string> credentials) {
  qorv_core::net::mask_secrets(text, credentials);
}

void mask_credentials(json::value& value, std::span<const std::string> credentials) {
  if (credentials.empty()) return;
  // The forms are worked out once and reused for the whole tree. Texts are masked at full length
  // here, not cut.
  const auto forms = qorv_core::net::masked_forms(credentials);
  clean(value, forms, false);
}

// The part after the last dot: "httpx.ReadTimeout" gives "ReadTimeout", and a type without a dot
// is returned whole. The view points into the text of qualified_type, so it must not outlive that.
std::string_view ProviderError::kind() const noexcept {
  std::string_view k = qualified_type;
  if (auto dot = k.rfind('.'); dot != std::string_view::npos) k.remove_prefix(dot + 1);
  return k;
}

std::optional<int> ProviderError::http_status() const {
  // A status held as anything but a signed integer counts as none; json::value(int), used by the
  // builders below, is one.
  if (!response || !response->status_code || !response->status_code->is_int64()) return std::nullopt;
  return static_cast<int>(response->status_code->get_int64());
}

// Returns the first match. Errors built in error_response() hold just the retry headers, so other
// names find nothing there.
std::optional<std::string> ProviderError::header(std::string_view name) const {
  if (!response) return std::nullopt;
  for (const auto& [n, v] : response->headers)
    if (qorv_core::net::iequals(n, name)) return v;
  return std::nullopt;
}

// The policy's raise is expected to throw its own class; if it returns, the error goes out as a
// plain ProviderError, so control never comes back to the caller.
void ErrorPolicy::throw_error(ProviderError&& error, bool nested) const {
  raise(std::move(error), nested);
  throw std::move(error);  // a policy whose raise returned
}

namespace api_errors {

std::string_view http_library_status_kind(int /*status*/) noexcept { return "HTTPStatusError"; }

}  // namespace api_errors

ErrorPolicy http_library_error_policy() {
  ErrorPolicy policy;
  policy.prefix = "httpx.";
  policy.status_kind = &api_errors::http_library_status_kind;
  policy.timeout_kind = "ReadTimeout";
  policy.connection_kind = "ConnectError";
  policy.validation_kind = "DecodingError";
  return policy;
}

std::string_view common_status_kind(int status) noexcept {
  switch (status) {
    case 400: return "BadRequestError";
    case 401: return "AuthenticationError";
    case 403: return "PermissionDeniedError";
    case 404: return "NotFoundError";
    case 409: return "ConflictError";
    case 422: return "UnprocessableEntityError";
    case 429: return "RateLimitError";
    // 503 and 529 both become "InternalServerError"; a status without its own case below 500, such
    // as 408, becomes "APIStatusError".
    default: return status >= 500 ? "InternalServerError" : "APIStatusError";
  }
}

// The result refers into `body`, which must outlive it. An "error" member that is null is still
// returned as null, not replaced by the whole body.
const json::value& error_member_or_whole(const json::value& body) noexcept {
  const json::value* inner = body.is_object() ? body.get_object().if_contains("error") : nullptr;
  return inner != nullptr ? *inner : body;
}

// request_credentials() masks header values by this list alone, so a credential sent under another
// name has to reach it through `secrets`.
bool is_credential_header(std::string_view name) noexcept {
  return qorv_core::net::iequals(name, "authorization") || qorv_core::net::iequals(name, "api-key") ||
         qorv_core::net::iequals(name, "x-api-key") || qorv_core::net::iequals(name, "x-goog-api-key") ||
         qorv_core::net::iequals(name, "x-amz-security-token") || qorv_core::net::iequals(name, "proxy-authorization");
}

// The parameter hides the helper bound() here, so this function adds no truncation mark of its
// own.
std::string masked_within(std::string_view text, std::span<const std::string> credentials, std::size_t bound) {
  return qorv_core::net::masked_head(text, qorv_core::net::masked_forms(credentials), bound);
}

std::vector<std::string> request_credentials(std::span<const std::string> secrets,
                                             const qorv_core::net::Headers& headers,
                                             const qorv_core::net::Headers& more) {
  std::vector<std::string> out;
  for (const auto& secret : secrets)
    if (!secret.empty()) out.push_back(secret);
  for (const auto* list : {&headers, &more})
    for (const auto& [name, value] : *list) {
      if (!is_credential_header(name) || value.empty()) continue;
      out.push_back(value);
      // "Bearer <token>": the token alone too.
      if (auto space = value.find(' '); space != std::string::npos) {
        // "Bearer abc" adds both "Bearer abc" and "abc", since a reply may echo the token without
        // its scheme.
        std::string_view token = std::string_view(value).substr(space + 1);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        if (!token.empty()) out.emplace_back(token);
      }
      // A signed "Authorization" ("AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=<hex>"):
      // the signature alone too.
      for (std::size_t at = value.find("Signature="); at != std::string::npos; at = value.find("Signature=", at + 1)) {
        const std::size_t start = at + std::string_view("Signature=").size();
        // The signature stops at the first comma or space, or runs to the end of the value:
        // "Signature=ab12, x" adds "ab12".
        const std::size_t end = value.find_first_of(", ", start);
        if (end != start) out.push_back(value.substr(start, end == std::string::npos ? end : end - start));
      }
    }
  // Longer first, so that a credential containing another is masked whole.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ProviderError make_status_error(const ErrorPolicy& policy, int status, const qorv_core::net::Headers& headers,
                                std::string_view body, std::span<const std::string> credentials) {
  json::error_code ec;
  json::value parsed = qorv_core::parse_json_within(body, MAX_ERROR_DOCUMENT_BYTES, ec);
  std::string message;
  std::optional<json::value> payload;
  const auto forms = qorv_core::net::masked_forms(credentials);
  if (!ec) {
    // Cleaning must come before the next two steps: the message and the policy's payload are both
    // drawn from this tree.
    clean(parsed, forms, true);
    message = "Error code: " + std::to_string(status) + " - " + qorv_core::pyrepr::repr(parsed);
    payload = policy.error_body(parsed);
  } else {
    std::string_view trimmed = body;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    // A huge body is not scanned whole: only as far as the bound needs, so that the cut never
    // leaves part of a credential.
    std::string text = qorv_core::net::masked_head(trimmed, forms, MAX_ERROR_MESSAGE_BYTES);
    bound(text);
    // A body that is empty or all whitespace leaves just "Error code: 502", with an empty string
    // as payload.
    message = text.empty() ? "Error code: " + std::to_string(status) : text;
    payload = json::string(text);
  }
  // Key texts and the surrounding form can still exceed the bound.
  message = cleaned(message, forms, true);
  ProviderError error(policy.prefix + std::string(policy.status_kind(status)), message);
  error.status_code = json::value(status);
  // The code is either the status itself or the payload's "code" member, with JSON null when an
  // object lacks one. A payload that is not an object leaves the code as constructed.
  if (policy.code_is_status) {
    error.code = json::value(status);
  } else if (payload->is_object()) {
    const json::value* code = payload->get_object().if_contains("code");
    error.code = code != nullptr ? *code : json::value(nullptr);
  }
  // Moved only now, because the code above is copied out of the payload.
  error.body = std::move(payload);
  error.response = error_response(status, headers);
  return error;
}

// `detail` enters the message as given, neither masked nor cut, so a caller quoting reply content
// has to mask it first.
ProviderError make_response_validation_error(const ErrorPolicy& policy, int status,
                                             const qorv_core::net::Headers& headers, std::string_view detail) {
  ProviderError error(policy.prefix + policy.validation_kind,
                      "Data returned by API invalid for expected schema. " + std::string(detail));
  error.status_code = json::value(status);
  error.response = error_response(status, headers);
  return error;
}

// No reply exists to describe, so neither a status nor a response is set; the same holds for
// connection errors.
ProviderError make_timeout_error(const ErrorPolicy& policy) {
  return ProviderError(policy.prefix + policy.timeout_kind, "Request timed out.");
}

ProviderError make_connection_error(const ErrorPolicy& policy) {
  return ProviderError(policy.prefix + policy.connection_kind, "Connection error.");
}

}  // namespace qorv_zavodizod::provider_clients
