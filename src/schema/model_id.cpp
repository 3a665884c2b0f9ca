/*
 * Parses identifiers of the form "provider/rest" into a provider, an optional name and an optional
 * path, and prints them back. `from_string` splits off the provider, which then decides how the
 * rest is read: as path and name, as a path alone or as a name alone. Base URLs are matched by
 * hand-written helpers that pass byte positions to one another. `model_validate` takes the three
 * parts already separated and does not apply the format checks of `from_string`.
 */
#include "qorv_zavodizod/schema/model_id.hpp"

#include <stdexcept>

#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema {
namespace {

namespace pyrepr = qorv_core::pyrepr;
using exceptions::ZavodizodValueError;

// White space in the pattern's sense (\s of a text pattern).
bool is_space(char32_t c) {
  // Expects a decoded code point, not a byte: 0x85 and 0xA0 also occur as continuation bytes in
  // UTF-8 and would be taken for white space.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// End of the run of characters other than ':', '/' and white space that starts at pos.
std::size_t segment_end(std::string_view s, std::size_t pos) {
  // `pos` moves on only after the decoded character has been accepted, so the result is the
  // position of the stopping character or the end of the text. An empty run returns the starting
  // position, which `match_url_name` reads as a missing host.
  while (pos < s.size()) {
    std::size_t next = pos;
    char32_t c = pyrepr::decode_next(s, next);
    if (c == ':' || c == '/' || is_space(c)) break;
    pos = next;
  }
  return pos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The name after the separator at `colon`: one or more characters without a line feed up to the
// end; a single final line feed is not part of it.
std::optional<std::string_view> name_after(std::string_view s, std::size_t colon) {
  // Callers may pass the end of the text as `colon`, hence the bounds test before the access.
  if (colon >= s.size() || s[colon] != ':') return std::nullopt;
  std::string_view name = s.substr(colon + 1);
  if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
  // The name may itself hold ':' and '/': ":org/model:v1" gives "org/model:v1". A line feed left
  // inside, as in ":a\nb", rejects the text.
  if (name.empty() || name.find('\n') != std::string_view::npos) return std::nullopt;
  return name;
}

// The end of a bracketed IPv6 literal ("[::1]") starting at pos, or none.
std::optional<std::size_t> ipv6_host_end(std::string_view s, std::size_t pos) {
  // Checks just the brackets and the characters between them, not whether the address is well
  // formed. For "[::1]" at position 0 the closing bracket is at 4 and the result is 5; "[]" gives
  // none.
  if (pos >= s.size() || s[pos] != '[') return std::nullopt;
  const std::size_t close = s.find(']', pos + 1);
  if (close == std::string_view::npos || close == pos + 1) return std::nullopt;
  for (char c : s.substr(pos + 1, close - pos - 1))
    if (!(is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.')) return std::nullopt;
  return close + 1;
}

// Matches "scheme://host[:port][/segment]*[/]:name" over the whole text, reading it the way a
// backtracking matcher reads URL_NAME_REGEX_PATTERN.
std::optional<std::pair<std::string, std::string>> match_url_name(std::string_view s) {
  std::size_t pos;
  if (s.starts_with("https://")) {
    pos = 8;
  } else if (s.starts_with("http://")) {
    pos = 7;
  } else {
    return std::nullopt;
  }
  // A bracketed IPv6 host holds ':', which the plain host form stops at.
  std::size_t host_end = ipv6_host_end(s, pos).value_or(segment_end(s, pos));
  if (host_end == pos) return std::nullopt;
  // Each '/' takes in the segment after it, which may be empty, so doubled and trailing slashes
  // belong to the path. The scan ends at ':', white space or the end of the text.
  auto path_end = [&](std::size_t p) {
    while (p < s.size() && s[p] == '/') p = segment_end(s, p + 1);
    return p;
  };
  // With a port first, then without one.
  if (host_end < s.size() && s[host_end] == ':' && host_end + 1 < s.size() && is_digit(s[host_end + 1])) {
    std::size_t p = host_end + 1;
    while (p < s.size() && is_digit(s[p])) ++p;
    std::size_t end = path_end(p);
    if (auto name = name_after(s, end)) return std::pair{std::string(s.substr(0, end)), std::string(*name)};
  }
  std::size_t end = path_end(host_end);
  if (auto name = name_after(s, end)) return std::pair{std::string(s.substr(0, end)), std::string(*name)};
  return std::nullopt;
}

// True when the text starts with a URL whose authority carries user information.
bool has_user_info(std::string_view s) {
  std::size_t start;
  if (s.starts_with("https://")) {
    start = 8;
  } else if (s.starts_with("http://")) {
    start = 7;
  } else {
    return false;
  }
  std::size_t at = s.find('@', start);
  if (at == std::string_view::npos) return false;
  std::size_t slash = s.find('/', start);
  return slash == std::string_view::npos || at < slash;
}

}  // namespace

ModelId ModelId::from_string(std::string_view model_id, const ModelValidationMap& validation_map) {
  // Checks the keys up front, whichever provider is asked for. A misspelt key would otherwise just
  // never match in the loop below, and its restriction would be skipped unnoticed.
  for (const auto& [key, names] : validation_map) (void)qorv_core::validate_enum<ModelProvider>(key);

  // Splits at the first separator, so later slashes stay in the rest: "provider/org/model" leaves
  // "org/model".
  std::size_t sep = model_id.find(PROVIDER_SEPARATOR);
  if (sep == std::string_view::npos) {
    throw ZavodizodValueError("Invalid format: " + pyrepr::quote(model_id) +
                              ". Expected 'provider/model-name'. Use the format 'provider/model-name' and retry.");
  }
  std::string_view provider_text = model_id.substr(0, sep);
  std::string_view rest = model_id.substr(sep + 1);
  ModelProvider provider = qorv_core::validate_enum<ModelProvider>(provider_text);

  std::optional<std::string> name;
  std::optional<std::string> path;
  if (provider_in(PROVIDERS_SUPPORT_PATH, provider)) {
    // For this provider the path is not a URL, so `_parse_path` splits at the first ':' instead.
    bool validate_url = provider != ModelProvider::LANGCHAIN;
    // Has to come before parsing, because the URL matcher accepts '@' as part of a host. The
    // message quotes the provider and not the rest, which keeps the credentials out of the error
    // text.
    if (validate_url && has_user_info(rest)) {
      throw ZavodizodValueError(
          "Invalid format: the base URL of a " + pyrepr::quote(provider_text) +
          " model identifier must not carry a user name or password. Remove them from the base URL and retry.");
    }
    auto [p, n] = _parse_path(rest, provider_in(PROVIDERS_OPTIONAL_PATH, provider), validate_url);
    path = std::move(p);
    name = std::move(n);
  } else if (provider == ModelProvider::DATASAUR) {
    // The whole rest is the path here, and `name` stays unset.
    path = std::string(rest);
  } else {
    // Nothing after the separator gives an empty name, not a missing one; the two printing methods
    // treat both alike.
    name = std::string(rest);
  }

  for (const auto& [key, names] : validation_map) {
    if (key != provider.value()) continue;
    // A provider without a key in the map is not restricted. One with a key needs a name from its
    // set, so an identifier that has just a path is rejected here.
    if (!name || !names.contains(*name)) {
      throw ZavodizodValueError("Invalid " + pyrepr::quote(provider_text) +
                                " model: " + (name ? pyrepr::quote(*name) : std::string(pyrepr::kNone)) +
                                ". Valid model names: " +
                                pyrepr::text_set_repr(std::vector<std::string>(names.begin(), names.end())) +
                                ". Use one of the valid model names and retry.");
    }
  }
  return ModelId{provider, std::move(name), std::move(path)};
}

std::pair<std::optional<std::string>, std::string> ModelId::_parse_path(std::string_view model_name,
                                                                         bool optional_path, bool validate_url) {
  // Records why parsing failed, so that the final error can carry the cause; it goes unused when
  // the path is optional.
  std::exception_ptr failure;
  if (validate_url) {
    if (auto m = match_url_name(model_name)) return {std::move(m->first), std::move(m->second)};
    failure = std::make_exception_ptr(std::invalid_argument("the text does not match the base-URL pattern"));
  } else {
    // Splits at the first ':', so "a.b:c:d" gives "a.b" and "c:d". Either side may be empty,
    // unlike in the URL form, which needs a host and a name.
    std::size_t colon = model_name.find(PATH_SEPARATOR);
    if (colon != std::string_view::npos)
      return {std::string(model_name.substr(0, colon)), std::string(model_name.substr(colon + 1))};
    failure = std::make_exception_ptr(std::invalid_argument("the text holds no ':' separator"));
  }
  // With an optional path, text that does not parse is taken whole as the name: "llama" gives no
  // path and the name "llama".
  if (optional_path) return {std::nullopt, std::string(model_name)};
  throw ZavodizodValueError("Invalid format: " + pyrepr::quote(model_name) + ". Expected " +
                                pyrepr::quote(validate_url ? "base-url:name" : "path:name") +
                                ". Use the expected format and retry.",
                            {.error = failure});
}

std::string ModelId::to_string() const {
  std::string rest;
  if (path && !path->empty()) rest = *path;
  if (name && !name->empty()) {
    if (!rest.empty()) rest += PATH_SEPARATOR;
    rest += *name;
  }
  return provider.str() + std::string(PROVIDER_SEPARATOR) + rest;
}

// Leaves the path out, so a base URL does not appear in the result. An identifier without a name
// gives the provider alone.
std::string ModelId::to_log_string() const {
  if (!name || name->empty()) return provider.str();
  return provider.str() + std::string(PROVIDER_SEPARATOR) + *name;
}

ModelId ModelId::model_validate(const utils::AnyMap& data) {
  utils::RecordReader r("ModelId", data);
  std::optional<ModelProvider> provider;
  std::optional<std::string> name, path;
  r.field("provider", provider, utils::conv::enumeration<ModelProvider>, utils::RecordReader::required);
  r.nullable("name", name, utils::conv::string);
  r.nullable("path", path, utils::conv::string);
  // Must run before `*provider`, which is empty if that field could not be read.
  r.finish();
  return ModelId{*provider, std::move(name), std::move(path)};
}

}  // namespace qorv_zavodizod::schema
