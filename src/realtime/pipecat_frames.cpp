/*
 * Translates between the generated protobuf messages and the plain structs used by the session.
 * Encoding fills the audio member alone, while decoding maps whichever oneof member is set to a
 * kind name and moves its payload out of the temporary message.
 */
#include "pipecat_frames.hpp"

#include <limits>

#include "pipecat/frames.pb.h"

namespace qorv_zavodizod::realtime_session::pipecat {

std::string encode_audio_frame(std::string_view pcm, std::uint32_t sample_rate, std::uint32_t num_channels) {
  ::pipecat::Frame frame;
  ::pipecat::AudioRawFrame* audio = frame.mutable_audio();
  audio->set_audio(pcm.data(), pcm.size());
  audio->set_sample_rate(sample_rate);
  audio->set_num_channels(num_channels);
  return frame.SerializeAsString();
}

ReceivedFrame decode_frame(std::string_view bytes) {
  // ParseFromArray takes its length as an int, so a larger size has to be refused before the cast
  // below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw FrameDecodeError("The frame of " + std::to_string(bytes.size()) + " bytes is too large to decode.");
  ::pipecat::Frame frame;
  if (!frame.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw FrameDecodeError("The " + std::to_string(bytes.size()) +
                           " bytes are not a valid encoding of pipecat.Frame.");
  ReceivedFrame out;
  switch (frame.frame_case()) {
    case ::pipecat::Frame::kText:
      // The kind is a string_view, which stays valid after return because it points to a literal.
      out.kind = "text";
      out.text = std::move(*frame.mutable_text()->mutable_text());
      break;
    case ::pipecat::Frame::kAudio: {
      out.kind = "audio";
      ::pipecat::AudioRawFrame& audio = *frame.mutable_audio();
      out.audio.audio = std::move(*audio.mutable_audio());
      out.audio.sample_rate = audio.sample_rate();
      out.audio.num_channels = audio.num_channels();
      // An absent pts stays empty, which keeps it distinct from a timestamp of zero.
      if (audio.has_pts()) out.audio.pts = audio.pts();
      break;
    }
    case ::pipecat::Frame::kTranscription:
      out.kind = "transcription";
      out.text = std::move(*frame.mutable_transcription()->mutable_text());
      break;
    case ::pipecat::Frame::kMessage:
      out.kind = "message";
      out.text = std::move(*frame.mutable_message()->mutable_data());
      break;
    case ::pipecat::Frame::kInterruption:
      out.kind = "interruption";
      break;
    // Reached for empty input too, which is a valid message with no member set. The kind stays
    // empty and the caller decides what to do.
    case ::pipecat::Frame::FRAME_NOT_SET:
      break;
  }
  return out;
}

}  // namespace qorv_zavodizod::realtime_session::pipecat
