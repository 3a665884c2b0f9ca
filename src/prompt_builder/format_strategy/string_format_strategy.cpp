/*
 * Fills brace templates such as "Hello {name}" from named values. Rendering first extracts the
 * keys with the shared regular expression, then collects a text for each key, and last walks the
 * template and replaces its fields. Any failure on the way surfaces as one general error that
 * carries the precise cause.
 */
#include "qorv_zavodizod/prompt_builder/format_strategy/string_format_strategy.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::prompt_builder::format_strategy {

namespace {

constexpr std::string_view kFormatFailed =
    "Failed to format the string template. Check that all template placeholders have values, then retry.";

// Called only beneath the try block of _render_template, so these messages serve as the cause of
// the general error.
[[noreturn]] void fail(std::string message) { throw qorv_core::ValueError(std::move(message)); }

// True for an empty text as well; the caller tests for an empty name separately.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Brace formatting over named values only: "{{"/"}}" are literal braces, "{name}" inserts the
// value of a key. A field with a conversion, format spec or attribute/index access inserts the
// value given under its full text, and only when its bare name is a key as well.
std::string brace_format(std::string_view tpl, const std::set<std::string>& keys,
                         const std::map<std::string, std::string, std::less<>>& texts) {
  std::string out;
  out.reserve(tpl.size());
  std::size_t i = 0;
  // Each turn consumes a doubled brace, one ordinary character or a whole field, and leaves i just
  // behind it.
  while (i < tpl.size()) {
    const char c = tpl[i];
    if (c == '}') {
      if (i + 1 < tpl.size() && tpl[i + 1] == '}') {
        out += '}';
        i += 2;
        continue;
      }
      fail("Single '}' encountered in format string");
    }
    if (c != '{') {
      out += c;
      ++i;
      continue;
    }
    // Doubled braces are recognised before fields, from left to right. "{{{a}}}" therefore gives a
    // literal "{", then the field "a", then a literal "}".
    if (i + 1 < tpl.size() && tpl[i + 1] == '{') {
      out += '{';
      i += 2;
      continue;
    }
    // A field runs to the "}" that balances its opening brace.
    std::size_t depth = 1;
    // Counting depth finds the end of the outer field even with braces inside: "{a{b}}" yields the
    // field "a{b}", which is then refused as nested. A template that ends first, such as "{a",
    // fails as unbalanced.
    std::size_t j = i + 1;
    for (; j < tpl.size(); ++j) {
      if (tpl[j] == '{') ++depth;
      else if (tpl[j] == '}' && --depth == 0) break;
    }
    if (j >= tpl.size()) fail("Single '{' encountered in format string");
    const std::string_view field = tpl.substr(i + 1, j - i - 1);
    if (field.find_first_of("{}") != std::string_view::npos) fail("Nested replacement fields are not supported");
    // Cuts at the first access, conversion or format mark: "user.name" gives "user" and "x:>5"
    // gives "x". Without such a mark the whole field is the name.
    const std::string_view name = field.substr(0, field.find_first_of(".[!:"));
    if (name.empty() || all_digits(name))
      fail(fmt::format("Replacement field {} refers to a positional value", qorv_core::pyrepr::quote(field)));
    // For a plain field both tests are the same. "{x:>5}" needs "x" and "x:>5" among the keys, and
    // the text inserted is the one stored under "x:>5".
    if (!keys.contains(std::string(name)) || !keys.contains(std::string(field)))
      fail(fmt::format("No value for the replacement field {}", qorv_core::pyrepr::quote(field)));
    // The lookup relies on texts having an entry for each key, which _render_template ensures
    // before it calls this function.
    out += texts.find(field)->second;
    i = j + 1;
  }
  return out;
}

}  // namespace

// Strings are inserted bare, without the quotes their repr would add.
std::string value_text(const utils::Value& value) { return value.is_string() ? value.as_string() : value.repr(); }

std::string StringFormatStrategy::_render_template(const std::string& template_text,
                                                   const utils::AnyMap& variables_map) const {
  try {
    const std::set<std::string> keys = extract_keys(template_text);
    std::map<std::string, std::string, std::less<>> texts;
    // A value from variables_map wins over a default, and a key found in neither stops the
    // rendering. BasePromptFormattingStrategy::format already merges the defaults, so the second
    // lookup matters for a map that lacks them.
    for (const auto& key : keys) {
      if (const utils::Value* v = variables_map.find(key)) {
        texts.emplace(key, value_text(*v));
      } else if (auto it = key_defaults.find(key); it != key_defaults.end()) {
        texts.emplace(key, it->second);
      } else {
        fail(fmt::format("No value for the key {}", qorv_core::pyrepr::quote(key)));
      }
    }
    return brace_format(template_text, keys, texts);
  } catch (const std::exception&) {
    throw exceptions::ZavodizodValueError(std::string(kFormatFailed), exceptions::ErrorArgs{{}, std::current_exception()});
  }
}

// Repeated placeholders collapse into one key, because the matches go into a set. A missing
// template has no keys.
std::set<std::string> StringFormatStrategy::extract_keys(const std::optional<std::string>& template_text) const {
  if (!template_text) return {};
  const auto found = constants::KEY_EXTRACTOR_REGEX.findall(*template_text);
  return {found.begin(), found.end()};
}

}  // namespace qorv_zavodizod::prompt_builder::format_strategy
