// Wire form of the frames exchanged with a Pipecat agent: one serialised pipecat.Frame
// (proto3) per binary WebSocket message. The generated message classes stay behind this header.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qorv_zavodizod::realtime_session::pipecat {

// Raised by decode_frame for bytes that are not a valid encoding of a Frame.
class FrameDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AudioFrame {
  // Raw 16-bit PCM, channels interleaved.
  std::string audio;
  // Zero when not given.
  std::uint32_t sample_rate = 0;
  std::uint32_t num_channels = 0;
  std::optional<std::uint64_t> pts;
};

// The fields of a received frame that the session reads.
struct ReceivedFrame {
  // The name of the oneof member that is set: "text", "audio", "transcription", "message" or
  // "interruption"; none when no member is set.
  std::optional<std::string_view> kind;
  // "text" and "transcription": the text; "message": the data.
  std::string text;
  // "audio" only.
  AudioFrame audio;
};

// A Frame holding only an audio member with these fields (id, name and pts unset).
std::string encode_audio_frame(std::string_view pcm, std::uint32_t sample_rate, std::uint32_t num_channels);

// Parses one message. Unknown fields are skipped; of several members of the oneof, the last one
// on the wire wins. Throws FrameDecodeError when the bytes are not a Frame.
ReceivedFrame decode_frame(std::string_view bytes);

}  // namespace qorv_zavodizod::realtime_session::pipecat
