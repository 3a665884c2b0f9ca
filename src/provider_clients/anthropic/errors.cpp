/*
 * Names a failure reported by the provider and builds the exception that carries it. A status code
 * and an error object's type both end in the same status switch, so the two ways of naming a
 * failure cannot drift apart. The policy object hands that switch, the body selector and the raise
 * function to the shared client code. Errors found inside an otherwise successful reply are built
 * here directly, with credentials masked in both text and body.
 */
#include "provider_clients/anthropic/errors.hpp"

#include <boost/json/serialize.hpp>

namespace qorv_zavodizod::provider_clients::anthropic {

namespace json = boost::json;

namespace anthropic_errors_detail {

// Returns a reference to its argument, so the result lives no longer than the body passed in.
const json::value& whole_body(const json::value& body) noexcept { return body; }

struct TypeKind {
  std::string_view type;
  int status;
};

// Error object types and the status the provider sends each with.
constexpr TypeKind kTypeStatus[] = {
    {"invalid_request_error", 400}, {"authentication_error", 401}, {"permission_error", 403}, {"not_found_error", 404},
    {"request_too_large", 413},     {"rate_limit_error", 429},     {"api_error", 500},        {"overloaded_error", 529},
};

}  // namespace anthropic_errors_detail

std::string_view status_error_kind(int status) noexcept {
  switch (status) {
    case 413:
      return "RequestTooLargeError";
    case 503:
      return "ServiceUnavailableError";
    case 504:
      return "DeadlineExceededError";
    case 529:
      return "OverloadedError";
    default:
      return common_status_kind(status);
  }
}

// "overloaded_error" finds 529 and so gives OverloadedError; an unlisted or empty type matches no
// row and gives APIStatusError.
std::string_view error_type_kind(std::string_view type) noexcept {
  for (const auto& row : anthropic_errors_detail::kTypeStatus)
    if (row.type == type) return status_error_kind(row.status);
  return "APIStatusError";
}

const ErrorPolicy& error_policy() {
  static const ErrorPolicy policy{.prefix = "anthropic.",
                                  .status_kind = &status_error_kind,
                                  .error_body = &anthropic_errors_detail::whole_body,
                                  .raise = &raise_as<AnthropicError>};
  return policy;
}

AnthropicError make_error_event(const json::value& event, std::span<const std::string> credentials) {
  const json::value& error = error_member_or_whole(event);
  std::string_view type;
  std::string message;
  if (const auto* o = error.if_object()) {
    // Members of another JSON type are skipped, so a malformed error object still yields an error.
    // Without a usable message, the whole event is serialized as the text.
    if (const auto* t = o->if_contains("type"); t != nullptr && t->is_string()) type = t->get_string();
    if (const auto* m = o->if_contains("message"); m != nullptr && m->is_string()) message = m->get_string();
  }
  // Masked only as far as the cut keeps: an event may echo a credential many times over.
  std::string text =
      masked_within(message.empty() ? json::serialize(event) : std::string(type) + ": " + message, credentials);
  // The cut comes after masking: a credential split by it would no longer match its full text.
  if (text.size() > MAX_ERROR_MESSAGE_BYTES) text = text.substr(0, MAX_ERROR_MESSAGE_BYTES) + "...";
  AnthropicError out(error_policy().prefix + std::string(error_type_kind(type)), text);
  // Memory of its own: a stream event lives in the stream's frame memory.
  json::value body(event, json::storage_ptr());
  // The body is a second copy of the event, so masking the message does not cover it.
  mask_credentials(body, credentials);
  out.body = std::move(body);
  return out;
}

AnthropicError make_missing_key_error() {
  return AnthropicError("anthropic.AuthenticationError",
                        "The api_key client option must be set either by passing api_key to the client or by "
                        "setting the ANTHROPIC_API_KEY environment variable");
}

}  // namespace qorv_zavodizod::provider_clients::anthropic
