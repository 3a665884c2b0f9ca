/*
 * Checks how audio attachments are measured, cut and re-encoded to fit limits in seconds or bytes,
 * and how a content policy chains such limits. Generated PCM is wrapped as a WAV or MP3
 * attachment, passed through enforce, and the result is decoded again to compare duration, size
 * and carried-over fields. Refusals are compared by their full text in most cases, so rewording a
 * message in the library breaks these tests. The MP3 fixtures are encoded through ffmpeg while the
 * test runs, so they must be built before PATH is emptied.
 */
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "audio_segment/audio_segment.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/content_policy.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "support/env_guard.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod::schema::content_policy;
using qorv_zavodizod::audio_segment::AudioSegment;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using qorv_zavodizod::schema::TruncateSide;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::utils::ValueList;
namespace att = qorv_zavodizod::schema::attachment;

// At 8000 mono samples of 2 bytes, one second is 16,000 bytes of PCM; the byte limits in the tests
// below are chosen against that figure.
constexpr int kRate = 8000;

// Mono 16-bit audio whose samples hold the index of their second times 100 (plus a quiet tone),
// so the start of a cut shows which second it kept.
AudioSegment marked_audio(int seconds) {
  std::string pcm;
  for (int i = 0; i < seconds * kRate; ++i) {
    // Second 15 holds values around 1500, give or take 50. The second's index must stay at 327 or
    // below, since 328 * 100 no longer fits in 16 bits.
    const auto v = static_cast<std::int16_t>((i / kRate) * 100 + static_cast<int>(50 * std::sin(i * 0.3)));
    // The low byte goes first, the order that WAV uses for PCM and that first_sample reads back.
    pcm.push_back(static_cast<char>(v & 0xff));
    pcm.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return AudioSegment(std::move(pcm), kRate, 1, 2);
}

// The casts to unsigned char stop a low byte of 0x80 or more from being sign-extended over the
// high byte. The audio must hold at least one sample, as the size is not checked.
std::int16_t first_sample(const AudioSegment& a) {
  const auto& d = a.raw_data();
  return static_cast<std::int16_t>(static_cast<unsigned char>(d[0]) | static_cast<unsigned char>(d[1]) << 8);
}

AttachmentPtr audio_attachment(std::string data, std::string extension, std::string mime) {
  att::Attachment::Fields f;
  f.data = std::move(data);
  // The filename has to be built before `extension` is moved into the fields two lines down.
  f.filename = "clip." + extension;
  f.mime_type = std::move(mime);
  f.extension = std::move(extension);
  f.metadata = AnyMap{{"source", "test"}};
  return att::Attachment::create(std::move(f));
}

AttachmentPtr wav(int seconds) { return audio_attachment(marked_audio(seconds).to_wav(), "wav", "audio/wav"); }
// 32k is about 4,000 bytes per second, so the 6 s clip used below comes to roughly 24,000 bytes,
// well over its 9,000 byte limit.
AttachmentPtr mp3(int seconds) {
  return audio_attachment(marked_audio(seconds).export_as("mp3", std::string("32k")), "mp3", "audio/mpeg");
}

// The "<no error>" text makes a comparison fail with a readable value when nothing was thrown.
// Exceptions not derived from std::exception pass through.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Points PATH at an empty directory while alive.
class NoFfmpegOnPath {
 public:
  NoFfmpegOnPath() {
    // The process id in the name keeps test processes that run at the same time from removing each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("qorv_empty_path_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_.set("PATH", dir_.string());
  }
  ~NoFfmpegOnPath() { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
  qorv_test::EnvGuard path_;
};

TEST(AudioConstraint, SecondsCutKeepsTheChosenSideOfAWav) {
  struct Case {
    std::optional<TruncateSide> side;
    std::int16_t first_second;
  };
  const auto input = wav(25);
  // The side names the end that is cut away. RIGHT, which is also the default, keeps seconds 0 to
  // 10; LEFT drops the first 25 - 10 = 15 seconds, so the cut opens near the value 1500.
  for (const auto& c : {Case{TruncateSide::RIGHT, 0}, Case{std::nullopt, 0}, Case{TruncateSide::LEFT, 15}}) {
    const auto constraint = AudioConstraint::create(AudioUnit::SECONDS, {.max_size = 10, .truncate_side = c.side});
    const auto out = constraint->enforce(input);
    ASSERT_NE(out, input);
    const auto audio = AudioSegment::from_wav(out->data);
    EXPECT_EQ(audio.duration_ms(), 10000);
    // The tolerance of 60 covers the tone's swing of 50 and is still far below the 1500 that
    // separates the two sides.
    EXPECT_NEAR(first_sample(audio), c.first_second * 100, 60);
    EXPECT_EQ(out->filename, input->filename);
    EXPECT_EQ(out->mime_type, input->mime_type);
    EXPECT_EQ(out->extension, input->extension);
    EXPECT_EQ(out->metadata, input->metadata);
  }
  // The input attachment is untouched, and audio within the bound is the same object.
  EXPECT_EQ(AudioSegment::from_wav(input->data).duration_ms(), 25000);
  // A limit equal to the duration counts as within bounds.
  EXPECT_EQ(AudioConstraint::create(AudioUnit::SECONDS, {.max_size = 25})->enforce(input), input);
}

TEST(AudioConstraint, WavNeedsNoFfmpegButMp3Does) {
  const auto mp3_input = mp3(2);  // encoded while ffmpeg is reachable
  NoFfmpegOnPath no_ffmpeg;
  // The upper-case extension also shows that the format name is lower-cased before WAV is
  // recognized; otherwise this cut would depend on the ffmpeg that PATH no longer offers.
  const auto wav_input = audio_attachment(marked_audio(3).to_wav(), "WAV", "audio/wav");
  const auto cut = AudioConstraint::create(AudioUnit::SECONDS, {.max_size = 2})->enforce(wav_input);
  EXPECT_EQ(AudioSegment::from_wav(cut->data).duration_ms(), 2000);
  EXPECT_EQ(message_of([&] { AudioConstraint::create(AudioUnit::SECONDS, {.max_size = 1})->enforce(mp3_input); }),
            "ffmpeg is required to process 'mp3' audio but was not found on PATH. Install ffmpeg (e.g. 'apt install "
            "ffmpeg' or 'brew install ffmpeg') and ensure it is accessible on PATH.");
  // Bytes are measured without decoding, so invalid data within bounds passes.
  const auto junk = audio_attachment("not audio", "mp3", "audio/mpeg");
  EXPECT_EQ(AudioConstraint::create(AudioUnit::BYTES, {.max_size = 100})->enforce(junk), junk);
}

TEST(AudioConstraint, Mp3IsMeasuredCutAndReencoded) {
  const auto input = mp3(6);
  // The decode is wrapped in a LazyLoad and handed to _measure, so a measure in seconds can pull
  // the decoded audio from it.
  LazyLoad loaded([&] { return AudioConstraint::create(AudioUnit::SECONDS, {.max_size = 1})->_load(input); });
  const auto c = AudioConstraint::create(AudioUnit::SECONDS, {.max_size = 3});
  const auto measured = std::get<double>(c->_measure(input, loaded));
  // Duration is compared loosely because MP3 works in whole frames and adds padding.
  EXPECT_NEAR(measured, 6.0, 0.1);

  const auto cut = c->enforce(input);
  EXPECT_NEAR(AudioSegment::from_bytes(cut->data, "mp3").duration_ms(), 3000, 100);

  // 9,000 bytes over 6 s allow 12 kbps, and the margin seen in TargetBitrate brings that to about
  // 10. The byte limit lowers the bit rate, so the duration checked below stays near 6 s.
  const auto bytes = AudioConstraint::create(AudioUnit::BYTES, {.max_size = 9000});
  // Without this the next step could pass for the wrong reason: an input already within the limit
  // would come back as it is.
  ASSERT_GT(input->data.size(), 9000u);
  const auto smaller = bytes->enforce(input);
  EXPECT_LE(smaller->data.size(), 9000u);
  EXPECT_NEAR(AudioSegment::from_bytes(smaller->data, "mp3").duration_ms(), 6000, 150);
}

TEST(AudioConstraint, RefusedFormatNamesNeverReachFfmpeg) {
  // The first three are ffmpeg input formats that can pull in other sources, and "-i" would read
  // as an option. "x-wav" and "mpeg" are names that FormatResolution below shows coming straight
  // from MIME types; they are refused as well.
  for (const std::string name : {"lavfi", "concat", "hls", "-i", "x-wav", "mpeg"}) {
    const auto item = audio_attachment("anything", name, "audio/unknown");
    const auto text = message_of([&] { AudioConstraint::create(AudioUnit::SECONDS, {.max_size = 1})->enforce(item); });
    EXPECT_NE(text.find("is not supported"), std::string::npos) << name << ": " << text;
  }
}

TEST(AudioConstraint, FormatResolution) {
  struct Case {
    std::string extension, mime, expected;
  };
  // A non-empty extension wins over the MIME type. Otherwise the part after the slash is used, or
  // the whole string when there is no slash. The result is lower-cased but not mapped to a common
  // name, so audio/mpeg gives "mpeg" and not "mp3".
  for (const auto& c : {Case{"MP3", "audio/wav", "mp3"}, Case{"", "audio/ogg", "ogg"}, Case{"", "audio/mpeg", "mpeg"},
                        Case{"", "audio/x-wav", "x-wav"}, Case{"", "WAV", "wav"}})
    EXPECT_EQ(AudioConstraint::_resolve_audio_format(*audio_attachment("", c.extension, c.mime)), c.expected);
}

TEST(AudioConstraint, TargetBitrate) {
  struct Case {
    std::int64_t max_bytes, duration_ms, expected;
  };
  // The expected values are bytes * 8 / milliseconds, times 0.9, rounded down: 480,000 bytes over
  // 30 s give 128, then 115.2, then 115. The figure is not clamped here, neither up to the 8 kbps
  // minimum nor down from 7200.
  for (const auto& c : {Case{1000000, 60000, 120}, Case{480000, 30000, 115}, Case{11112, 10000, 8},
                        Case{11111, 10000, 7}, Case{5000, 10000, 3}, Case{10000000, 10000, 7200}})
    EXPECT_EQ(AudioConstraint::_calculate_target_bitrate_kbps(c.max_bytes, c.duration_ms), c.expected);
}

TEST(AudioConstraint, ByteLimitRefusals) {
  const auto ten = marked_audio(10);
  // 5,000 bytes for 10 s work out at 3 kbps, so the refusal comes from the bit rate and not from
  // an encoded result.
  EXPECT_EQ(message_of([&] { AudioConstraint::_resize_bytes(ten, "mp3", 5000); }),
            "The byte limit of 5000 bytes requires a bitrate below the supported minimum of 8kbps for this audio's "
            "duration. Raise the byte limit and retry.");
  // Empty audio needs its own refusal because the bit rate is a division by the duration.
  EXPECT_EQ(message_of([&] { AudioConstraint::_resize_bytes(AudioSegment("", kRate, 1, 2), "mp3", 5000); }),
            "Cannot compress zero-duration audio to a byte limit. Provide audio with a non-zero duration and retry.");
  // WAV ignores the bit rate, so the result stays over the limit.
  EXPECT_EQ(message_of([&] { AudioConstraint::_resize_bytes(ten, "wav", 20000); }),
            "The audio could not be reduced below 20000 bytes. Raise the byte limit or provide shorter audio and "
            "retry.");
  // 11,112 bytes for 10 s is 8 kbps, which the encoder accepts.
  EXPECT_LE(AudioConstraint::_resize_bytes(ten, "mp3", 11112).size(), 11112u);
}

TEST(AudioConstraint, OnlyMinimumCannotBeMetByTheTransform) {
  const auto input = wav(2);
  // Cutting cannot lengthen a clip, so the 2 s come through the transform still too short and the
  // check after it refuses them.
  EXPECT_EQ(message_of([&] { AudioConstraint::create(AudioUnit::SECONDS, {.min_size = 5})->enforce(input); }),
            "Size is now 2.0 (seconds), still outside [min_size=5, max_size=None]. Correct the value and retry.");
}

TEST(AudioConstraint, MapFormNeedsUnitAndABound) {
  EXPECT_THROW(AudioConstraint::model_validate(AnyMap{{"max_size", 3}}), qorv_zavodizod::utils::ValidationError);
  EXPECT_THROW(AudioConstraint::model_validate(AnyMap{{"unit", "seconds"}}), qorv_zavodizod::utils::ValidationError);
  // Strings from the map are turned into enum values, and a null truncate_side is the same as
  // leaving it out.
  const auto c = AudioConstraint::model_validate(
      AnyMap{{"unit", "bytes"}, {"max_size", 10}, {"on_violation", "raise"}, {"truncate_side", nullptr}});
  EXPECT_EQ(c->unit, AudioUnit::BYTES);
  EXPECT_EQ(c->on_violation, OnViolation::RAISE);
  EXPECT_EQ(c->truncate_side, std::nullopt);
}

// --- Content policy -------------------------------------------------------------------------------

TEST(ContentPolicy, MapFormAppliesAudioListInOrder) {
  const auto policy = ContentPolicy::model_validate(AnyMap{
      {"audio", ValueList{AnyMap{{"unit", "seconds"}, {"max_size", 4}}, AnyMap{{"unit", "bytes"}, {"max_size", 40000}}}}});
  EXPECT_FALSE(policy->text.has_value());
  EXPECT_FALSE(policy->image.has_value());
  // 6 s of 16-bit 8 kHz is 96 KB: cut to 4 s (64 KB), still over 40 KB, so the byte pass refuses WAV.
  const auto input = wav(6);
  EXPECT_EQ(message_of([&] { policy->enforce(input); }),
            "The audio could not be reduced below 40000 bytes. Raise the byte limit or provide shorter audio and "
            "retry.");
  const auto loose = ContentPolicy::model_validate(AnyMap{
      {"audio", ValueList{AnyMap{{"unit", "seconds"}, {"max_size", 2}}, AnyMap{{"unit", "bytes"}, {"max_size", 40000}}}}});
  // Cut to 2 s, the samples take 32,000 bytes, so the byte limit of 40,000 is already met and no
  // re-encoding is tried.
  const auto out = std::get<AttachmentPtr>(loose->enforce(input));
  EXPECT_EQ(AudioSegment::from_wav(out->data).duration_ms(), 2000);
  EXPECT_EQ(std::get<std::string>(loose->enforce(std::string("text passes"))), "text passes");
}

TEST(ContentPolicy, ConstructionFormsAndPassThrough) {
  // An empty audio list is valid and leaves the policy with nothing to enforce, which is why the
  // WAV below comes back as the same object.
  const auto record = ContentPolicy::model_validate(AnyMap{{"audio", ValueList{}}});
  EXPECT_EQ(ContentPolicy::from_value(record), record);
  EXPECT_EQ(ContentPolicy::from_value(std::monostate{}), nullptr);
  const auto input = wav(3);
  EXPECT_EQ(std::get<AttachmentPtr>(record->enforce(input)), input);
  // An error in a list entry, here the missing unit, fails the construction of the whole policy.
  EXPECT_THROW(ContentPolicy::model_validate(AnyMap{{"audio", ValueList{AnyMap{{"max_size", 1}}}}}),
               qorv_zavodizod::utils::ValidationError);

  qorv_core::testing::LogCapture logs;
  // One byte with "raise" refuses practically any real audio, so getting the URL attachment back
  // shows that it was skipped. The last line applies the same policy to a WAV to show that it does
  // refuse.
  const auto strict = ContentPolicy::model_validate(
      AnyMap{{"audio", ValueList{AnyMap{{"unit", "bytes"}, {"max_size", 1}, {"on_violation", "raise"}}}}});
  att::Attachment::Fields f;
  f.mime_type = "audio/mpeg";
  f.filename = "remote.mp3";
  f.url = "https://example.com/remote.mp3";
  const auto url = std::make_shared<att::URLAttachment>(f);
  EXPECT_EQ(std::get<AttachmentPtr>(strict->enforce(AttachmentPtr(url))), url);
  EXPECT_TRUE(logs.contains("Skipping constraint enforcement for URLAttachment 'remote.mp3'."));
  EXPECT_THROW(strict->enforce(input), ZavodizodValueError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
