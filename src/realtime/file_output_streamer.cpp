/*
 * Saves the text and audio of realtime output events to two files under a base directory. Text is
 * appended to its file as each event arrives, while audio chunks collect in a memory buffer and
 * become one WAV file at close. The constructor prepares the directories and empties the text
 * file, handle routes each event by its data type, and close must run for any audio to reach the
 * disk. Once streaming, write failures are logged and not passed on.
 */
#include "qorv_zavodizod/realtime/output_streamer/file_output_streamer.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include "qorv_zavodizod/realtime/constants/audio.hpp"

namespace qorv_zavodizod::realtime_session::output_streamer {

namespace {

using schema::RealtimeDataType;

// A stdio file closed when the holder goes.
struct StdioFile {
  std::FILE* f = nullptr;
  ~StdioFile() {
    if (f) std::fclose(f);
  }
};

// Reads errno, so call it straight after the failing stdio call, before anything else can
// overwrite the value.
[[noreturn]] void throw_file_error(const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), path.string());
}

void write_all(std::FILE* f, std::string_view data, const std::filesystem::path& path) {
  // A short count from fwrite means failure, so a partial write throws too.
  if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) throw_file_error(path);
}

// Emits the lowest byte first whatever the host's byte order: value 16 with 4 bytes gives 10 00 00
// 00 in hex.
void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

// A missing list and an empty one both select text and audio. The two paths are built from the
// member base_dir, not the moved-from parameter, so base_dir must be declared before them.
FileOutputStreamer::FileOutputStreamer(std::optional<std::vector<RealtimeDataType>> output_types_,
                                       std::filesystem::path base_dir_, std::string text_filename,
                                       std::string audio_filename)
    : output_types(output_types_ && !output_types_->empty()
                       ? std::move(*output_types_)
                       : std::vector<RealtimeDataType>{RealtimeDataType::TEXT, RealtimeDataType::AUDIO}),
      base_dir(std::move(base_dir_)),
      text_path(base_dir / text_filename),
      audio_path(base_dir / audio_filename) {
  _additional_message = "Output events will be saved to files.";
  // A bare file name has no parent, and create_directories would fail on an empty path.
  for (const auto* path : {&text_path, &audio_path})
    if (path->has_parent_path()) std::filesystem::create_directories(path->parent_path());
  // A text file that will not be written is left as it is.
  if (saves(RealtimeDataType::TEXT)) {
    // Mode "w" drops text from an earlier run, and an unwritable path fails here at construction
    // instead of at the first event.
    StdioFile file{std::fopen(text_path.c_str(), "w")};
    if (!file.f) throw_file_error(text_path);
  }
}

bool FileOutputStreamer::saves(RealtimeDataType type) const {
  return std::find(output_types.begin(), output_types.end(), type) != output_types.end();
}

// The event is taken by value and lives in this coroutine's frame, so the handlers awaited here
// can hold it by reference. Events of other data types are ignored.
qorv_core::Task<void> FileOutputStreamer::handle(schema::RealtimeEvent event) {
  _validate_initialization();
  if (event.data_type == RealtimeDataType::TEXT)
    co_await _handle_text_event(event);
  else if (event.data_type == RealtimeDataType::AUDIO)
    co_await _handle_audio_event(event);
}

qorv_core::Task<void> FileOutputStreamer::_handle_text_event(const schema::RealtimeEvent& event) {
  if (!saves(RealtimeDataType::TEXT)) co_return;
  const std::string_view text = event.is_activity(schema::RealtimeActivityType::TEXT_COMPLETE.value())
                                    ? std::string_view("\n\n")
                                    : std::string_view(event.data_bytes());
  // A few bytes per event: appended in place, and the file is complete after every event.
  try {
    StdioFile file{std::fopen(text_path.c_str(), "a")};
    if (!file.f) throw_file_error(text_path);
    write_all(file.f, text, text_path);
    // Buffered bytes may only reach the disk on closing, so the result is checked. The pointer is
    // cleared first, or the destructor would close the file a second time.
    if (std::fclose(std::exchange(file.f, nullptr)) != 0) throw_file_error(text_path);
  } catch (const std::exception& error) {
    _logger().error("Failed to write to " + text_path.string() + ": " + error.what());
  }
  co_return;
}

qorv_core::Task<void> FileOutputStreamer::_handle_audio_event(const schema::RealtimeEvent& event) {
  if (saves(RealtimeDataType::AUDIO)) _audio_buffer.push_back(event.data_bytes());
  co_return;
}

qorv_core::Task<void> FileOutputStreamer::close() {
  if (saves(RealtimeDataType::AUDIO)) co_await _save_audio_response();
  co_await BaseOutputStreamer::close();
}

qorv_core::Task<void> FileOutputStreamer::_save_audio_response() {
  if (_audio_buffer.empty()) co_return;
  // Emptying the member first means a second close finds no audio and does not overwrite the file.
  std::vector<std::string> chunks = std::exchange(_audio_buffer, {});
  try {
    std::string raw_pcm_data;
    std::size_t size = 0;
    for (const auto& chunk : chunks) size += chunk.size();
    raw_pcm_data.reserve(size);
    for (const auto& chunk : chunks) raw_pcm_data += chunk;
    // Frees the separate chunks before writing, as their bytes are now held in the joined copy.
    chunks.clear();
    _write_wav_file(audio_path, raw_pcm_data);
    _logger().info("Audio saved: " + audio_path.string());
  } catch (const std::exception& error) {
    _logger().error("WAV Writing Error at " + audio_path.string() + ": " + error.what());
  }
}

void FileOutputStreamer::_write_wav_file(const std::filesystem::path& filename, std::string_view data) {
  constexpr std::uint32_t channels = constants::OutputAudioConfig::CHANNELS;
  constexpr std::uint32_t width = constants::InputAudioConfig::BYTES_PER_SAMPLE;
  constexpr std::uint32_t rate = constants::OutputAudioConfig::SAMPLE_RATE;
  if (data.size() > std::numeric_limits<std::uint32_t>::max() - 36)
    throw std::length_error("The audio is too long for a WAV file.");
  const auto data_size = static_cast<std::uint32_t>(data.size());
  // A chunk of odd length is followed by one pad byte that its size leaves out.
  const std::uint32_t pad = data_size % 2;
  std::string header = "RIFF";
  // The size counts all that follows this field: 4 bytes for "WAVE", 24 for the format chunk, 8
  // for the data chunk's header, then data and pad. Five data bytes give 36 + 5 + 1 = 42.
  put_le(header, 36 + data_size + pad, 4);
  header += "WAVEfmt ";
  put_le(header, 16, 4);
  put_le(header, 1, 2);  // PCM
  put_le(header, channels, 2);
  put_le(header, rate, 4);
  put_le(header, rate * channels * width, 4);
  put_le(header, channels * width, 2);
  put_le(header, width * 8, 2);
  header += "data";
  put_le(header, data_size, 4);
  StdioFile file{std::fopen(filename.c_str(), "wb")};
  if (!file.f) throw_file_error(filename);
  write_all(file.f, header, filename);
  write_all(file.f, data, filename);
  // The explicit length is needed, since a view made from the literal alone would stop at the zero
  // byte and be empty.
  if (pad) write_all(file.f, std::string_view("\0", 1), filename);
  if (std::fclose(std::exchange(file.f, nullptr)) != 0) throw_file_error(filename);
}

}  // namespace qorv_zavodizod::realtime_session::output_streamer
