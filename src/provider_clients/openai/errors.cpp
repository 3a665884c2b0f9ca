#include "provider_clients/openai/errors.hpp"

#include <algorithm>
#include <cctype>

#include <boost/json/parse.hpp>

#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::provider_clients::openai {

namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "openai.";

std::string kind_name(std::string_view kind) { return std::string(kPrefix) + std::string(kind); }

// The response headers error classification reads; the others stay out of the error.
constexpr std::string_view kKeptHeaders[] = {"retry-after", "retry-after-ms"};

exceptions::RawResponse raw_response(int status, const qorv_core::net::Headers& headers) {
  exceptions::RawResponse r{json::value(status), {}};
  for (const auto& [name, value] : headers)
    if (std::any_of(std::begin(kKeptHeaders), std::end(kKeptHeaders),
                    [&](std::string_view kept) { return qorv_core::net::iequals(name, kept); }))
      r.headers.emplace_back(name, value);
  return r;
}

// Credentials shorter than this are not masked: they would hide ordinary words.
constexpr std::size_t kMinCredentialBytes = 4;
constexpr std::string_view kMask = "***";
constexpr std::string_view kTruncated = "... [truncated]";

void mask_credentials(std::string& text, std::span<const std::string> credentials) {
  for (const auto& secret : credentials) {
    if (secret.size() < kMinCredentialBytes) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMask.size()))
      text.replace(at, secret.size(), kMask);
  }
}

// Cuts a text longer than MAX_ERROR_MESSAGE_BYTES at a character boundary and marks the cut.
void bound(std::string& text) {
  if (text.size() <= MAX_ERROR_MESSAGE_BYTES) return;
  std::size_t n = MAX_ERROR_MESSAGE_BYTES;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
  text += kTruncated;
}

// Masks and bounds every text of a parsed body (object keys stay as they are).
void clean(json::value& value, std::span<const std::string> credentials) {
  switch (value.kind()) {
    case json::kind::string: {
      json::string& s = value.get_string();
      if (s.size() <= MAX_ERROR_MESSAGE_BYTES && credentials.empty()) return;
      std::string text(s);
      mask_credentials(text, credentials);
      bound(text);
      if (text != std::string_view(s)) s = text;
      return;
    }
    case json::kind::array:
      for (auto& item : value.get_array()) clean(item, credentials);
      return;
    case json::kind::object:
      for (auto& kv : value.get_object()) clean(kv.value(), credentials);
      return;
    default: return;
  }
}


}  // namespace

std::string_view OpenAIError::kind() const noexcept {
  std::string_view k = qualified_type;
  if (k.starts_with(kPrefix)) k.remove_prefix(kPrefix.size());
  return k;
}

std::optional<int> OpenAIError::http_status() const {
  if (!response || !response->status_code || !response->status_code->is_int64()) return std::nullopt;
  return static_cast<int>(response->status_code->get_int64());
}

std::optional<std::string> OpenAIError::header(std::string_view name) const {
  if (!response) return std::nullopt;
  for (const auto& [n, v] : response->headers)
    if (qorv_core::net::iequals(n, name)) return v;
  return std::nullopt;
}

std::string_view status_error_kind(int status) noexcept {
  switch (status) {
    case 400: return "BadRequestError";
    case 401: return "AuthenticationError";
    case 403: return "PermissionDeniedError";
    case 404: return "NotFoundError";
    case 409: return "ConflictError";
    case 422: return "UnprocessableEntityError";
    case 429: return "RateLimitError";
    default: return status >= 500 ? "InternalServerError" : "APIStatusError";
  }
}

bool is_credential_header(std::string_view name) noexcept {
  return qorv_core::net::iequals(name, "authorization") || qorv_core::net::iequals(name, "api-key") ||
         qorv_core::net::iequals(name, "x-api-key");
}

std::vector<std::string> request_credentials(std::string_view api_key, const qorv_core::net::Headers& headers,
                                             const qorv_core::net::Headers& more) {
  std::vector<std::string> out;
  if (!api_key.empty()) out.emplace_back(api_key);
  for (const auto* list : {&headers, &more})
    for (const auto& [name, value] : *list) {
      if (!is_credential_header(name) || value.empty()) continue;
      out.push_back(value);
      // "Bearer <token>": the token alone too.
      if (auto space = value.find(' '); space != std::string::npos) {
        std::string_view token = std::string_view(value).substr(space + 1);
        while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
        if (!token.empty()) out.emplace_back(token);
      }
    }
  // Longer first, so that a credential containing another is masked whole.
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

OpenAIError make_status_error(int status, const qorv_core::net::Headers& headers, std::string_view body,
                              std::span<const std::string> credentials) {
  json::error_code ec;
  json::value parsed = json::parse(body, ec);
  std::string message;
  std::optional<json::value> payload;
  if (!ec) {
    clean(parsed, credentials);
    message = "Error code: " + std::to_string(status) + " - " + qorv_core::pyrepr::repr(parsed);
    const json::value* inner = parsed.is_object() ? parsed.get_object().if_contains("error") : nullptr;
    payload = inner != nullptr ? *inner : std::move(parsed);
  } else {
    std::string_view trimmed = body;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    // Cut before masking: a huge body is not scanned whole.
    std::string text(trimmed.substr(0, MAX_ERROR_MESSAGE_BYTES + 1024));
    mask_credentials(text, credentials);
    bound(text);
    message = text.empty() ? "Error code: " + std::to_string(status) : text;
    payload = json::string(text);
  }
  // Key texts and the surrounding form can still exceed the bound.
  mask_credentials(message, credentials);
  bound(message);
  OpenAIError error(kind_name(status_error_kind(status)), message);
  error.status_code = json::value(status);
  if (payload->is_object()) {
    const json::value* code = payload->get_object().if_contains("code");
    error.code = code != nullptr ? *code : json::value(nullptr);
  }
  error.body = std::move(payload);
  error.response = raw_response(status, headers);
  return error;
}

OpenAIError make_response_validation_error(int status, const qorv_core::net::Headers& headers,
                                           std::string_view detail) {
  OpenAIError error(kind_name("APIResponseValidationError"),
                    "Data returned by API invalid for expected schema. " + std::string(detail));
  error.status_code = json::value(status);
  error.response = raw_response(status, headers);
  return error;
}

OpenAIError make_timeout_error() { return OpenAIError(kind_name("APITimeoutError"), "Request timed out."); }

OpenAIError make_connection_error() { return OpenAIError(kind_name("APIConnectionError"), "Connection error."); }

OpenAIError make_missing_key_error() {
  return OpenAIError(kind_name("OpenAIError"),
                     "The api_key client option must be set either by passing api_key to the client or by "
                     "setting the OPENAI_API_KEY environment variable");
}

}  // namespace qorv_zavodizod::provider_clients::openai
