// Output streamer that hands a conversation to an application's event emitter: text as value
// events behind a speaker-change marker, activities as activity events, audio as value events.
#pragma once

#include <memory>
#include <string_view>

#include "qorv_core/event.hpp"
#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"

namespace qorv_zavodizod::realtime_session::output_streamer {

// Role name of each speaking side, as the speaker-change marker shows it.
std::string_view role_name(schema::RealtimeEventType side);

// "<role>_transcription_start"
inline constexpr std::string_view TRANSCRIPTION_START_SUFFIX = "_transcription_start";

// Metadata key that carries the data type of an emitted audio event ("audio").
inline constexpr std::string_view VALUE_TYPE_KEY = "value_type";

class EventOutputStreamer : public BaseOutputStreamer {
 public:
  explicit EventOutputStreamer(std::shared_ptr<qorv_core::EventEmitter> event_emitter);

  // TEXT events (activities included) take the text path, AUDIO the audio path; images are
  // dropped.
  qorv_core::Task<void> handle(schema::RealtimeEvent event) override;

  const std::shared_ptr<qorv_core::EventEmitter> event_emitter;

 protected:
  // For initialised streamers only: callers validate first.
  qorv_core::Task<void> _handle_text_event(const schema::RealtimeEvent& event);
  qorv_core::Task<void> _handle_audio_event(const schema::RealtimeEvent& event);
  // Emits the marker of `event_type`'s side when the console mode shows another side; the mode
  // is switched first.
  qorv_core::Task<void> _handle_transcription_start(schema::RealtimeEventType event_type);
};

}  // namespace qorv_zavodizod::realtime_session::output_streamer
