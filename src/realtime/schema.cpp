#include "qorv_zavodizod/realtime/schema/realtime_event.hpp"
#include "qorv_zavodizod/realtime/schema/realtime_state.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::realtime_session::schema {

namespace {

utils::AnyMap metadata_or_new(std::optional<utils::AnyMap> metadata) {
  if (!metadata || metadata->empty()) return {};
  return std::move(*metadata);
}

}  // namespace

RealtimeEvent RealtimeEvent::from_values(std::string_view type, RealtimeData data, std::string_view data_type,
                                         utils::AnyMap metadata) {
  utils::AnyMap fields{{"type", type}, {"data_type", data_type}};
  utils::RecordReader r("RealtimeEvent", fields);
  std::optional<RealtimeEventType> event_type;
  std::optional<RealtimeDataType> kind;
  r.field("type", event_type, [](const utils::Value& v) {
    return std::optional(utils::conv::enumeration<RealtimeEventType>(v));
  });
  r.field("data_type", kind, [](const utils::Value& v) {
    return std::optional(utils::conv::enumeration<RealtimeDataType>(v));
  });
  r.finish();
  return RealtimeEvent(*event_type, std::move(data), *kind, std::move(metadata));
}

RealtimeEvent RealtimeEvent::activity(std::string_view activity, std::optional<utils::AnyMap> metadata) {
  return RealtimeEvent(RealtimeEventType::ACTIVITY, std::string(activity), RealtimeDataType::TEXT,
                       metadata_or_new(std::move(metadata)));
}

RealtimeEvent RealtimeEvent::input_text(std::string text, std::optional<utils::AnyMap> metadata) {
  return RealtimeEvent(RealtimeEventType::INPUT, std::move(text), RealtimeDataType::TEXT,
                       metadata_or_new(std::move(metadata)));
}

RealtimeEvent RealtimeEvent::output_text(std::string text, std::optional<utils::AnyMap> metadata) {
  return RealtimeEvent(RealtimeEventType::OUTPUT, std::move(text), RealtimeDataType::TEXT,
                       metadata_or_new(std::move(metadata)));
}

RealtimeEvent RealtimeEvent::input_audio(std::string audio, std::optional<utils::AnyMap> metadata) {
  return RealtimeEvent(RealtimeEventType::INPUT, Bytes{std::move(audio)}, RealtimeDataType::AUDIO,
                       metadata_or_new(std::move(metadata)));
}

RealtimeEvent RealtimeEvent::output_audio(std::string audio, std::optional<utils::AnyMap> metadata) {
  return RealtimeEvent(RealtimeEventType::OUTPUT, Bytes{std::move(audio)}, RealtimeDataType::AUDIO,
                       metadata_or_new(std::move(metadata)));
}

RealtimeEvent RealtimeEvent::input_image(std::string image, std::optional<utils::AnyMap> metadata) {
  return RealtimeEvent(RealtimeEventType::INPUT, Bytes{std::move(image)}, RealtimeDataType::IMAGE,
                       metadata_or_new(std::move(metadata)));
}

RealtimeEvent RealtimeEvent::output_image(std::string image, std::optional<utils::AnyMap> metadata) {
  return RealtimeEvent(RealtimeEventType::OUTPUT, Bytes{std::move(image)}, RealtimeDataType::IMAGE,
                       metadata_or_new(std::move(metadata)));
}

std::shared_ptr<RealtimeState> RealtimeState::model_validate(const utils::AnyMap& data) {
  utils::RecordReader r("RealtimeState", data);
  Options options;
  r.field("interruption", options.interruption, utils::conv::boolean);
  r.field("console_mode", options.console_mode, utils::conv::enumeration<RealtimeEventType>);
  if (const utils::Value* handler = r.raw("session_handler")) options.session_handler = *handler;
  r.finish();
  return std::make_shared<RealtimeState>(std::move(options));
}

void RealtimeState::set_terminated() {
  if (terminated_) return;
  terminated_ = true;
  terminated_gate_.release();
}

qorv_core::Task<void> RealtimeState::wait_terminated() {
  co_await terminated_gate_.acquire();
  terminated_gate_.release();
}

}  // namespace qorv_zavodizod::realtime_session::schema
