/*
 * Limits audio attachments by encoded byte count or by playing time in seconds. Parsed data passes
 * through model_validate into create, which fills the object before validating it. The hooks
 * _load, _measure and _default_transform then work on one attachment, taking decoded audio from
 * the LazyLoad they are handed. Over-long audio is cut when the unit is seconds, and re-encoded at
 * a lower bitrate when it is bytes.
 */
#include "qorv_zavodizod/schema/content_policy/audio_constraint.hpp"
#include "schema/content_policy/read_transform_func.hpp"

#include <algorithm>
#include <cctype>

#include "audio_segment/audio_segment.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema::content_policy {

using audio_segment::AudioSegment;

// Fields are copied in before _validate runs, so validation sees the final values. The result is a
// pointer to const, so callers cannot change bounds after they were checked.
std::shared_ptr<const AudioConstraint> AudioConstraint::create(AudioUnit unit, AudioConstraintOptions options) {
  std::shared_ptr<AudioConstraint> c(new AudioConstraint(unit));
  c->max_size = options.max_size;
  c->min_size = options.min_size;
  c->on_violation = options.on_violation;
  c->transform_func = std::move(options.transform_func);
  c->truncate_side = options.truncate_side;
  c->_validate("AudioConstraint");
  return c;
}

std::shared_ptr<const AudioConstraint> AudioConstraint::model_validate(const utils::AnyMap& data) {
  namespace conv = utils::conv;
  utils::RecordReader r("AudioConstraint", data);
  // Starts empty because the unit has no default here. The dereference at the end relies on
  // finish() not returning normally when the unit was missing or malformed.
  std::optional<AudioUnit> unit;
  AudioConstraintOptions options;
  r.field("unit", unit, [](const utils::Value& v) { return std::optional(conv::enumeration<AudioUnit>(v)); },
          utils::RecordReader::required);
  r.nullable("max_size", options.max_size, conv::integer);
  r.nullable("min_size", options.min_size, conv::integer);
  r.field("on_violation", options.on_violation, conv::enumeration<OnViolation>);
  r.nullable("truncate_side", options.truncate_side, conv::enumeration<TruncateSide>);
  detail::read_transform_func(r, options.transform_func);
  r.finish();
  return create(*unit, std::move(options));
}

std::string AudioConstraint::_resolve_audio_format(const attachment::Attachment& item) {
  // The extension wins over the MIME type. With no extension, "audio/mpeg" gives "mpeg", and a
  // MIME type without a slash is used whole.
  std::string name = item.extension;
  if (name.empty()) {
    const auto slash = item.mime_type.rfind('/');
    name = slash == std::string::npos ? item.mime_type : item.mime_type.substr(slash + 1);
  }
  // The unsigned char parameter matters: passing a negative char to std::tolower is undefined
  // behaviour.
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return name;
}

// Expects the lower-case name from _resolve_audio_format, since the "wav" comparison is
// case-sensitive. WAV is the one format let through without ffmpeg.
void AudioConstraint::_check_ffmpeg_available(std::string_view audio_format) {
  if (audio_format == "wav") return;
  if (audio_segment::find_program("ffmpeg")) return;
  throw exceptions::ZavodizodValueError(
      "ffmpeg is required to process '" + std::string(audio_format) +
      "' audio but was not found on PATH. Install ffmpeg (e.g. 'apt install ffmpeg' or 'brew install ffmpeg') and "
      "ensure it is accessible on PATH.");
}

// Both dependency checks come before decoding, so a missing library or ffmpeg is reported with
// install advice instead of as a decoding failure.
std::any AudioConstraint::_load(const AttachmentPtr& item) const {
  qorv_core::check_optional_packages(audio_segment::PACKAGE_NAME,
                                     std::string("The audio segment library is required to process audio attachments."),
                                     std::string("audio"));
  const std::string format = _resolve_audio_format(*item);
  _check_ffmpeg_available(format);
  return AudioSegment::from_bytes(item->data, format);
}

Size AudioConstraint::_measure(const AttachmentPtr& item, LazyLoad& loaded) const {
  // Byte size comes straight from the stored data, so this path needs no decoding and no ffmpeg.
  if (unit == AudioUnit::BYTES) return static_cast<std::int64_t>(item->data.size());
  const auto& audio = std::any_cast<const AudioSegment&>(loaded.get());
  // Converting to double before dividing keeps the fraction: 1500 ms measures as 1.5, not 1.
  return static_cast<double>(audio.duration_ms()) / static_cast<double>(constants::SECONDS_TO_MILLISECONDS);
}

AttachmentPtr AudioConstraint::_default_transform(const AttachmentPtr& item, LazyLoad& loaded) const {
  // With just a minimum set there is nothing to shorten, and the same attachment pointer goes
  // back.
  if (!max_size) return item;
  const auto& audio = std::any_cast<const AudioSegment&>(loaded.get());
  const std::string format = _resolve_audio_format(*item);
  std::string data;
  if (unit == AudioUnit::SECONDS) {
    const std::int64_t limit_ms = *max_size * constants::SECONDS_TO_MILLISECONDS;
    const std::int64_t duration = audio.duration_ms();
    // LEFT drops the start and keeps the end: 12000 ms with a 10000 ms limit keeps 2000 to 12000.
    // Any other setting, including unset, keeps 0 to 10000. The max with 0 stops the start going
    // negative when the audio is shorter than the limit.
    const AudioSegment kept = truncate_side && *truncate_side == TruncateSide::LEFT
                                  ? audio.slice_ms(std::max<std::int64_t>(0, duration - limit_ms), duration)
                                  : audio.slice_ms(0, limit_ms);
    data = kept.export_as(format);
  } else {
    // In byte mode the whole duration is kept and quality is reduced instead, so truncate_side has
    // no effect.
    data = _resize_bytes(audio, format, *max_size);
  }
  // Works on a copy so the caller's attachment stays as it was. The other Attachment fields carry
  // over, and the audio was exported in the format resolved from them.
  auto copy = std::make_shared<attachment::Attachment>(*item);
  copy->data = std::move(data);
  return copy;
}

// Spreads the byte budget over the duration. For example, 1,000,000 bytes over 60,000 ms is
// 8,000,000 bits over 60 s, about 133,333 bits per second before the kbit conversion and safety
// margin. The cast drops the fraction. The duration must not be zero, which _resize_bytes checks
// first.
std::int64_t AudioConstraint::_calculate_target_bitrate_kbps(std::int64_t max_bytes, std::int64_t duration_ms) {
  const double duration_seconds =
      static_cast<double>(duration_ms) / static_cast<double>(constants::SECONDS_TO_MILLISECONDS);
  const double bits = static_cast<double>(max_bytes * constants::BITS_PER_BYTE);
  return static_cast<std::int64_t>(bits / duration_seconds / static_cast<double>(constants::BITS_PER_KBIT) *
                                   DefaultAudioCompressionConfig::SAFETY_MARGIN);
}

std::string AudioConstraint::_resize_bytes(const AudioSegment& audio, std::string_view audio_format,
                                           std::int64_t max_bytes) {
  const std::int64_t duration_ms = audio.duration_ms();
  if (duration_ms == 0)
    throw exceptions::ZavodizodValueError(
        "Cannot compress zero-duration audio to a byte limit. Provide audio with a non-zero duration and retry.");
  std::int64_t target = _calculate_target_bitrate_kbps(max_bytes, duration_ms);
  // Raising the target to the minimum would overrun the byte budget, so this fails before any
  // encoding is done.
  if (target < DefaultAudioCompressionConfig::MIN_BITRATE_KBPS)
    throw exceptions::ZavodizodValueError(
        "The byte limit of " + std::to_string(max_bytes) + " bytes requires a bitrate below the supported minimum of " +
        std::to_string(DefaultAudioCompressionConfig::MIN_BITRATE_KBPS) +
        "kbps for this audio's duration. Raise the byte limit and retry.");
  // A generous limit on a short clip can ask for more than the highest supported bitrate. Capping
  // it just makes the output smaller.
  target = std::min(target, DefaultAudioCompressionConfig::MAX_BITRATE_KBPS);
  std::string encoded;
  // The flag moves the throw outside the handler, so the new error is raised after the encoder's
  // exception has been dealt with. Other exception types pass through unchanged.
  bool refused = false;
  try {
    encoded = audio.export_as(audio_format, std::to_string(target) + "k");
  } catch (const audio_segment::CouldntEncodeError&) {
    refused = true;
  }
  if (refused)
    throw exceptions::ZavodizodValueError("The format '" + std::string(audio_format) + "' does not support bitrate '" +
                                          std::to_string(target) + "k' and cannot be compressed to " +
                                          std::to_string(max_bytes) + " bytes. Raise the byte limit and retry.");
  // The bitrate is an estimate that container overhead or the encoder can exceed, so the real size
  // is checked. A result of exactly max_bytes is accepted.
  if (static_cast<std::int64_t>(encoded.size()) > max_bytes)
    throw exceptions::ZavodizodValueError("The audio could not be reduced below " + std::to_string(max_bytes) +
                                          " bytes. Raise the byte limit or provide shorter audio and retry.");
  return encoded;
}

}  // namespace qorv_zavodizod::schema::content_policy
