/*
 * Checks the sound device streamers without sound hardware: which platform each accepts, how float
 * samples become 16-bit PCM, and playback and capture through PortAudio. The fixtures steer a
 * platform override that lives outside them and clear it after each test. For the PortAudio tests
 * the default ALSA devices are routed to files in a scratch directory, so the microphone reads
 * in.raw and played sound lands in out.raw. A streamer is initialized with the session state,
 * used, then closed, and out.raw is read only after the close.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "platform.hpp"
#include "portaudio_stream.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer/linux_mic_input_streamer.hpp"
#include "qorv_zavodizod/realtime/input_streamer/windows_mic_input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/linux_speaker_output_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/windows_speaker_output_streamer.hpp"
#include "streamer_test_kit.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace streamer_test;
using qorv_zavodizod::exceptions::ZavodizodOSError;
using rs::input_streamer::WindowsMicInputStreamer;
using rs::output_streamer::WindowsSpeakerOutputStreamer;
using rs::schema::RealtimeState;

// The result is compared with the whole exception text, so wording and punctuation count. For
// ("X", "win") it gives "The 'X' is only supported on the following systems: win. Run it on a
// supported system."
std::string only_on(const char* cls, const char* os) {
  return std::string("The '") + cls + "' is only supported on the following systems: " + os +
         ". Run it on a supported system.";
}

class RealtimeDevicePlatform : public ::testing::Test {
 protected:
  void TearDown() override { rs::detail::set_platform_override(std::nullopt); }
  template <class F>
  void expect_refused(F f, const std::string& message) {
    // Only the OS error is caught; an exception of another type leaves the helper and fails the
    // test by itself.
    try {
      f();
      // Reached only when `f` returned normally.
      ADD_FAILURE() << "not refused: " << message;
    } catch (const ZavodizodOSError& e) {
      EXPECT_EQ(std::string(e.what()), message);
      EXPECT_EQ(e.code(), "QORV-INF-OS");
    }
  }
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
};

TEST_F(RealtimeDevicePlatform, EachDeviceStreamerRefusesTheOtherPlatform) {
  // This machine is not Windows.
  expect_refused([] { WindowsMicInputStreamer mic; }, only_on("WindowsMicInputStreamer", "win"));
  // From here on the Linux classes are the foreign ones.
  rs::detail::set_platform_override("win32");
  expect_refused([] { rs::input_streamer::LinuxMicInputStreamer mic; }, only_on("LinuxMicInputStreamer", "linux"));
  // Unlike the microphone, a speaker can be constructed on the wrong platform; it refuses in
  // `initialize`.
  rs::output_streamer::LinuxSpeakerOutputStreamer linux_speaker;
  expect_refused([&] { qorv_test::run_task([&] { return linux_speaker.initialize(state); }); },
                 only_on("LinuxSpeakerOutputStreamer", "linux"));
  // A refused `initialize` must leave nothing behind, neither the session state nor a player
  // child.
  EXPECT_FALSE(linux_speaker.state);
  EXPECT_FALSE(linux_speaker.play_process);

  rs::detail::set_platform_override("linux");
  WindowsSpeakerOutputStreamer windows_speaker;
  expect_refused([&] { qorv_test::run_task([&] { return windows_speaker.initialize(state); }); },
                 only_on("WindowsSpeakerOutputStreamer", "win"));
  EXPECT_FALSE(windows_speaker.state);
  EXPECT_FALSE(windows_speaker.stream);
  // Closing a speaker that never got through `initialize` must not throw.
  qorv_test::run_task([&] { return windows_speaker.close(); });
}

TEST(RealtimeWindowsPcm, FloatSamplesBecomeTruncatedClampedInt16) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float in[] = {0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.99999f, 1.5f, -2.0f, nan};
  // The scale is 32767 and the fraction is dropped: 0.5 gives 16383.5, so 16383, and 0.99999 gives
  // 32766.67, so 32766. Values outside [-1, 1] are clamped first, which makes -2.0 -32767 rather
  // than -32768. NaN becomes 0.
  const std::int16_t expected[] = {0, 16383, -16383, 32767, -32767, 32766, 32767, -32767, 0};
  const std::string pcm = rs::detail::pcm16_from_float(in, std::size(in));
  ASSERT_EQ(pcm.size(), 2 * std::size(in));
  for (std::size_t i = 0; i < std::size(in); ++i) {
    // Joins low byte and high byte. The unsigned casts prevent sign extension: 16383 is stored as
    // FF 3F, and a signed FF would turn the whole result into -1.
    const auto v = static_cast<std::int16_t>(static_cast<unsigned char>(pcm[2 * i]) |
                                             static_cast<unsigned char>(pcm[2 * i + 1]) << 8);
    EXPECT_EQ(v, expected[i]) << in[i];
  }
}

class RealtimeWindowsAudio : public ::testing::Test {
 protected:
  // The streamers believe they run on Windows, while PortAudio on this host still goes through
  // ALSA and so reaches the files.
  void SetUp() override {
    rs::detail::set_platform_override("win32");
    route_alsa_to_files(env, dir.path(), dir / "out.raw", dir / "in.raw");
  }
  void TearDown() override { rs::detail::set_platform_override(std::nullopt); }
  // Declared before `env` and therefore destroyed after it, so the directory outlives the
  // environment that points into it.
  ScratchDir dir;
  qorv_test::EnvGuard env;
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  std::shared_ptr<rs::RealtimeEventQueue> queue = std::make_shared<rs::RealtimeEventQueue>();
};

TEST_F(RealtimeWindowsAudio, SpeakerPlaysThroughPortAudio) {
  WindowsSpeakerOutputStreamer speaker;
  const std::string pcm = random_bytes(4800, 11);
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await speaker.initialize(state);
    co_await speaker.handle(RealtimeEvent::output_audio(pcm));
    co_await speaker.handle(RealtimeEvent::output_text("ignored"));
    // Three bytes are one and a half samples. This speaker refuses them rather than keeping the
    // odd byte for the next event.
    EXPECT_THROW(co_await speaker.handle(RealtimeEvent::output_audio("odd")),
                 qorv_zavodizod::exceptions::ZavodizodValueError);
    co_await speaker.close();
    // A second close must be harmless.
    co_await speaker.close();
  });
  const std::string played = read_file(dir / "out.raw");
  // The position is left open because silence may come before the sound; a run of 1000 random
  // bytes will not turn up by chance.
  EXPECT_NE(played.find(pcm.substr(0, 1000)), std::string::npos) << played.size();
}

// At the end of the conversation the speaker holds back no output: later audio is not played, and
// the close plays what the stream already holds.
TEST_F(RealtimeWindowsAudio, SpeakerTakesNoAudioAfterTheEndOfTheConversation) {
  WindowsSpeakerOutputStreamer speaker;
  // Different seeds let the late audio be told apart from the audio played before it.
  const std::string pcm = random_bytes(4800, 13), late = random_bytes(4800, 14);
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await speaker.initialize(state);
    co_await speaker.handle(RealtimeEvent::output_audio(pcm));
    static_cast<rs::detail::PacedOutput&>(speaker).end_of_conversation(true);
    // Late audio is dropped quietly: an exception here would fail the test.
    co_await speaker.handle(RealtimeEvent::output_audio(late));
    co_await speaker.close();
  });
  const std::string played = read_file(dir / "out.raw");
  EXPECT_NE(played.find(pcm.substr(0, 1000)), std::string::npos) << played.size();
  EXPECT_EQ(played.find(late.substr(0, 1000)), std::string::npos);
}

TEST_F(RealtimeWindowsAudio, MicrophoneCapturesThroughPortAudioUntilTermination) {
  write_file(dir / "in.raw", random_bytes(64000, 12));
  WindowsMicInputStreamer mic;
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    // Before streaming, a block has nowhere to go.
    const float block[] = {0.25f, -0.25f};
    // The callback is invoked by hand before `initialize`, when there is no queue yet, and must
    // simply return.
    mic._audio_callback(block, 2);
    co_await mic.initialize(state, queue);
    // `stream_input` runs until the session ends, so it goes to the background while this
    // coroutine reads the queue.
    Background task(co_await asio::this_coro::executor, mic.stream_input());
    auto event = co_await next_event(*queue);
    EXPECT_EQ(event.metadata.at("mime_type").as_string(), "audio/pcm");
    // Events carry whole 16-bit samples.
    EXPECT_EQ(event.data_bytes().size() % 2, 0u);
    state->set_terminated();
    // Termination ends the task with a cancellation error, not with a normal return.
    EXPECT_TRUE(qorv_core::is_cancellation(co_await task.finished()));
    // Checked before `close`, which shows that the ending task shut the stream itself.
    EXPECT_TRUE(mic.stream->closed());
    co_await mic.close();
    EXPECT_FALSE(mic.state);
  });
}

}  // namespace
