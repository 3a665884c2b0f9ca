// A hand-written proto3 encoder for the agent's side of the tests, independent of the library's
// generated code, and PCM helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace pipecat_wire {

inline std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

inline std::string len_field(int number, std::string_view payload) {
  return varint(static_cast<std::uint64_t>(number) << 3 | 2) + varint(payload.size()) + std::string(payload);
}

inline std::string var_field(int number, std::uint64_t value) {
  return varint(static_cast<std::uint64_t>(number) << 3) + varint(value);
}

inline std::string text_frame(std::string_view text) { return len_field(1, len_field(3, text)); }
inline std::string message_frame(std::string_view data) { return len_field(4, len_field(1, data)); }
inline std::string transcription_frame(std::string_view text) {
  return len_field(3, len_field(3, text) + len_field(4, "user-1") + len_field(5, "2026-12-17T18:00:00Z"));
}
inline std::string audio_frame(std::string_view pcm, std::uint32_t rate, std::uint32_t channels) {
  std::string body = var_field(1, 7) + len_field(2, "tts") + len_field(3, pcm);
  if (rate != 0) body += var_field(4, rate);
  if (channels != 0) body += var_field(5, channels);
  return len_field(2, body);
}
inline std::string interruption_frame() { return std::string("\x2a\x00", 2); }

inline std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

inline std::vector<std::int16_t> samples(std::string_view bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// `count` samples of a 440 Hz tone at `rate`, starting at sample `from`.
inline std::vector<std::int16_t> tone(int rate, std::size_t count, std::size_t from = 0) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(from + i) / rate));
  return out;
}

}  // namespace pipecat_wire
