// The record that moves through a realtime session: what input streamers produce, what a
// provider session sends and receives, and what every output streamer is handed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qorv_core/str_enum.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::realtime_session::schema {

QORV_STR_ENUM(RealtimeEventType, (ACTIVITY, "activity"), (INPUT, "input"), (OUTPUT, "output"));

QORV_STR_ENUM(RealtimeDataType, (AUDIO, "audio"), (IMAGE, "image"), (TEXT, "text"));

QORV_STR_ENUM(RealtimeActivityType, (INTERRUPTION, "interruption"), (TERMINATION, "termination"),
              (TEXT_COMPLETE, "text_complete"), (TOOL_CALL, "tool_call"),
              (TOOL_CALL_COMPLETE, "tool_call_complete"));

// A byte string, kept apart from text so that an event's data says which of the two it holds.
struct Bytes {
  std::string bytes;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

using RealtimeData = std::variant<std::string, Bytes>;

struct RealtimeEvent {
  RealtimeEventType type;
  RealtimeData data;
  RealtimeDataType data_type = RealtimeDataType::TEXT;
  utils::AnyMap metadata;

  RealtimeEvent(RealtimeEventType type_, RealtimeData data_, RealtimeDataType data_type_ = RealtimeDataType::TEXT,
                utils::AnyMap metadata_ = {})
      : type(type_), data(std::move(data_)), data_type(data_type_), metadata(std::move(metadata_)) {}

  // Construction from the text values of the two enumerations; a text that is no member's value
  // fails with utils::ValidationError naming the field.
  static RealtimeEvent from_values(std::string_view type, RealtimeData data, std::string_view data_type = "text",
                                   utils::AnyMap metadata = {});

  static RealtimeEvent activity(std::string_view activity, std::optional<utils::AnyMap> metadata = std::nullopt);
  static RealtimeEvent input_text(std::string text, std::optional<utils::AnyMap> metadata = std::nullopt);
  static RealtimeEvent output_text(std::string text, std::optional<utils::AnyMap> metadata = std::nullopt);
  static RealtimeEvent input_audio(std::string audio, std::optional<utils::AnyMap> metadata = std::nullopt);
  static RealtimeEvent output_audio(std::string audio, std::optional<utils::AnyMap> metadata = std::nullopt);
  static RealtimeEvent input_image(std::string image, std::optional<utils::AnyMap> metadata = std::nullopt);
  static RealtimeEvent output_image(std::string image, std::optional<utils::AnyMap> metadata = std::nullopt);

  bool is_text() const noexcept { return std::holds_alternative<std::string>(data); }
  // The data as text, or the bytes of a byte string.
  const std::string& data_bytes() const noexcept {
    return is_text() ? std::get<std::string>(data) : std::get<Bytes>(data).bytes;
  }
  // True for an activity event whose data is the given activity's text.
  bool is_activity(std::string_view activity) const noexcept {
    return type == RealtimeEventType::ACTIVITY && is_text() && std::get<std::string>(data) == activity;
  }
};

}  // namespace qorv_zavodizod::realtime_session::schema
