/*
 * Tests a streamer that feeds a file into the realtime queue, as one event for text or as paced 16
 * kHz mono PCM chunks followed by silence for audio. The fixture's stream helper initialises the
 * streamer, runs it to the end and hands back its error, after which drain collects what was
 * queued. The streamer closes itself when its run ends, whether by success, failure or
 * termination, so the tests look at its cleared state without calling close.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <boost/asio/this_coro.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer/file_input_streamer.hpp"
#include "streamer_test_kit.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
using namespace streamer_test;
using qorv_zavodizod::exceptions::ZavodizodAttributeError;
using qorv_zavodizod::exceptions::ZavodizodFileNotFoundError;
using qorv_zavodizod::exceptions::ZavodizodRuntimeError;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using rs::input_streamer::FileInputStreamer;
using rs::schema::RealtimeDataType;
using rs::schema::RealtimeState;
using Queue = rs::RealtimeEventQueue;

constexpr const char* kFailed = "Failed to stream the file input. Check that the file is readable and valid, then retry.";

// Takes only what is already queued. Checking empty before each get keeps it from waiting for an
// event that will not come, so call it once the stream has ended.
std::vector<RealtimeEvent> drain(Queue& queue) {
  return qorv_test::run_task([&]() -> qorv_core::Task<std::vector<RealtimeEvent>> {
    std::vector<RealtimeEvent> out;
    while (!queue.empty()) out.push_back(co_await queue.get());
    co_return out;
  });
}

class RealtimeFileInput : public ::testing::Test {
 protected:
  // Runs stream_input to its end; returns its error, or null.
  std::exception_ptr stream(FileInputStreamer& streamer) {
    // The error is returned, not thrown, so that a test can still look at the queue and the
    // streamer after a failure.
    return qorv_test::run_task([&]() -> qorv_core::Task<std::exception_ptr> {
      co_await streamer.initialize(state, queue);
      try {
        co_await guarded(streamer.stream_input(), std::chrono::seconds(60));
      } catch (...) {
        co_return std::current_exception();
      }
      co_return nullptr;
    });
  }

  ScratchDir dir;
  // Termination sticks to the state object, so a test that sets it needs a new one before it
  // streams again.
  std::shared_ptr<RealtimeState> state = std::make_shared<RealtimeState>();
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
};

TEST_F(RealtimeFileInput, TypeComesFromTheFileNameAlone) {
  // Matching ignores case, as b.MP3 shows, and whatever is not a listed audio suffix falls back to
  // text, even f.mp4. The name .wav is all stem and no extension by std::filesystem rules, so it
  // is text too.
  struct Case {
    const char* name;
    RealtimeDataType type;
  } cases[] = {{"a.wav", RealtimeDataType::AUDIO}, {"b.MP3", RealtimeDataType::AUDIO},
               {"c.flac", RealtimeDataType::AUDIO}, {"d.ogg", RealtimeDataType::AUDIO},
               {"e.txt", RealtimeDataType::TEXT},  {"noext", RealtimeDataType::TEXT},
               {"f.mp4", RealtimeDataType::TEXT},  {"g.png", RealtimeDataType::TEXT},
               {".wav", RealtimeDataType::TEXT}};
  for (const auto& c : cases) EXPECT_EQ(FileInputStreamer::_detect_type(c.name), c.type) << c.name;

  write_file(dir / "speech.wav", "not audio at all");
  FileInputStreamer streamer((dir / "speech.wav").string());
  // The capture has to exist before initialize, which writes the line being checked.
  qorv_core::testing::LogCapture logs;
  qorv_test::run_task([&]() { return streamer.initialize(state, queue); });
  EXPECT_TRUE(logs.contains("Starting 'FileInputStreamer'. Streaming audio from " + (dir / "speech.wav").string()));
}

TEST_F(RealtimeFileInput, TextFileIsOneEventWithInvalidUtf8DroppedThenTheStreamerCloses) {
  // A byte-order mark, a stray continuation byte, a truncated sequence and a surrogate.
  write_file(dir / "notes.txt", "\xEF\xBB\xBFh\x80i \xE2\x82 there \xED\xA0\x80!\n");
  FileInputStreamer streamer((dir / "notes.txt").string());
  EXPECT_EQ(stream(streamer), nullptr);
  auto events = drain(*queue);
  ASSERT_EQ(events.size(), 1u);
  // The byte-order mark is valid UTF-8 and stays. The lone 80 between h and i goes, E2 82 goes and
  // leaves its two neighbouring spaces, and ED A0 80 goes from before the exclamation mark.
  EXPECT_EQ(events[0].data_bytes(), "\xEF\xBB\xBFhi  there !\n");
  EXPECT_EQ(events[0].data_type, RealtimeDataType::TEXT);
  EXPECT_TRUE(events[0].metadata.empty());
  // The streamer has dropped its own pointers; the events survive because the fixture also holds
  // the queue.
  EXPECT_FALSE(streamer.state);
  EXPECT_FALSE(streamer.input_queue);
  // Closed by its own run: a second one is refused.
  EXPECT_THROW(qorv_test::run_task([&]() { return streamer.stream_input(); }), ZavodizodAttributeError);

  // An empty file still yields one event with no bytes, so a reader of the queue sees that
  // something was sent. The name has no suffix and so counts as text.
  write_file(dir / "empty", "");
  FileInputStreamer empty((dir / "empty").string());
  EXPECT_EQ(stream(empty), nullptr);
  events = drain(*queue);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data_bytes(), "");
}

TEST_F(RealtimeFileInput, FilesThatAreNotTextOrAudioAreRefused) {
  write_file(dir / "photo.png", "\x89PNG\r\n\x1a\n....");
  // One byte over the limit, the smallest size that must be refused.
  write_file(dir / "huge.txt", std::string(rs::input_streamer::MAX_TEXT_FILE_BYTES + 1, 'a'));
  std::filesystem::create_directory(dir / "folder");
  write_file(dir / "noise.wav", random_bytes(3000));
  // Each of these paths exists, so construction succeeds and the failure comes from the run. The
  // first three take the text route by name and noise.wav the audio route, yet all end in the same
  // message.
  for (const char* name : {"photo.png", "huge.txt", "folder", "noise.wav"}) {
    FileInputStreamer streamer((dir / name).string());
    auto error = stream(streamer);
    try {
      std::rethrow_exception(error);
    } catch (const ZavodizodRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), kFailed) << name;
    } catch (...) {
      ADD_FAILURE() << name << ": expected ZavodizodRuntimeError";
    }
    EXPECT_FALSE(streamer.state) << name;
  }
  // No partial content was queued before the failures.
  EXPECT_TRUE(queue->empty());

  try {
    // A missing file is caught earlier than the others, in the constructor, with its own error
    // type.
    FileInputStreamer missing((dir / "missing.txt").string());
    ADD_FAILURE() << "no error";
  } catch (const ZavodizodFileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "File not found: " + (dir / "missing.txt").string() +
                                         ". Check the file path and retry.");
  }
}

TEST_F(RealtimeFileInput, AudioAtTheSessionRateArrivesUnchangedPacedAndFollowedBySilence) {
  const std::string pcm = saw_pcm(16000 * 3 / 10, 1);  // 0.3 s
  write_file(dir / "speech.wav", wav_file(16000, 1, pcm));
  FileInputStreamer streamer((dir / "speech.wav").string(), 0.5);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(stream(streamer), nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  auto events = drain(*queue);
  ASSERT_GE(events.size(), 2u);
  std::string audio;
  // Chunk sizes are left open, so the chunks are joined before comparing. The last event is the
  // silence and is kept out.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) audio += events[i].data_bytes();
  EXPECT_EQ(audio, pcm);
  // Half a second at 16000 samples of two bytes is 16000 zero bytes.
  EXPECT_EQ(events.back().data_bytes(), std::string(16000, '\0'));
  for (const auto& e : events) {
    EXPECT_EQ(e.data_type, RealtimeDataType::AUDIO);
    EXPECT_EQ(e.metadata.at("mime_type").as_string(), "audio/pcm");
  }
  // Each chunk is followed by 0.7 of its playing time.
  EXPECT_GE(elapsed, std::chrono::milliseconds(210));
  EXPECT_FALSE(streamer.state);
}

TEST_F(RealtimeFileInput, OtherRatesAndLayoutsAreResampledToSessionAudio) {
  struct Case {
    int rate;
    int channels;
    double silence;
    // Silence is cut to whole samples: 0.25 s is 4000 samples or 8000 bytes, while 0.00001 s is
    // 0.16 of a sample and becomes 0 bytes. The closing event is sent even when it is empty.
    std::size_t silence_bytes;
  } cases[] = {{48000, 2, 0.0, 0}, {8000, 1, 0.00001, 0}, {44100, 1, 0.25, 8000}};
  for (const auto& c : cases) {
    const std::size_t frames = static_cast<std::size_t>(c.rate) / 5;  // 0.2 s
    write_file(dir / "in.wav", wav_file(c.rate, c.channels, saw_pcm(frames, c.channels)));
    FileInputStreamer streamer((dir / "in.wav").string(), c.silence);
    EXPECT_EQ(stream(streamer), nullptr);
    auto events = drain(*queue);
    ASSERT_GE(events.size(), 2u);
    std::size_t audio = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) audio += events[i].data_bytes().size();
    // 0.2 s at 16 kHz mono, give or take the resampler's edge.
    EXPECT_NEAR(static_cast<double>(audio), 6400.0, 64.0) << c.rate;
    // An odd count would mean that a 16-bit sample had been split or lost.
    EXPECT_EQ(audio % 2, 0u);
    EXPECT_EQ(events.back().data_bytes().size(), c.silence_bytes) << c.rate;
  }
}

TEST_F(RealtimeFileInput, TerminationStopsTheAudioAndABadSilenceFailsAfterIt) {
  // Five seconds of audio take about 3.5 s to send at the 0.7 pace, so the signal arrives well
  // before the end of the file.
  write_file(dir / "long.wav", wav_file(16000, 1, saw_pcm(16000 * 5, 1)));
  FileInputStreamer streamer((dir / "long.wav").string());
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await streamer.initialize(state, queue);
    Background task(co_await asio::this_coro::executor, streamer.stream_input());
    co_await next_event(*queue);
    state->set_terminated();
    EXPECT_TRUE(qorv_core::is_cancellation(co_await task.finished()));
    EXPECT_FALSE(streamer.state);
  });
  // At most the chunk in hand when the signal came.
  EXPECT_LE(drain(*queue).size(), 1u);

  state = std::make_shared<RealtimeState>();
  write_file(dir / "short.wav", wav_file(16000, 1, saw_pcm(1600, 1)));
  FileInputStreamer negative((dir / "short.wav").string(), -1.0);
  // The negative silence passes the constructor and fails only once the audio is out: all 1600
  // samples are in the queue below.
  EXPECT_NE(stream(negative), nullptr);
  std::string audio;
  for (const auto& e : drain(*queue)) audio += e.data_bytes();
  EXPECT_EQ(audio, saw_pcm(1600, 1));
}

}  // namespace
