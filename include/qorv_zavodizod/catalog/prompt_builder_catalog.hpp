// Named prompt builders loaded from a table with the columns "name", "system", "user" and
// "kwargs" (a map, or the JSON text of an object, of further PromptBuilder settings).
#pragma once

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "qorv_zavodizod/catalog/catalog.hpp"
#include "qorv_zavodizod/lm_invoker/operations/prompt_operations.hpp"
#include "qorv_zavodizod/prompt_builder/prompt_builder.hpp"

namespace qorv_zavodizod::catalog {

inline const std::set<std::string> PROMPT_BUILDER_REQUIRED_COLUMNS{"name", "system", "user", "kwargs"};

class PromptBuilderCatalog : public BaseCatalog<PromptBuilderCatalog, const prompt_builder::PromptBuilder> {
 public:
  using BaseCatalog::BaseCatalog;

  // One builder per row; the registry and the environment limit play no part.
  static std::pair<std::string, ComponentPtr> _init_component(const Row& data, const ObjectRegistry& objects = std::nullopt,
                                                              const EnvAccess& env = EnvAccess::defaults());
};

// The optional PromptBuilder settings named by a map value: key_defaults, history_formatter,
// use_jinja, jinja_env. Throws ZavodizodTypeError for a value that is not a map, a key that
// names no such setting, or a setting of the wrong kind.
lm_invoker::operations::PromptBuilderKwargs prompt_builder_kwargs_from_value(const utils::Value& value);

}  // namespace qorv_zavodizod::catalog
