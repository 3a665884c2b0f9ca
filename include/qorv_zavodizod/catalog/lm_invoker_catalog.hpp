// Named language-model invokers loaded from a table: each row's model identifier (with "${NAME}"
// environment references), credentials ("env:", "raw:" or a legacy variable name, alone or in
// a map) and configuration (with "obj:" references into the caller's registry) go to
// build_lm_invoker; inline templates attach a prompt builder at once, a prompt_builder_name is
// kept for apply_prompt_selection.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_zavodizod/catalog/catalog.hpp"
#include "qorv_zavodizod/catalog/prompt_builder_catalog.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/schema/config.hpp"

namespace qorv_zavodizod::catalog {

inline const std::set<std::string> LM_INVOKER_REQUIRED_COLUMNS{"name", "model_id", "credentials", "config"};
inline const std::set<std::string> LM_INVOKER_OPTIONAL_COLUMNS{"system_template", "user_template",
                                                               "prompt_builder_kwargs", "prompt_builder_name"};
// "${NAME}": the shortest run up to the first "}", not crossing a line break.
inline constexpr std::string_view MODEL_ID_ENV_VAR_REGEX_PATTERN = "\\$\\{(.*?)\\}";

// Prefixes of credential and configuration cells, matched case-sensitively at the very start.
struct KeywordPrefix {
  static constexpr std::string_view ENV = "env:";
  static constexpr std::string_view RAW = "raw:";
  static constexpr std::string_view OBJECT = "obj:";
};

// Configuration keys whose map values become records.
inline constexpr std::string_view CONFIG_SCHEMA_KEYS[] = {"client_config", "content_policy", "retry_config", "thinking"};

// The selection configuration as given: none, a ready record, or a map to validate.
using PromptSelectionArg = std::variant<std::monostate, schema::PromptSelectionConfig, utils::AnyMap>;

class LMInvokerCatalog : public BaseCatalog<LMInvokerCatalog, lm_invoker::BaseLMInvoker> {
 public:
  LMInvokerCatalog() = default;
  explicit LMInvokerCatalog(Components components_, std::map<std::string, std::string> prompt_builder_names_ = {})
      : BaseCatalog(std::move(components_)), prompt_builder_names(std::move(prompt_builder_names_)) {}

  // Invoker name to the prompt builder name from its row (non-empty cells only).
  std::map<std::string, std::string> prompt_builder_names;

  static LMInvokerCatalog _build_catalog(const Rows& data_list, const ObjectRegistry& objects = std::nullopt,
                                         const EnvAccess& env = EnvAccess::defaults(), std::string_view source = {});
  static std::pair<std::string, ComponentPtr> _init_component(const Row& data, const ObjectRegistry& objects = std::nullopt,
                                                              const EnvAccess& env = EnvAccess::defaults());

  // The "model_id" cell with every "${NAME}" replaced by the variable's value; every named
  // variable must be allowed and set.
  static std::string _load_model_id(const Row& data, const EnvAccess& env = EnvAccess::defaults());
  // None (null), one credential text, or a map of credential texts. A text naming the key variable
  // of the row's own provider that `env` admits only by suffix gives none, so that the invoker reads
  // it under its own host rule; such a variable of another provider, or in a map, throws
  // ZavodizodValueError.
  static utils::Value _load_credentials(const Row& data, const EnvAccess& env = EnvAccess::defaults());
  // `cell` names the cell in the messages about a text without a prefix ("the credentials of row
  // 'x'"), which may be a pasted key rather than a variable name and is never shown.
  static utils::AnyMap _resolve_credentials_dict(const utils::AnyMap& credentials,
                                                 const EnvAccess& env = EnvAccess::defaults(),
                                                 std::string_view cell = {});
  static std::string _resolve_credential_value(const std::string& raw_value, const EnvAccess& env = EnvAccess::defaults(),
                                               std::string_view cell = {});
  // The "config" cell as a map, "obj:" references resolved, known entries turned into records.
  static utils::AnyMap _load_config(const Row& data, const ObjectRegistry& objects = std::nullopt);
  // Throws ZavodizodValueError listing every missing key, in the order found.
  static utils::Value _resolve_object_references(const utils::Value& value, const utils::AnyMap& objects);
  static utils::Value _resolve_object_references_recursive(const utils::Value& value, const utils::AnyMap& objects,
                                                           std::vector<std::string>& missing_keys);
  // Throws ZavodizodValueError for names outside `allowed`, then for names that are not set.
  // Names that do not look like variable names are masked in both messages.
  static void _validate_env_vars(const std::set<std::string>& env_var_keys,
                                 const EnvNames& allowed = EnvAccess::defaults().credentials);

  // Gives every invoker without a prompt builder the builder named by its row, else by its
  // exact model identifier, else by its provider, else the default. Every configured name must
  // be in `prompt_builder_catalog` (checked before any invoker changes). Returns this catalog.
  LMInvokerCatalog& apply_prompt_selection(const PromptBuilderCatalog& prompt_builder_catalog,
                                           const PromptSelectionArg& prompt_selection = {});
  static schema::PromptSelectionConfig _resolve_prompt_selection(const PromptSelectionArg& prompt_selection);
  void _validate_prompt_names(const PromptBuilderCatalog& catalog, const schema::PromptSelectionConfig& selection) const;
  std::optional<std::string> _select_prompt_name(const std::string& invoker_name,
                                                 const lm_invoker::BaseLMInvoker& invoker,
                                                 const schema::PromptSelectionConfig& prompt_selection) const;
};

}  // namespace qorv_zavodizod::catalog
