/*
 * Checks the frame codec and the output audio converter on their own, with no session or network.
 * Frames are built by hand, as literal bytes or through the field helpers, then encoded or decoded
 * and compared with exact values. Audio goes through a small fixture that pairs one converter with
 * a log capture, so both the returned samples and the warnings can be checked. The converter
 * carries state from frame to frame, so the order of calls within a test matters and each
 * independent stream needs its own fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "qorv_core/logging.hpp"
#include "realtime/pipecat_audio.hpp"
#include "realtime/pipecat_frames.hpp"
#include "realtime_pipecat/pipecat_wire.hpp"

namespace {

namespace pc = qorv_zavodizod::realtime_session::pipecat;
using namespace pipecat_wire;

// Takes ints so that values above 0x7f can be listed without a narrowing error, and keeps zero
// bytes, at which a plain string literal would be cut off.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(RealtimePipecatFrames, AudioFrameEncodesByteForByte) {
  // Tag 0x12 opens member 2 with 0x0b = 11 bytes inside: 6 for the audio field (0x1a, length, four
  // bytes), 3 for the rate and 2 for the channel. The rate is the varint 0x80 0x7d, which is 0 +
  // 125 * 128 = 16000.
  EXPECT_EQ(pc::encode_audio_frame(bytes({1, 2, 3, 4}), 16000, 1),
            bytes({0x12, 0x0b, 0x1a, 0x04, 0x01, 0x02, 0x03, 0x04, 0x20, 0x80, 0x7d, 0x28, 0x01}));
  // Empty audio and zero fields are not written; the audio member is still selected.
  EXPECT_EQ(pc::encode_audio_frame("", 0, 0), bytes({0x12, 0x00}));
}

TEST(RealtimePipecatFrames, DecodesEveryKind) {
  struct Case {
    std::string name;
    std::string wire;
    // Empty when the bytes decode without error but select no known member, which is a different
    // outcome from a FrameDecodeError.
    std::optional<std::string> kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty message", "", std::nullopt, ""},
      {"text", text_frame("hello"), "text", "hello"},
      {"empty text member", bytes({0x0a, 0x00}), "text", ""},
      {"transcription", transcription_frame("what time is it"), "transcription", "what time is it"},
      {"message", message_frame(R"({"k":1})"), "message", R"({"k":1})"},
      {"interruption of length 0", interruption_frame(), "interruption", ""},
      {"interruption with id and name", len_field(5, var_field(1, 9) + len_field(2, "barge")), "interruption", ""},
      {"last member on the wire wins", text_frame("first") + message_frame("second"), "message", "second"},
      {"unknown fields are skipped", var_field(9, 300) + len_field(1, len_field(3, "x") + len_field(15, "zz")),
       "text", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pc::ReceivedFrame frame = pc::decode_frame(c.wire);
    // Presence is compared first and fatally, since the next line dereferences both optionals.
    ASSERT_EQ(frame.kind.has_value(), c.kind.has_value());
    if (c.kind) EXPECT_EQ(*frame.kind, *c.kind);
    EXPECT_EQ(frame.text, c.text);
  }
}

TEST(RealtimePipecatFrames, AudioFieldsAndPtsPresence) {
  const pc::ReceivedFrame plain = pc::decode_frame(audio_frame(bytes({5, 6}), 48000, 2));
  ASSERT_EQ(plain.kind, "audio");
  EXPECT_EQ(plain.audio.audio, bytes({5, 6}));
  EXPECT_EQ(plain.audio.sample_rate, 48000u);
  EXPECT_EQ(plain.audio.num_channels, 2u);
  EXPECT_FALSE(plain.audio.pts.has_value());

  const pc::ReceivedFrame unset = pc::decode_frame(audio_frame("", 0, 0));
  EXPECT_EQ(unset.audio.sample_rate, 0u);
  EXPECT_EQ(unset.audio.num_channels, 0u);

  // A pts of zero is present on the wire and reads as set.
  const pc::ReceivedFrame zero_pts = pc::decode_frame(len_field(2, var_field(6, 0)));
  // Field 6 is written out here with an explicit zero, so presence must come from the field being
  // on the wire, not from its value being nonzero.
  ASSERT_TRUE(zero_pts.audio.pts.has_value());
  EXPECT_EQ(*zero_pts.audio.pts, 0u);
}

TEST(RealtimePipecatFrames, InvalidBytesFailToDecode) {
  // Each entry breaks one rule. In the second, for example, the length says 5 but one byte
  // follows; in the third the outer length of 2 is right, while the inner field asks for 5 bytes
  // with none left. 0xc3 opens a two-byte UTF-8 sequence that 0x28 cannot continue.
  const std::vector<std::string> invalid = {
      bytes({0xff, 0xff, 0xff}),        // tag without end
      bytes({0x12, 0x05, 0x1a}),        // length beyond the end
      bytes({0x0a, 0x02, 0x1a, 0x05}),  // inner length beyond the member
      bytes({0x0f}),                    // wire type 7
      text_frame("\xc3\x28"),           // string field that is not UTF-8
  };
  for (const auto& wire : invalid) {
    SCOPED_TRACE(testing::PrintToString(wire));
    EXPECT_THROW(pc::decode_frame(wire), pc::FrameDecodeError);
  }
}

// The capture is declared before the converter, so it is in place when the logger is made and
// outlives it.
struct Converter {
  qorv_core::testing::LogCapture logs;
  pc::OutputAudioConverter converter{std::make_shared<qorv_core::Logger>("pipecat-test")};

  std::optional<std::string> convert(std::string audio, std::uint32_t rate, std::uint32_t channels) {
    pc::AudioFrame frame{std::move(audio), rate, channels, std::nullopt};
    return converter.convert(frame);
  }
  std::vector<std::string> warnings() const { return logs.messages("pipecat-test", qorv_core::LogLevel::warning); }
};

TEST(RealtimePipecatAudio, OutputFormatPassesUnchanged) {
  Converter c;
  const std::string odd = bytes({1, 2, 3});
  EXPECT_EQ(c.convert(odd, 24000, 1), odd);
  // Rate and channel count of zero count as the output format. Three bytes are not whole 16-bit
  // samples, yet they pass because this path does not look at samples.
  EXPECT_EQ(c.convert(odd, 0, 0), odd);
  EXPECT_EQ(c.convert("", 24000, 1), "");
  EXPECT_TRUE(c.warnings().empty());
}

TEST(RealtimePipecatAudio, StereoAtOutputRateIsMixedDown) {
  Converter c;
  const auto out = c.convert(pcm({100, 300, -7, -8, 32767, 32767, -32768, -32768}), 24000, 2);
  ASSERT_TRUE(out);
  // Each pair is averaged: (100 + 300) / 2 = 200, and -15 / 2 = -7, rounded toward zero. The
  // extreme pairs show that the sum is formed in more than 16 bits.
  EXPECT_EQ(samples(*out), (std::vector<std::int16_t>{200, -7, 32767, -32768}));
}

TEST(RealtimePipecatAudio, UnusableFramesAreSkippedWithAWarning) {
  Converter c;
  // Twelve bytes are one whole sample for six channels, so the channel count alone is the reason
  // for the refusal.
  EXPECT_EQ(c.convert(std::string(12, '\0'), 24000, 6), std::nullopt);
  EXPECT_EQ(c.convert(std::string(6, '\0'), 16000, 2), std::nullopt);  // not whole stereo samples
  EXPECT_EQ(c.convert(std::string(4, '\0'), 10, 1), std::nullopt);
  EXPECT_EQ(c.warnings(), (std::vector<std::string>{
                              "Ignoring Pipecat audio frame with unsupported channel count: 6",
                              "Ignoring malformed Pipecat audio frame: 6 bytes are not whole 16-bit samples of 2 "
                              "channel(s).",
                              "Ignoring Pipecat audio frame with unsupported sample rate: 10"}));
  // The converter goes on working after a skipped frame.
  EXPECT_EQ(c.convert(pcm({4, 6}), 24000, 2), pcm({5}));
}

// Audio in 20 ms frames at `rate` through one converter.
std::string convert_in_frames(Converter& c, const std::vector<std::int16_t>& input, std::uint32_t rate,
                              std::uint32_t channels) {
  std::string out;
  // Counts interleaved values: 16000 / 50 = 320 for mono and 640 for stereo, so a cut never splits
  // a left and right pair.
  const std::size_t step = rate / 50 * channels;
  for (std::size_t i = 0; i < input.size(); i += step) {
    std::vector<std::int16_t> part(input.begin() + static_cast<long>(i),
                                   input.begin() + static_cast<long>(std::min(input.size(), i + step)));
    auto converted = c.convert(pcm(part), rate, channels);
    EXPECT_TRUE(converted);
    if (converted) out += *converted;
  }
  return out;
}

TEST(RealtimePipecatAudio, ResamplerKeepsItsStateAcrossFrames) {
  const auto input = tone(16000, 16000);
  Converter framed;
  const auto chunked = samples(convert_in_frames(framed, input, 16000, 1));
  Converter whole;
  const auto once = samples(*whole.convert(pcm(input), 16000, 1));
  // One second in: close to a second out (what the filter still holds is the only shortfall),
  // and the same samples whatever the framing.
  EXPECT_GT(once.size(), 23000u);
  // 16000 samples at 16 kHz become at most 16000 * 24000 / 16000 = 24000.
  EXPECT_LE(once.size(), 24000u);
  EXPECT_EQ(chunked, once);
  // The tone survives: its peak stays within a few per cent.
  const auto peak = *std::max_element(once.begin() + 1000, once.end());
  EXPECT_NEAR(peak, 8000, 300);
}

TEST(RealtimePipecatAudio, StereoIsResampledThenMixedDown) {
  // Identical channels: the stereo result equals the mono one.
  const auto mono = tone(16000, 8000);
  std::vector<std::int16_t> stereo;
  for (auto s : mono) {
    stereo.push_back(s);
    stereo.push_back(s);
  }
  Converter a;
  Converter b;
  const std::string from_stereo = convert_in_frames(a, stereo, 16000, 2);
  // Half a second gives about 12000 samples of two bytes. The lower bound keeps the comparison
  // below from passing on two empty results.
  EXPECT_GT(from_stereo.size(), 11000u * 2);
  EXPECT_EQ(from_stereo, convert_in_frames(b, mono, 16000, 1));
}

TEST(RealtimePipecatAudio, FormatChangeFlushesTheHeldTail) {
  Converter c;
  const std::string first = *c.convert(pcm(tone(16000, 1600)), 16000, 1);
  // 1600 samples would make 2400 at the output rate; fewer come out because the filter still holds
  // the end.
  EXPECT_LT(first.size(), 2400u * 2);
  // Back to the output format: the rest of the 16 kHz audio comes first, then the frame as it came.
  const std::string next = *c.convert(pcm({1, 2, 3}), 24000, 1);
  // Must be fatal: with fewer than 6 bytes the subtraction in the next line would wrap around.
  ASSERT_GT(next.size(), 6u);
  EXPECT_EQ(next.substr(next.size() - 6), pcm({1, 2, 3}));
  // Both parts together, less the 6 bytes of the new frame, come to the full 2400 samples within
  // 32 samples.
  EXPECT_NEAR(static_cast<double>(first.size() + next.size() - 6), 2400.0 * 2, 64.0);
  // Nothing is held any more.
  EXPECT_EQ(c.convert(pcm({10, 20}), 24000, 2), pcm({15}));
}

}  // namespace
