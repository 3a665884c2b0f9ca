/*
 * Tests the two ends of a session that deal in ready-made events. The output streamer appends text
 * to a file as each event is handled, but gathers audio in memory and writes it as one WAV file at
 * close, so a run has to go through initialize, handle and close in that order. The input streamer
 * simply forwards pushed events to the queue it was initialised with. Both refuse events outside
 * the span between initialize and close.
 */
#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer/event_input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer/file_output_streamer.hpp"
#include "streamer_test_kit.hpp"
#include "support/run_task.hpp"

namespace {

using namespace streamer_test;
using qorv_zavodizod::exceptions::ZavodizodAttributeError;
using rs::input_streamer::EventInputStreamer;
using rs::output_streamer::FileOutputStreamer;
using rs::schema::RealtimeActivityType;
using rs::schema::RealtimeDataType;
using rs::schema::RealtimeState;
using Types = std::vector<RealtimeDataType>;

// Builds a little-endian number, lowest byte first: 80 BB 00 00 gives 0x80 + 0xBB00 = 48000. The
// unsigned char cast stops bytes from 0x80 up from being sign-extended over the higher bits. There
// is no bounds check, so callers must know the string is long enough.
std::uint32_t le(const std::string& d, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
  return v;
}

class RealtimeFileOutput : public ::testing::Test {
 protected:
  // One full session. Audio reaches the disk only in the final close, so the WAV file can be
  // checked after this returns but not in the middle.
  void run(FileOutputStreamer& out, const std::vector<RealtimeEvent>& events) {
    qorv_test::run_task([&]() -> qorv_core::Task<void> {
      co_await out.initialize(state);
      for (const auto& e : events) co_await out.handle(e);
      co_await out.close();
    });
  }
  ScratchDir dir;
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
};

TEST_F(RealtimeFileOutput, TextEventsAndActivitiesAreAppendedAsTheyArrive) {
  FileOutputStreamer out(std::nullopt, dir.path(), "talk/log.txt");
  // The name may contain a subdirectory. The test does not create it, so the streamer has to.
  EXPECT_EQ(out.text_path, dir.path() / "talk" / "log.txt");
  EXPECT_EQ(read_file(out.text_path), "");
  run(out, {RealtimeEvent::output_text("Hel"), RealtimeEvent::output_text("lo"),
            RealtimeEvent::activity(RealtimeActivityType::TEXT_COMPLETE), RealtimeEvent::input_text("Hi"),
            RealtimeEvent::input_image("\xFF\xD8"), RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION),
            RealtimeEvent::activity(RealtimeActivityType::TOOL_CALL)});
  // The two text parts join without a separator, TEXT_COMPLETE becomes a blank line, and the other
  // two activities are written by name. The image leaves no trace in the text.
  EXPECT_EQ(read_file(out.text_path), "Hello\n\nHiinterruptiontool_call");
  // No audio: no audio file.
  EXPECT_FALSE(fs::exists(out.audio_path));

  // Initialised again, the streamer appends to what is there.
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    // Emptying the file belongs to the constructor, not to initialize, which is why a second
    // session keeps the first one's text.
    co_await out.initialize(state);
    co_await out.handle(RealtimeEvent::output_text(" more"));
    co_await out.close();
    // After close, handle throws, and the check below shows that the late text was not written.
    EXPECT_THROW(co_await out.handle(RealtimeEvent::output_text("late")), ZavodizodAttributeError);
  });
  EXPECT_EQ(read_file(out.text_path), "Hello\n\nHiinterruptiontool_call more");
}

TEST_F(RealtimeFileOutput, AudioOfEitherSideIsSavedAsOneWavFileAtClose) {
  qorv_core::testing::LogCapture logs;
  FileOutputStreamer out(std::nullopt, dir.path());
  const std::string pcm = random_bytes(48000, 9);  // one second at 24 kHz
  std::vector<RealtimeEvent> events;
  // Ten parts of 4800 bytes, 0.1 s each, make up the second. The fourth comes from the input side
  // and must land in its place between the output parts, since both share one buffer in order of
  // arrival.
  for (int i = 0; i < 10; ++i) {
    std::string part = pcm.substr(static_cast<std::size_t>(i) * 4800, 4800);
    events.push_back(i == 3 ? RealtimeEvent::input_audio(part) : RealtimeEvent::output_audio(part));
  }
  run(out, events);
  const std::string wav = read_file(dir / "output.wav");
  // An assertion that stops the test, because the header checks below index into the string.
  ASSERT_EQ(wav.size(), 44 + pcm.size());
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first eight bytes: 48044 - 8 = 48036, which is 36 + 48000.
  EXPECT_EQ(le(wav, 4, 4), 36 + pcm.size());
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le(wav, 16, 4), 16u);
  EXPECT_EQ(le(wav, 20, 2), 1u);      // PCM
  EXPECT_EQ(le(wav, 22, 2), 1u);      // channels
  EXPECT_EQ(le(wav, 24, 4), 24000u);  // frame rate
  EXPECT_EQ(le(wav, 28, 4), 48000u);  // byte rate
  EXPECT_EQ(le(wav, 32, 2), 2u);      // block align
  EXPECT_EQ(le(wav, 34, 2), 16u);     // bits per sample
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(le(wav, 40, 4), pcm.size());
  EXPECT_EQ(wav.substr(44), pcm);
  // Saving is part of close, the last step of run, so its message is the last one at info level.
  EXPECT_EQ(logs.messages("", qorv_core::LogLevel::info).back(), "Audio saved: " + (dir / "output.wav").string());

  // The buffer was emptied: a second close writes nothing.
  fs::remove(dir / "output.wav");
  qorv_test::run_task([&]() { return out.close(); });
  EXPECT_FALSE(fs::exists(dir / "output.wav"));
}

TEST_F(RealtimeFileOutput, OutputTypesChooseWhatIsSavedAndUnselectedFilesAreLeftAlone) {
  struct Case {
    // An absent list and an empty one both mean no restriction. A list with only IMAGE selects
    // neither file.
    std::optional<Types> types;
    bool text;
    bool audio;
  } cases[] = {{std::nullopt, true, true},
               {Types{}, true, true},
               {Types{RealtimeDataType::TEXT}, true, false},
               {Types{RealtimeDataType::AUDIO}, false, true},
               {Types{RealtimeDataType::IMAGE}, false, false}};
  int n = 0;
  for (const auto& c : cases) {
    // A directory of its own per case, so that a WAV file from an earlier case cannot be mistaken
    // for this one's.
    const fs::path base = dir / ("case" + std::to_string(n++));
    fs::create_directories(base);
    write_file(base / "output.txt", "kept from before");
    // Construction alone may empty the text file, so the next check comes before any event is
    // handled.
    FileOutputStreamer out(c.types, base);
    // The text file is emptied only when text will be written to it.
    EXPECT_EQ(read_file(base / "output.txt"), c.text ? "" : "kept from before");
    run(out, {RealtimeEvent::output_text("words"), RealtimeEvent::output_audio("\x01\x02")});
    EXPECT_EQ(read_file(base / "output.txt"), c.text ? "words" : "kept from before");
    EXPECT_EQ(fs::exists(base / "output.wav"), c.audio);
  }
}

TEST_F(RealtimeFileOutput, FileFailuresAreLoggedAndTheStreamerCarriesOn) {
  qorv_core::testing::LogCapture logs;
  FileOutputStreamer out(std::nullopt, dir / "out");
  // Directories where the files should go.
  fs::remove(dir / "out" / "output.txt");
  fs::create_directories(dir / "out" / "output.txt");
  fs::create_directories(dir / "out" / "output.wav");
  // Neither failure escapes as an exception. The text fails in handle and the audio later in
  // close, which fixes the order of the two log entries.
  run(out, {RealtimeEvent::output_text("lost"), RealtimeEvent::output_audio("\x01\x02")});
  const auto errors = logs.messages("", qorv_core::LogLevel::error);
  ASSERT_EQ(errors.size(), 2u);
  // Only the start is compared, since the reason after the colon comes from the system and may
  // vary.
  EXPECT_TRUE(errors[0].starts_with("Failed to write to " + (dir / "out" / "output.txt").string() + ": "))
      << errors[0];
  EXPECT_TRUE(errors[1].starts_with("WAV Writing Error at " + (dir / "out" / "output.wav").string() + ": "))
      << errors[1];
  // The failed audio was dropped.
  qorv_test::run_task([&]() { return out.close(); });
  EXPECT_EQ(logs.messages("", qorv_core::LogLevel::error).size(), 2u);

  FileOutputStreamer idle(std::nullopt, dir / "idle");
  EXPECT_THROW(qorv_test::run_task([&]() { return idle.handle(RealtimeEvent::output_text("x")); }),
               ZavodizodAttributeError);
  // Unlike handle, close is allowed on a streamer that was never initialised.
  qorv_test::run_task([&]() { return idle.close(); });
}

TEST(RealtimeEventInput, PushedEventsReachTheQueueInOrderWhileInitialised) {
  auto state = std::make_shared<RealtimeState>();
  auto queue = std::make_shared<rs::RealtimeEventQueue>();
  EventInputStreamer input;
  // Without a queue there is nowhere to put the event, so push throws and does not hold it back
  // for later.
  EXPECT_THROW(input.push(RealtimeEvent::input_text("early")), ZavodizodAttributeError);
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    // Returns without waiting or throwing even before initialize, unlike the file streamer,
    // because this one has nothing to read by itself.
    co_await input.stream_input();
    co_await input.initialize(state, queue);
    // A terminated state does not block push; only close does. The TERMINATION activity below is
    // likewise queued as an ordinary event.
    state->set_terminated();
    co_await input.stream_input();
    input.push(RealtimeEvent::input_text("one"));
    input.push(RealtimeEvent::input_audio("two"));
    input.push(RealtimeEvent::activity(RealtimeActivityType::TERMINATION));
    EXPECT_EQ((co_await queue->get()).data_bytes(), "one");
    EXPECT_EQ((co_await queue->get()).data_bytes(), "two");
    EXPECT_TRUE((co_await queue->get()).is_activity("termination"));
    co_await input.close();
    EXPECT_THROW(input.push(RealtimeEvent::input_text("late")), ZavodizodAttributeError);
    co_await input.initialize(state, queue);
    input.push(RealtimeEvent::input_text("again"));
  });
  // The three earlier events were taken out and the late one was refused, so only the one pushed
  // after the second initialize remains.
  EXPECT_EQ(queue->size(), 1u);
}

}  // namespace
