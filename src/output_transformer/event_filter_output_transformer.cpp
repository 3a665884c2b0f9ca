/*
 * Lets through only events whose type is in a set fixed at construction and drops the rest. Each
 * configured type is reduced to its base and expanded to the base, start and end forms, so naming
 * one form admits all three.
 */
#include "qorv_zavodizod/output_transformer/event_filter_output_transformer.hpp"

#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::output_transformer {

EventFilterOutputTransformer::EventFilterOutputTransformer(const std::vector<std::string>& event_types)
    : IdentityOutputTransformer(nullptr), allowed_event_types(_build_allowed_event_types(event_types)) {}

std::string EventFilterOutputTransformer::_extract_base_event_type(std::string_view event_type) {
  // Returns at the first match, so at most one suffix is removed.
  for (const std::string_view suffix : {qorv_core::EventTypeSuffix::START, qorv_core::EventTypeSuffix::END})
    if (event_type.ends_with(suffix)) return std::string(event_type.substr(0, event_type.size() - suffix.size()));
  return std::string(event_type);
}

std::set<std::string> EventFilterOutputTransformer::_build_allowed_event_types(
    const std::vector<std::string>& event_types) {
  std::set<std::string> allowed;
  for (const auto& event_type : event_types) {
    const std::string base = _extract_base_event_type(event_type);
    // Checked after the suffix is cut, so an entry made of a suffix alone is refused too, as is
    // one of only whitespace.
    if (base.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
      throw exceptions::ZavodizodValueError("Event type cannot be empty. Provide a non-empty event type and retry.");
    allowed.insert(base);
    allowed.insert(base + std::string(qorv_core::EventTypeSuffix::START));
    allowed.insert(base + std::string(qorv_core::EventTypeSuffix::END));
  }
  return allowed;
}

std::vector<qorv_core::Event> EventFilterOutputTransformer::_transform_event(const qorv_core::Event& event) {
  // The match is exact and case-sensitive; an empty result means the event is dropped.
  if (allowed_event_types.contains(event.type)) return {event};
  return {};
}

}  // namespace qorv_zavodizod::output_transformer
