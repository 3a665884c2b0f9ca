// Decoded PCM audio: WAV read and written natively, other formats through the `ffmpeg` program run
// as a child process (argument vector, no shell, bounded time and output). Format names come from
// outside input, so only a fixed set of audio formats is ever handed to ffmpeg.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/exceptions.hpp"

namespace qorv_zavodizod::audio_segment {

// Module path under which the optional-package check knows this facility.
inline constexpr std::string_view PACKAGE_NAME = "qorv_zavodizod.audio_segment";

// Data that cannot be read as the given format.
class CouldntDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The encoder refused the format or its settings.
class CouldntEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Audio formats that may be handed to ffmpeg; anything else is refused before a process starts.
const std::vector<std::string_view>& supported_formats();
// Throws qorv_core::ValueError for a name outside supported_formats().
void check_format(std::string_view format);

// Path of an executable named `name` in an absolute directory of PATH, or none. Empty and
// relative entries are skipped.
std::optional<std::string> find_program(std::string_view name);

namespace detail {
// The poll through which a running ffmpeg is watched; tests replace it to make it fail. Null
// restores the system's.
using PollFunction = int (*)(pollfd*, nfds_t, int);
void set_poll_function(PollFunction fn) noexcept;
}  // namespace detail

struct Limits {
  // Largest decoded PCM size accepted (bytes).
  std::size_t max_decoded_bytes = std::size_t{512} << 20;
  // Time a single ffmpeg run may take.
  std::chrono::milliseconds timeout{120000};
};

class AudioSegment {
 public:
  AudioSegment(std::string pcm, int sample_rate, int channels, int sample_width);

  // WAV is read natively; other formats are converted by ffmpeg. Throws CouldntDecodeError,
  // qorv_core::ValueError for a refused format, qorv_core::RuntimeError when ffmpeg cannot run.
  static AudioSegment from_bytes(std::string_view data, std::string_view format, const Limits& limits = {});
  static AudioSegment from_wav(std::string_view data);

  // Encodes in the format; `bitrate` such as "64k" is handed to the encoder. WAV is written natively.
  // Throws CouldntEncodeError when ffmpeg reports a failure.
  std::string export_as(std::string_view format, const std::optional<std::string>& bitrate = std::nullopt,
                        const Limits& limits = {}) const;
  std::string to_wav() const;

  // Duration in whole milliseconds (rounded).
  std::int64_t duration_ms() const noexcept;
  // The audio from `start_ms` up to `end_ms` (clamped to the audio).
  AudioSegment slice_ms(std::int64_t start_ms, std::int64_t end_ms) const;

  int sample_rate() const noexcept { return sample_rate_; }
  int channels() const noexcept { return channels_; }
  int sample_width() const noexcept { return sample_width_; }
  std::size_t frame_count() const noexcept;
  const std::string& raw_data() const noexcept { return pcm_; }

 private:
  std::string pcm_;
  int sample_rate_;
  int channels_;
  int sample_width_;
};

}  // namespace qorv_zavodizod::audio_segment
