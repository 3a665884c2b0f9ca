/*
 * Turns encoded audio into interleaved PCM held in memory, and back again. Decoding puts the input
 * in a private temporary file, has ffmpeg convert it to 16-bit WAV on stdout and hands that to the
 * same parser that reads native WAV; encoding sends the WAV form through stdin and reads the
 * result from a temporary file. Both directions share one process runner, which feeds and drains
 * the pipes under a time limit. The constructor trims PCM to whole frames, and the frame
 * arithmetic relies on that.
 */
#include "audio_segment/audio_segment.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "qorv_core/pyrepr.hpp"
#include "utils/posix_child.hpp"

extern char** environ;

namespace qorv_zavodizod::audio_segment {

namespace {

// Output muxer names where ffmpeg's differs from the format name.
std::string_view muxer_name(std::string_view format) {
  if (format == "aac") return "adts";
  if (format == "m4a") return "ipod";
  return format;
}

// Little-endian, so the bytes 44 AC 00 00 give 44100. Going through unsigned char stops a byte
// such as 0xFF from sign-extending over the higher bits. There is no bounds check: the caller must
// make sure that at + 4 bytes exist.
std::uint32_t read_u32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}
std::uint16_t read_u16(std::string_view d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) |
                                    static_cast<unsigned char>(d[at + 1]) << 8);
}
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

using qorv_zavodizod::utils::posix_child::Fd;
using qorv_zavodizod::utils::posix_child::ProcessResult;
using qorv_zavodizod::utils::posix_child::spawn_args;

// Shared by every run and not locked, so replace it only while no run is in progress.
detail::PollFunction poll_function = &::poll;

// Runs `argv` (argv[0] an absolute path) with `input` on stdin; collects stdout and stderr.
ProcessResult run_process(const std::vector<std::string>& argv, std::string_view input, const Limits& limits) {
  // Each pair goes into its Fd owners before the next call that can throw, so a later failure
  // closes the earlier pipes. O_CLOEXEC keeps the ends out of programs started by other threads,
  // where a leaked write end would hold back end of file.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw qorv_core::RuntimeError("Cannot create a pipe for ffmpeg.");
  Fd in_r(in_pipe[0]), in_w(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw qorv_core::RuntimeError("Cannot create a pipe for ffmpeg.");
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw qorv_core::RuntimeError("Cannot create a pipe for ffmpeg.");
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 do not inherit close-on-exec, so 0, 1 and 2 survive into ffmpeg while
  // the original ends close.
  posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // Only the three pipes reach ffmpeg: descriptors opened elsewhere without close-on-exec
  // (sockets, files) are closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> args = spawn_args(argv);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw qorv_core::RuntimeError(fmt::format("Cannot start ffmpeg: {}.", std::strerror(rc)));
  // The parent must drop the child's ends. With its own copy of a write end open, reads would not
  // reach end of file and the loop would run into the timeout; with the stdin read end open,
  // writing after ffmpeg has gone would not fail with EPIPE.
  in_r.reset();
  out_w.reset();
  err_w.reset();
  ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);

  // Writes to a pipe whose reader has gone must fail with EPIPE instead of raising SIGPIPE.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);

  ProcessResult result;
  std::size_t written = 0;
  // With nothing to send, closing stdin at once gives ffmpeg end of file.
  if (input.empty()) in_w.reset();
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  bool timed_out = false, too_large = false, watch_failed = false;
  std::array<char, 65536> buf;
  // Serves all three pipes together, because ffmpeg may block on a full stdout or stderr while it
  // still has input to read. It ends once both outputs reach end of file, or early with one of the
  // three flags set; errors are thrown only after the child is reaped and the signal mask
  // restored.
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    const auto add = [&](int fd, short ev) {
      if (fd >= 0) fds[n++] = pollfd{fd, ev, 0};
    };
    add(in_w.fd, POLLOUT);
    add(out_r.fd, POLLIN);
    add(err_r.fd, POLLIN);
    // Waits at most one second at a time: with 120000 ms left it passes 1000, with 300 ms left it
    // passes 300. A timeout or EINTR goes round again and recomputes the time left.
    const int ready = poll_function(fds.data(), n, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      watch_failed = true;
      break;
    }
    if (ready < 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_w.fd) {
        // The descriptor is non-blocking, so a write may take only part of the data and `written`
        // marks where the next one resumes. Any error other than EAGAIN or EINTR, such as EPIPE,
        // closes stdin but does not end the run: ffmpeg may stop reading early and still deliver
        // output.
        const ssize_t w = ::write(in_w.fd, input.data() + written, std::min<std::size_t>(input.size() - written, 65536));
        if (w > 0) written += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in_w.reset();
      } else {
        const bool is_out = fds[i].fd == out_r.fd;
        Fd& src = is_out ? out_r : err_r;
        const ssize_t r = ::read(src.fd, buf.data(), buf.size());
        if (r > 0) {
          std::string& dst = is_out ? result.out : result.err;
          // Past 64 KiB the error text is still read but thrown away, since leaving it in the pipe
          // could block ffmpeg.
          if (!is_out && dst.size() > 65536) continue;
          dst.append(buf.data(), static_cast<std::size_t>(r));
          if (is_out && dst.size() > limits.max_decoded_bytes) {
            too_large = true;
            break;
          }
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          src.reset();
        }
      }
    }
    if (too_large) break;
  }
  in_w.reset();
  // Stopped watching before ffmpeg finished: it must not run on (or block on a full pipe) unseen.
  if (timed_out || too_large || watch_failed) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Drop a SIGPIPE raised while blocked, then restore the mask.
  timespec zero{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (timed_out) throw qorv_core::RuntimeError("ffmpeg did not finish within the time limit.");
  if (too_large) throw qorv_core::RuntimeError("The decoded audio exceeds the size limit.");
  if (watch_failed) throw qorv_core::RuntimeError("ffmpeg could not be watched and was stopped.");
  // A child ended by a signal reports -1, which callers treat as failure like any other nonzero
  // status.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ffmpeg_path() {
  auto path = find_program("ffmpeg");
  if (!path) throw qorv_core::RuntimeError("ffmpeg was not found on PATH.");
  return *path;
}

// Picks the text after the last inner line break for error messages: "a\nb\r\n" gives "b", and
// empty text stays empty.
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  const auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// -nostdin stops ffmpeg from taking stdin as interactive commands, which matters when encoding
// sends audio there. The lookup throws here if ffmpeg is absent, before any process starts.
std::vector<std::string> base_args() { return {ffmpeg_path(), "-nostdin", "-hide_banner", "-loglevel", "error"}; }

// A private directory (mode 0700) removed with its contents when the object ends. ffmpeg reads and
// writes seekable files there, which MP3 needs for exact gapless lengths.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qorv_audio_XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so the pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw qorv_core::RuntimeError("Cannot create a temporary directory.");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failed removal without throwing, as a destructor may run
    // during another exception.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void write_file(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw qorv_core::RuntimeError("Cannot write a temporary audio file.");
}

std::string read_file(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw qorv_core::RuntimeError("Cannot read the encoded audio file.");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() > limit) throw qorv_core::RuntimeError("The encoded audio exceeds the size limit.");
  return data;
}

}  // namespace

const std::vector<std::string_view>& supported_formats() {
  static const std::vector<std::string_view> formats = {"aac", "flac", "m4a", "mp3", "mp4",
                                                        "oga", "ogg", "opus", "wav", "webm"};
  return formats;
}

void check_format(std::string_view format) {
  const auto& f = supported_formats();
  if (std::find(f.begin(), f.end(), format) != f.end()) return;
  std::vector<std::string> names(f.begin(), f.end());
  throw qorv_core::ValueError(fmt::format("The audio format {} is not supported. Use one of {} and retry.",
                                          qorv_core::pyrepr::quote(format), qorv_core::pyrepr::text_list_repr(names)));
}

std::optional<std::string> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Only absolute directories: an empty or relative entry would run a program from wherever the
    // process happens to be.
    if (dir.starts_with('/')) {
      const std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st{};
      // The regular-file test is needed because a searchable directory also passes the X_OK check.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    // The last entry has no colon after it; going on would add 1 to npos, wrap to 0 and repeat
    // that entry forever.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

namespace detail {

void set_poll_function(PollFunction fn) noexcept { poll_function = fn != nullptr ? fn : &::poll; }

}  // namespace detail

AudioSegment::AudioSegment(std::string pcm, int sample_rate, int channels, int sample_width)
    : pcm_(std::move(pcm)), sample_rate_(sample_rate), channels_(channels), sample_width_(sample_width) {
  if (sample_rate_ <= 0 || channels_ <= 0 || sample_width_ <= 0)
    throw qorv_core::ValueError("Audio needs a positive sample rate, channel count and sample width.");
  const std::size_t frame = static_cast<std::size_t>(channels_) * static_cast<std::size_t>(sample_width_);
  // Drops a trailing partial frame: 10 bytes of 16-bit stereo (4 bytes a frame) become 8. The
  // positivity check above must come first, or the remainder could divide by zero.
  pcm_.resize(pcm_.size() - pcm_.size() % frame);
}

AudioSegment AudioSegment::from_wav(std::string_view d) {
  if (d.size() < 12 || d.substr(0, 4) != "RIFF" || d.substr(8, 4) != "WAVE")
    throw CouldntDecodeError("The data is not a RIFF/WAVE file.");
  std::size_t pos = 12;
  // The three are set together, so a filled `format` also tells the data branch that the format
  // chunk was seen.
  std::optional<std::uint16_t> format, channels, bits;
  std::uint32_t rate = 0;
  while (pos + 8 <= d.size()) {
    const std::string_view id = d.substr(pos, 4);
    std::uint64_t size = read_u32(d, pos + 4);
    pos += 8;
    if (id == "fmt ") {
      if (size < 16 || pos + 16 > d.size()) throw CouldntDecodeError("The WAV format chunk is truncated.");
      format = read_u16(d, pos);
      channels = read_u16(d, pos + 2);
      rate = read_u32(d, pos + 4);
      bits = read_u16(d, pos + 14);
      // 0xFFFE marks the extensible layout, where the real format code is the first two bytes of
      // the subformat field at offset 24.
      if (*format == 0xFFFE && size >= 40 && pos + 26 <= d.size()) format = read_u16(d, pos + 24);
    } else if (id == "data") {
      if (!format) throw CouldntDecodeError("The WAV data chunk comes before its format chunk.");
      if (*format != 1) throw CouldntDecodeError("Only PCM WAV data can be read.");
      if (*channels == 0 || rate == 0 || *bits == 0 || *bits % 8 != 0)
        throw CouldntDecodeError("The WAV format chunk is invalid.");
      // A streamed WAV may carry a placeholder size; the data then runs to the end.
      size = std::min<std::uint64_t>(size, d.size() - pos);
      return AudioSegment(std::string(d.substr(pos, size)), static_cast<int>(rate), *channels, *bits / 8);
    }
    // Chunks are padded to an even length, so a 5-byte chunk moves the position by 6.
    pos += size + (size & 1);
  }
  throw CouldntDecodeError("The WAV file has no data chunk.");
}

AudioSegment AudioSegment::from_bytes(std::string_view data, std::string_view format, const Limits& limits) {
  if (format == "wav") return from_wav(data);
  check_format(format);
  TempDir dir;
  const std::string input = dir.file("input");
  write_file(input, data);
  auto args = base_args();
  // Input options must precede -i. Naming the demuxer with -f replaces format probing, and the
  // whitelist keeps input that refers to other resources from opening network protocols.
  for (const char* a : {"-protocol_whitelist", "file", "-f"}) args.emplace_back(a);
  args.emplace_back(format);
  args.emplace_back("-i");
  args.emplace_back(input);
  // -vn leaves out video streams such as cover art. The codec fixes the sample width at 2 bytes,
  // while sample rate and channel count follow the source.
  for (const char* a : {"-vn", "-acodec", "pcm_s16le", "-f", "wav", "pipe:1"}) args.emplace_back(a);
  const auto r = run_process(args, {}, limits);
  if (r.exit_status != 0)
    throw CouldntDecodeError(fmt::format("Decoding failed. ffmpeg returned error code: {}: {}", r.exit_status,
                                         last_line(r.err)));
  return from_wav(r.out);
}

std::string AudioSegment::to_wav() const {
  std::string out;
  out.reserve(44 + pcm_.size());
  out += "RIFF";
  // The RIFF size leaves out its own 8-byte header: 4 bytes for "WAVE", 24 for the format chunk
  // and 8 for the data header make 36, plus the samples.
  put_u32(out, static_cast<std::uint32_t>(36 + pcm_.size()));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, static_cast<std::uint16_t>(channels_));
  put_u32(out, static_cast<std::uint32_t>(sample_rate_));
  const std::uint64_t block_align = static_cast<std::uint64_t>(channels_) * static_cast<std::uint64_t>(sample_width_);
  put_u32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sample_rate_) * block_align));
  put_u16(out, static_cast<std::uint16_t>(block_align));
  put_u16(out, static_cast<std::uint16_t>(8 * sample_width_));
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(pcm_.size()));
  out += pcm_;
  return out;
}

std::string AudioSegment::export_as(std::string_view format, const std::optional<std::string>& bitrate,
                                    const Limits& limits) const {
  if (format == "wav") return to_wav();
  check_format(format);
  TempDir dir;
  const std::string output = dir.file("output");
  auto args = base_args();
  for (const char* a : {"-protocol_whitelist", "pipe", "-f", "wav", "-i", "pipe:0", "-vn"}) args.emplace_back(a);
  if (bitrate) {
    args.emplace_back("-b:a");
    args.emplace_back(*bitrate);
  }
  args.emplace_back("-f");
  args.emplace_back(muxer_name(format));
  args.emplace_back("-y");
  args.emplace_back(output);
  const auto r = run_process(args, to_wav(), limits);
  if (r.exit_status != 0)
    throw CouldntEncodeError(fmt::format("Encoding failed. ffmpeg returned error code: {}: {}", r.exit_status,
                                         last_line(r.err)));
  // The allowance grows with the source, so a low decode limit does not reject a normal export:
  // 1,000,000 bytes of PCM permit at least 2,065,536 bytes.
  return read_file(output, std::max(limits.max_decoded_bytes, pcm_.size() * 2 + 65536));
}

std::size_t AudioSegment::frame_count() const noexcept {
  return pcm_.size() / (static_cast<std::size_t>(channels_) * static_cast<std::size_t>(sample_width_));
}

std::int64_t AudioSegment::duration_ms() const noexcept {
  return std::llround(1000.0 * static_cast<double>(frame_count()) / sample_rate_);
}

AudioSegment AudioSegment::slice_ms(std::int64_t start_ms, std::int64_t end_ms) const {
  const auto frames = static_cast<std::int64_t>(frame_count());
  const auto to_frame = [&](std::int64_t ms) {
    const auto f = std::llround(static_cast<double>(ms) * sample_rate_ / 1000.0);
    return std::clamp<std::int64_t>(f, 0, frames);
  };
  // Both ends round through the same function, so slices that meet at 500 ms neither overlap nor
  // lose a frame. At 44100 Hz, 500 ms is frame 22050, or byte 88200 in 16-bit stereo. An end
  // before the start gives an empty segment.
  const std::int64_t a = to_frame(start_ms);
  const std::int64_t b = std::max(a, to_frame(end_ms));
  const std::size_t frame = static_cast<std::size_t>(channels_) * static_cast<std::size_t>(sample_width_);
  return AudioSegment(pcm_.substr(static_cast<std::size_t>(a) * frame, static_cast<std::size_t>(b - a) * frame),
                      sample_rate_, channels_, sample_width_);
}

}  // namespace qorv_zavodizod::audio_segment
