// A PortAudio stream on the default input or output device, kept apart so that no PortAudio
// header reaches the streamers' headers. The library is initialised for as long as a stream
// object lives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qorv_zavodizod::realtime_session::detail {

// A failure reported by PortAudio, with its text.
class PortAudioError : public std::runtime_error {
 public:
  PortAudioError(const std::string& what, int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

class PortAudioStream {
 public:
  // Called on PortAudio's audio thread with each captured block (one channel).
  using Capture = std::function<void(const float* samples, unsigned long frames)>;

  // One channel of 32-bit float samples at `rate` from the default input device.
  static std::shared_ptr<PortAudioStream> open_input(int rate, Capture capture);
  // One channel of signed 16-bit samples at `rate` to the default output device (blocking writes).
  static std::shared_ptr<PortAudioStream> open_output(int rate);

  ~PortAudioStream();
  PortAudioStream(const PortAudioStream&) = delete;
  PortAudioStream& operator=(const PortAudioStream&) = delete;

  void start();
  // False once closed.
  bool is_active();
  void stop();
  // Closes the stream once; later calls do nothing.
  void close();
  bool closed() const noexcept { return closed_; }
  // Blocks until the device has taken every frame; an output underflow is not an error.
  void write(const std::int16_t* samples, unsigned long frames);

  // Runs the capture function (the audio thread's entry).
  void captured(const float* samples, unsigned long frames) { capture_(samples, frames); }

  // Held by a blocking write and by close, so that a stream is never closed under a write.
  std::mutex io;

 private:
  PortAudioStream();

  void* stream_ = nullptr;
  bool closed_ = false;
  Capture capture_;
};

// Float samples in [-1, 1] as signed 16-bit little-endian PCM: times 32767, truncated toward
// zero; samples outside the range are clamped and NaN becomes 0.
std::string pcm16_from_float(const float* samples, std::size_t count);

}  // namespace qorv_zavodizod::realtime_session::detail
