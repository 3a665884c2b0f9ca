/*
 * Builds named prompt builders from catalog rows and turns loosely typed settings into typed
 * prompt builder arguments. A row's settings cell goes through the same conversion that the
 * request processor catalog uses, so both accept the same keys and raise the same errors. The
 * typed settings are then joined with the row's two templates into the options of one shared,
 * read-only builder.
 */
#include "qorv_zavodizod/catalog/prompt_builder_catalog.hpp"

#include "catalog/cells.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::catalog {

namespace prompt_builder_catalog {

[[noreturn]] void wrong_kind(std::string_view key, std::string_view expected, const utils::Value& value) {
  throw exceptions::ZavodizodTypeError("PromptBuilder() argument " + qorv_core::pyrepr::quote(key) + " must be " +
                                       std::string(expected) + ", not " + value.kind_name() + ".");
}

}  // namespace prompt_builder_catalog

// Starts from default settings and overwrites just the keys present in the map. A null
// key_defaults or history_formatter counts as not given, whereas a null use_jinja is a type error.
// Keys other than the four handled here are rejected, so a misspelt setting cannot pass unnoticed.
lm_invoker::operations::PromptBuilderKwargs prompt_builder_kwargs_from_value(const utils::Value& value) {
  using prompt_builder_catalog::wrong_kind;
  if (!value.is_map())
    throw exceptions::ZavodizodTypeError("PromptBuilder() argument after ** must be a mapping, not " +
                                         value.kind_name() + ".");
  lm_invoker::operations::PromptBuilderKwargs kwargs;
  for (const auto& [key, item] : value.as_map()) {
    if (key == "key_defaults") {
      if (item.is_null()) continue;
      if (!item.is_map()) wrong_kind(key, "a map of texts", item);
      prompt_builder::KeyDefaults defaults;
      for (const auto& [name, text] : item.as_map()) {
        // The error names the outer key but reports the kind of the inner value: a number under
        // one name is reported as that number's kind, not as a map.
        if (!text.is_string()) wrong_kind(key, "a map of texts", text);
        defaults.emplace(name, text.as_string());
      }
      kwargs.key_defaults = std::move(defaults);
    } else if (key == "history_formatter") {
      if (item.is_null()) continue;
      if (!item.is_map()) wrong_kind(key, "a map or None", item);
      kwargs.history_formatter = item.as_map();
    } else if (key == "use_jinja") {
      if (!item.is_bool()) wrong_kind(key, "a boolean", item);
      kwargs.use_jinja = item.as_bool();
    } else if (key == "jinja_env") {
      // Checked by the template strategy when the builder is made.
      kwargs.jinja_env = item;
    } else {
      throw exceptions::ZavodizodTypeError("PromptBuilder() got an unexpected keyword argument " +
                                           qorv_core::pyrepr::quote(key) + ".");
    }
  }
  return kwargs;
}

std::pair<std::string, PromptBuilderCatalog::ComponentPtr> PromptBuilderCatalog::_init_component(
    const Row& data, const ObjectRegistry&, const EnvAccess&) {
  _validate_columns(data, PROMPT_BUILDER_REQUIRED_COLUMNS);
  std::string name = cells::text_cell(data, "name");
  std::string system = cells::text_cell(data, "system");
  std::string user = cells::text_cell(data, "user");
  lm_invoker::operations::PromptBuilderKwargs kwargs = prompt_builder_kwargs_from_value(_extract_dict_data(data, "kwargs"));
  prompt_builder::PromptBuilder::Options options;
  options.system_template = std::move(system);
  options.user_template = std::move(user);
  options.key_defaults = std::move(kwargs.key_defaults);
  options.history_formatter = std::move(kwargs.history_formatter);
  options.use_jinja = kwargs.use_jinja;
  options.jinja_env = std::move(kwargs.jinja_env);
  return {std::move(name), std::make_shared<const prompt_builder::PromptBuilder>(std::move(options))};
}

}  // namespace qorv_zavodizod::catalog
