/*
 * Turns realtime session events into events on an emitter: transcribed text, activities and audio
 * blocks. Text from either side goes through the console mode kept in the shared state, so a
 * marker event is emitted only when the mode changes to that side. The console variant reuses the
 * text path with its own emitter, whose handler prints to stdout, and drops audio. Initialization
 * has to come first, because both handle methods validate it before doing anything else.
 */
#include <cstdio>
#include <string>

#include <boost/json/serialize.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/realtime/output_streamer/console_output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/event_output_streamer.hpp"
#include "qorv_zavodizod/schema/activity.hpp"
#include "qorv_zavodizod/schema/events.hpp"

namespace qorv_zavodizod::realtime_session::output_streamer {

using schema::RealtimeDataType;
using schema::RealtimeEvent;
using schema::RealtimeEventType;

// The result views a string literal, so it outlives the call. A side other than INPUT or OUTPUT,
// such as ACTIVITY, throws.
std::string_view role_name(RealtimeEventType side) {
  if (side == RealtimeEventType::INPUT) return "user";
  if (side == RealtimeEventType::OUTPUT) return "assistant";
  throw qorv_core::ValueError("No role for " + side.repr());
}

EventOutputStreamer::EventOutputStreamer(std::shared_ptr<qorv_core::EventEmitter> event_emitter_)
    : event_emitter(std::move(event_emitter_)) {
  _additional_message = "Output events will be emitted via the event emitter.";
}

// Taking the event by value keeps it in this coroutine's frame while the helpers, which hold only
// a reference, are suspended. Data types other than text and audio are dropped silently.
qorv_core::Task<void> EventOutputStreamer::handle(RealtimeEvent event) {
  _validate_initialization();
  if (event.data_type == RealtimeDataType::TEXT) {
    co_await _handle_text_event(event);
  } else if (event.data_type == RealtimeDataType::AUDIO) {
    co_await _handle_audio_event(event);
  }
}

qorv_core::Task<void> EventOutputStreamer::_handle_text_event(const RealtimeEvent& event) {
  if (event.type == RealtimeEventType::INPUT || event.type == RealtimeEventType::OUTPUT) {
    co_await _handle_transcription_start(event.type);
    qorv_core::Event value_event;
    value_event.value = boost::json::string(event.data_bytes());
    co_await event_emitter->emit(std::move(value_event));
  } else if (event.type == RealtimeEventType::ACTIVITY) {
    // Leaving INPUT or OUTPUT mode makes the next transcription emit its start marker again, even
    // when the same side carries on.
    co_await state->set_console_mode(RealtimeEventType::ACTIVITY);
    // Activity(type=data, **metadata): a metadata entry named "type" would give it twice.
    if (event.metadata.find("type") != nullptr)
      throw qorv_core::TypeError("Activity() got multiple values for keyword argument 'type'");
    qorv_zavodizod::schema::Activity activity(event.data_bytes(), event.metadata);
    co_await event_emitter->emit(qorv_zavodizod::schema::ActivityEvent::from_activity(std::nullopt, activity));
  }
}

qorv_core::Task<void> EventOutputStreamer::_handle_audio_event(const RealtimeEvent& event) {
  qorv_core::Event audio_event;
  audio_event.value = boost::json::string(event.data_bytes());
  // Audio bytes travel in the same value field as text, so this entry tells handlers which of the
  // two they got.
  audio_event.metadata[VALUE_TYPE_KEY] = boost::json::string(event.data_type.value());
  co_await event_emitter->emit(std::move(audio_event));
}

// Emits a marker only on a change of side: texts INPUT, INPUT, OUTPUT give one user marker, two
// values, one assistant marker and one value.
qorv_core::Task<void> EventOutputStreamer::_handle_transcription_start(RealtimeEventType event_type) {
  if (co_await state->get_console_mode() == event_type) co_return;
  co_await state->set_console_mode(event_type);
  qorv_core::Event marker;
  marker.type = std::string(role_name(event_type)) + std::string(TRANSCRIPTION_START_SUFFIX);
  co_await event_emitter->emit(std::move(marker));
}

std::shared_ptr<qorv_core::EventEmitter> make_print_emitter() {
  auto emitter = std::make_shared<qorv_core::EventEmitter>();
  emitter->add_handler([](const qorv_core::Event& event) -> qorv_core::Task<void> {
    // A string value is printed raw, other values as JSON, and a null value, as markers carry,
    // leaves just the bracketed type.
    std::string line = "[" + event.type + "]";
    if (event.value.is_string()) {
      line += ' ';
      line.append(event.value.get_string().data(), event.value.get_string().size());
    } else if (!event.value.is_null()) {
      line += ' ';
      line += boost::json::serialize(event.value);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing shows each line at once even when stdout is buffered.
    std::fflush(stdout);
    co_return;
  });
  return emitter;
}

ConsoleOutputStreamer::ConsoleOutputStreamer() : EventOutputStreamer(make_print_emitter()) {
  _additional_message = "Transcriptions will be printed to the console.";
}

qorv_core::Task<void> ConsoleOutputStreamer::handle(RealtimeEvent event) {
  _validate_initialization();
  if (event.data_type == RealtimeDataType::TEXT) co_await _handle_text_event(event);
}

}  // namespace qorv_zavodizod::realtime_session::output_streamer
