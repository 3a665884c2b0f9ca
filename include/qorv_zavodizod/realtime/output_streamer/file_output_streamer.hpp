// Output streamer that saves a conversation: text events are appended to a text file as they
// arrive; audio events are collected and written as one WAV file (24 kHz mono 16-bit) at close.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_zavodizod/realtime/output_streamer/output_streamer.hpp"

namespace qorv_zavodizod::realtime_session::output_streamer {

inline constexpr std::string_view BASE_DIR = "output";
inline constexpr std::string_view TEXT_FILENAME = "output.txt";
inline constexpr std::string_view AUDIO_FILENAME = "output.wav";

class FileOutputStreamer : public BaseOutputStreamer {
 public:
  // `output_types` empty or absent saves text and audio. Creates both files' directories and,
  // when text is saved, creates or empties the text file; file-system failures are raised
  // (std::filesystem::filesystem_error or std::system_error).
  explicit FileOutputStreamer(std::optional<std::vector<schema::RealtimeDataType>> output_types = std::nullopt,
                              std::filesystem::path base_dir = std::filesystem::path(BASE_DIR),
                              std::string text_filename = std::string(TEXT_FILENAME),
                              std::string audio_filename = std::string(AUDIO_FILENAME));

  // Text events (activities included) are appended; audio events are buffered; others ignored.
  qorv_core::Task<void> handle(schema::RealtimeEvent event) override;
  // Writes the buffered audio when audio is saved, then runs the base close.
  qorv_core::Task<void> close() override;

  std::vector<schema::RealtimeDataType> output_types;
  std::filesystem::path base_dir;
  std::filesystem::path text_path;
  std::filesystem::path audio_path;

 protected:
  // Appends one piece; a failure is logged at error level and the event dropped.
  qorv_core::Task<void> _handle_text_event(const schema::RealtimeEvent& event);
  qorv_core::Task<void> _handle_audio_event(const schema::RealtimeEvent& event);
  // Writes and empties the buffer; a failure is logged at error level.
  qorv_core::Task<void> _save_audio_response();
  // Writes `data` as a PCM WAV file (1 channel, 16-bit, 24000 Hz), replacing the file.
  static void _write_wav_file(const std::filesystem::path& filename, std::string_view data);

  std::vector<std::string> _audio_buffer;

 private:
  bool saves(schema::RealtimeDataType type) const;
};

}  // namespace qorv_zavodizod::realtime_session::output_streamer
