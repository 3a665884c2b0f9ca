// Input streamer that feeds a session from one file: a text file as one input text event, an
// audio file (any container and codec FFmpeg reads) decoded to 16 kHz mono signed 16-bit PCM, one
// input audio event per decoded frame, paced at 0.7 times the audio's playing time and followed
// by `silence_duration` seconds of silence. The streamer closes itself when the file is done.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qorv_zavodizod/realtime/input_streamer/input_streamer.hpp"

namespace qorv_zavodizod::realtime_session::input_streamer {

// Output sample format and channel layout of the resampler (FFmpeg's names).
inline constexpr std::string_view AUDIO_FORMAT = "s16";
inline constexpr std::string_view AUDIO_LAYOUT = "mono";
// The pause after an audio chunk, as a fraction of its playing time.
inline constexpr double STREAMING_BUFFER_FACTOR = 0.7;
// The largest text file sent (as one event).
inline constexpr std::size_t MAX_TEXT_FILE_BYTES = 1 << 20;

class FileInputStreamer : public BaseInputStreamer {
 public:
  // ZavodizodFileNotFoundError when nothing exists at `file_path`. The type (audio or text) is
  // guessed from the file name.
  explicit FileInputStreamer(std::string file_path, double silence_duration = 5.0);

  // Queues the file's events, then closes the streamer; see the class comment. A file that
  // cannot be read or decoded fails with ZavodizodRuntimeError (after closing); the session's
  // termination ends it by cancellation.
  qorv_core::Task<void> stream_input() override;

  const std::string file_path;
  const double silence_duration;

  // AUDIO when the media type guessed from the name is an audio type, else TEXT.
  static schema::RealtimeDataType _detect_type(std::string_view path);
  // The media type guessed from the extension, or empty.
  static std::string_view _guess_media_type(std::string_view path);

 protected:
  // The whole file as UTF-8 text (invalid sequences dropped). Files of a media type that is
  // not text, or larger than MAX_TEXT_FILE_BYTES, are refused with ZavodizodValueError.
  qorv_core::Task<schema::RealtimeEvent> _build_text_event();
  qorv_core::Task<void> _stream_audio_events();

  const schema::RealtimeDataType _type;
};

}  // namespace qorv_zavodizod::realtime_session::input_streamer
