/*
 * Turns transformer configurations into transformer objects. A configuration is a type plus a
 * keyword map, made by the named constructors or parsed by from_config(), and build() passes the
 * map to the factory registered for the type. Keywords are checked by the factory, so a
 * configuration with wrong or missing keywords can exist until build() is called. The lookup and
 * message helpers in detail also serve build_output_transformer().
 */
#include "qorv_zavodizod/output_transformer/output_transformer_config.hpp"

#include <fmt/format.h>

#include "output_transformer/kwargs_reader.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/output_transformer/event_filter_output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/json_output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/think_tag_output_transformer.hpp"
#include "qorv_zavodizod/output_transformer/validation_output_transformer.hpp"

namespace qorv_zavodizod::output_transformer {

using schema::OutputTransformerType;
using transformer_detail::KwArgsReader;

namespace {

template <class T>
OutputTransformerFactory emitter_only_factory(std::string_view class_name) {
  // The lambda stores only a view of the name, and the factory lives in a static map, so the name
  // must be a string literal or otherwise last as long as the program.
  return [class_name](const utils::AnyMap& kwargs) -> std::shared_ptr<BaseOutputTransformer> {
    KwArgsReader reader(class_name, kwargs, {"event_emitter"});
    return std::make_shared<T>(reader.event_emitter("event_emitter"));
  };
}

// Copies a list of strings out of a value. The type_error() calls do not return, so as_list() and
// as_string() are reached only for values of the right kind; an empty list gives an empty vector
// and is left to the caller to judge.
std::vector<std::string> text_list(const KwArgsReader& reader, std::string_view key, const utils::Value& value) {
  if (!value.is_list()) reader.type_error(key, "a list of strings");
  std::vector<std::string> texts;
  for (const auto& entry : value.as_list()) {
    if (!entry.is_string()) reader.type_error(key, "a list of strings");
    texts.push_back(entry.as_string());
  }
  return texts;
}

std::shared_ptr<BaseOutputTransformer> make_event_filter(const utils::AnyMap& kwargs) {
  // An event_emitter key is refused here, unlike in the emitter-only factories, because this
  // transformer is built without one.
  KwArgsReader reader("EventFilterOutputTransformer", kwargs, {Key::EVENT_TYPES});
  return std::make_shared<EventFilterOutputTransformer>(
      text_list(reader, Key::EVENT_TYPES, reader.required(Key::EVENT_TYPES)));
}

// Builds the validator from required output types and an optional mode. The types may arrive as a
// set object, as validation() stores them, or as a list, where duplicates collapse on insertion.
// An empty collection passes through here and is refused by the constructor.
std::shared_ptr<BaseOutputTransformer> make_validation(const utils::AnyMap& kwargs) {
  KwArgsReader reader("ValidationOutputTransformer", kwargs, {Key::OUTPUT_TYPES, Key::MODE});
  const utils::Value& types_value = reader.required(Key::OUTPUT_TYPES);
  // A configuration read from JSON can only give a list: it is taken as the set of its entries.
  std::set<std::string> output_types;
  if (auto set = types_value.get_object<std::set<std::string>>()) {
    output_types = *set;
  } else {
    for (auto& type : text_list(reader, Key::OUTPUT_TYPES, types_value)) output_types.insert(std::move(type));
  }
  const utils::Value* mode = reader.optional(Key::MODE);
  // Without the key the constructor's own default mode applies; an explicit null is not the same
  // and falls into the non-string branch below.
  if (mode == nullptr) return std::make_shared<ValidationOutputTransformer>(std::move(output_types));
  if (!mode->is_string()) {
    // The empty-set refusal comes before the mode is looked at.
    if (output_types.empty()) return std::make_shared<ValidationOutputTransformer>(std::move(output_types));
    reader.type_error(Key::MODE, "a ValidationOutputMode");
  }
  // The mode text is turned into the enumeration by the constructor overload that takes a string
  // view.
  return std::make_shared<ValidationOutputTransformer>(std::move(output_types), std::string_view(mode->as_string()));
}

}  // namespace

// The single registry of types and their factories. It is built on first use and then kept, so
// pointers to its factories stay valid. A type added here is found by build() and listed in the
// error message, but build_output_transformer() still refuses it unless it is also in the legacy
// set.
const OutputTransformerTypeMap& OUTPUT_TRANSFORMER_TYPE_MAP() {
  static const OutputTransformerTypeMap map = {
      {OutputTransformerType::EVENT_FILTER, make_event_filter},
      {OutputTransformerType::IDENTITY, emitter_only_factory<IdentityOutputTransformer>("IdentityOutputTransformer")},
      {OutputTransformerType::JSON, emitter_only_factory<JSONOutputTransformer>("JSONOutputTransformer")},
      {OutputTransformerType::THINK_TAG, emitter_only_factory<ThinkTagOutputTransformer>("ThinkTagOutputTransformer")},
      {OutputTransformerType::VALIDATION, make_validation},
  };
  return map;
}

namespace detail {

// Words a type for messages: an enumeration member by its repr, a plain text in quotes, so a
// reader can see which form was passed.
std::string quoted_type(const OutputTransformerTypeArg& type) {
  if (const auto* member = std::get_if<OutputTransformerType>(&type)) return member->repr();
  return qorv_core::pyrepr::quote(std::get<std::string>(type));
}

std::string invalid_output_transformer_type_message(const OutputTransformerTypeArg& type) {
  std::vector<std::string> options;
  for (const auto& [member, factory] : OUTPUT_TRANSFORMER_TYPE_MAP()) options.push_back(member.repr());
  return fmt::format("Invalid output transformer type: {}. Valid options: {}. Use one of the valid options and retry.",
                     quoted_type(type), qorv_core::pyrepr::set_repr(options));
}

// Both alternatives are compared as text, so a member and its string value find the same entry.
// Returns null when nothing matches, which callers must check before calling the factory.
const OutputTransformerFactory* find_output_transformer_factory(const OutputTransformerTypeArg& type) {
  const std::string_view text = std::visit(
      [](const auto& t) -> std::string_view { return std::string_view(t); }, type);
  for (const auto& [member, factory] : OUTPUT_TRANSFORMER_TYPE_MAP())
    if (member == text) return &factory;
  return nullptr;
}

}  // namespace detail

OutputTransformerConfig OutputTransformerConfig::identity() { return {OutputTransformerType::IDENTITY, {}}; }

// Stores the types unchecked; blank ones are refused only when build() constructs the filter.
OutputTransformerConfig OutputTransformerConfig::event_filter(std::vector<std::string> event_types) {
  utils::ValueList list(event_types.begin(), event_types.end());
  utils::AnyMap kwargs;
  kwargs.set(std::string(Key::EVENT_TYPES), std::move(list));
  return {OutputTransformerType::EVENT_FILTER, std::move(kwargs)};
}

OutputTransformerConfig OutputTransformerConfig::json() { return {OutputTransformerType::JSON, {}}; }

OutputTransformerConfig OutputTransformerConfig::think_tag() { return {OutputTransformerType::THINK_TAG, {}}; }

OutputTransformerConfig OutputTransformerConfig::validation(std::set<std::string> output_types,
                                                            schema::ValidationOutputMode mode) {
  utils::AnyMap kwargs;
  // The set is stored as an object and not converted to a list; make_validation tries this form
  // first.
  kwargs.set(std::string(Key::OUTPUT_TYPES),
             utils::Value::object(std::make_shared<const std::set<std::string>>(std::move(output_types))));
  kwargs.set(std::string(Key::MODE), mode);
  return {OutputTransformerType::VALIDATION, std::move(kwargs)};
}

// Accepts a type text, a map with a "type" key, or a finished configuration. Text and map both go
// through split_transformer_config(), so a text behaves like a map holding only "type".
OutputTransformerConfig OutputTransformerConfig::from_config(
    const std::variant<std::string, utils::AnyMap, OutputTransformerConfig>& config) {
  // A finished configuration is copied as it is, without another check.
  if (const auto* record = std::get_if<OutputTransformerConfig>(&config)) return *record;
  // The splitter takes a variant of two alternatives, so the three-way variant is narrowed first;
  // the finished configuration has already returned above.
  auto [type, kwargs] = transformer_detail::split_transformer_config(
      std::holds_alternative<std::string>(config)
          ? std::variant<std::string, utils::AnyMap>(std::get<std::string>(config))
          : std::variant<std::string, utils::AnyMap>(std::get<utils::AnyMap>(config)),
      "output", "OutputTransformerType");
  return {qorv_core::validate_enum<OutputTransformerType>(type), std::move(kwargs)};
}

// Goes through the text form, so the keywords end up empty. For VALIDATION or EVENT_FILTER that
// means build() will throw a TypeError for the missing required keyword.
OutputTransformerConfig OutputTransformerConfig::from_config(OutputTransformerType type) {
  return from_config(type.str());
}

// The stored keywords are only read, so one configuration can be built repeatedly, giving a new
// transformer each time.
std::shared_ptr<BaseOutputTransformer> OutputTransformerConfig::build() const {
  const auto* factory = detail::find_output_transformer_factory(type);
  if (factory == nullptr)
    throw exceptions::ZavodizodValueError(detail::invalid_output_transformer_type_message(type));
  return (*factory)(kwargs);
}

}  // namespace qorv_zavodizod::output_transformer
