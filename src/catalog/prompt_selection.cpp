// Prompt selection: attaching builders of a prompt builder catalog to the invokers of an LM
// invoker catalog that have none.
#include <set>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/catalog/lm_invoker_catalog.hpp"

namespace qorv_zavodizod::catalog {

// Brings the three accepted forms to one: a ready config is copied, a map is validated into a
// config, and no argument gives a default config.
schema::PromptSelectionConfig LMInvokerCatalog::_resolve_prompt_selection(const PromptSelectionArg& prompt_selection) {
  if (const auto* config = std::get_if<schema::PromptSelectionConfig>(&prompt_selection)) return *config;
  if (const auto* map = std::get_if<utils::AnyMap>(&prompt_selection))
    return schema::PromptSelectionConfig::model_validate(*map);
  return {};
}

// Checks every builder name that the selection could refer to, even one that no invoker would end
// up using. The set merges repeated names and sorts them, and all missing names are reported in
// one error.
void LMInvokerCatalog::_validate_prompt_names(const PromptBuilderCatalog& catalog,
                                              const schema::PromptSelectionConfig& selection) const {
  std::set<std::string> names;
  for (const auto& [invoker_name, builder_name] : prompt_builder_names) names.insert(builder_name);
  for (const auto& [model_id, builder_name] : selection.model_id_prompt_names) names.insert(builder_name.str());
  for (const auto& [provider, builder_name] : selection.provider_prompt_names) names.insert(builder_name.str());
  if (selection.default_prompt_name) names.insert(selection.default_prompt_name->str());
  std::vector<std::string> missing;
  for (const auto& name : names)
    if (!catalog.components.contains(name)) missing.push_back(name);
  if (!missing.empty())
    throw exceptions::ZavodizodValueError("Missing prompt builder names: " + qorv_core::pyrepr::text_list_repr(missing) +
                                          ". Define the prompt builders in the catalog and retry.");
}

// The most specific rule wins: the name set for this invoker, then its model id, then its
// provider, then the default. An empty name set for the invoker counts as none, so the search goes
// on to the wider rules.
std::optional<std::string> LMInvokerCatalog::_select_prompt_name(
    const std::string& invoker_name, const lm_invoker::BaseLMInvoker& invoker,
    const schema::PromptSelectionConfig& prompt_selection) const {
  if (auto it = prompt_builder_names.find(invoker_name); it != prompt_builder_names.end() && !it->second.empty())
    return it->second;
  if (auto it = prompt_selection.model_id_prompt_names.find(invoker.model_id());
      it != prompt_selection.model_id_prompt_names.end())
    return it->second.str();
  const std::string provider = invoker.model_provider();
  for (const auto& [key, builder_name] : prompt_selection.provider_prompt_names)
    if (key.value() == provider) return builder_name.str();
  if (prompt_selection.default_prompt_name) return prompt_selection.default_prompt_name->str();
  return std::nullopt;
}

LMInvokerCatalog& LMInvokerCatalog::apply_prompt_selection(const PromptBuilderCatalog& prompt_builder_catalog,
                                                           const PromptSelectionArg& prompt_selection) {
  const schema::PromptSelectionConfig selection = _resolve_prompt_selection(prompt_selection);
  // Names are checked before the loop changes an invoker, so an unknown name leaves all of them as
  // they were.
  _validate_prompt_names(prompt_builder_catalog, selection);
  for (const auto& [name, invoker] : components) {
    // A builder already attached is kept. For the same reason a second call leaves alone the
    // invokers that the first one served.
    if (invoker->prompt().prompt_builder) continue;
    const std::optional<std::string> selected = _select_prompt_name(name, *invoker, selection);
    // Having no matching rule is not an error here; the invoker simply stays without a builder.
    if (!selected || selected->empty()) continue;
    invoker->prompt().build(prompt_builder_catalog.components.find(*selected));
  }
  return *this;
}

}  // namespace qorv_zavodizod::catalog
