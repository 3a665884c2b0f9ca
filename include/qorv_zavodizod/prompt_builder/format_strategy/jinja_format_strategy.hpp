// Jinja templates rendered in a sandboxed environment of the project's template engine.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "qorv_zavodizod/prompt_builder/format_strategy/format_strategy.hpp"
#include "qorv_zavodizod/schema/enums.hpp"

namespace qorv_zavodizod::jinja {
class Environment;
class Value;
}  // namespace qorv_zavodizod::jinja

namespace qorv_zavodizod::prompt_builder::format_strategy {

inline constexpr std::array<std::string_view, 6> JINJA_DEFAULT_BLACKLISTED_FILTERS = {
    "attr", "escape", "forceescape", "safe", "tojson", "xmlattr"};

inline constexpr std::array<std::string_view, 10> JINJA_DANGEROUS_PATTERNS = {
    R"(__[a-zA-Z_]+__)",     R"(import\s+)",     R"(from\s+.*\s+import)", R"(eval\s*\()",
    R"(exec\s*\()",          R"(open\s*\()",     R"(compile\s*\()",       R"(getattr\s*\()",
    R"(setattr\s*\()",       R"(delattr\s*\()"};

inline constexpr std::string_view PROMPT_BUILDER_VARIABLE_START_STRING = "{";
inline constexpr std::string_view PROMPT_BUILDER_VARIABLE_END_STRING = "}";

// Settings whose values must be booleans, and those whose values must be strings (sorted).
inline constexpr std::array<std::string_view, 6> ALLOWED_JINJA_BOOL_PARAMS = {
    "autoescape", "enable_async", "keep_trailing_newline", "lstrip_blocks", "optimized", "trim_blocks"};
inline constexpr std::array<std::string_view, 9> ALLOWED_JINJA_STR_PARAMS = {
    "block_end_string",      "block_start_string", "comment_end_string",  "comment_start_string",
    "line_comment_prefix",   "line_statement_prefix", "newline_sequence", "variable_end_string",
    "variable_start_string"};
// The fifteen settings a parameter map may name.
bool is_allowed_jinja_env_param(std::string_view name) noexcept;

using JinjaGlobals = std::map<std::string, jinja::Value>;
// range, len, enumerate, zip, max, min, sum, abs and round: the whole global map of every
// sanitised environment, one map shared by all of them and never changed.
const std::shared_ptr<const JinjaGlobals>& JINJA_DEFAULT_SAFE_GLOBALS();

// A named environment (member or its exact text), a ready environment shared with the caller,
// or a settings map (a utils::Value map). Any other value is refused at construction.
using JinjaEnvironment = std::variant<schema::JinjaEnvType, std::shared_ptr<jinja::Environment>, utils::Value>;

// The restricted environment (the default) writes variables between single braces: "Hello {name}".
// There a "{{ name }}" template fails with "Failed to extract keys from the Jinja template. Check the
// template syntax and retry." (its cause: "expected token ':'"). Blocks keep "{% ... %}".
class JinjaFormatStrategy : public BasePromptFormattingStrategy {
 public:
  explicit JinjaFormatStrategy(JinjaEnvironment environment = schema::JinjaEnvType::RESTRICTED,
                               std::optional<KeyDefaults> key_defaults = std::nullopt);

  // A new sanitised environment with the given settings (names, then types, then the engine
  // are checked, in that order).
  static std::shared_ptr<jinja::Environment> create_custom_environment(const utils::AnyMap& env_params);
  // Variables between single braces, no escaping, sanitised.
  static std::shared_ptr<jinja::Environment> create_default_environment();
  // Drops the blacklisted filters and installs JINJA_DEFAULT_SAFE_GLOBALS; returns `env`.
  static std::shared_ptr<jinja::Environment> _sanitize_environment(std::shared_ptr<jinja::Environment> env);

  std::string _render_template(const std::string& template_text, const utils::AnyMap& variables_map) const override;
  std::set<std::string> extract_keys(const std::optional<std::string>& template_text) const override;
  // Throws ZavodizodValueError at the first dangerous pattern found (case-insensitive).
  void _check_dangerous_pattern(const std::string& template_text) const;

  const std::shared_ptr<jinja::Environment> jinja_env;

 private:
  JinjaFormatStrategy(std::shared_ptr<jinja::Environment> env, std::optional<KeyDefaults> key_defaults);
};

}  // namespace qorv_zavodizod::prompt_builder::format_strategy
