/*
 * Converts agent audio frames to the output rate and to one channel. A frame is validated first,
 * then any resampler built for another format is flushed, and only then is the new audio resampled
 * and mixed down. The resampler is the one piece of state carried between frames, so frames must
 * be passed in stream order. Because resampling precedes the downmix, it works on interleaved
 * channels and its flushed tail needs a downmix of its own.
 */
#include "pipecat_audio.hpp"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <soxr.h>

#include "qorv_zavodizod/realtime/constants/audio.hpp"

namespace qorv_zavodizod::realtime_session::pipecat {

constexpr std::uint32_t kOutputRate = constants::OutputAudioConfig::SAMPLE_RATE;
// Input rates outside this range are refused rather than handed to the resampler.
constexpr std::uint32_t kMinInputRate = 1000;
constexpr std::uint32_t kMaxInputRate = 384000;

// Interleaved 16-bit samples to one channel: the mean of each pair (truncated), or the samples
// unchanged for one channel.
std::string OutputAudioConverter::downmix(std::string pcm, unsigned channels) {
  // Any count other than one is treated as two channels here; convert has refused the rest before
  // calling.
  if (channels == 1) return pcm;
  const std::size_t frames = pcm.size() / 4;
  std::string out(frames * 2, '\0');
  for (std::size_t i = 0; i < frames; ++i) {
    std::int16_t left = 0;
    std::int16_t right = 0;
    // memcpy avoids reading 16-bit values through a char buffer that may not be aligned for them.
    std::memcpy(&left, pcm.data() + i * 4, 2);
    std::memcpy(&right, pcm.data() + i * 4 + 2, 2);
    // The sum is formed in int, so two samples of 32767 give 65534 / 2 = 32767 without overflow.
    // Division truncates toward zero: -3 and 0 give -1.
    const auto mixed = static_cast<std::int16_t>((static_cast<int>(left) + static_cast<int>(right)) / 2);
    std::memcpy(out.data() + i * 2, &mixed, 2);
  }
  return out;
}

class OutputAudioConverter::ResampleError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A streaming libsoxr resampler from one input format to the output rate, channels interleaved.
class OutputAudioConverter::Resampler {
 public:
  Resampler(std::uint32_t rate, unsigned channels) : rate_(rate), channels_(channels) {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    // Plain rounding: the same input gives the same output, however it is framed.
    io.flags |= SOXR_NO_DITHER;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(rate, kOutputRate, channels, &error, &io, &quality, nullptr);
    if (error != nullptr) {
      // A constructor that throws never gets its destructor run, so the handle has to be released
      // by hand.
      soxr_delete(soxr_);
      throw ResampleError(std::string("cannot create the resampler: ") + error);
    }
  }
  ~Resampler() { soxr_delete(soxr_); }
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  bool matches(std::uint32_t rate, unsigned channels) const noexcept {
    return rate == rate_ && channels == channels_;
  }
  unsigned channels() const noexcept { return channels_; }

  // Interleaved input at the input rate to interleaved output at the output rate.
  std::string process(const std::string& pcm) {
    const std::size_t frame_bytes = 2 * channels_;
    const std::size_t in_frames = pcm.size() / frame_bytes;
    std::vector<std::int16_t> out;
    std::size_t done_in = 0;
    std::size_t written = 0;
    for (;;) {
      // Room for the expected output plus 64 spare frames: 480 input frames at twice the output
      // rate get 240 + 64 = 304. The spare frames also keep the space above zero when no input is
      // left, which the exit test below relies on.
      const std::size_t space = static_cast<std::size_t>(
          (static_cast<double>(in_frames - done_in) * kOutputRate) / rate_ + 64);
      out.resize((written + space) * channels_);
      std::size_t idone = 0;
      std::size_t odone = 0;
      // Computed after the resize and passed non-null even for an empty frame, since a null input
      // would tell soxr that the stream has ended.
      const char* in = pcm.data() + done_in * frame_bytes;
      soxr_error_t error =
          soxr_process(soxr_, in, in_frames - done_in, &idone, out.data() + written * channels_, space, &odone);
      if (error != nullptr) throw ResampleError(std::string("resampling failed: ") + error);
      done_in += idone;
      written += odone;
      // A completely filled buffer may mean more output is ready, so the loop goes round again
      // until soxr leaves some space unused.
      if (done_in >= in_frames && odone < space) break;
    }
    return {reinterpret_cast<const char*>(out.data()), written * frame_bytes};
  }

  // What the resampler still holds, as if its input had ended.
  std::string flush() {
    // Null input marks the end of the stream for soxr, so the resampler takes no further audio
    // after this; convert discards it straight away. An error ends the loop and keeps what was
    // collected so far.
    std::string out;
    std::vector<std::int16_t> block(1024 * channels_);
    for (;;) {
      std::size_t odone = 0;
      if (soxr_process(soxr_, nullptr, 0, nullptr, block.data(), 1024, &odone) != nullptr || odone == 0) break;
      out.append(reinterpret_cast<const char*>(block.data()), odone * 2 * channels_);
    }
    return out;
  }

 private:
  std::uint32_t rate_;
  unsigned channels_;
  soxr_t soxr_ = nullptr;
};

OutputAudioConverter::OutputAudioConverter(std::shared_ptr<qorv_core::Logger> logger) : logger_(std::move(logger)) {}
OutputAudioConverter::~OutputAudioConverter() = default;

std::optional<std::string> OutputAudioConverter::convert(AudioFrame& frame) {
  const std::uint32_t rate = frame.sample_rate != 0 ? frame.sample_rate : kOutputRate;
  const std::uint32_t channels = frame.num_channels != 0 ? frame.num_channels : 1;
  if (channels != 1 && channels != 2) {
    logger_->warning("Ignoring Pipecat audio frame with unsupported channel count: " + std::to_string(channels));
    return std::nullopt;
  }
  const bool output_format = rate == kOutputRate && channels == 1;
  // Refused frames return before the resampler is touched, so its held audio and state survive for
  // the next good frame.
  if (!output_format) {
    if (rate < kMinInputRate || rate > kMaxInputRate) {
      logger_->warning("Ignoring Pipecat audio frame with unsupported sample rate: " + std::to_string(rate));
      return std::nullopt;
    }
    // A stereo frame is four bytes: 8 bytes pass as two frames, 10 are refused.
    if (frame.audio.size() % (2 * channels) != 0) {
      logger_->warning("Ignoring malformed Pipecat audio frame: " + std::to_string(frame.audio.size()) +
                       " bytes are not whole 16-bit samples of " + std::to_string(channels) + " channel(s).");
      return std::nullopt;
    }
  }

  std::string flushed;
  // A resampler exists only for rates other than the output rate, so a frame at that rate, mono or
  // stereo, ends its use. The tail is mixed down with the old channel count, not that of the new
  // frame.
  if (resampler_ && (rate == kOutputRate || !resampler_->matches(rate, channels))) {
    flushed = downmix(resampler_->flush(), resampler_->channels());
    resampler_.reset();
  }
  if (output_format) return flushed.empty() ? std::move(frame.audio) : flushed + frame.audio;
  std::string pcm;
  if (rate == kOutputRate) {
    pcm = std::move(frame.audio);
  } else {
    try {
      if (!resampler_) resampler_ = std::make_unique<Resampler>(rate, channels);
      pcm = resampler_->process(frame.audio);
    } catch (const ResampleError& error) {
      logger_->warning(std::string("Ignoring Pipecat audio frame that cannot be converted: ") + error.what());
      // The failed resampler is dropped so that the next frame starts a fresh one. The tail of the
      // previous format was already converted and is still returned.
      resampler_.reset();
      return flushed.empty() ? std::nullopt : std::optional<std::string>(std::move(flushed));
    }
  }
  // The flushed part is already mono, so only the new audio is mixed down, and the older audio
  // goes first.
  return flushed + downmix(std::move(pcm), channels);
}

}  // namespace qorv_zavodizod::realtime_session::pipecat
