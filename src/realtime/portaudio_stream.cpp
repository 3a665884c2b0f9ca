/*
 * Wraps one PortAudio stream per object: callback-driven capture or blocking playback.
 * Construction initialises the library and destruction closes the stream before terminating it.
 * The factories open a stream without starting it, so start() has to follow.
 */
#include "portaudio_stream.hpp"

#include <portaudio.h>

#include <cmath>

namespace qorv_zavodizod::realtime_session::detail {

namespace {

void check(PaError rc, const char* what) {
  // PortAudio errors are negative; zero and positive codes are results, such as the 1 that
  // Pa_IsStreamActive returns.
  if (rc < 0) throw PortAudioError(std::string(what) + ": " + Pa_GetErrorText(rc), rc);
}

int on_capture(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
               PaStreamCallbackFlags, void* self) {
  // Status flags (an input overflow) do not change how a block is handed on.
  if (input) static_cast<PortAudioStream*>(self)->captured(static_cast<const float*>(input), frames);
  return paContinue;
}

}  // namespace

PortAudioError::PortAudioError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}

// If this throws, the destructor does not run, so Pa_Terminate is called only after a successful
// Pa_Initialize.
PortAudioStream::PortAudioStream() { check(Pa_Initialize(), "Cannot initialise PortAudio"); }

PortAudioStream::~PortAudioStream() {
  close();
  Pa_Terminate();
}


std::shared_ptr<PortAudioStream> PortAudioStream::open_input(int rate, Capture capture) {
  std::shared_ptr<PortAudioStream> s(new PortAudioStream());
  // Set before opening, because the callback reaches it through the raw pointer given as user
  // data.
  s->capture_ = std::move(capture);
  check(Pa_OpenDefaultStream(&s->stream_, 1, 0, paFloat32, rate, paFramesPerBufferUnspecified, &on_capture, s.get()),
        "Cannot open the input stream");
  return s;
}

std::shared_ptr<PortAudioStream> PortAudioStream::open_output(int rate) {
  std::shared_ptr<PortAudioStream> s(new PortAudioStream());
  // A null callback selects blocking mode, which Pa_WriteStream requires.
  check(Pa_OpenDefaultStream(&s->stream_, 0, 1, paInt16, rate, paFramesPerBufferUnspecified, nullptr, nullptr),
        "Cannot open the output stream");
  return s;
}

void PortAudioStream::start() { check(Pa_StartStream(stream_), "Cannot start the stream"); }

bool PortAudioStream::is_active() {
  if (closed_ || !stream_) return false;
  const PaError rc = Pa_IsStreamActive(stream_);
  check(rc, "Cannot query the stream");
  return rc == 1;
}

void PortAudioStream::stop() { check(Pa_StopStream(stream_), "Cannot stop the stream"); }

void PortAudioStream::close() {
  if (closed_ || !stream_) return;
  // Marked first, so a failing close is not tried a second time.
  closed_ = true;
  check(Pa_CloseStream(stream_), "Cannot close the stream");
}

void PortAudioStream::write(const std::int16_t* samples, unsigned long frames) {
  if (closed_) throw PortAudioError("The stream is closed", paBadStreamPtr);
  if (frames == 0) return;
  const PaError rc = Pa_WriteStream(stream_, samples, frames);
  // The underflow code is negative too, so check would throw on it; it reports an earlier gap, and
  // these samples were still taken.
  if (rc != paOutputUnderflowed) check(rc, "Cannot play the audio");
}

std::string pcm16_from_float(const float* samples, std::size_t count) {
  std::string out(count * 2, '\0');
  for (std::size_t i = 0; i < count; ++i) {
    float scaled = samples[i] * 32767.0f;
    // Must precede the clamp: fmin ignores NaN and would return 32767, a full-scale sample.
    if (std::isnan(scaled)) scaled = 0.0f;
    scaled = std::fmax(-32767.0f, std::fmin(32767.0f, scaled));
    // The clamp keeps this conversion in range. For example, 0.5 scales to 16383.5 and truncates
    // to 16383, 0x3FFF, stored as FF then 3F.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled));
    out[2 * i] = static_cast<char>(v & 0xff);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

}  // namespace qorv_zavodizod::realtime_session::detail
