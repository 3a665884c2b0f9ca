// Streaming events: start, content and end events of response, thinking and code blocks, and
// activity events.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "qorv_core/event.hpp"
#include "qorv_zavodizod/schema/activity.hpp"

namespace qorv_zavodizod::schema {

namespace detail {
// Factories shared by the block kinds; each returns the kind it is called on.
template <class Kind>
struct BlockEventFactories {
  // Empty value, the kind's default type followed by the start suffix.
  static Kind start(std::optional<std::string> id_ = std::nullopt) {
    Kind event(std::move(id_));
    event.type += qorv_core::EventTypeSuffix::START;
    return event;
  }
  // The piece of text with the kind's default type.
  static Kind content(std::optional<std::string> id_ = std::nullopt, std::string value = {}) {
    return Kind(std::move(id_), std::move(value));
  }
  // Empty value, the kind's default type followed by the end suffix.
  static Kind end(std::optional<std::string> id_ = std::nullopt) {
    Kind event(std::move(id_));
    event.type += qorv_core::EventTypeSuffix::END;
    return event;
  }
};
}  // namespace detail

// Base of the block kinds: text value, any type (default the empty text).
class BlockBasedEvent : public qorv_core::Event, public detail::BlockEventFactories<BlockBasedEvent> {
 public:
  explicit BlockBasedEvent(std::optional<std::string> id = std::nullopt, std::string value = {},
                           std::string type = {});

  // The text value.
  std::string text() const;

 protected:
  // Checks `type` against the kind's accepted set (the plain type, its start and end forms).
  // Throws utils::ValidationError naming `type`.
  BlockBasedEvent(std::string_view kind_name, std::string_view plain_type, std::optional<std::string> id,
                  std::string value, std::string type);
};

#define QORV_BLOCK_EVENT_KIND(Name, DefaultType)                                                      \
  class Name : public BlockBasedEvent, public detail::BlockEventFactories<Name> {                     \
   public:                                                                                            \
    static constexpr std::string_view default_type = DefaultType;                                     \
    explicit Name(std::optional<std::string> id_ = std::nullopt, std::string value_ = {},             \
                  std::string type_ = std::string(DefaultType))                                       \
        : BlockBasedEvent(#Name, DefaultType, std::move(id_), std::move(value_), std::move(type_)) {} \
    using detail::BlockEventFactories<Name>::start;                                                   \
    using detail::BlockEventFactories<Name>::content;                                                 \
    using detail::BlockEventFactories<Name>::end;                                                     \
  }

// Code the model wrote to be executed.
QORV_BLOCK_EVENT_KIND(CodeEvent, qorv_core::EventType::CODE);
// Response text.
QORV_BLOCK_EVENT_KIND(ResponseEvent, qorv_core::EventType::RESPONSE);
// Thinking text.
QORV_BLOCK_EVENT_KIND(ThinkingEvent, qorv_core::EventType::THINKING);

#undef QORV_BLOCK_EVENT_KIND

// An activity of the model; its value is the activity's field map.
class ActivityEvent : public qorv_core::Event {
 public:
  // Throws utils::ValidationError naming `type` for any type but the activity type.
  explicit ActivityEvent(std::optional<std::string> id, boost::json::object value,
                         std::string type = std::string(qorv_core::EventType::ACTIVITY));

  // The activity's field map as the value, or an empty map without an activity.
  static ActivityEvent from_activity(std::optional<std::string> id_ = std::nullopt,
                                     const std::optional<Activity>& activity = std::nullopt);
};

}  // namespace qorv_zavodizod::schema
