// Audio formats of realtime input and output, and the noise-gate thresholds.
#pragma once

namespace qorv_zavodizod::realtime_session::constants {

// Input audio: 16 kHz mono 16-bit, captured in chunks of 0.1 s.
struct InputAudioConfig {
  static constexpr int SAMPLE_RATE = 16000;
  static constexpr int CHANNELS = 1;
  static constexpr double CHUNK_DURATION = 0.1;
  static constexpr int BYTES_PER_SAMPLE = 2;
};

// Output audio: 24 kHz mono (16-bit, the input's sample width).
struct OutputAudioConfig {
  static constexpr int SAMPLE_RATE = 24000;
  static constexpr int CHANNELS = 1;
  // Seconds of pause after each chunk played to a speaker.
  static constexpr double DELAY = 0.01;
};

// Thresholds over samples scaled to [-1, 1] (a 16-bit sample divided by 32768). A chunk is noise
// when its RMS level is below RMS, or when more than SPIKE_RATIO of its samples exceed SPIKE in
// magnitude.
struct NoiseThreshold {
  static constexpr double RMS = 0.001;
  static constexpr double SPIKE = 0.9;
  static constexpr double SPIKE_RATIO = 0.01;
};

}  // namespace qorv_zavodizod::realtime_session::constants
