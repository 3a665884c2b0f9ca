/*
 * Maps input transformer types to factories and turns loosely typed configuration into records
 * that can build a transformer. from_config takes a bare name, a mapping or a ready record and
 * reduces the first two to a type plus keyword arguments. build then finds the factory by
 * comparing type text, so a string and an enum member reach the same entry. A type without an
 * entry becomes an error that lists the map's members.
 */
#include "qorv_zavodizod/input_transformer/input_transformer_config.hpp"

#include <fmt/format.h>

#include "output_transformer/kwargs_reader.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/input_transformer/filter_empty_input_transformer.hpp"
#include "qorv_zavodizod/input_transformer/identity_input_transformer.hpp"

namespace qorv_zavodizod::input_transformer {

using schema::InputTransformerType;

namespace {
// Makes a factory for a class built without arguments. class_name is captured as a view, so its
// text must outlive the factory; the map below passes string literals.
template <class T>
InputTransformerFactory no_keyword_factory(std::string_view class_name) {
  return [class_name](const utils::AnyMap& kwargs) -> std::shared_ptr<BaseInputTransformer> {
    transformer_detail::KwArgsReader reader(class_name, kwargs, {});
    return std::make_shared<T>();
  };
}
}  // namespace

const InputTransformerTypeMap& INPUT_TRANSFORMER_TYPE_MAP() {
  static const InputTransformerTypeMap map = {
      {InputTransformerType::FILTER_EMPTY, no_keyword_factory<FilterEmptyInputTransformer>("FilterEmptyInputTransformer")},
      {InputTransformerType::IDENTITY, no_keyword_factory<IdentityInputTransformer>("IdentityInputTransformer")},
  };
  return map;
}

namespace detail {

std::string invalid_input_transformer_type_message(const InputTransformerTypeArg& type) {
  std::vector<std::string> options;
  for (const auto& [member, factory] : INPUT_TRANSFORMER_TYPE_MAP()) options.push_back(member.repr());
  // An enum member shows its own repr, while a string is quoted as it was given.
  const std::string quoted = std::holds_alternative<InputTransformerType>(type)
                                 ? std::get<InputTransformerType>(type).repr()
                                 : qorv_core::pyrepr::quote(std::get<std::string>(type));
  return fmt::format("Invalid input transformer type: {}. Valid options: {}. Use one of the valid options and retry.",
                     quoted, qorv_core::pyrepr::set_repr(options));
}

// The returned pointer refers into the function-local static map and stays valid after the call.
// Null means that no member's text equals the given type.
const InputTransformerFactory* find_input_transformer_factory(const InputTransformerTypeArg& type) {
  const std::string_view text =
      std::visit([](const auto& t) -> std::string_view { return std::string_view(t); }, type);
  for (const auto& [member, factory] : INPUT_TRANSFORMER_TYPE_MAP())
    if (member == text) return &factory;
  return nullptr;
}

}  // namespace detail

InputTransformerConfig InputTransformerConfig::identity() { return {InputTransformerType::IDENTITY, {}}; }

InputTransformerConfig InputTransformerConfig::filter_empty() { return {InputTransformerType::FILTER_EMPTY, {}}; }

InputTransformerConfig InputTransformerConfig::from_config(
    const std::variant<std::string, utils::AnyMap, InputTransformerConfig>& config) {
  // A ready record is returned as it is, without a second look at its type.
  if (const auto* record = std::get_if<InputTransformerConfig>(&config)) return *record;
  // Narrows the three-way variant to the two forms that the shared splitter accepts.
  auto [type, kwargs] = transformer_detail::split_transformer_config(
      std::holds_alternative<std::string>(config)
          ? std::variant<std::string, utils::AnyMap>(std::get<std::string>(config))
          : std::variant<std::string, utils::AnyMap>(std::get<utils::AnyMap>(config)),
      "input", "InputTransformerType");
  return {qorv_core::validate_enum<InputTransformerType>(type), std::move(kwargs)};
}

InputTransformerConfig InputTransformerConfig::from_config(InputTransformerType type) {
  // Goes through the string form, so an enum member takes the same path as a bare name and ends
  // with the same defaults.
  return from_config(type.str());
}

std::shared_ptr<BaseInputTransformer> InputTransformerConfig::build() const {
  const auto* factory = detail::find_input_transformer_factory(type);
  if (factory == nullptr) throw exceptions::ZavodizodValueError(detail::invalid_input_transformer_type_message(type));
  return (*factory)(kwargs);
}

}  // namespace qorv_zavodizod::input_transformer
