/*
 * Checks the streamers without a session: the base classes' life cycle through two probe classes,
 * and the event and console output streamers through the events their emitters receive. run_task
 * drives a coroutine to its end from ordinary code, and describe() turns collected events into
 * short strings for comparison. The state given to initialize() also carries the console mode,
 * which decides whether a text is preceded by a start marker. Streamers on one state therefore
 * influence each other's output.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer.hpp"
#include "realtime_test_kit.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
namespace rs = qorv_zavodizod::realtime_session;
using qorv_zavodizod::exceptions::ZavodizodAttributeError;
using qorv_zavodizod::exceptions::ZavodizodNotImplementedError;
using qorv_zavodizod::utils::AnyMap;
using rs::RealtimeEventQueue;
using rs::schema::RealtimeEvent;
using rs::schema::RealtimeEventType;
using rs::schema::RealtimeState;
using Events = std::vector<qorv_core::Event>;

constexpr const char* kNotInitialized = "The streamer is not initialized. Initialize the streamer before use and retry.";
// Start lines are logged by kind of streamer, not by class: the probes' lines are expected under
// this name and the next one as well.
constexpr const char* kInputLogger = "qorv_zavodizod.realtime_session.input_streamer.input_streamer";
constexpr const char* kOutputLogger = "qorv_zavodizod.realtime_session.output_streamer.output_streamer";

// Exposes the protected helpers; its stream_input loops on the termination check.
class ProbeInput : public rs::input_streamer::BaseInputStreamer {
 public:
  explicit ProbeInput(std::string hint = {}) { _additional_message = std::move(hint); }
  // Has no exit of its own: it ends only when an exception leaves one of the two checks. A pass is
  // counted after the termination check returns, so a check that throws is not counted.
  qorv_core::Task<void> stream_input() override {
    _validate_initialization();
    for (;;) {
      co_await _check_termination();
      ++passes;
    }
  }
  qorv_core::Task<void> call_base_body() { return BaseInputStreamer::stream_input(); }
  void validate() const { _validate_initialization(); }
  qorv_core::Task<void> check() { return _check_termination(); }
  int passes = 0;
};

class ProbeOutput : public rs::output_streamer::BaseOutputStreamer {
 public:
  qorv_core::Task<void> handle(RealtimeEvent event) override { return BaseOutputStreamer::handle(event); }
  void validate() const { _validate_initialization(); }
};

// Accepts this one exception type with the exact text and code. Another type passes through and
// fails the calling test.
template <class F>
void expect_not_initialized(F&& f) {
  try {
    f();
    ADD_FAILURE() << "no error";
  } catch (const ZavodizodAttributeError& e) {
    EXPECT_EQ(e.str(), kNotInitialized);
    EXPECT_EQ(e.code(), "QORV-INF-ATTRIBUTE");
  }
}

TEST(RealtimeStreamerBase, InitialisationLifecycleAndStartLines) {
  qorv_core::testing::LogCapture logs;
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    auto state = std::make_shared<RealtimeState>();
    auto queue = std::make_shared<RealtimeEventQueue>();
    ProbeInput input("Say something.");
    ProbeOutput output;
    expect_not_initialized([&] { input.validate(); });
    expect_not_initialized([&] { output.validate(); });
    // Either missing reference fails the input check.
    co_await input.initialize(state, nullptr);
    expect_not_initialized([&] { input.validate(); });
    // initialize() must replace both references. If the state from the call before survived, it
    // would now be paired with the queue and the check would pass.
    co_await input.initialize(nullptr, queue);
    expect_not_initialized([&] { input.validate(); });

    co_await input.initialize(state, queue);
    co_await output.initialize(state);
    input.validate();
    output.validate();
    co_await input.close();
    // A second close must not raise, although the references are already gone.
    co_await input.close();
    co_await output.close();
    expect_not_initialized([&] { input.validate(); });
    expect_not_initialized([&] { output.validate(); });
    EXPECT_EQ(input.state, nullptr);
    EXPECT_EQ(input.input_queue, nullptr);
    // Closing is not final: the streamer can be initialised again, which accounts for the second
    // output start line.
    co_await output.initialize(state);
    output.validate();
  });
  // Three lines for three initialize() calls: the two with a null reference log as well, and
  // closing adds nothing here.
  EXPECT_EQ(logs.messages(kInputLogger), (std::vector<std::string>{"Starting 'ProbeInput'. Say something.",
                                                                   "Starting 'ProbeInput'. Say something.",
                                                                   "Starting 'ProbeInput'. Say something."}));
  // An empty hint leaves the trailing blank.
  EXPECT_EQ(logs.messages(kOutputLogger),
            (std::vector<std::string>{"Starting 'ProbeOutput'. ", "Starting 'ProbeOutput'. "}));
}

TEST(RealtimeStreamerBase, StartLineNamesTheMostDerivedTypeAndItsHint) {
  qorv_core::testing::LogCapture logs;
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    auto state = std::make_shared<RealtimeState>();
    // The temporary streamer lives until the end of the full expression, so also while
    // initialize() is suspended.
    co_await rs::output_streamer::ConsoleOutputStreamer().initialize(state);
    co_await rs::output_streamer::EventOutputStreamer(std::make_shared<qorv_core::EventEmitter>()).initialize(state);
    co_await rs::input_streamer::KeyboardInputStreamer().initialize(state, std::make_shared<RealtimeEventQueue>());
  });
  EXPECT_EQ(logs.messages(kOutputLogger),
            (std::vector<std::string>{
                "Starting 'ConsoleOutputStreamer'. Transcriptions will be printed to the console.",
                "Starting 'EventOutputStreamer'. Output events will be emitted via the event emitter."}));
  EXPECT_EQ(logs.messages(kInputLogger),
            (std::vector<std::string>{"Starting 'KeyboardInputStreamer'. Type and press Enter to send a message."}));
}

TEST(RealtimeStreamerBase, BaseBodiesAreNotImplemented) {
  // Neither probe is initialised, and the expected error is still the not-implemented one: the
  // base bodies do not check for initialisation first.
  ProbeInput input;
  ProbeOutput output;
  // The unary plus turns each captureless lambda into a function pointer. Without it the two have
  // different types and the braced list could not be formed.
  for (auto* call : {+[](ProbeInput& i, ProbeOutput&) { qorv_test::run_task([&] { return i.call_base_body(); }); },
                     +[](ProbeInput&, ProbeOutput& o) {
                       qorv_test::run_task([&] { return o.handle(RealtimeEvent::output_text("x")); });
                     }}) {
    try {
      call(input, output);
      ADD_FAILURE() << "no error";
    } catch (const ZavodizodNotImplementedError& e) {
      EXPECT_EQ(e.code(), "QORV-INF-NOT-IMPLEMENTED");
      EXPECT_EQ(e.str(), "This functionality is not implemented. Override it in a subclass.");
    }
  }
}

TEST(RealtimeStreamerBase, TerminationCheckEndsTheLoopAsCancelledAfterYielding) {
  asio::io_context io;
  auto state = std::make_shared<RealtimeState>();
  ProbeInput input;
  std::exception_ptr outcome;
  bool done = false;
  // co_spawn is given the lambda, not its result, so it keeps the closure alive for as long as the
  // coroutine runs.
  asio::co_spawn(io, [&]() -> qorv_core::Task<void> {
    co_await input.initialize(state, std::make_shared<RealtimeEventQueue>());
    co_await input.stream_input();
  }, [&](std::exception_ptr e) {
    outcome = e;
    done = true;
  });
  // The loop yields once per pass, so other work runs while it spins.
  for (int i = 0; i < 20; ++i) io.poll_one();
  // poll_one() runs at most one ready handler. A loop that did not yield would never return from
  // it, and the test would hang before this line.
  EXPECT_FALSE(done);
  EXPECT_GT(input.passes, 0);
  // Set from outside between two passes; the next check throws, which leaves io.run() without work
  // and lets it return.
  state->set_terminated();
  io.run();
  ASSERT_TRUE(done);
  EXPECT_TRUE(qorv_core::is_cancellation(outcome));
}

// Runs the events through an initialised streamer and returns what its emitter received.
Events emitted_for(const std::vector<RealtimeEvent>& events, RealtimeEventType start_mode = RealtimeEventType::ACTIVITY) {
  auto out = std::make_shared<Events>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    auto state = std::make_shared<RealtimeState>();
    // ACTIVITY, the default here, belongs to neither side, so the first text brings a marker
    // whichever side it comes from.
    co_await state->set_console_mode(start_mode);
    rs::output_streamer::EventOutputStreamer streamer(realtime_test::collecting_emitter(out));
    co_await streamer.initialize(state);
    for (const auto& event : events) co_await streamer.handle(event);
  });
  return *out;
}

// "type=value" per emitted event; maps as JSON, audio marked.
std::vector<std::string> describe(const Events& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    // The value is added raw if it is a string and as JSON if it is an object, otherwise left out.
    // A marker without a value stays "user_transcription_start", a text becomes "response=Hi", and
    // a value_type of audio adds " (audio)".
    std::string text = e.type;
    if (e.value.is_string()) text += "=" + std::string(e.value.get_string());
    if (e.value.is_object()) text += "=" + boost::json::serialize(e.value);
    if (auto* vt = e.metadata.if_contains("value_type")) text += " (" + std::string(vt->as_string()) + ")";
    out.push_back(text);
  }
  return out;
}

TEST(RealtimeEventOutputStreamer, MarkersActivitiesAndAudio) {
  using V = std::vector<std::string>;
  // The length is passed because the text contains a zero byte, at which a plain C string would
  // end.
  const std::string audio("\x01\x00\xfe", 3);
  struct Case {
    const char* name;
    std::vector<RealtimeEvent> events;
    V emitted;
  };
  // A text brings a marker when its side differs from the current mode, and then sets the mode.
  // For "activity between model texts": activity to output gives a marker and a; the activity sets
  // the mode back; b differs again and gets a second marker. Audio leaves the mode alone, and user
  // text is emitted as "response" too.
  const Case cases[] = {
      {"first model text", {RealtimeEvent::output_text("Hi")}, V{"assistant_transcription_start", "response=Hi"}},
      {"three model texts",
       {RealtimeEvent::output_text("a"), RealtimeEvent::output_text("b"), RealtimeEvent::output_text("c")},
       V{"assistant_transcription_start", "response=a", "response=b", "response=c"}},
      {"user after model",
       {RealtimeEvent::output_text("a"), RealtimeEvent::input_text("b")},
       V{"assistant_transcription_start", "response=a", "user_transcription_start", "response=b"}},
      {"activity between model texts",
       {RealtimeEvent::output_text("a"), RealtimeEvent::activity("text_complete", AnyMap{{"role", "assistant"}}),
        RealtimeEvent::output_text("b")},
       V{"assistant_transcription_start", "response=a", R"(activity={"type":"text_complete","role":"assistant"})",
         "assistant_transcription_start", "response=b"}},
      {"activity without metadata", {RealtimeEvent::activity("interruption")}, V{R"(activity={"type":"interruption"})"}},
      {"audio keeps the mode", {RealtimeEvent::output_audio(audio), RealtimeEvent::output_text("a")},
       V{"response=" + audio + " (audio)", "assistant_transcription_start", "response=a"}},
      {"image dropped", {RealtimeEvent::output_image("png"), RealtimeEvent::input_image("png")}, V{}},
      {"empty text", {RealtimeEvent::input_text("")}, V{"user_transcription_start", "response="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(emitted_for(c.events)), c.emitted);
  }
  // A side already showing brings no marker.
  EXPECT_EQ(describe(emitted_for({RealtimeEvent::output_text("a")}, RealtimeEventType::OUTPUT)), V{"response=a"});
}

TEST(RealtimeEventOutputStreamer, FailuresEmitNothing) {
  auto out = std::make_shared<Events>();
  rs::output_streamer::EventOutputStreamer streamer(realtime_test::collecting_emitter(out));
  for (const auto& event : {RealtimeEvent::output_text("x"), RealtimeEvent::output_audio("a")})
    expect_not_initialized([&] { qorv_test::run_task([&] { return streamer.handle(event); }); });

  // A metadata entry named "type" would name the activity twice: refused after the mode switch.
  auto state = std::make_shared<RealtimeState>();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    co_await streamer.initialize(state);
    // Starting from OUTPUT makes the switch to activity visible in the mode read back below.
    co_await state->set_console_mode(RealtimeEventType::OUTPUT);
  });
  EXPECT_THROW(qorv_test::run_task([&] {
                 return streamer.handle(RealtimeEvent::activity("tool_call", AnyMap{{"type", "x"}}));
               }),
               qorv_core::TypeError);
  EXPECT_EQ(qorv_test::run_task([&]() -> qorv_core::Task<std::string> { co_return (co_await state->get_console_mode()).str(); }),
            "activity");
  // Covers all three refused events, so not even a marker was sent before an error.
  EXPECT_TRUE(out->empty());
}

TEST(RealtimeConsoleOutputStreamer, PassesOnTextOnlyAndSharesTheModeWithOtherStreamers) {
  rs::output_streamer::ConsoleOutputStreamer first, second;
  EXPECT_NE(first.event_emitter, second.event_emitter);

  // The console streamer's own emitter prints; give the text path a collecting handler too.
  auto out = std::make_shared<Events>();
  // Added beside the printing handler, not in its place: both the captured output and this list
  // are checked.
  first.event_emitter->add_handler([out](const qorv_core::Event& e) -> qorv_core::Task<void> {
    out->push_back(e);
    co_return;
  });
  auto events_out = std::make_shared<Events>();
  rs::output_streamer::EventOutputStreamer events(realtime_test::collecting_emitter(events_out));
  testing::internal::CaptureStdout();
  qorv_test::run_task([&]() -> qorv_core::Task<void> {
    auto state = std::make_shared<RealtimeState>();
    co_await first.initialize(state);
    co_await events.initialize(state);
    for (const auto& event : {RealtimeEvent::output_audio("pcm"), RealtimeEvent::output_image("png"),
                              RealtimeEvent::output_text("Hello"), RealtimeEvent::activity("text_complete"),
                              RealtimeEvent::input_text("Bye")}) {
      // The order matters: the console streamer handles each event first and moves the shared
      // mode, so for "Hello" it emits the marker and the event streamer then finds the side
      // already showing.
      co_await first.handle(event);
      co_await events.handle(event);
    }
    co_await first.close();
  });
  // An open console streamer ignores audio, so the error shows that the initialisation check comes
  // before the event is sorted out.
  expect_not_initialized([&] { qorv_test::run_task([&] { return first.handle(RealtimeEvent::output_audio("pcm")); }); });
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed,
            "[assistant_transcription_start]\n[response] Hello\n[activity] {\"type\":\"text_complete\"}\n"
            "[user_transcription_start]\n[response] Bye\n");
  EXPECT_EQ(describe(*out), (std::vector<std::string>{"assistant_transcription_start", "response=Hello",
                                                      R"(activity={"type":"text_complete"})",
                                                      "user_transcription_start", "response=Bye"}));
  // The second streamer sees no change of side and emits no markers, but it does get the audio.
  EXPECT_EQ(describe(*events_out), (std::vector<std::string>{"response=pcm (audio)", "response=Hello",
                                                             R"(activity={"type":"text_complete"})", "response=Bye"}));
}

}  // namespace
