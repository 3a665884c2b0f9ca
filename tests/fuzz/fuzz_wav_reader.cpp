// WAV reading of untrusted audio data: any input either fails with the decode error or gives
// audio that survives cutting and a native write/read round trip unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio_segment/audio_segment.hpp"

using qorv_zavodizod::audio_segment::AudioSegment;
using qorv_zavodizod::audio_segment::CouldntDecodeError;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const AudioSegment audio = AudioSegment::from_wav(bytes);
    const std::int64_t ms = audio.duration_ms();
    const AudioSegment head = audio.slice_ms(0, ms / 2);
    const AudioSegment tail = audio.slice_ms(ms / 2, ms + 10);
    if (head.frame_count() + tail.frame_count() > audio.frame_count()) __builtin_trap();
    const AudioSegment again = AudioSegment::from_wav(audio.to_wav());
    if (again.raw_data() != audio.raw_data() || again.sample_rate() != audio.sample_rate() ||
        again.channels() != audio.channels())
      __builtin_trap();
  } catch (const CouldntDecodeError&) {
  } catch (const qorv_core::ValueError&) {
  }
  return 0;
}
