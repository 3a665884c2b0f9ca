/*
 * Looks up the factory for a type name or enum member and calls it with the keyword arguments,
 * throwing a ZavodizodValueError that lists the valid options when no factory matches.
 */
#include "qorv_zavodizod/input_transformer/build_input_transformer.hpp"

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::input_transformer {

std::shared_ptr<BaseInputTransformer> build_input_transformer(const InputTransformerTypeArg& type,
                                                              const utils::AnyMap& kwargs) {
  const auto* factory = detail::find_input_transformer_factory(type);
  if (factory == nullptr) throw exceptions::ZavodizodValueError(detail::invalid_input_transformer_type_message(type));
  return (*factory)(kwargs);
}

}  // namespace qorv_zavodizod::input_transformer
