// Decoding of the first stream of one kind in a media input (a file or a capture device) with
// the FFmpeg libraries. Kept apart so that no FFmpeg header reaches the streamers' headers.
#pragma once

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

struct AVFrame;

namespace qorv_zavodizod::realtime_session::detail {

// A failure reported by the FFmpeg libraries, with their text.
class MediaError : public std::runtime_error {
 public:
  MediaError(const std::string& what, int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class MediaInput {
 public:
  enum class Kind { AUDIO, VIDEO };

  // Opens `url` (with the named input format, or the detected one when empty, and the given
  // input options) and starts decoding its first stream of `kind`. Throws MediaError.
  MediaInput(const std::string& url, const std::string& format, const std::map<std::string, std::string>& options,
             Kind kind);
  ~MediaInput();
  MediaInput(const MediaInput&) = delete;
  MediaInput& operator=(const MediaInput&) = delete;

  // The next decoded frame (valid until the next call), or null once decoding has ended.
  // Throws MediaError on a read or decode failure.
  AVFrame* next_frame();
  // Starts a new decoding of the same stream on the same input (after its end).
  void restart_decoding();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Resamples decoded audio to packed signed 16-bit mono at `rate`.
class PcmResampler {
 public:
  explicit PcmResampler(int rate);
  ~PcmResampler();
  PcmResampler(const PcmResampler&) = delete;
  PcmResampler& operator=(const PcmResampler&) = delete;

  // The samples `frame` gives (possibly none); the resampler is set up on the first frame.
  std::string resample(const AVFrame* frame);
  // What the resampler still holds, once all input is in.
  std::string flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A decoded video frame as a JPEG picture of its own size (through 8-bit RGB). Throws
// MediaError or std::runtime_error.
std::string encode_jpeg(const AVFrame* frame);

}  // namespace qorv_zavodizod::realtime_session::detail
