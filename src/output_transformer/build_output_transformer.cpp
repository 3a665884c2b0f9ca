/*
 * Builds a single output transformer from a type and keyword map, but only for the three types in
 * the legacy set. A call first emits a deprecation warning, then looks up the factory shared with
 * OutputTransformerConfig, checks the legacy set, merges the emitter into the keywords and runs
 * the factory. Refusals are thrown before any transformer is constructed.
 */
#include "qorv_zavodizod/output_transformer/build_output_transformer.hpp"

#include <fmt/format.h>

#include "qorv_core/deprecation.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::output_transformer {

const std::set<schema::OutputTransformerType>& _LEGACY_OUTPUT_TRANSFORMER_TYPES() {
  static const std::set<schema::OutputTransformerType> types = {
      schema::OutputTransformerType::IDENTITY, schema::OutputTransformerType::JSON,
      schema::OutputTransformerType::THINK_TAG};
  return types;
}

std::shared_ptr<BaseOutputTransformer> build_output_transformer(const OutputTransformerTypeArg& type,
                                                                std::shared_ptr<qorv_core::EventEmitter> event_emitter,
                                                                const utils::AnyMap& kwargs) {
  qorv_core::warn_deprecated("build_output_transformer",
                             {"0.6", "0.7", "Use `OutputTransformerConfig.from_config()` instead."});
  // The lookup comes before the legacy check so that an unknown type gets the message listing the
  // valid options, while a known but newer type, such as EVENT_FILTER, is pointed to
  // from_config().
  const auto* factory = detail::find_output_transformer_factory(type);
  if (factory == nullptr)
    throw exceptions::ZavodizodValueError(detail::invalid_output_transformer_type_message(type));
  const std::string_view text = std::visit([](const auto& t) -> std::string_view { return std::string_view(t); }, type);
  bool legacy = false;
  for (const auto& member : _LEGACY_OUTPUT_TRANSFORMER_TYPES()) legacy = legacy || member == text;
  if (!legacy)
    throw exceptions::ZavodizodValueError(fmt::format(
        "Newer output transformer type {} is not supported by `build_output_transformer()`. Please use "
        "`OutputTransformerConfig.from_config()` instead.",
        detail::quoted_type(type)));
  // Refused even when the event_emitter argument is null, since the name would still be given
  // twice.
  if (kwargs.contains("event_emitter"))
    throw qorv_core::TypeError("build_output_transformer() got multiple values for keyword argument 'event_emitter'");
  utils::AnyMap all = kwargs;
  // A null emitter leaves the key out; the legacy factories read an absent key as no emitter.
  if (event_emitter) all.set("event_emitter", utils::Value::object(std::move(event_emitter)));
  return (*factory)(all);
}

}  // namespace qorv_zavodizod::output_transformer
