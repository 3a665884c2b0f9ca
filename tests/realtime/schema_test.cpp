/*
 * Checks the data types that realtime streamers exchange: how events are built and validated, what
 * the shared session state stores, how its termination signal wakes waiters, and how the event
 * queue treats a cancelled taker. The value tests compare results directly or inside run_task,
 * while the signal and queue tests start coroutines on an io_context and advance it step by step
 * with poll. That stepping matters, because a coroutine has to reach its wait before the test
 * signals or cancels it. The last test pins the types of some constants and the audio chunk size
 * computed from them.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "qorv_zavodizod/realtime/constants.hpp"
#include "qorv_zavodizod/realtime/event_queue.hpp"
#include "qorv_zavodizod/realtime/schema.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "realtime_test_kit.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
namespace rs = qorv_zavodizod::realtime_session;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::ValidationError;
using rs::schema::Bytes;
using rs::schema::RealtimeActivityType;
using rs::schema::RealtimeDataType;
using rs::schema::RealtimeEvent;
using rs::schema::RealtimeEventType;
using rs::schema::RealtimeState;

// Runs every ready handler, also after an earlier poll left the loop out of work.
void poll(asio::io_context& io) {
  // A context that ran out of work is stopped, and poll() would then return without running
  // handlers spawned since; restart clears that state.
  io.restart();
  io.poll();
}

TEST(RealtimeEvent, NamedConstructorsSetTypeDataTypeAndData) {
  struct Case {
    RealtimeEvent event;
    RealtimeEventType type;
    RealtimeDataType data_type;
    // Holds either a string or Bytes, so comparing it checks the kind of the data as well as its
    // content.
    rs::schema::RealtimeData data;
  };
  // The length is given because the first byte is zero; built from the literal alone, the string
  // would be empty.
  const std::string raw("\x00\xff\x10", 3);
  const Case cases[] = {
      {RealtimeEvent::activity(RealtimeActivityType::TERMINATION), RealtimeEventType::ACTIVITY,
       RealtimeDataType::TEXT, std::string("termination")},
      {RealtimeEvent::activity("custom_signal"), RealtimeEventType::ACTIVITY, RealtimeDataType::TEXT,
       std::string("custom_signal")},
      {RealtimeEvent::input_text("hi"), RealtimeEventType::INPUT, RealtimeDataType::TEXT, std::string("hi")},
      {RealtimeEvent::output_text(""), RealtimeEventType::OUTPUT, RealtimeDataType::TEXT, std::string()},
      {RealtimeEvent::input_audio(raw), RealtimeEventType::INPUT, RealtimeDataType::AUDIO, Bytes{raw}},
      {RealtimeEvent::output_audio(raw), RealtimeEventType::OUTPUT, RealtimeDataType::AUDIO, Bytes{raw}},
      {RealtimeEvent::input_image(raw), RealtimeEventType::INPUT, RealtimeDataType::IMAGE, Bytes{raw}},
      {RealtimeEvent::output_image(raw), RealtimeEventType::OUTPUT, RealtimeDataType::IMAGE, Bytes{raw}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event.type.str() + "/" + c.event.data_type.str());
    EXPECT_EQ(c.event.type, c.type);
    EXPECT_EQ(c.event.data_type, c.data_type);
    EXPECT_EQ(c.event.data, c.data);
    EXPECT_TRUE(c.event.metadata.empty());
  }
}

TEST(RealtimeEvent, MetadataIsPassedOnOrMadeNewPerEvent) {
  AnyMap given{{"role", "assistant"}};
  EXPECT_EQ(RealtimeEvent::output_text("x", given).metadata, given);
  EXPECT_TRUE(RealtimeEvent::output_text("x", AnyMap{}).metadata.empty());

  RealtimeEvent a = RealtimeEvent::input_text("a");
  RealtimeEvent b = RealtimeEvent::input_text("b");
  // Changes one event's map to show that the other has its own and that no default map is shared
  // between them.
  a.metadata.set("k", 1);
  EXPECT_TRUE(b.metadata.empty());
}

TEST(RealtimeEvent, TextValuesAreAcceptedAndOthersRefusedNamingTheField) {
  // The data type is left out here and has to come out as text.
  RealtimeEvent event = RealtimeEvent::from_values("output", std::string("x"));
  EXPECT_EQ(event.type, RealtimeEventType::OUTPUT);
  EXPECT_EQ(event.data_type, RealtimeDataType::TEXT);
  EXPECT_TRUE(event.metadata.empty());
  EXPECT_EQ(RealtimeEvent::from_values("input", Bytes{"a"}, "audio").data_type, RealtimeDataType::AUDIO);
  // No cross-check of the data's kind against the data type.
  EXPECT_EQ(RealtimeEvent::from_values("input", std::string("text"), "audio").data, rs::schema::RealtimeData("text"));

  // Each pair has one bad value beside a good one, so the error must name exactly the field at
  // fault: "speech" is reported under "type", and "video" under "data_type".
  for (auto [type, data_type, field] : {std::tuple{"speech", "text", "type"}, std::tuple{"input", "video", "data_type"}}) {
    try {
      RealtimeEvent::from_values(type, std::string("x"), data_type);
      ADD_FAILURE() << "accepted " << type << "/" << data_type;
    } catch (const ValidationError& e) {
      // An assertion that stops the test, since the next line reads the first error and needs it
      // to exist.
      ASSERT_EQ(e.errors().size(), 1u);
      EXPECT_EQ(e.errors()[0].loc, field);
    }
  }
}

TEST(RealtimeState, StartsAtDefaultsAndKeepsWhatIsSet) {
  qorv_test::run_task([]() -> qorv_core::Task<void> {
    RealtimeState state;
    EXPECT_FALSE(co_await state.get_interruption());
    EXPECT_EQ(co_await state.get_console_mode(), RealtimeEventType::ACTIVITY);
    EXPECT_TRUE((co_await state.get_session_handler()).is_null());
    // Read without co_await, unlike the other getters: the termination flag can be checked from
    // ordinary code, as the keyboard tests do after their loop has finished.
    EXPECT_FALSE(state.get_terminated());

    co_await state.set_interruption(true);
    EXPECT_TRUE(co_await state.get_interruption());
    co_await state.set_interruption(false);
    EXPECT_FALSE(co_await state.get_interruption());
    co_await state.set_console_mode(RealtimeEventType::INPUT);
    EXPECT_EQ(co_await state.get_console_mode(), RealtimeEventType::INPUT);

    auto handle = std::make_shared<int>(7);
    co_await state.set_session_handler(qorv_zavodizod::utils::Value::object(handle));
    // Comparing shared pointers compares addresses, so a copy that also held 7 would fail.
    EXPECT_EQ((co_await state.get_session_handler()).get_object<int>(), handle);  // the very object
    // Setting a null pointer clears the handler, and the getter then gives a null value again, as
    // it did at the start.
    co_await state.set_session_handler(nullptr);
    EXPECT_TRUE((co_await state.get_session_handler()).is_null());
  });
}

TEST(RealtimeState, MapConstructionValidatesFieldsAndIgnoresOthers) {
  // The text "output" is converted to an event type, and the unknown key is dropped without an
  // error.
  auto state = RealtimeState::model_validate(AnyMap{{"console_mode", "output"}, {"unknown", 1}});
  EXPECT_EQ(qorv_test::run_task([&]() -> qorv_core::Task<std::string> { co_return (co_await state->get_console_mode()).str(); }),
            "output");
  EXPECT_THROW(RealtimeState::model_validate(AnyMap{{"console_mode", "speaker"}}), ValidationError);
  // The text "yes" is not converted to a boolean; a value of the wrong kind is refused.
  EXPECT_THROW(RealtimeState::model_validate(AnyMap{{"interruption", "yes"}}), ValidationError);
}

TEST(RealtimeState, TerminationReleasesEveryWaiterOnceAndForAll) {
  asio::io_context io;
  // The second state gets no signal, which shows that termination belongs to one state object and
  // is not shared between them.
  RealtimeState state, other;
  int released = 0;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(io, [&]() -> qorv_core::Task<void> {
      co_await state.wait_terminated();
      ++released;
    }, asio::detached);
  // Brings both coroutines to their wait before the signal is set; otherwise the test would only
  // cover waits that start after it.
  poll(io);
  EXPECT_EQ(released, 0);
  state.set_terminated();
  // The repeated call must change nothing: the count below stays at 2, one release for each
  // waiter.
  state.set_terminated();
  poll(io);
  EXPECT_EQ(released, 2);
  EXPECT_TRUE(state.get_terminated());
  EXPECT_FALSE(other.get_terminated());
  // A wait that starts after the signal completes at once.
  asio::co_spawn(io, [&]() -> qorv_core::Task<void> {
    co_await state.wait_terminated();
    ++released;
  }, asio::detached);
  poll(io);
  EXPECT_EQ(released, 3);
}

TEST(RealtimeState, CancelledWaiterLeavesSignalAndOtherWaitersAlone) {
  asio::io_context io;
  RealtimeState state;
  asio::cancellation_signal cancel_first;
  bool first_cancelled = false, second_released = false;
  // Only this waiter is bound to the cancellation slot, so the emit below reaches it and not the
  // second one.
  asio::co_spawn(io, state.wait_terminated(),
                 asio::bind_cancellation_slot(cancel_first.slot(), [&](std::exception_ptr e) {
                   first_cancelled = qorv_core::is_cancellation(e);
                 }));
  // Becomes true only if the wait ended without an exception, so a cancellation that spilled over
  // to this waiter would make the final check fail.
  asio::co_spawn(io, state.wait_terminated(), [&](std::exception_ptr e) { second_released = !e; });
  poll(io);
  cancel_first.emit(asio::cancellation_type::terminal);
  poll(io);
  EXPECT_TRUE(first_cancelled);
  // Cancelling a waiter must not be taken for termination, or one abandoned wait would end the
  // whole session.
  EXPECT_FALSE(state.get_terminated());
  EXPECT_FALSE(second_released);
  state.set_terminated();
  poll(io);
  EXPECT_TRUE(second_released);
}

TEST(RealtimeEventQueue, KeepsOrderAndKeepsTheEventOfACancelledTaker) {
  asio::io_context io;
  rs::RealtimeEventQueue queue;
  asio::cancellation_signal cancel;
  bool cancelled = false;
  asio::co_spawn(io, [&]() -> qorv_core::Task<void> { co_await queue.get(); },
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   cancelled = qorv_core::is_cancellation(e);
                 }));
  // The taker has to be waiting inside get() before it is cancelled; otherwise the test would not
  // cover a registered waiter.
  poll(io);
  cancel.emit(asio::cancellation_type::terminal);
  poll(io);
  ASSERT_TRUE(cancelled);
  // Both events arrive after the cancellation. If the queue still counted the cancelled taker as
  // waiting, "a" could be handed to it and lost, and the second taker would not receive both.
  queue.put_nowait(RealtimeEvent::input_text("a"));
  queue.put_nowait(RealtimeEvent::input_text("b"));
  std::vector<std::string> taken;
  asio::co_spawn(io, [&]() -> qorv_core::Task<void> {
    for (int i = 0; i < 2; ++i) taken.push_back((co_await queue.get()).data_bytes());
  }, asio::detached);
  poll(io);
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(queue.empty());
}

TEST(RealtimeConstants, InputChunkIsAFloatingProductTruncatedTo3200Bytes) {
  using namespace rs::constants;
  // These checks run at compile time and fix the types, not the values: turning the chunk duration
  // into an integer, for example, would change the arithmetic below.
  static_assert(std::is_same_v<decltype(InputAudioConfig::SAMPLE_RATE), const int>);
  static_assert(std::is_same_v<decltype(InputAudioConfig::CHUNK_DURATION), const double>);
  static_assert(std::is_same_v<decltype(NoiseThreshold::SPIKE_RATIO), const double>);
  static_assert(std::is_same_v<decltype(InputImageConfig::MAX_CONSECUTIVE_READ_ERRORS), const int>);
  // The product becomes a double once the chunk duration is multiplied in, and the cast then drops
  // the fraction instead of rounding. A result just under 3200 would therefore give 3199 and fail
  // the check.
  const auto chunk = static_cast<int>(InputAudioConfig::SAMPLE_RATE * InputAudioConfig::CHANNELS *
                                      InputAudioConfig::CHUNK_DURATION * InputAudioConfig::BYTES_PER_SAMPLE);
  EXPECT_EQ(chunk, 3200);
}

}  // namespace
