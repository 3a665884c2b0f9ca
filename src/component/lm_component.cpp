/*
 * Base for components that send prompts to LMs through one or more named slots, each with a main
 * invoker and optional fallbacks. The constructor settles the slot specs, matches invokers and
 * fallbacks to them, and gives an invoker without a prompt builder the default one of its slot.
 * After that each slot has a non-null invoker and a fallback list, which the later lookups rely on
 * without checking. A call tries the slot's invokers in order until one answers or an error
 * forbids going on.
 */
#include "qorv_zavodizod/component/lm_component.hpp"

#include <algorithm>
#include <exception>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "request_processor/invoker_copy.hpp"

namespace qorv_zavodizod::component {

namespace {

namespace pyrepr = qorv_core::pyrepr;
using exceptions::ZavodizodValueError;

const qorv_core::Logger& module_logger() {
  static const std::shared_ptr<qorv_core::Logger> logger =
      qorv_core::LoggerManager{}.get_logger("qorv_zavodizod.component.lm_component");
  return *logger;
}

// ['a', 'b']: the names sorted by character code.
std::string list_notation(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return pyrepr::text_list_repr(names);
}

std::string model_log_text(const lm_invoker::BaseLMInvoker& invoker) {
  return pyrepr::quote(request_processor::detail::invoker_model_id(invoker).to_log_string());
}

// Later entries under a repeated name replace the value and keep the first place.
template <class T>
SlotEntries<T> deduplicated(SlotEntries<T> entries) {
  // For example, a=1, b=2, a=3 becomes a=3, b=2. The search is linear, which keeps the order in
  // which names were first given.
  SlotEntries<T> result;
  for (auto& [name, value] : entries) {
    auto it = std::find_if(result.begin(), result.end(), [&key = name](const auto& e) { return e.first == key; });
    if (it == result.end())
      result.emplace_back(std::move(name), std::move(value));
    else
      it->second = std::move(value);
  }
  return result;
}

// Returns a pointer into the given entries, or null if the name is absent; it is valid only while
// those entries are not changed.
template <class T>
const T* find_slot(const SlotEntries<T>& entries, std::string_view name) {
  for (const auto& [key, value] : entries)
    if (key == name) return &value;
  return nullptr;
}

bool has_prompt_builder(lm_invoker::BaseLMInvoker& invoker) { return invoker.prompt().prompt_builder != nullptr; }

// An options record with every setting at its default counts as the empty map.
bool is_empty(const lm_invoker::operations::PromptBuilderKwargs& kwargs) {
  // The pointer is null when the setting holds something other than the environment type, such as
  // an environment object, and the settings then count as given.
  const auto* env = std::get_if<schema::JinjaEnvType>(&kwargs.jinja_env);
  return (!kwargs.key_defaults || kwargs.key_defaults->empty()) &&
         std::holds_alternative<std::monostate>(kwargs.history_formatter) && !kwargs.use_jinja.has_value() &&
         env != nullptr && *env == schema::JinjaEnvType::RESTRICTED;
}

}  // namespace

LMComponentSlot LMComponentSlot::model_validate(const utils::AnyMap& data) {
  LMComponentSlot slot;
  utils::RecordReader reader("LMComponentSlot", data, utils::Extra::forbid);
  // The variables are read as a plain list first and converted to text one by one in the guard
  // below, under the same field name. They end up in a set, so repeated names merge.
  utils::ValueList vars;
  reader.field("prompt_vars", vars, utils::conv::list);
  reader.field("default_system_template", slot.default_system_template, utils::conv::string);
  reader.field("default_user_template", slot.default_user_template, utils::conv::string);
  reader.guard("prompt_vars", [&] {
    for (const auto& var : vars) slot.prompt_vars.insert(utils::conv::string(var));
  });
  reader.finish();
  return slot;
}

const LMComponentSettings& LMComponent::class_settings() {
  static const LMComponentSettings settings{};
  return settings;
}

// Uses the settings of this class even when a subclass is being built, since the call is not
// virtual. A subclass with its own settings has to pass them to the other constructor, as
// GenericLMComponent does.
LMComponent::LMComponent(LMInvokerArg lm_invoker, FallbackLMsArg fallback_lms)
    : LMComponent(class_settings(), std::move(lm_invoker), std::move(fallback_lms)) {}

LMComponent::LMComponent(const LMComponentSettings& settings, LMInvokerArg lm_invoker, FallbackLMsArg fallback_lms)
    : qorv_core::Component(), settings_(settings) {
  // A class's named slots are shared by its instances.
  SlotEntries<LMComponentSlot> specs = _resolve_slot_specs();
  slot_specs_ = settings_.lm_slots ? settings_.lm_slots
                                   : std::make_shared<const SlotEntries<LMComponentSlot>>(std::move(specs));
  for (const auto& [name, spec] : *slot_specs_) valid_slots_.insert(name);
  lm_invokers_slot_ = _resolve_lm_invokers(std::move(lm_invoker));
  fallback_lms_slot_ = _resolve_fallback_lms(std::move(fallback_lms));
  // Fallbacks are validated like main invokers, so they get default prompt builders too and a
  // missing variable shows up at construction, not during a fallback.
  for (const auto& [slot, invoker] : lm_invokers_slot_) _validate_invoker(*invoker, slot);
  for (const auto& [slot, fallbacks] : fallback_lms_slot_)
    for (const auto& invoker : fallbacks) _validate_invoker(*invoker, slot);
}

SlotEntries<LMComponentSlot> LMComponent::_resolve_slot_specs() const {
  if (!settings_.lm_slots)
    return {{std::string(DEFAULT_SLOT), LMComponentSlot{settings_.prompt_vars, settings_.default_system_template,
                                                         settings_.default_user_template}}};
  if (settings_.lm_slots->empty())
    throw ZavodizodValueError("'lm_slots' must not be empty. Provide at least one slot and retry.");
  return *settings_.lm_slots;
}

// A single invoker is filed under the default slot. With named slots that lack that name, it is
// therefore refused as unknown.
SlotEntries<LMInvokerPtr> LMComponent::_resolve_lm_invokers(LMInvokerArg lm_invoker) const {
  SlotEntries<LMInvokerPtr> invokers =
      std::holds_alternative<LMInvokerPtr>(lm_invoker)
          ? SlotEntries<LMInvokerPtr>{{std::string(DEFAULT_SLOT), std::get<LMInvokerPtr>(std::move(lm_invoker))}}
          : deduplicated(std::get<SlotEntries<LMInvokerPtr>>(std::move(lm_invoker)));

  std::vector<std::string> unknown;
  for (const auto& [slot, invoker] : invokers)
    if (!valid_slots_.contains(slot)) unknown.push_back(slot);
  if (!unknown.empty())
    throw ZavodizodValueError("LM invoker contains unknown slots: " + list_notation(unknown) +
                              ". Use only valid slot names and retry.");

  // A slot given a null invoker has none.
  std::vector<std::string> missing;
  // Every entry has a valid name by now and every valid name needs a non-null invoker, so the code
  // below may dereference each entry.
  for (const auto& slot : valid_slots_) {
    const LMInvokerPtr* invoker = find_slot(invokers, slot);
    if (invoker == nullptr || *invoker == nullptr) missing.push_back(slot);
  }
  if (!missing.empty())
    throw ZavodizodValueError("Missing LM invoker for required slots: " + list_notation(missing) +
                              ". Provide an invoker for each required slot and retry.");

  // Validation attaches the first slot's default builder to the invoker object itself. A second
  // slot sharing that object would find a builder present and silently use the first slot's
  // templates. Invokers that bring their own builder may be shared.
  std::vector<const lm_invoker::BaseLMInvoker*> without_builder;
  for (const auto& [slot, invoker] : invokers) {
    if (has_prompt_builder(*invoker)) continue;
    if (std::find(without_builder.begin(), without_builder.end(), invoker.get()) != without_builder.end())
      throw ZavodizodValueError(
          "The same invoker object cannot be shared across slots that require default prompt building. Please pass a "
          "separate invoker instance per slot.");
    without_builder.push_back(invoker.get());
  }
  return invokers;
}

// Neither a list nor a map means no fallbacks were given, which is allowed. A plain list belongs
// to the default slot.
SlotEntries<std::vector<LMInvokerPtr>> LMComponent::_resolve_fallback_lms(FallbackLMsArg fallback_lms) const {
  SlotEntries<std::vector<LMInvokerPtr>> fallbacks;
  if (auto* list = std::get_if<std::vector<LMInvokerPtr>>(&fallback_lms))
    fallbacks.emplace_back(std::string(DEFAULT_SLOT), std::move(*list));
  else if (auto* map = std::get_if<SlotEntries<std::vector<LMInvokerPtr>>>(&fallback_lms))
    fallbacks = deduplicated(std::move(*map));

  std::vector<std::string> unknown;
  for (const auto& [slot, list] : fallbacks)
    if (!valid_slots_.contains(slot)) unknown.push_back(slot);
  if (!unknown.empty())
    throw ZavodizodValueError("Fallback invoker contains unknown slots: " + list_notation(unknown) +
                              ". Use only valid slot names and retry.");

  // A null fallback leaves its slot without an invoker.
  std::vector<std::string> with_null;
  for (const auto& [slot, list] : fallbacks)
    if (std::find(list.begin(), list.end(), nullptr) != list.end()) with_null.push_back(slot);
  if (!with_null.empty())
    throw ZavodizodValueError("Missing LM invoker for required slots: " + list_notation(with_null) +
                              ". Provide an invoker for each required slot and retry.");

  // Slots without fallbacks get an empty list, so that _invoke_lm and fallback_lms can dereference
  // the lookup.
  for (const auto& [slot, spec] : *slot_specs_)
    if (find_slot(fallbacks, slot) == nullptr) fallbacks.emplace_back(slot, std::vector<LMInvokerPtr>{});
  return fallbacks;
}

// May change the invoker: one without a prompt builder gets one from the slot's default templates,
// and keeps it even if the check for variables then fails. It is an error if both defaults are
// empty.
void LMComponent::_validate_invoker(lm_invoker::BaseLMInvoker& invoker, std::string_view slot) const {
  const LMComponentSlot* spec = find_slot(*slot_specs_, slot);
  if (spec == nullptr) _raise_unknown_slot(pyrepr::quote(slot));
  const std::string model = model_log_text(invoker);
  if (!has_prompt_builder(invoker)) {
    if (spec->default_system_template.empty() && spec->default_user_template.empty())
      throw ZavodizodValueError(model + " requires a prompt builder. Provide a prompt builder and retry.");
    invoker.prompt().build(nullptr, {.system_template = spec->default_system_template,
                                     .user_template = spec->default_user_template,
                                     .prompt_builder_kwargs = std::nullopt});
  }
  const auto& keys = invoker.prompt().prompt_builder->prompt_key_set;
  std::vector<std::string> missing;
  // Extra keys in the builder are fine. With prompt_vars {query}, keys {query, lang} pass, while
  // keys {lang} fail and report query.
  for (const auto& var : spec->prompt_vars)
    if (!keys.contains(var)) missing.push_back(var);
  if (!missing.empty())
    throw ZavodizodValueError(model + " prompt builder missing prompt vars: " + list_notation(missing) +
                              ". Add the missing variables to the prompt builder and retry.");
}

void LMComponent::_raise_unknown_slot(const std::string& slot_repr) const {
  throw ZavodizodValueError("Unknown slot " + slot_repr + ". Known slots are: " +
                            list_notation({valid_slots_.begin(), valid_slots_.end()}) +
                            ". Use one of the known slots and retry.");
}

// The result mirrors how the class is set up: the whole slot map for named slots, otherwise the
// single invoker of the default slot.
LMInvokerArg LMComponent::lm_invoker() const {
  if (settings_.lm_slots) return lm_invokers_slot_;
  return *find_slot(lm_invokers_slot_, DEFAULT_SLOT);
}

FallbackLMsArg LMComponent::fallback_lms() const {
  if (settings_.lm_slots) return fallback_lms_slot_;
  return *find_slot(fallback_lms_slot_, DEFAULT_SLOT);
}

std::string LMComponent::_get_trace_component_name() const {
  return request_processor::detail::plain_class_name(typeid(*this));
}

qorv_core::Task<schema::LMOutput> LMComponent::_invoke_lm(InvokeLMOptions options) {
  if (!valid_slots_.contains(options.slot)) _raise_unknown_slot(pyrepr::quote(options.slot));

  // The component name is set on a copy after the caller's attributes, so it replaces a name given
  // there.
  utils::AnyMap trace_attributes = options.trace_attributes.value_or(utils::AnyMap{});
  trace_attributes.set(std::string(observability::tracing::SpanAttribute::COMPONENT_NAME),
                       _get_trace_component_name());

  std::optional<lm_invoker::TraceConfig> trace_config;
  // A trace configuration travels among the prompt values and is taken out here, so it does not
  // reach the prompt. Null means none, and any other kind of value is a type error.
  if (const utils::Value* given = options.prompt_values.find("trace_config")) {
    if (auto config = given->get_object<lm_invoker::TraceConfig>())
      trace_config = *config;
    else if (!given->is_null())
      throw exceptions::ZavodizodTypeError(
          "`trace_config` must be a trace configuration or None. Pass a trace configuration and retry.");
    options.prompt_values.erase("trace_config");
  }

  // The watch wraps the caller's emitter and notes whether an event got through. Without an
  // emitter it stays null, and delivery plays no part in the fallback decision.
  std::shared_ptr<request_processor::detail::DeliveryWatch> watch;
  if (options.event_emitter)
    watch = std::make_shared<request_processor::detail::DeliveryWatch>(std::move(options.event_emitter));
  // Takes over the contents of options, of which just the slot name is used afterwards. It is
  // const because every candidate is invoked with the same values.
  const lm_invoker::operations::PromptInvokeOptions call{.history = std::move(options.history),
                                                          .extra_contents = std::move(options.extra_contents),
                                                          .hyperparameters = std::move(options.hyperparameters),
                                                          .event_emitter = watch,
                                                          .max_calls = options.max_calls,
                                                          .trace_attributes = std::move(trace_attributes),
                                                          .trace_config = std::move(trace_config),
                                                          .prompt_values = std::move(options.prompt_values),
                                                          .context = std::move(options.context)};

  // The vector holds its own shared pointers, so the invokers stay alive while the calls are
  // suspended. The main invoker always comes first.
  std::vector<LMInvokerPtr> candidates{*find_slot(lm_invokers_slot_, options.slot)};
  for (const auto& fallback : *find_slot(fallback_lms_slot_, options.slot)) candidates.push_back(fallback);
  std::shared_ptr<qorv_core::Logger> logger = _logger;

  std::exception_ptr last_error;
  for (const LMInvokerPtr& candidate : candidates) {
    std::exception_ptr error;
    try {
      co_return co_await candidate->prompt().invoke(call);
    } catch (...) {
      error = std::current_exception();
    }
    // Once events have reached the caller, another invoker would send a second answer after part
    // of the first, so the error is passed on even if its kind allows a fallback. For candidates A
    // and B, a fallback error from A before any event leads to B; after an event it ends the call.
    if (!request_processor::detail::is_fallback_error(error) || (watch && watch->delivered()))
      std::rethrow_exception(error);
    logger->warning("Invoker " + model_log_text(*candidate) + " failed for slot " + pyrepr::quote(options.slot) +
                    " with " + request_processor::detail::error_class_name(error) +
                    ". Falling back to next invoker.");
    last_error = error;
  }
  // The main invoker is always a candidate, so an error has been stored whenever the loop ends
  // without returning.
  std::rethrow_exception(last_error);
}

// Accepts a map as it is and a non-null record through its field map. Anything else, including no
// structured output, is logged and gives an empty result rather than an exception.
std::optional<utils::AnyMap> LMComponent::_parse_structured_output(const schema::LMOutput& lm_output) const {
  std::optional<schema::LMOutputData> structured = lm_output.structured_output();
  if (structured) {
    if (const auto* map = std::get_if<utils::AnyMap>(&*structured)) return *map;
    if (const auto* record = std::get_if<schema::RecordPtr>(&*structured); record && *record)
      return (*record)->field_map();
  }
  _logger->warning("Failed to parse structured output: " + (structured ? schema::output_data_repr(*structured) : "None"));
  return std::nullopt;
}

// ---- factories

LMInvokerPtr LMComponent::_build_configured_invoker(const LMComponentSettings& settings,
                                                    const utils::ModelIdArg& model_id, const utils::Value& credentials,
                                                    const std::optional<utils::AnyMap>& config,
                                                    const FromConfigOptions& options) {
  // Built before the settings are checked, because the error below names the invoker's model.
  LMInvokerPtr invoker = lm_invoker::build_lm_invoker(model_id, credentials, config);
  const bool kwargs_given = options.prompt_builder_kwargs && !is_empty(*options.prompt_builder_kwargs);
  // One template is enough; the other comes from the class settings. With neither template and no
  // further settings the invoker is returned without a builder, and component construction can
  // then add the slot's default.
  if (options.system_template || options.user_template) {
    invoker->prompt().build(
        nullptr, {.system_template = options.system_template.value_or(settings.default_system_template),
                  .user_template = options.user_template.value_or(settings.default_user_template),
                  .prompt_builder_kwargs = kwargs_given ? *options.prompt_builder_kwargs
                                                        : lm_invoker::operations::PromptBuilderKwargs{}});
  } else if (kwargs_given) {
    // Builder settings alone would have no builder to apply to, so they are refused instead of
    // being dropped.
    throw ZavodizodValueError(model_log_text(*invoker) +
                              ": Either system_template or user_template must be provided when prompt_builder_kwargs "
                              "is provided. Pass a prompt builder or remove prompt_builder_kwargs and retry.");
  }
  return invoker;
}

// An absent list and an empty one end up the same: _resolve_fallback_lms gives the default slot an
// empty list in both cases.
FallbackLMsArg LMComponent::_fallbacks_arg(std::optional<std::vector<LMInvokerPtr>> fallback_lms) {
  if (!fallback_lms) return std::monostate{};
  return std::move(*fallback_lms);
}

void LMComponent::_warn_deprecated(std::string_view factory) {
  module_logger().warning(std::string(factory) + " is deprecated and will be removed in v0.8.");
}

// Goes through a temporary request processor, which combines the builder, the invoker and the
// fallbacks and converts them into a cascade. Absent fallbacks are passed as an empty list.
request_processor::LMInvokerCascade LMComponent::_cascade_of(
    PromptBuilderPtr prompt_builder, LMInvokerPtr lm_invoker,
    std::optional<std::vector<LMRequestProcessorPtr>> fallback_lmrp) {
  request_processor::FallbackLMRequestProcessor processor(std::move(prompt_builder), std::move(lm_invoker),
                                                          std::move(fallback_lmrp).value_or(
                                                              std::vector<LMRequestProcessorPtr>{}));
  return processor.to_lm_invoker_cascade();
}

}  // namespace qorv_zavodizod::component
