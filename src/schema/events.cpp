/*
 * Builds events by filling in an id, a JSON value and a type. Block events store text as a JSON
 * string and may carry a start or end suffix on the type, while activity events store an object
 * and accept one exact type. Where a type is checked, a bad one throws before a member is set.
 */
#include "qorv_zavodizod/schema/events.hpp"

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema {

// Takes the type as given, without the check made by the next constructor.
BlockBasedEvent::BlockBasedEvent(std::optional<std::string> id_, std::string value_, std::string type_) {
  id = std::move(id_);
  value.emplace_string().assign(value_);
  type = std::move(type_);
}

BlockBasedEvent::BlockBasedEvent(std::string_view kind_name, std::string_view plain_type,
                                 std::optional<std::string> id_, std::string value_, std::string type_) {
  const std::string_view type_view = type_;
  // starts_with() comes first because substr() throws when its offset lies past the end. The rest
  // after the plain type must be empty or exactly one suffix.
  const bool accepted =
      type_view.starts_with(plain_type) &&
      (type_view.size() == plain_type.size() ||
       type_view.substr(plain_type.size()) == qorv_core::EventTypeSuffix::START ||
       type_view.substr(plain_type.size()) == qorv_core::EventTypeSuffix::END);
  if (!accepted) {
    const std::string start = std::string(plain_type) + std::string(qorv_core::EventTypeSuffix::START);
    const std::string end = std::string(plain_type) + std::string(qorv_core::EventTypeSuffix::END);
    throw utils::ValidationError(
        std::string(kind_name),
        {{"type", "Input should be " + qorv_core::pyrepr::quote(plain_type) + ", " + qorv_core::pyrepr::quote(start) +
                      " or " + qorv_core::pyrepr::quote(end) + ", got " + qorv_core::pyrepr::quote(type_)}});
  }
  id = std::move(id_);
  value.emplace_string().assign(value_);
  type = std::move(type_);
}

std::string BlockBasedEvent::text() const {
  // A value that is not a string reads as empty text, just like an empty string.
  if (const auto* s = value.if_string()) return std::string(*s);
  return {};
}

ActivityEvent::ActivityEvent(std::optional<std::string> id_, boost::json::object value_, std::string type_) {
  if (type_ != qorv_core::EventType::ACTIVITY) {
    throw utils::ValidationError(
        "ActivityEvent", {{"type", "Input should be " + qorv_core::pyrepr::quote(qorv_core::EventType::ACTIVITY) +
                                       ", got " + qorv_core::pyrepr::quote(type_)}});
  }
  id = std::move(id_);
  value = std::move(value_);
  type = std::move(type_);
}

ActivityEvent ActivityEvent::from_activity(std::optional<std::string> id_, const std::optional<Activity>& activity) {
  // Stays an empty object when there is no activity, so the event's value is an object either way.
  boost::json::object value;
  if (activity) value = activity->field_map().to_json();
  return ActivityEvent(std::move(id_), std::move(value));
}

}  // namespace qorv_zavodizod::schema
