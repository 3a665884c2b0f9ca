/*
 * Renders prompt templates with a Jinja environment and lists the variables a template needs. The
 * constructor turns an environment choice (a ready environment, a named kind or a parameter map)
 * into one environment, which rendering and key extraction share. Environments built from
 * parameters lose the blacklisted filters and get a fixed set of globals. Before each render the
 * template text is searched for forbidden patterns, then the prompt values are converted to
 * template values. Failures reach the caller as value errors, with the underlying exception
 * attached where there is one.
 */
#include "qorv_zavodizod/prompt_builder/format_strategy/jinja_format_strategy.hpp"

// PCRE2 requires this macro before its header is included. Width 8 makes the unsuffixed functions
// work on bytes, which the casts from char data below depend on.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "jinja/jinja.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::prompt_builder::format_strategy {

namespace {

using exceptions::ErrorArgs;
using exceptions::ZavodizodValueError;

bool contains(auto const& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Merges the boolean and text parameter names and sorts them, so the error message doesn't depend
// on the order of the two constants.
std::string supported_parameters_text() {
  std::vector<std::string_view> names(ALLOWED_JINJA_BOOL_PARAMS.begin(), ALLOWED_JINJA_BOOL_PARAMS.end());
  names.insert(names.end(), ALLOWED_JINJA_STR_PARAMS.begin(), ALLOWED_JINJA_STR_PARAMS.end());
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

// One compiled dangerous pattern: case-insensitive, Unicode white space and case folding,
// "." stops at line feeds only.
class Pattern {
 public:
  // PCRE2_MATCH_INVALID_UTF lets a search go on around malformed UTF-8. With PCRE2_UTF alone, such
  // text would make pcre2_match return an error instead of looking for the pattern.
  explicit Pattern(std::string_view pattern) {
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                          PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, ctx);
    pcre2_compile_context_free(ctx);
    // The context is already freed at this point, which matters because the destructor doesn't run
    // when a constructor throws.
    if (code_ == nullptr) throw std::logic_error("invalid dangerous pattern");
  }
  // The destructor frees code_, so a copy would free it twice. With no move operations either,
  // instances are held through unique_ptr.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() { pcre2_code_free(code_); }

  // Finds the pattern anywhere in the text, not just at its start. Match data is created for each
  // call, so the compiled code is only read and one Pattern can serve many searches.
  bool search(std::string_view text) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
    pcre2_match_data_free(md);
    return rc >= 0;
  }

 private:
  pcre2_code* code_ = nullptr;
};

// Compiles the patterns on first use and keeps them until the program ends. They stay in the order
// of JINJA_DANGEROUS_PATTERNS, because _check_dangerous_pattern uses one index for both lists.
const std::vector<std::unique_ptr<Pattern>>& dangerous_patterns() {
  static const std::vector<std::unique_ptr<Pattern>> patterns = [] {
    std::vector<std::unique_ptr<Pattern>> p;
    for (auto text : JINJA_DANGEROUS_PATTERNS) p.push_back(std::make_unique<Pattern>(text));
    return p;
  }();
  return patterns;
}

// Template values from prompt values; object leaves render as their text form.
jinja::Value to_template_value(const utils::Value& v) {
  if (v.is_null()) return jinja::Value(nullptr);
  if (v.is_bool()) return jinja::Value(v.as_bool());
  if (v.is_int()) return jinja::Value(v.as_int());
  if (v.is_double()) return jinja::Value(v.as_double());
  if (v.is_string()) return jinja::Value(v.as_string());
  if (v.is_list()) {
    std::vector<jinja::Value> items;
    items.reserve(v.as_list().size());
    // Lists and maps are converted recursively, so nested prompt values keep their structure and a
    // template can loop over them or index into them.
    for (const auto& item : v.as_list()) items.push_back(to_template_value(item));
    return jinja::Value::list(std::move(items));
  }
  if (v.is_map()) {
    auto d = std::make_shared<jinja::Dict>();
    for (const auto& [k, item] : v.as_map()) {
      d->items.emplace_back(jinja::Value(k), to_template_value(item));
      // The items are appended directly, so the depth has to be kept up to date by hand. It must
      // be at least one more than the nesting of the deepest item: an item with nesting 2 raises
      // it to 3 or more.
      d->depth = std::max(d->depth, 1 + jinja::nesting(d->items.back().second));
    }
    return jinja::Value(std::move(d));
  }
  return jinja::Value(v.repr());
}

// Resolves the environment choice. A ready environment is used as it is, and a null one is
// refused. The restricted name and a parameter map both go through create_custom_environment,
// while the default name gives a plainly constructed environment.
std::shared_ptr<jinja::Environment> choose_environment(JinjaEnvironment environment) {
  if (auto* env = std::get_if<std::shared_ptr<jinja::Environment>>(&environment)) {
    if (*env) return *env;
    throw ZavodizodValueError("Invalid Jinja environment: None. Use a supported Jinja environment and retry.");
  }
  // An enum member is turned into a Value first, so the comparisons below serve both it and a
  // plain text naming the same kind.
  utils::Value value = std::holds_alternative<schema::JinjaEnvType>(environment)
                           ? utils::Value(std::get<schema::JinjaEnvType>(environment))
                           : std::get<utils::Value>(std::move(environment));
  if (value.is_string() && value.as_string() == schema::JinjaEnvType::RESTRICTED.value())
    return JinjaFormatStrategy::create_default_environment();
  if (value.is_string() && value.as_string() == schema::JinjaEnvType::JINJA_DEFAULT.value())
    return std::make_shared<jinja::Environment>();
  if (value.is_map()) return JinjaFormatStrategy::create_custom_environment(value.as_map());
  const std::string text = value.is_string() ? value.as_string() : value.repr();
  throw ZavodizodValueError(
      fmt::format("Invalid Jinja environment: {}. Use a supported Jinja environment and retry.", text));
}

}  // namespace

bool is_allowed_jinja_env_param(std::string_view name) noexcept {
  return contains(ALLOWED_JINJA_BOOL_PARAMS, name) || contains(ALLOWED_JINJA_STR_PARAMS, name);
}

// Built on first call and then shared by the environments that are sanitized; the map is const
// because they all point to the same one.
const std::shared_ptr<const JinjaGlobals>& JINJA_DEFAULT_SAFE_GLOBALS() {
  static const std::shared_ptr<const JinjaGlobals> globals =
      std::make_shared<const JinjaGlobals>(jinja::safe_builtin_globals());
  return globals;
}

JinjaFormatStrategy::JinjaFormatStrategy(JinjaEnvironment environment, std::optional<KeyDefaults> key_defaults)
    : JinjaFormatStrategy(choose_environment(std::move(environment)), std::move(key_defaults)) {}

JinjaFormatStrategy::JinjaFormatStrategy(std::shared_ptr<jinja::Environment> env,
                                         std::optional<KeyDefaults> key_defaults)
    : BasePromptFormattingStrategy(std::move(key_defaults)), jinja_env(std::move(env)) {}

// Checks names first, then types, and only then builds the environment. Unsupported names are
// collected before throwing, so one error lists them all in sorted order.
std::shared_ptr<jinja::Environment> JinjaFormatStrategy::create_custom_environment(const utils::AnyMap& env_params) {
  std::vector<std::string> unsupported;
  for (const auto& [name, value] : env_params)
    if (!is_allowed_jinja_env_param(name)) unsupported.push_back(name);
  if (!unsupported.empty()) {
    std::sort(unsupported.begin(), unsupported.end());
    throw ZavodizodValueError(fmt::format(
        "Unsupported Jinja environment parameters: {}. Supported parameters: {}. Remove the unsupported parameters "
        "and retry.",
        fmt::join(unsupported, ", "), supported_parameters_text()));
  }

  // This pass must come before the settings are filled, since as_bool and as_string below are
  // called without another type check.
  for (const auto& [name, value] : env_params) {
    if (contains(ALLOWED_JINJA_BOOL_PARAMS, name) && !value.is_bool())
      throw ZavodizodValueError(
          fmt::format("Parameter '{}' must be a boolean. Pass a boolean value and retry.", name));
    if (contains(ALLOWED_JINJA_STR_PARAMS, name) && !value.is_string())
      throw ZavodizodValueError(fmt::format("Parameter '{}' must be a string. Pass a string value and retry.", name));
  }

  // Parameters that aren't given keep the defaults of jinja::Settings. A name added to the allowed
  // lists also needs a branch here, or it would be accepted and have no effect.
  jinja::Settings s;
  for (const auto& [name, value] : env_params) {
    if (name == "autoescape") s.autoescape = value.as_bool();
    else if (name == "enable_async") s.enable_async = value.as_bool();
    else if (name == "keep_trailing_newline") s.keep_trailing_newline = value.as_bool();
    else if (name == "lstrip_blocks") s.lstrip_blocks = value.as_bool();
    else if (name == "optimized") s.optimized = value.as_bool();
    else if (name == "trim_blocks") s.trim_blocks = value.as_bool();
    else if (name == "block_end_string") s.block_end_string = value.as_string();
    else if (name == "block_start_string") s.block_start_string = value.as_string();
    else if (name == "comment_end_string") s.comment_end_string = value.as_string();
    else if (name == "comment_start_string") s.comment_start_string = value.as_string();
    else if (name == "line_comment_prefix") s.line_comment_prefix = value.as_string();
    else if (name == "line_statement_prefix") s.line_statement_prefix = value.as_string();
    else if (name == "newline_sequence") s.newline_sequence = value.as_string();
    else if (name == "variable_end_string") s.variable_end_string = value.as_string();
    else if (name == "variable_start_string") s.variable_start_string = value.as_string();
  }

  std::shared_ptr<jinja::Environment> env;
  try {
    env = std::make_shared<jinja::Environment>(std::move(s));
  } catch (const std::exception&) {
    // The message prints env_params rather than the settings, which have been moved from by now.
    // The original exception travels along as the cause.
    throw ZavodizodValueError(fmt::format("Failed to create Jinja environment with params {}. Check the Jinja "
                                          "environment parameters and retry.",
                                          env_params.repr()),
                              ErrorArgs{{}, std::current_exception()});
  }
  return _sanitize_environment(std::move(env));
}

// Goes through create_custom_environment, so the restricted environment gets the same checks and
// the same sanitizing as a custom one. Autoescape is off, so values are inserted without HTML
// escaping.
std::shared_ptr<jinja::Environment> JinjaFormatStrategy::create_default_environment() {
  return create_custom_environment(utils::AnyMap{
      {"variable_start_string", std::string(PROMPT_BUILDER_VARIABLE_START_STRING)},
      {"variable_end_string", std::string(PROMPT_BUILDER_VARIABLE_END_STRING)},
      {"autoescape", false},
      {"enable_async", false},
  });
}

// Changes the given environment in place and returns the same pointer. The filter map is rebuilt
// without the blacklisted names, and the globals are replaced as a whole, so earlier globals don't
// remain.
std::shared_ptr<jinja::Environment> JinjaFormatStrategy::_sanitize_environment(std::shared_ptr<jinja::Environment> env) {
  jinja::FilterMap filters;
  for (const auto& [name, filter] : env->filters())
    if (!contains(JINJA_DEFAULT_BLACKLISTED_FILTERS, name)) filters.emplace(name, filter);
  env->set_filters(std::move(filters));
  env->set_globals(JINJA_DEFAULT_SAFE_GLOBALS());
  return env;
}

// Looks at the template text only, not at the values to be inserted. When several patterns match,
// the first in list order is the one reported.
void JinjaFormatStrategy::_check_dangerous_pattern(const std::string& template_text) const {
  const auto& patterns = dangerous_patterns();
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i]->search(template_text))
      throw ZavodizodValueError(
          fmt::format("Template contains dangerous pattern: {}. Remove the pattern from the template and retry.",
                      qorv_core::pyrepr::quote(JINJA_DANGEROUS_PATTERNS[i])));
  }
}

std::string JinjaFormatStrategy::_render_template(const std::string& template_text,
                                                  const utils::AnyMap& variables_map) const {
  // Stays outside the try block so that its message, which names the pattern, isn't replaced by
  // the general formatting error below.
  _check_dangerous_pattern(template_text);
  try {
    // Converting the values happens inside the try block, so a failure there is reported in the
    // same way as a syntax or rendering error.
    std::map<std::string, jinja::Value> context;
    for (const auto& [name, value] : variables_map) context.insert_or_assign(name, to_template_value(value));
    return jinja_env->from_string(template_text).render(context);
  } catch (const std::exception&) {
    throw ZavodizodValueError(
        "Failed to format the Jinja template. Check the template syntax, filters, and variables, then retry.",
        ErrorArgs{{}, std::current_exception()});
  }
}

// Returns the names the template reads without defining them itself, such as loop variables. A
// missing or empty template gives an empty set without being parsed.
std::set<std::string> JinjaFormatStrategy::extract_keys(const std::optional<std::string>& template_text) const {
  if (!template_text || template_text->empty()) return {};
  try {
    return jinja_env->undeclared_variables(*jinja_env->parse(*template_text));
  } catch (const std::exception&) {
    throw ZavodizodValueError("Failed to extract keys from the Jinja template. Check the template syntax and retry.",
                              ErrorArgs{{}, std::current_exception()});
  }
}

}  // namespace qorv_zavodizod::prompt_builder::format_strategy
