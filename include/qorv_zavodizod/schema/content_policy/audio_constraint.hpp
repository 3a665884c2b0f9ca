// Size constraint on audio attachments: playing time in seconds or encoded size in bytes. The
// built-in transform cuts the audio to the allowed duration or re-encodes it at a bit rate
// computed from the byte limit. WAV is handled natively; other formats need the ffmpeg program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/content_policy/constraint.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::audio_segment {
class AudioSegment;
}

namespace qorv_zavodizod::schema::content_policy {

// What the bounds of an audio constraint count.
QORV_STR_ENUM(AudioUnit, (SECONDS, "seconds"), (BYTES, "bytes"));

// Bit-rate range and safety margin of the byte-limit re-encoding pass.
struct DefaultAudioCompressionConfig {
  static constexpr std::int64_t MIN_BITRATE_KBPS = 8;
  static constexpr std::int64_t MAX_BITRATE_KBPS = 320;
  static constexpr double SAFETY_MARGIN = 0.9;
};

inline constexpr std::string_view AUDIO_CONSTRAINT_LOGGER_NAME = "qorv_zavodizod.schema.content_policy.audio_constraint";

using AttachmentPtr = std::shared_ptr<attachment::Attachment>;

struct AudioConstraintOptions {
  std::optional<std::int64_t> max_size{};
  std::optional<std::int64_t> min_size{};
  OnViolation on_violation = OnViolation::TRANSFORM;
  BaseConstraint<AttachmentPtr>::TransformFunc transform_func{};
  // Unset acts as RIGHT.
  std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT;
};

class AudioConstraint : public BaseConstraint<AttachmentPtr> {
 public:
  // Validates the bounds; a failure throws utils::ValidationError (the record-level rules carry
  // their ZavodizodValueError).
  static std::shared_ptr<const AudioConstraint> create(AudioUnit unit, AudioConstraintOptions options = {});
  // From a map: "unit" (required, member text), "max_size", "min_size", "on_violation",
  // "truncate_side" (text or None) and "transform_func" (a TransformFunc object leaf). Other keys are ignored.
  static std::shared_ptr<const AudioConstraint> model_validate(const utils::AnyMap& data);

  AudioUnit unit;
  std::optional<TruncateSide> truncate_side;

  std::string_view class_name() const override { return "AudioConstraint"; }
  std::string_view unit_value() const override { return unit.value(); }

  // Decoded audio (an audio_segment::AudioSegment).
  std::any _load(const AttachmentPtr& item) const override;
  Size _measure(const AttachmentPtr& item, LazyLoad& loaded) const override;
  AttachmentPtr _default_transform(const AttachmentPtr& item, LazyLoad& loaded) const override;

  // The extension, else the MIME subtype, lower-cased.
  static std::string _resolve_audio_format(const attachment::Attachment& item);
  // Throws ZavodizodValueError when the format is not "wav" and no ffmpeg is on PATH.
  static void _check_ffmpeg_available(std::string_view audio_format);
  static std::int64_t _calculate_target_bitrate_kbps(std::int64_t max_bytes, std::int64_t duration_ms);
  static std::string _resize_bytes(const audio_segment::AudioSegment& audio, std::string_view audio_format,
                                   std::int64_t max_bytes);

 private:
  explicit AudioConstraint(AudioUnit unit_) : unit(unit_) {}
};

}  // namespace qorv_zavodizod::schema::content_policy
