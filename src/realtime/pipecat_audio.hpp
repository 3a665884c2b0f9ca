// Brings the audio frames of a Pipecat agent to the output format: 16-bit mono PCM at
// OutputAudioConfig::SAMPLE_RATE. The sample rate is converted first, then two channels are mixed
// down to one.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pipecat_frames.hpp"
#include "qorv_core/logging.hpp"

namespace qorv_zavodizod::realtime_session::pipecat {

class OutputAudioConverter {
 public:
  explicit OutputAudioConverter(std::shared_ptr<qorv_core::Logger> logger);
  ~OutputAudioConverter();
  OutputAudioConverter(const OutputAudioConverter&) = delete;
  OutputAudioConverter& operator=(const OutputAudioConverter&) = delete;

  // The frame's audio in the output format; none (with a warning) when the frame cannot be
  // converted: more than two channels, an unusable rate, bytes that are not whole samples, or a
  // failure of the resampler.
  // A zero rate or channel count means the output default. Output-format audio passes unchanged.
  // The resampler keeps its state from frame to frame while the input format stays the same; on
  // a change of format (to the output format too), what it still holds is flushed ahead of the
  // new frame's audio.
  std::optional<std::string> convert(AudioFrame& frame);

 private:
  class Resampler;
  class ResampleError;
  static std::string downmix(std::string pcm, unsigned channels);

  std::shared_ptr<qorv_core::Logger> logger_;
  std::unique_ptr<Resampler> resampler_;
};

}  // namespace qorv_zavodizod::realtime_session::pipecat
