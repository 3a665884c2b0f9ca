// Streamers end to end through a conversation of the session core, with a provider stand-in
// that answers in the send loop.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>

#include "child_process.hpp"
#include "platform.hpp"
#include "qorv_zavodizod/realtime/input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"
#include "streamer_test_kit.hpp"
#include "support/run_task.hpp"

namespace {

using namespace streamer_test;
namespace in = rs::input_streamer;
namespace out = rs::output_streamer;
using rs::schema::RealtimeActivityType;
using rs::schema::RealtimeDataType;
using rs::schema::RealtimeState;

// Calls `on_text` with the text of every text event it is handed.
class TextWatcher : public out::BaseOutputStreamer {
 public:
  // The callback runs synchronously inside `handle`, so what it pushes is queued before this
  // streamer finishes with the event.
  explicit TextWatcher(std::function<void(const std::string&)> on_text) : on_text_(std::move(on_text)) {}
  qorv_core::Task<void> handle(RealtimeEvent event) override {
    if (event.data_type == RealtimeDataType::TEXT) on_text_(event.data_bytes());
    co_return;
  }

 private:
  std::function<void(const std::string&)> on_text_;
};

class RealtimeStreamersEndToEnd : public ::testing::Test {
 protected:
  // The Linux microphone checks the platform in its constructor, so the override has to be in
  // place before a test body creates any device streamer.
  void SetUp() override { rs::detail::set_platform_override("linux"); }
  // The override lives outside the fixture; left set, it would leak into tests that expect the
  // real platform.
  void TearDown() override { rs::detail::set_platform_override(std::nullopt); }
  ScratchDir dir;
  qorv_test::EnvGuard env;
};

TEST_F(RealtimeStreamersEndToEnd, MicrophoneAndTextFileInSpeakerAndFilesOut) {
  // Random bytes with two different seeds make a lost, repeated or shifted byte visible, and keep
  // the capture from passing for the reply.
  const std::string captured = random_bytes(6400, 21);
  const std::string reply = random_bytes(9600, 22);
  write_file(dir / "in.raw", captured);
  write_file(dir / "hello.txt", "hello from a file");
  // This must come before the conversation starts, because the recorder and player children find
  // their ALSA configuration through HOME.
  route_alsa_to_files(env, dir.path(), dir / "out.raw", dir / "in.raw");

  auto control = std::make_shared<in::EventInputStreamer>();
  auto mic = std::make_shared<in::LinuxMicInputStreamer>();
  auto speaker = std::make_shared<out::LinuxSpeakerOutputStreamer>();
  auto files = std::make_shared<out::FileOutputStreamer>(std::nullopt, dir / "saved");
  auto watcher = std::make_shared<TextWatcher>([&](const std::string& text) {
    // Every streamer before this one has handled the reply: time to hang up.
    if (text == "bye") control->push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
  });
  rs::RealtimeConversation conversation(
      {control, std::make_shared<in::FileInputStreamer>((dir / "hello.txt").string()), mic},
      {speaker, files, watcher}, std::make_shared<RealtimeState>());
  auto output = conversation.output_queue();

  std::string heard;
  std::vector<std::string> texts;
  // Set once the reply is queued. It keeps the reply from being sent twice and also stops `heard`
  // from growing, since the capture goes on delivering silence.
  bool answered = false;
  // The reply follows both inputs, whichever of the file's text and the whole capture comes last.
  auto answer_when_both_in = [&] {
    // The test is "less than", not "not equal": the capture runs on past the end of in.raw, so the
    // block that completes the 6400 bytes may carry silence beyond them.
    if (answered || texts.empty() || heard.size() < captured.size()) return;
    answered = true;
    // The cut at 4801 is odd on purpose: it splits a 16-bit sample across two events (4801 + 4799
    // = 9600 bytes). Speaker and file saver must join the halves again, or the byte comparisons
    // below fail.
    output->put_nowait(RealtimeEvent::output_audio(reply.substr(0, 4801)));
    output->put_nowait(RealtimeEvent::output_audio(reply.substr(4801)));
    // Queued behind both audio parts, so the watcher's hang-up cannot overtake the reply.
    output->put_nowait(RealtimeEvent::output_text("bye"));
  };
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    // If the conversation never ends, `guarded` aborts the program after its default 30 seconds
    // instead of hanging the run.
    co_await guarded(conversation.run([&](RealtimeEvent event) -> qorv_core::Task<void> {
      if (event.data_type == RealtimeDataType::TEXT) {
        texts.push_back(event.data_bytes());
        // The echo is queued before the reply is considered. That fixes the order of the saved
        // text even when this event is the one that completes both inputs.
        output->put_nowait(RealtimeEvent::output_text("echo: " + event.data_bytes()));
        answer_when_both_in();
      } else if (event.data_type == RealtimeDataType::AUDIO && !answered) {
        EXPECT_EQ(event.metadata.at("mime_type").as_string(), "audio/pcm");
        heard += event.data_bytes();
        answer_when_both_in();
      }
      co_return;
    }));
  });

  // One element means the file's text arrived as a single event, neither split nor repeated.
  EXPECT_EQ(texts, std::vector<std::string>{"hello from a file"});
  ASSERT_GE(heard.size(), captured.size());
  // Only the first 6400 bytes are compared, as silence may follow. A plain boolean check keeps raw
  // audio out of the failure message.
  EXPECT_TRUE(heard.substr(0, captured.size()) == captured);
  // Saved: the text of the conversation and one WAV file of the reply.
  EXPECT_EQ(read_file(dir / "saved" / "output.txt"), "echo: hello from a filebye");
  const std::string wav = read_file(dir / "saved" / "output.wav");
  // The header is 12 bytes of RIFF, 24 of format chunk and 8 of data chunk head, so 44 + 9600 =
  // 9644. A second header for the second audio event would break this size.
  ASSERT_EQ(wav.size(), 44 + reply.size());
  EXPECT_TRUE(wav.substr(44) == reply);
  // Played: the whole reply in order (a normal end lets the player play out what it holds), then
  // the silence that pads its last period.
  const std::string played = read_file(dir / "out.raw");
  // Length of the common prefix of what was played and the reply; it reaches 9600 only if nothing
  // was dropped or reordered.
  std::size_t same = 0;
  while (same < std::min(played.size(), reply.size()) && played[same] == reply[same]) ++same;
  EXPECT_EQ(same, reply.size());
  // The search starts after the matched prefix and also yields npos when nothing follows it, so
  // padding is allowed but not required.
  EXPECT_EQ(played.find_first_not_of('\0', same), std::string::npos) << same << " of " << played.size();
  // Both children were stopped and reaped by the closes.
  ASSERT_TRUE(mic->record_process && speaker->play_process);
  EXPECT_TRUE(mic->record_process->status());
  EXPECT_TRUE(speaker->play_process->status());
}

TEST_F(RealtimeStreamersEndToEnd, AudioFileAndCameraIn) {
  // 3200 frames of one 16-bit channel, 6400 bytes in all.
  const std::string pcm = saw_pcm(16000 / 5, 1);  // 0.2 s
  write_file(dir / "speech.wav", wav_file(16000, 1, pcm));
  // Each 4:2:0 frame is 32 * 24 = 768 luma bytes plus two chroma planes of 16 * 12 = 192, so 1152
  // bytes. Luma is 0, 60 and 120 over the three frames, with neutral chroma.
  std::string y4m = "YUV4MPEG2 W32 H24 F3:1 Ip A1:1 C420jpeg\n";
  for (int i = 0; i < 3; ++i) y4m += "FRAME\n" + std::string(32 * 24, static_cast<char>(60 * i)) + std::string(2 * 16 * 12, '\x80');
  write_file(dir / "cam.y4m", y4m);

  struct FileCamera : in::LinuxCameraInputStreamer {
    // The body runs after the base constructor, so this format replaces the one set there and the
    // path is read as a Y4M file.
    explicit FileCamera(const fs::path& path) : LinuxCameraInputStreamer(path.string()) {
      _input_format = "yuv4mpegpipe";
    }
  };
  auto control = std::make_shared<in::EventInputStreamer>();
  auto file = std::make_shared<in::FileInputStreamer>((dir / "speech.wav").string(), 0.1);
  auto camera = std::make_shared<FileCamera>(dir / "cam.y4m");
  rs::RealtimeConversation conversation({control, file, camera}, {std::make_shared<TextWatcher>([](auto&) {})},
                                        std::make_shared<RealtimeState>());
  std::string audio;
  std::vector<std::string> images;
  // 3200 zero bytes are 1600 samples, 0.1 s at 16000 Hz. The saw tooth passes through zero only
  // once in 200 samples, so no block of speech can equal this.
  const std::string silence(3200, '\0');
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration audio_time{};
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await guarded(conversation.run([&](RealtimeEvent event) -> qorv_core::Task<void> {
      if (event.data_type == RealtimeDataType::IMAGE) images.push_back(event.data_bytes());
      if (event.data_type != RealtimeDataType::AUDIO) co_return;
      // The first silent block marks the end of the file's audio: the clock is read there and the
      // conversation is ended.
      if (event.data_bytes() == silence) {
        audio_time = std::chrono::steady_clock::now() - started;
        control->push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
      } else {
        audio += event.data_bytes();
      }
      co_return;
    }));
  });
  EXPECT_EQ(audio, pcm);
  // The file's audio is paced at 0.7 of its playing time.
  EXPECT_GE(audio_time, std::chrono::milliseconds(140));
  // The number of images is left open, since the audio may end the conversation before every frame
  // is read.
  ASSERT_FALSE(images.empty());
  // FF D8 is the marker that opens every JPEG stream.
  for (const auto& jpeg : images) EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  // By the time the run returns, the streamers must have let go of the session state.
  EXPECT_FALSE(file->state);
  EXPECT_FALSE(camera->state);
}

}  // namespace
