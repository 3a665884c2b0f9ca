/*
 * Helpers that normalise loosely typed values around OpenAI-style endpoints: status codes, errors
 * embedded in a reply, base URLs and provider settings. The error builder relies on the status
 * conversion, which answers none instead of throwing.
 */
#include "qorv_zavodizod/utils/openai.hpp"

#include <charconv>

#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/utils/openrouter.hpp"

namespace qorv_zavodizod::utils {

std::optional<std::int64_t> coerce_openai_status_code(const Value& value) {
  // Refused ahead of the integer test, so that true cannot come out as status 1.
  if (value.is_bool()) return std::nullopt;
  if (value.is_int()) return value.as_int();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.as_string();
  if (text.empty()) return std::nullopt;
  // Digits only: "429" passes, while "-1" and " 429" give none.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // A digit string too large for 64 bits ends here as none.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

OpenAIEmbeddedError build_openai_embedded_error(const std::optional<std::string>& message, const Value& code,
                                                const Value& status_code, const Value& body) {
  std::string text = message && !message->empty() ? *message : std::string(EMBEDDED_ERROR_DEFAULT_MESSAGE);
  std::optional<std::int64_t> status = coerce_openai_status_code(status_code);
  // Zero counts as no status: status_code 0 with code "429" gives 429.
  if (!status || *status == 0) status = coerce_openai_status_code(code);
  return OpenAIEmbeddedError(std::move(text), code, status, body);
}

std::optional<std::string> get_openai_model_id_path(std::string_view base_url) {
  // Slashes are dropped for the comparison only; another URL is returned just as given.
  std::string_view trimmed = base_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed == constants::OPENAI_DEFAULT_URL) return std::nullopt;
  return std::string(base_url);
}

Value build_openrouter_provider_config(const Value& provider) {
  // "a" becomes {"order": ["a"]}; a value that is neither string nor list passes through
  // unchanged.
  if (provider.is_string()) return AnyMap{{"order", ValueList{provider}}};
  if (provider.is_list()) return AnyMap{{"order", provider}};
  return provider;
}

}  // namespace qorv_zavodizod::utils
