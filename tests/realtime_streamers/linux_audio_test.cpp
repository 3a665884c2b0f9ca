#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_process.hpp"
#include "platform.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/realtime/input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/linux_mic_input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/linux_speaker_output_streamer.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"
#include "streamer_test_kit.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace streamer_test;
using rs::input_streamer::CHUNK_SIZE;
using rs::input_streamer::LinuxMicInputStreamer;
using rs::output_streamer::LinuxSpeakerOutputStreamer;
using rs::schema::RealtimeState;
using Queue = rs::RealtimeEventQueue;

std::string self_fd(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string(); }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// The message of the ZavodizodRuntimeError `task` ends with; empty when it ends otherwise.
qorv_core::Task<std::string> runtime_error_of(qorv_core::Task<void> task) {
  try {
    co_await guarded(std::move(task));
  } catch (const qorv_zavodizod::exceptions::ZavodizodRuntimeError& e) {
    co_return e.what();
  }
  co_return "";
}

class RealtimeLinuxAudio : public ::testing::Test {
 protected:
  void SetUp() override { rs::detail::set_platform_override("linux"); }
  void TearDown() override { rs::detail::set_platform_override(std::nullopt); }

  // A stand-in `name` on PATH that records its arguments and standard streams, then runs `body`.
  void stand_in(const std::string& name, const std::string& body) {
    fs::create_directories(dir / "bin");
    const std::string d = dir.path().string();
    write_script(dir / "bin" / name,
                 "printf '%s\\n' \"$@\" > '" + d + "/" + name + ".args'\n"
                 "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" \"$(readlink /proc/$$/fd/2)\" > '" +
                     d + "/" + name + ".fds'\n" + body);
    prepend_path(env, dir / "bin");
  }

  // A recorder that writes `part1`, waits until the gate is opened, writes `part2` and then runs
  // on without writing until it is stopped.
  void gated_recorder(const std::string& part1, const std::string& part2) {
    write_file(dir / "part1", part1);
    write_file(dir / "part2", part2);
    make_gate(dir / "gate");
    const std::string d = dir.path().string();
    stand_in("arecord", "cat '" + d + "/part1'\ncat '" + d + "/gate' > /dev/null\ncat '" + d +
                            "/part2'\nexec sleep 1000\n");
  }

  ScratchDir dir;
  qorv_test::EnvGuard env;
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
};

TEST_F(RealtimeLinuxAudio, MicrophoneHandsOnEachReadAsItArrivesAndCloseStopsTheRecorder) {
  const std::string part1 = random_bytes(1000, 1), part2 = random_bytes(5000, 2);
  gated_recorder(part1, part2);
  auto mic = std::make_shared<LinuxMicInputStreamer>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await mic->initialize(state, queue);
    Background task(co_await asio::this_coro::executor, mic->stream_input());
    std::vector<RealtimeEvent> events;
    events.push_back(co_await next_event(*queue));
    open_gate(dir / "gate");
    events.push_back(co_await next_event(*queue));
    events.push_back(co_await next_event(*queue));

    std::vector<std::size_t> sizes;
    std::string joined;
    for (const auto& e : events) {
      sizes.push_back(e.data_bytes().size());
      joined += e.data_bytes();
      EXPECT_EQ(e.type, rs::schema::RealtimeEventType::INPUT);
      EXPECT_EQ(e.data_type, rs::schema::RealtimeDataType::AUDIO);
      EXPECT_EQ(e.metadata.size(), 1u);
      EXPECT_EQ(e.metadata.at("mime_type").as_string(), "audio/pcm");
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, CHUNK_SIZE, 1800}));
    EXPECT_EQ(joined, part1 + part2);

    // Closing while the read waits: the recorder is terminated and reaped, the stream ends.
    auto recorder = mic->record_process;
    CO_ASSERT_TRUE(recorder);
    EXPECT_FALSE(recorder->status());
    co_await mic->close();
    EXPECT_EQ(co_await task.finished(), nullptr);
    CO_ASSERT_TRUE(recorder->status());
    EXPECT_TRUE(WIFSIGNALED(*recorder->status()) && WTERMSIG(*recorder->status()) == SIGTERM);
    EXPECT_EQ(mic->record_process, recorder);
    EXPECT_FALSE(mic->state);
    EXPECT_FALSE(mic->input_queue);
    EXPECT_TRUE(queue->empty());
  });
  EXPECT_EQ(lines(read_file(dir / "arecord.args")),
            (std::vector<std::string>{"-f", "S16_LE", "-c", "1", "-r", "16000", "-t", "raw", "-"}));
  const auto fds = lines(read_file(dir / "arecord.fds"));
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_EQ(fds[0], self_fd(0));
  EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
  EXPECT_EQ(fds[2], "/dev/null");
}

TEST_F(RealtimeLinuxAudio, MicrophoneTerminationDropsTheReadInHandAndLeavesTheRecorderToClose) {
  gated_recorder(random_bytes(100), random_bytes(200));
  auto mic = std::make_shared<LinuxMicInputStreamer>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await mic->initialize(state, queue);
    Background task(co_await asio::this_coro::executor, mic->stream_input());
    EXPECT_EQ((co_await next_event(*queue)).data_bytes().size(), 100u);
    state->set_terminated();
    open_gate(dir / "gate");
    EXPECT_TRUE(qorv_core::is_cancellation(co_await task.finished()));
    EXPECT_TRUE(queue->empty());
    // The recorder runs on until close.
    EXPECT_FALSE(mic->record_process->status());
    EXPECT_EQ(::kill(mic->record_process->pid(), 0), 0);
    co_await mic->close();
    EXPECT_TRUE(mic->record_process->status());
  });
}

TEST_F(RealtimeLinuxAudio, MicrophoneRecordsTheCaptureDeviceThroughTheRealRecorder) {
  const std::string captured = random_bytes(10000, 3);
  write_file(dir / "in.raw", captured);
  route_alsa_to_files(env, dir.path(), dir / "out.raw", dir / "in.raw");
  auto mic = std::make_shared<LinuxMicInputStreamer>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await mic->initialize(state, queue);
    Background task(co_await asio::this_coro::executor, mic->stream_input());
    std::string heard;
    while (heard.size() < captured.size()) {
      auto event = co_await next_event(*queue);
      EXPECT_LE(event.data_bytes().size(), CHUNK_SIZE);
      heard += event.data_bytes();
    }
    EXPECT_EQ(heard.substr(0, captured.size()), captured);
    state->set_terminated();
    EXPECT_TRUE(qorv_core::is_cancellation(co_await task.finished()));
    co_await mic->close();
    EXPECT_TRUE(mic->record_process->status());
  });
}

TEST_F(RealtimeLinuxAudio, MicrophoneFailsWhenTheRecorderCannotOpenTheDeviceOrCannotStart) {
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    // A recorder that exits at once, as arecord does without a capture device: a coded error
    // rather than a stream that ends silently, no events.
    stand_in("arecord", "echo 'arecord: main:850: audio open error: No such file or directory' >&2\nexit 1\n");
    auto mic = std::make_shared<LinuxMicInputStreamer>();
    co_await mic->initialize(state, queue);
    const std::string failure = co_await runtime_error_of(mic->stream_input());
    EXPECT_NE(failure.find("Failed to start Linux microphone: 'arecord' ended before recording any audio (exit "
                           "status 1). Please ensure a capture device exists and is accessible."),
              std::string::npos)
        << failure;
    EXPECT_TRUE(queue->empty());
    co_await mic->close();
    co_await mic->close();
    EXPECT_FALSE(mic->state);
    CO_ASSERT_TRUE(mic->record_process->status());
    EXPECT_EQ(WEXITSTATUS(*mic->record_process->status()), 1);

    // A device that ends after some audio ends the stream, without an error.
    stand_in("arecord", "printf 'abc'\nexit 1\n");
    auto later = std::make_shared<LinuxMicInputStreamer>();
    co_await later->initialize(state, queue);
    co_await guarded(later->stream_input());
    CO_ASSERT_TRUE(!queue->empty());
    EXPECT_EQ((co_await next_event(*queue)).data_bytes(), "abc");
    co_await later->close();

    // No recorder on PATH: the start's OS error, nothing kept.
    env.set("PATH", (dir / "empty").string());
    auto missing = std::make_shared<LinuxMicInputStreamer>();
    co_await missing->initialize(state, queue);
    std::exception_ptr error;
    try {
      co_await missing->stream_input();
    } catch (...) {
      error = std::current_exception();
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT);
    } catch (...) {
      ADD_FAILURE() << "expected std::system_error";
    }
    EXPECT_FALSE(missing->record_process);
    co_await missing->close();

    // Not initialised: nothing is started.
    EXPECT_THROW(co_await missing->stream_input(), qorv_zavodizod::exceptions::ZavodizodAttributeError);
  });
}

TEST_F(RealtimeLinuxAudio, SpeakerPlaysAudioEventsOfEitherSideThroughTheRealPlayer) {
  route_alsa_to_files(env, dir.path(), dir / "out.raw", dir / "in.raw");
  const std::string a = random_bytes(1001, 4), b = random_bytes(999, 5);
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await speaker->initialize(state);
    co_await speaker->handle(RealtimeEvent::output_audio(a));
    co_await speaker->handle(RealtimeEvent::output_text("ignored"));
    co_await speaker->handle(RealtimeEvent::input_image("ignored"));
    co_await speaker->handle(RealtimeEvent::input_audio(b));
    co_await speaker->handle(RealtimeEvent::output_audio(""));
    // Let the player take everything before it is stopped.
    speaker->play_process->close_stdin();
    co_await guarded(speaker->play_process->wait());
    co_await speaker->close();
  });
  const std::string played = read_file(dir / "out.raw");
  ASSERT_GE(played.size(), a.size() + b.size());
  EXPECT_EQ(played.substr(0, a.size() + b.size()), a + b);
}

TEST_F(RealtimeLinuxAudio, SpeakerStartsThePlayerWithItsCommandLineAndStreams) {
  const std::string d = dir.path().string();
  stand_in("aplay", "exec cat > '" + d + "/received'\n");
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  int capacity = -1;
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await speaker->initialize(state);
    co_await speaker->handle(RealtimeEvent::output_audio("abc"));
    auto player = speaker->play_process;
    // The player's input is a small pipe: what it has not read yet is a fraction of a second.
    const int probe = ::open(("/proc/" + std::to_string(player->pid()) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK);
    if (probe >= 0) {
      capacity = ::fcntl(probe, F_GETPIPE_SZ);
      ::close(probe);
    }
    // The stand-in finishes once its input ends; close then finds it gone.
    player->close_stdin();
    co_await guarded(player->wait());
    co_await speaker->close();
    EXPECT_EQ(speaker->play_process, player);
    EXPECT_FALSE(speaker->state);
    co_await speaker->close();
  });
  EXPECT_EQ(lines(read_file(dir / "aplay.args")),
            (std::vector<std::string>{"-f", "S16_LE", "-c", "1", "-r", "24000", "-t", "raw", "-"}));
  const auto fds = lines(read_file(dir / "aplay.fds"));
  ASSERT_EQ(fds.size(), 3u);
  EXPECT_TRUE(fds[0].starts_with("pipe:")) << fds[0];
  EXPECT_EQ(capacity, 8192);
  EXPECT_EQ(fds[1], self_fd(1));
  EXPECT_EQ(fds[2], "/dev/null");
  EXPECT_EQ(read_file(dir / "received"), "abc");
}

TEST_F(RealtimeLinuxAudio, DeadPlayerEndsTheConversationWithALoggedErrorAndNoSigpipe) {
  // No helper processes that could hold the player's input open after it is killed.
  fs::create_directories(dir / "bin");
  write_script(dir / "bin" / "aplay", "exec cat > /dev/null\n");
  prepend_path(env, dir / "bin");
  qorv_core::testing::LogCapture logs;
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await speaker->initialize(state);
    co_await speaker->handle(RealtimeEvent::output_audio("before"));
    ::kill(speaker->play_process->pid(), SIGKILL);
    co_await guarded(speaker->play_process->wait());
    std::exception_ptr error;
    try {
      co_await speaker->handle(RealtimeEvent::output_audio(random_bytes(4096)));
    } catch (...) {
      error = std::current_exception();
    }
    CO_ASSERT_TRUE(error);
    EXPECT_FALSE(qorv_core::is_cancellation(error));
    EXPECT_THROW(std::rethrow_exception(error), std::system_error);
    // Events that are not audio still pass.
    co_await speaker->handle(RealtimeEvent::output_text("still fine"));
    co_await speaker->close();
  });
  const auto errors = logs.messages("", qorv_core::LogLevel::error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Audio playback failed: ")) << errors[0];
}

// A player that exits at once, as aplay does without a playback device: the first audio event
// fails with a coded error, not an uncoded broken pipe. Text still passes.
TEST_F(RealtimeLinuxAudio, APlayerThatCannotOpenTheDeviceIsACodedError) {
  stand_in("aplay", "echo 'aplay: main:850: audio open error: No such file or directory' >&2\nexit 1\n");
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await speaker->initialize(state);
    co_await guarded(speaker->play_process->wait());
    const std::string failure =
        co_await runtime_error_of(speaker->handle(RealtimeEvent::output_audio(random_bytes(4096))));
    EXPECT_NE(failure.find("Failed to start Linux speaker: 'aplay' ended before playing any audio. Please ensure a "
                           "playback device exists and is accessible."),
              std::string::npos)
        << failure;
    co_await speaker->handle(RealtimeEvent::output_text("still fine"));
    co_await speaker->close();
  });
}

// The real recorder and player with a default device that does not exist.
TEST_F(RealtimeLinuxAudio, TheRealProgramsWithoutASoundDeviceAreCodedErrors) {
  write_file(dir / ".asoundrc", "pcm.!default { type hw card 99 }\n");
  env.set("HOME", dir.path().string());
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    auto mic = std::make_shared<LinuxMicInputStreamer>();
    co_await mic->initialize(state, queue);
    EXPECT_THROW(co_await guarded(mic->stream_input()), qorv_zavodizod::exceptions::ZavodizodRuntimeError);
    co_await mic->close();
    auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
    co_await speaker->initialize(state);
    co_await guarded(speaker->play_process->wait());
    EXPECT_THROW(co_await speaker->handle(RealtimeEvent::output_audio(random_bytes(4096))),
                 qorv_zavodizod::exceptions::ZavodizodRuntimeError);
    co_await speaker->close();
  });
}

TEST_F(RealtimeLinuxAudio, ClosingTheSpeakerDuringAWriteTheBlockedPlayerWillNotTakeIsSafe) {
  fs::create_directories(dir / "bin");
  write_script(dir / "bin" / "aplay", "exec sleep 1000\n");
  prepend_path(env, dir / "bin");
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await speaker->initialize(state);
    // More than the pipe holds: the write waits for a player that never reads.
    Background playing(co_await asio::this_coro::executor,
                       speaker->handle(RealtimeEvent::output_audio(std::string(8 << 20, '\x01'))));
    // A few turns of the loop start the handler, which fills the pipe and waits.
    for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_FALSE(playing.done());
    co_await guarded(speaker->close());
    // The write was abandoned, not failed.
    EXPECT_TRUE(qorv_core::is_cancellation(co_await playing.finished()));
    EXPECT_TRUE(speaker->play_process->status());
  });
}

// A stand-in player that plays at the device's pace: it reads 20 ms of 24 kHz 16-bit audio at a
// time, appends what it read to `played` and waits for the time that audio takes; a player that
// fell behind (stopped, or a loaded machine) carries on from where it is, as a device that ran dry.
std::string paced_player(const fs::path& played) {
  return "exec python3 -c '\n"
         "import os, sys, time\n"
         "out = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)\n"
         "start = time.monotonic()\n"
         "total = 0\n"
         "while True:\n"
         "    chunk = os.read(0, 960)\n"
         "    if not chunk:\n"
         "        break\n"
         "    os.write(out, chunk)\n"
         "    total += len(chunk)\n"
         "    ahead = start + total / 48000 - time.monotonic()\n"
         "    if ahead > 0:\n"
         "        time.sleep(ahead)\n"
         "    elif ahead < -0.02:\n"
         "        start = time.monotonic() - total / 48000\n"
         "' '" + played.string() + "'\n";
}

// The process state letter of /proc/<pid>/stat ('T' when stopped).
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Calls `on_event` with every event it is handed.
class Watcher : public rs::output_streamer::BaseOutputStreamer {
 public:
  std::function<void(const RealtimeEvent&)> on_event;
  qorv_core::Task<void> handle(RealtimeEvent event) override {
    on_event(event);
    co_return;
  }
};

// Barge-in through the conversation's fan-out: the model has sent an 8 s answer at once, the user
// interrupts after 1 s of it. The player is stopped at that moment, so that what it has read is
// exact: after the interruption it reads only what the library had already handed on (the pipe,
// and the rest of the one event being written), and the streamer after the speaker sees the
// INTERRUPTION within as much audio; the next answer follows right after.
TEST_F(RealtimeLinuxAudio, BargeInPlaysOnlyWhatThePlayerHoldsAndDoesNotHoldUpTheFanOut) {
  constexpr std::size_t kBytesPerSecond = 48000;
  // 80 ms per event.
  constexpr std::size_t kEvent = 3840;
  // At most 0.3 s of the interrupted answer is heard after the interruption.
  constexpr std::size_t kBound = kBytesPerSecond * 3 / 10;
  const fs::path played_path = dir / "played";
  stand_in("aplay", paced_player(played_path));
  auto played = [&] {
    std::error_code ec;
    const auto size = fs::file_size(played_path, ec);
    return ec ? std::size_t{0} : static_cast<std::size_t>(size);
  };
  const std::string first(8 * kBytesPerSecond, 'A'), second(kBytesPerSecond, 'B');

  auto control = std::make_shared<rs::input_streamer::EventInputStreamer>();
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  auto watcher = std::make_shared<Watcher>();
  std::size_t held = 0, at_seen = 0;
  bool seen = false;
  std::chrono::steady_clock::time_point resumed, seen_at;
  watcher->on_event = [&](const RealtimeEvent& event) {
    if (!event.is_activity(rs::schema::RealtimeActivityType::INTERRUPTION)) return;
    seen = true;
    seen_at = std::chrono::steady_clock::now();
    at_seen = played();
  };
  rs::RealtimeConversation conversation({control}, {speaker, watcher}, state);
  auto service = [&]() -> qorv_core::Task<void> {
    auto output = conversation.output_queue();
    for (std::size_t i = 0; i < first.size(); i += kEvent)
      output->put_nowait(RealtimeEvent::output_audio(first.substr(i, kEvent)));
    while (played() < kBytesPerSecond) co_await sleep_for(std::chrono::milliseconds(5));
    const pid_t player = speaker->play_process->pid();
    ::kill(player, SIGSTOP);
    while (process_state(player) != 'T') co_await sleep_for(std::chrono::milliseconds(1));
    held = played();
    // What the session does on the service's interruption, and the next answer behind it.
    co_await state->set_interruption(true);
    output->put_nowait(RealtimeEvent::activity(rs::schema::RealtimeActivityType::INTERRUPTION));
    for (std::size_t i = 0; i < second.size(); i += kEvent)
      output->put_nowait(RealtimeEvent::output_audio(second.substr(i, kEvent)));
    // The fan-out runs meanwhile, and waits on the full pipe.
    co_await sleep_for(std::chrono::milliseconds(50));
    resumed = std::chrono::steady_clock::now();
    ::kill(player, SIGCONT);
    while (played() <= held || read_file(played_path).find('B') == std::string::npos)
      co_await sleep_for(std::chrono::milliseconds(5));
    control->push(RealtimeEvent::activity(rs::schema::RealtimeActivityType::TERMINATION));
    co_await sleep_for(std::chrono::seconds(60));
  };
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await guarded(conversation.run([](RealtimeEvent) -> qorv_core::Task<void> { co_return; }, {service}));
  });

  const std::string heard = read_file(played_path);
  const std::size_t interrupted = std::min(heard.find('B'), heard.size());
  ASSERT_GE(interrupted, held);
  // Nothing but the first answer, then nothing but the second.
  EXPECT_EQ(heard.find_first_not_of('A'), interrupted);
  EXPECT_EQ(heard.find_first_not_of('B', interrupted), std::string::npos);
  const std::size_t after = interrupted - held;
  const std::size_t until_seen = at_seen - std::min(at_seen, held);
  std::printf("interrupted answer heard after the interruption: %zu bytes (%.0f ms); the fan-out's next streamer "
              "saw the interruption %.0f ms after the player resumed, %zu bytes (%.0f ms) of audio later\n",
              after, 1000.0 * after / kBytesPerSecond,
              std::chrono::duration<double, std::milli>(seen_at - resumed).count(), until_seen,
              1000.0 * until_seen / kBytesPerSecond);
  EXPECT_LE(after, kBound);
  ASSERT_TRUE(seen);
  EXPECT_LE(until_seen, kBound);
  EXPECT_TRUE(speaker->play_process->status());
}

std::string status_text(int status) {
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

// The end of a conversation with the last answer still on its way to the device: a 3 s answer
// arrives at once, and the conversation ends while the player is 0.3 s into it. A normal end lets the
// player play what it holds to the end of its input, and it exits by itself; the user's quit and a
// barge-in stop it at once. Either way the speaker stops holding back the output after it, which
// gets the whole answer unless the barge-in drops it.
TEST_F(RealtimeLinuxAudio, ANormalEndPlaysOutWhatThePlayerHoldsTheUsersEndAndBargeInStopIt) {
  enum class End { NORMAL, USER, BARGE_IN };
  struct Case {
    const char* name;
    End end;
  };
  constexpr std::size_t kBytesPerSecond = 48000;
  constexpr std::size_t kEvent = 3840;
  const std::string answer = random_bytes(3 * kBytesPerSecond, 31);
  for (const Case& c : {Case{"normal end", End::NORMAL}, Case{"user's quit", End::USER},
                        Case{"barge-in", End::BARGE_IN}}) {
    SCOPED_TRACE(c.name);
    const fs::path played_path = dir / ("played" + std::to_string(static_cast<int>(c.end)));
    stand_in("aplay", paced_player(played_path));
    auto played = [&] {
      std::error_code ec;
      const auto size = fs::file_size(played_path, ec);
      return ec ? std::size_t{0} : static_cast<std::size_t>(size);
    };
    auto session_state = std::make_shared<RealtimeState>();
    auto control = std::make_shared<rs::input_streamer::EventInputStreamer>();
    auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
    auto watcher = std::make_shared<Watcher>();
    std::string after_speaker;
    watcher->on_event = [&](const RealtimeEvent& event) {
      if (event.data_type == rs::schema::RealtimeDataType::AUDIO) after_speaker += event.data_bytes();
    };
    std::size_t at_end = 0;
    rs::RealtimeConversation conversation({control}, {speaker, watcher}, session_state);
    auto service = [&]() -> qorv_core::Task<void> {
      for (std::size_t i = 0; i < answer.size(); i += kEvent)
        conversation.output_queue()->put_nowait(RealtimeEvent::output_audio(answer.substr(i, kEvent)));
      while (played() < kBytesPerSecond * 3 / 10) co_await sleep_for(std::chrono::milliseconds(5));
      // The keyboard's quit sets the termination signal; a barge-in raises the interruption flag.
      if (c.end == End::USER) session_state->set_terminated();
      if (c.end == End::BARGE_IN) co_await session_state->set_interruption(true);
      at_end = played();
      control->push(RealtimeEvent::activity(rs::schema::RealtimeActivityType::TERMINATION));
      co_await sleep_for(std::chrono::seconds(60));
    };
    qorv_test::run_task([&]() -> qorv_core::Task<void> {
      co_await guarded(conversation.run([](RealtimeEvent) -> qorv_core::Task<void> { co_return; }, {service}));
    });

    ASSERT_TRUE(speaker->play_process && speaker->play_process->status());
    const int status = *speaker->play_process->status();
    const std::string heard = read_file(played_path);
    EXPECT_TRUE(answer.compare(0, heard.size(), heard) == 0) << "the player heard something else";
    if (c.end == End::NORMAL) {
      // It read its input to the end, and stopped there.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status_text(status);
      EXPECT_GT(heard.size(), at_end);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status_text(status);
    }
    if (c.end == End::BARGE_IN) {
      EXPECT_LT(after_speaker.size(), answer.size());
    } else {
      EXPECT_EQ(after_speaker.size(), answer.size());
      EXPECT_TRUE(after_speaker == answer);
    }
  }
}

// A player that takes no audio at all: the end of the conversation waits for it a bounded time, and
// the output after the speaker still gets every byte.
TEST_F(RealtimeLinuxAudio, ThePlayOutAtTheEndIsBoundedAndAStuckPlayerHoldsNoOutputBack) {
  fs::create_directories(dir / "bin");
  write_script(dir / "bin" / "aplay", "exec sleep 1000\n");
  prepend_path(env, dir / "bin");
  const std::string answer = random_bytes(2 * 48000, 32);
  auto control = std::make_shared<rs::input_streamer::EventInputStreamer>();
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  auto watcher = std::make_shared<Watcher>();
  std::string after_speaker;
  watcher->on_event = [&](const RealtimeEvent& event) {
    if (event.data_type == rs::schema::RealtimeDataType::AUDIO) after_speaker += event.data_bytes();
  };
  rs::RealtimeConversation conversation({control}, {speaker, watcher}, state);
  std::chrono::steady_clock::time_point ended;
  auto service = [&]() -> qorv_core::Task<void> {
    for (std::size_t i = 0; i < answer.size(); i += 3840)
      conversation.output_queue()->put_nowait(RealtimeEvent::output_audio(answer.substr(i, 3840)));
    // The fan-out now waits on the full pipe.
    co_await sleep_for(std::chrono::milliseconds(200));
    ended = std::chrono::steady_clock::now();
    control->push(RealtimeEvent::activity(rs::schema::RealtimeActivityType::TERMINATION));
    co_await sleep_for(std::chrono::seconds(60));
  };
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await guarded(conversation.run([](RealtimeEvent) -> qorv_core::Task<void> { co_return; }, {service}));
  });
  const auto took = std::chrono::steady_clock::now() - ended;
  EXPECT_TRUE(after_speaker == answer) << after_speaker.size() << " of " << answer.size();
  ASSERT_TRUE(speaker->play_process->status());
  const int status = *speaker->play_process->status();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status_text(status);
  EXPECT_GE(took, std::chrono::duration<double>(LinuxSpeakerOutputStreamer::DRAIN_LIMIT * 0.9));
  EXPECT_LT(took, std::chrono::seconds(20));
}

// The outputs after the speaker get the whole session: a 4 s answer and a text behind it arrive at
// once, and the session ends normally 0.2 s into the playing. The file output and the event output
// placed after the speaker still get every byte of the audio, in order, and then the text.
TEST_F(RealtimeLinuxAudio, OutputsAfterTheSpeakerGetEveryByteWhenTheSessionEndsBeforeItIsPlayed) {
  constexpr std::size_t kBytesPerSecond = 48000;
  const std::string answer = random_bytes(4 * kBytesPerSecond + 2, 33);
  const fs::path played_path = dir / "played";
  stand_in("aplay", paced_player(played_path));
  auto control = std::make_shared<rs::input_streamer::EventInputStreamer>();
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  auto files = std::make_shared<rs::output_streamer::FileOutputStreamer>(std::nullopt, dir / "saved");
  qorv_test::EventCollector collected;
  auto events = std::make_shared<rs::output_streamer::EventOutputStreamer>(collected.emitter);
  rs::RealtimeConversation conversation({control}, {speaker, files, events}, state);
  auto service = [&]() -> qorv_core::Task<void> {
    // Events of uneven sizes, as the services send them.
    for (std::size_t i = 0, n = 1000; i < answer.size(); i += n, n = n % 7000 + 1333)
      conversation.output_queue()->put_nowait(RealtimeEvent::output_audio(answer.substr(i, n)));
    conversation.output_queue()->put_nowait(RealtimeEvent::output_text("bye"));
    while (fs::exists(played_path) == false || fs::file_size(played_path) < kBytesPerSecond / 5)
      co_await sleep_for(std::chrono::milliseconds(5));
    control->push(RealtimeEvent::activity(rs::schema::RealtimeActivityType::TERMINATION));
    co_await sleep_for(std::chrono::seconds(60));
  };
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await guarded(conversation.run([](RealtimeEvent) -> qorv_core::Task<void> { co_return; }, {service}));
  });

  const std::string wav = read_file(dir / "saved" / "output.wav");
  ASSERT_GE(wav.size(), 44u);
  EXPECT_EQ(wav.size() - 44, answer.size());
  EXPECT_TRUE(wav.substr(44) == answer);
  EXPECT_EQ(read_file(dir / "saved" / "output.txt"), "bye");
  std::string emitted;
  std::vector<std::string> texts;
  for (const auto& event : *collected.events) {
    if (!event.value.is_string()) continue;
    if (event.metadata.contains(rs::output_streamer::VALUE_TYPE_KEY))
      emitted += std::string(event.value.as_string());
    else
      texts.emplace_back(event.value.as_string());
  }
  EXPECT_EQ(emitted.size(), answer.size());
  EXPECT_TRUE(emitted == answer);
  EXPECT_EQ(texts, std::vector<std::string>{"bye"});
  // The speaker played only the start of it.
  EXPECT_LT(read_file(played_path).size(), answer.size());
}

TEST_F(RealtimeLinuxAudio, SpeakerLifecycleWithoutAPlayer) {
  auto speaker = std::make_shared<LinuxSpeakerOutputStreamer>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    EXPECT_THROW(co_await speaker->handle(RealtimeEvent::output_audio("x")),
                 qorv_zavodizod::exceptions::ZavodizodAttributeError);
    co_await speaker->close();
    // No player on PATH: the start's OS error leaves the state stored and no process.
    env.set("PATH", (dir / "empty").string());
    EXPECT_THROW(co_await speaker->initialize(state), std::system_error);
    EXPECT_TRUE(speaker->state);
    EXPECT_FALSE(speaker->play_process);
    EXPECT_THROW(co_await speaker->handle(RealtimeEvent::output_audio("x")),
                 qorv_zavodizod::exceptions::ZavodizodRuntimeError);
    co_await speaker->handle(RealtimeEvent::output_text("x"));
    co_await speaker->close();
    EXPECT_FALSE(speaker->state);
  });
}

}  // namespace
