#include "provider_clients/openai/errors.hpp"

#include <cctype>

#include <boost/json/parse.hpp>

#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::provider_clients::openai {

namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "openai.";

std::string kind_name(std::string_view kind) { return std::string(kPrefix) + std::string(kind); }

exceptions::RawResponse raw_response(int status, const qorv_core::net::Headers& headers) {
  exceptions::RawResponse r{json::value(status), {}};
  r.headers.reserve(headers.size());
  for (const auto& [name, value] : headers) r.headers.emplace_back(name, value);
  return r;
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

OpenAIError make_status_error(int status, const qorv_core::net::Headers& headers, std::string_view body) {
  json::error_code ec;
  json::value parsed = json::parse(body, ec);
  std::string message;
  std::optional<json::value> payload;
  if (!ec) {
    message = "Error code: " + std::to_string(status) + " - " + qorv_core::pyrepr::repr(parsed);
    const json::value* inner = parsed.is_object() ? parsed.get_object().if_contains("error") : nullptr;
    payload = inner != nullptr ? *inner : std::move(parsed);
  } else {
    std::string_view text = body;
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    message = text.empty() ? "Error code: " + std::to_string(status) : std::string(text);
    payload = json::string(text);
  }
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
