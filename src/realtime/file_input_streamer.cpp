/*
 * Streams one file into the realtime input queue, either as a single text event or as a run of PCM
 * audio events. The constructor fixes the kind from the file extension; stream_input then takes
 * the matching path, closes the streamer whatever the outcome and only afterwards reports a
 * failure. Audio is decoded, resampled and queued with pauses in between, followed by the
 * resampler's remainder and a stretch of silence. The streamer may be closed while a coroutine is
 * suspended, so its state is checked again before each put.
 */
#include "qorv_zavodizod/realtime/input_streamer/file_input_streamer.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media_input.hpp"
#include "termination_check.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/constants/audio.hpp"

namespace qorv_zavodizod::realtime_session::input_streamer {

namespace asio = boost::asio;
using constants::InputAudioConfig;
using schema::RealtimeDataType;
using schema::RealtimeEvent;

namespace {

constexpr const char* STREAM_FAILED_MESSAGE =
    "Failed to stream the file input. Check that the file is readable and valid, then retry.";

struct ExtensionType {
  std::string_view extension;
  std::string_view media_type;
};

// Extension -> media type, looked up in lower case.
constexpr std::array<ExtensionType, 48> MEDIA_TYPES{{
    {"aac", "audio/aac"},        {"aif", "audio/x-aiff"},     {"aifc", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},    {"amr", "audio/amr"},        {"au", "audio/basic"},
    {"flac", "audio/flac"},      {"m4a", "audio/mp4"},        {"mka", "audio/x-matroska"},
    {"mp2", "audio/mpeg"},       {"mp3", "audio/mpeg"},       {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},        {"opus", "audio/opus"},      {"snd", "audio/basic"},
    {"wav", "audio/x-wav"},      {"weba", "audio/webm"},      {"wma", "audio/x-ms-wma"},
    {"csv", "text/csv"},         {"htm", "text/html"},        {"html", "text/html"},
    {"md", "text/markdown"},     {"txt", "text/plain"},       {"text", "text/plain"},
    {"log", "text/plain"},       {"py", "text/x-python"},     {"xml", "text/xml"},
    {"json", "application/json"}, {"yaml", "application/yaml"}, {"yml", "application/yaml"},
    {"js", "text/javascript"},   {"sh", "application/x-sh"},  {"bmp", "image/bmp"},
    {"gif", "image/gif"},        {"jpeg", "image/jpeg"},      {"jpg", "image/jpeg"},
    {"png", "image/png"},        {"svg", "image/svg+xml"},    {"webp", "image/webp"},
    {"avi", "video/x-msvideo"},  {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"},
    {"mp4", "video/mp4"},        {"webm", "video/webm"},      {"pdf", "application/pdf"},
    {"zip", "application/zip"},  {"gz", "application/gzip"},  {"bin", "application/octet-stream"},
}};

// Media types sent as text besides text/*.
bool is_textual(std::string_view media_type) {
  // SVG is listed because it is XML text in spite of its image/ type.
  return media_type.starts_with("text/") || media_type == "application/json" || media_type == "application/yaml" ||
         media_type == "application/x-sh" || media_type == "image/svg+xml";
}

// Decodes UTF-8, dropping each maximal ill-formed subsequence.
std::string drop_invalid_utf8(std::string_view in) {
  // Works through the input one sequence at a time and copies only complete ones. In E2 82 41 the
  // lead byte wants two continuation bytes, 82 fits and 41 does not, so E2 82 is dropped and
  // scanning resumes at 41, which is kept as the letter A.
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int need;
    // Bounds for the next continuation byte. The tighter first bounds below shut out overlong
    // forms (E0, F0), surrogates (ED) and code points above 10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte or a byte that can never start a sequence is dropped alone.
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < lo || c > hi) break;
      // Only the first continuation byte has special bounds; the later ones take the full 80 to BF
      // range.
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) out.append(in.substr(i, j - i));
    // j stands on the byte that broke the sequence, not past it, so that byte is examined again as
    // a possible start. It is at least i + 1, which keeps the loop advancing.
    i = j;
  }
  return out;
}

std::string read_text_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::system_error(errno, std::generic_category(), path);
  std::string data;
  std::array<char, 65536> buf;
  while (true) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    data.append(buf.data(), n);
    // Checked after every block, so an oversized file is given up at most one buffer past the
    // limit instead of being loaded whole. A file of exactly the limit is accepted.
    if (data.size() > MAX_TEXT_FILE_BYTES) {
      std::fclose(f);
      throw exceptions::ZavodizodValueError("The file '" + path + "' is larger than " +
                                            std::to_string(MAX_TEXT_FILE_BYTES) + " bytes.");
    }
    // A short read means either end of file or an error; ferror tells them apart below.
    if (n < buf.size()) break;
  }
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int error = errno;
  std::fclose(f);
  if (failed) throw std::system_error(error, std::generic_category(), path);
  return data;
}

utils::AnyMap pcm_metadata() {
  utils::AnyMap metadata;
  metadata.set("mime_type", utils::Value("audio/pcm"));
  return metadata;
}

// Zero or negative time returns at once, without creating a timer or suspending.
qorv_core::Task<void> pause_for(double seconds) {
  if (seconds <= 0) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(seconds)));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// Looks only at the last extension of the file name, so archive.tar.gz is judged by gz. The result
// is empty for an unknown extension, for no extension and for a name whose only dot comes first,
// such as .mp3. The returned view points at the static table, not at the path, so it may outlive
// the argument.
std::string_view FileInputStreamer::_guess_media_type(std::string_view path) {
  const std::string name = std::filesystem::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& row : MEDIA_TYPES)
    if (row.extension == ext) return row.media_type;
  return {};
}

RealtimeDataType FileInputStreamer::_detect_type(std::string_view path) {
  return _guess_media_type(path).find("audio") != std::string_view::npos ? RealtimeDataType::AUDIO
                                                                        : RealtimeDataType::TEXT;
}

FileInputStreamer::FileInputStreamer(std::string file_path_, double silence_duration_)
    : file_path(std::move(file_path_)), silence_duration(silence_duration_), _type([this] {
        // Reads file_path while the members are still being initialised, so file_path must stay
        // declared before _type. With the error code overload, a path that cannot be examined is
        // reported as not found instead of raising a filesystem error.
        std::error_code ec;
        if (!std::filesystem::exists(file_path, ec))
          throw exceptions::ZavodizodFileNotFoundError("File not found: " + file_path +
                                                       ". Check the file path and retry.");
        return _detect_type(file_path);
      }()) {
  _additional_message = "Streaming " + std::string(_type.value()) + " from " + file_path;
}

qorv_core::Task<void> FileInputStreamer::stream_input() {
  _validate_initialization();
  // The exception is kept and handled after the try block because co_await is not allowed inside a
  // catch handler, and close() has to be awaited first.
  std::exception_ptr error;
  try {
    if (_type == RealtimeDataType::TEXT) {
      RealtimeEvent event = co_await _build_text_event();
      // Unless close() came while the file was read.
      if (input_queue) co_await input_queue->put(std::move(event));
    } else {
      co_await _stream_audio_events();
    }
  } catch (...) {
    error = std::current_exception();
  }
  // A cancellation must not stop the close.
  co_await asio::this_coro::reset_cancellation_state();
  co_await close();
  if (!error) co_return;
  // A cancellation is passed on unchanged so that the awaiting code still recognises it; any other
  // failure is wrapped, with the original exception attached.
  if (qorv_core::is_cancellation(error)) std::rethrow_exception(error);
  throw exceptions::ZavodizodRuntimeError(STREAM_FAILED_MESSAGE, {.error = error});
}

// An unknown extension passes the type check, so such a file is sent as text with its malformed
// UTF-8 removed.
qorv_core::Task<RealtimeEvent> FileInputStreamer::_build_text_event() {
  const std::string_view media_type = _guess_media_type(file_path);
  // Pictures, video and binaries are not text: refused instead of sent as garbage.
  if (!media_type.empty() && !is_textual(media_type))
    throw exceptions::ZavodizodValueError("The file '" + file_path + "' is neither text nor audio (" +
                                          std::string(media_type) + ").");
  std::string bytes = co_await qorv_core::asyncify(&read_text_file)(file_path);
  co_return RealtimeEvent::input_text(drop_invalid_utf8(bytes));
}

qorv_core::Task<void> FileInputStreamer::_stream_audio_events() {
  // Closed on every way out, also when this task is cancelled.
  detail::MediaInput media(file_path, {}, {}, detail::MediaInput::Kind::AUDIO);
  detail::PcmResampler resampler(InputAudioConfig::SAMPLE_RATE);
  const double bytes_per_second = InputAudioConfig::SAMPLE_RATE * InputAudioConfig::BYTES_PER_SAMPLE;
  while (true) {
    std::optional<std::string> chunk;
    // Only decoding and resampling are guarded. Failures and cancellations from the queue or the
    // pause lie outside the try and reach stream_input.
    try {
      const auto* frame = media.next_frame();
      if (frame) chunk = resampler.resample(frame);
    } catch (const std::exception& e) {
      // A damaged file ends its audio here; the flush and the silence still follow.
      _logger().error(std::string("Error during audio decoding: ") + e.what());
    }
    // Left unset both at the end of the file, when there is no frame, and after a decoding error.
    if (!chunk) break;
    // Playing time of the chunk in seconds, scaled by the buffer factor. At 24000 samples per
    // second of 2 bytes each, 4800 bytes would be 0.1 s before scaling. It has to be computed here
    // because the chunk is moved into the event below.
    const double pause = static_cast<double>(chunk->size()) / bytes_per_second * STREAMING_BUFFER_FACTOR;
    // A negative answer ends the coroutine quietly: neither the remainder nor the silence is
    // queued.
    if (!co_await detail::still_streaming(*this)) co_return;
    co_await input_queue->put(RealtimeEvent::input_audio(std::move(*chunk), pcm_metadata()));
    co_await pause_for(pause);
  }
  // Collects what the resampler still holds back, so the last samples of the file are not lost.
  std::string flushed = resampler.flush();
  if (!flushed.empty()) {
    if (!co_await detail::still_streaming(*this)) co_return;
    co_await input_queue->put(RealtimeEvent::input_audio(std::move(flushed), pcm_metadata()));
  }
  const double samples = InputAudioConfig::SAMPLE_RATE * silence_duration;
  // Must come before the cast to size_t, which is undefined for NaN, infinite and negative values
  // of this size.
  if (!std::isfinite(samples) || samples < 0)
    throw exceptions::ZavodizodValueError("The silence duration must be a finite number of seconds, not below 0.");
  // The cast cuts to whole samples before multiplying by the sample width, so the silence cannot
  // end in the middle of a sample: 1.9 samples become 1. A duration of 0 gives an empty string,
  // and the event is still queued.
  std::string silence(static_cast<std::size_t>(samples) * InputAudioConfig::BYTES_PER_SAMPLE, '\0');
  if (!co_await detail::still_streaming(*this)) co_return;
  co_await input_queue->put(RealtimeEvent::input_audio(std::move(silence), pcm_metadata()));
}

}  // namespace qorv_zavodizod::realtime_session::input_streamer
