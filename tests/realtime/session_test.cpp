/*
 * Runs realtime sessions on an io_context with scripted inputs and recording outputs, then judges
 * them by the exception start() ended with, the arguments _start received, the log and the
 * journal. Text from an input reaches the conversation's callback in EchoSession, which queues the
 * text and an echo; the output streamers take these from the queue and write lines to the journal.
 * Streamers of one run share one journal, so the position of a line in it proves order between
 * streamers. Switches on EchoSession must be set before start() is called, because _start reads
 * them.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/realtime/input_streamer.hpp"
#include "qorv_zavodizod/realtime/output_streamer.hpp"
#include "qorv_zavodizod/realtime/realtime_session.hpp"
#include "realtime_test_kit.hpp"
#include "support/run_task.hpp"

namespace {

namespace asio = boost::asio;
namespace rs = qorv_zavodizod::realtime_session;
using qorv_zavodizod::exceptions::ZavodizodNotImplementedError;
using qorv_zavodizod::exceptions::ZavodizodValueError;
using realtime_test::Journal;
using realtime_test::RecordingOutput;
using realtime_test::ScriptedInput;
using rs::InputStreamers;
using rs::OutputStreamers;
using rs::schema::RealtimeActivityType;
using rs::schema::RealtimeEvent;
using rs::schema::RealtimeState;
using After = ScriptedInput::After;

// The name must stay equal to the session's own logger name: the checks that expect no message
// would also hold for a name nobody logs to.
constexpr const char* kSessionLogger = "qorv_zavodizod.realtime_session.realtime_session";
constexpr const char* kEnded = "Conversation ended successfully.";

RealtimeEvent text(const char* t) { return RealtimeEvent::input_text(t); }
RealtimeEvent quit() { return RealtimeEvent::activity(RealtimeActivityType::TERMINATION); }

// A provider that shows each input text as the user's transcription and answers "echo: <text>".
class EchoSession : public rs::BaseRealtimeSession {
 public:
  explicit EchoSession(std::optional<qorv_core::RetryConfig> config = std::nullopt) : BaseRealtimeSession(config) {}

  // Holds shared pointers, so the streamers and state of a finished start() stay alive here and
  // can be compared by address afterwards.
  struct Call {
    InputStreamers inputs;
    OutputStreamers outputs;
    std::shared_ptr<RealtimeState> state;
  };
  std::vector<Call> calls;
  // Counts down by one per thrown attempt: with 1, the first _start throws and the second goes on.
  int failing_attempts = 0;
  // When set, _start only records its arguments.
  bool record_only = false;
  bool call_base = false;
  std::vector<rs::RealtimeConversation::TaskFn> provider_tasks;
  // Runs as a provider task with the conversation's output queue and state.
  std::function<qorv_core::Task<void>(rs::RealtimeEventQueue&, RealtimeState&)> producer;

 protected:
  // Acts as one attempt. The arguments are recorded first, so an attempt that throws is counted
  // too; the simulated failure comes before the record_only return, so both switches can be
  // combined to fail once and then return without a conversation.
  qorv_core::Task<void> _start(InputStreamers inputs, OutputStreamers outputs,
                               std::shared_ptr<RealtimeState> state) override {
    calls.push_back({inputs, outputs, state});
    if (call_base) co_await BaseRealtimeSession::_start(inputs, outputs, state);
    if (failing_attempts > 0) {
      --failing_attempts;
      throw std::runtime_error("connection lost");
    }
    if (record_only) co_return;
    rs::RealtimeConversation conversation(inputs, outputs, state);
    auto output = conversation.output_queue();
    // A copy, because the producer is appended below: adding it to the member would leave one more
    // producer behind after each attempt.
    auto tasks = provider_tasks;
    // The producer takes references, so output and state are kept in the closure as well as in
    // this frame, which waits for run() to end.
    if (producer) tasks.push_back([this, output, state] { return producer(*output, *state); });
    co_await conversation.run(
        [output](RealtimeEvent event) -> qorv_core::Task<void> {
          // The user's own text is queued before the echo, which gives the journal "input:hi" and
          // then "output:echo: hi" for a typed "hi".
          output->put_nowait(event);
          output->put_nowait(RealtimeEvent::output_text("echo: " + event.data_bytes()));
          co_return;
        },
        tasks);
  }
};

struct Outcome {
  std::exception_ptr error;
  bool done = false;
  std::string describe() const { return error ? qorv_core::describe_exception(error) : "returned"; }
};

// Starts the session and runs the loop until start() ends; `cancel` may be emitted by the test.
Outcome start_session(EchoSession& session, std::optional<InputStreamers> inputs, std::optional<OutputStreamers> outputs,
                      asio::cancellation_signal* cancel = nullptr, std::chrono::milliseconds cancel_after = {}) {
  asio::io_context io;
  Outcome outcome;
  asio::cancellation_signal local;
  asio::cancellation_signal& signal = cancel ? *cancel : local;
  // The handler writes to outcome by reference. That holds because io.run() below returns only
  // when no work is left, before outcome goes out of scope.
  asio::co_spawn(io, session.start(std::move(inputs), std::move(outputs)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   outcome.error = e;
                   outcome.done = true;
                 }));
  asio::steady_timer timer(io, cancel_after);
  // The wait is started only for a caller that passes a signal. It keeps io.run() busy until it
  // expires, so start() may have ended by then; done stops a late emit.
  if (cancel) timer.async_wait([&](boost::system::error_code ec) {
    if (!ec && !outcome.done) cancel->emit(asio::cancellation_type::terminal);
  });
  io.run();
  return outcome;
}

TEST(RealtimeSession, SuppliesDefaultStreamersAndANewStatePerStart) {
  EchoSession session;
  // _start returns before it builds a conversation, so the default keyboard streamer is made but
  // not run.
  session.record_only = true;
  ASSERT_EQ(start_session(session, std::nullopt, std::nullopt).describe(), "returned");
  ASSERT_EQ(start_session(session, std::nullopt, std::nullopt).describe(), "returned");
  ASSERT_EQ(session.calls.size(), 2u);
  for (const auto& call : session.calls) {
    ASSERT_EQ(call.inputs.size(), 1u);
    ASSERT_EQ(call.outputs.size(), 1u);
    auto keyboard = std::dynamic_pointer_cast<rs::input_streamer::KeyboardInputStreamer>(call.inputs[0]);
    ASSERT_NE(keyboard, nullptr);
    EXPECT_EQ(keyboard->quit_cmd, "/quit");
    EXPECT_NE(std::dynamic_pointer_cast<rs::output_streamer::ConsoleOutputStreamer>(call.outputs[0]), nullptr);
    EXPECT_FALSE(call.state->get_terminated());
  }
  // Both recorded calls still own their objects, so equal addresses could only mean a shared
  // object, not memory that was freed and used again.
  EXPECT_NE(session.calls[0].state, session.calls[1].state);
  EXPECT_NE(session.calls[0].inputs[0], session.calls[1].inputs[0]);
  EXPECT_NE(session.calls[0].outputs[0], session.calls[1].outputs[0]);

  // Given lists reach _start as they are.
  auto journal = std::make_shared<Journal>();
  InputStreamers inputs{std::make_shared<ScriptedInput>("in", journal, std::vector<RealtimeEvent>{})};
  OutputStreamers outputs{std::make_shared<RecordingOutput>("out", journal)};
  ASSERT_EQ(start_session(session, inputs, outputs).describe(), "returned");
  EXPECT_EQ(session.calls[2].inputs, inputs);
  EXPECT_EQ(session.calls[2].outputs, outputs);
}

// A missing list asks for defaults, but a list that is present and empty is an error, even when
// the other side is missing or filled.
TEST(RealtimeSession, RefusesEmptyListsBeforeAnythingIsMade) {
  auto journal = std::make_shared<Journal>();
  InputStreamers some_inputs{std::make_shared<ScriptedInput>("in", journal, std::vector<RealtimeEvent>{})};
  struct Case {
    std::optional<InputStreamers> inputs;
    std::optional<OutputStreamers> outputs;
  };
  for (const auto& c : {Case{InputStreamers{}, std::nullopt}, Case{InputStreamers{}, OutputStreamers{}},
                        Case{std::nullopt, OutputStreamers{}}, Case{some_inputs, OutputStreamers{}}}) {
    EchoSession session;
    Outcome outcome = start_session(session, c.inputs, c.outputs);
    try {
      std::rethrow_exception(outcome.error);
    } catch (const ZavodizodValueError& e) {
      EXPECT_EQ(e.str(), "IO streamers cannot be empty. Provide at least one IO streamer and retry.");
      EXPECT_EQ(e.code(), "QORV-INF-VALIDATION");
    } catch (...) {
      ADD_FAILURE() << outcome.describe();
    }
    // _start records each call on entry, so an empty list shows that the refusal came before the
    // first attempt.
    EXPECT_TRUE(session.calls.empty());
  }
}

TEST(RealtimeSession, RetryConfigurationAndRetriedAttemptsShareListsAndState) {
  EchoSession plain;
  EXPECT_EQ(plain.retry_config.timeout, 3600.0);
  EXPECT_EQ(plain.retry_config.max_retries, 0);

  qorv_core::RetryConfig config;
  // Two retries are allowed but one is used: attempt one throws, attempt two returns, so two calls
  // are recorded and not three.
  config.max_retries = 2;
  config.base_delay = 0.0;
  config.retry_on_exceptions = {[](const std::exception_ptr&) { return true; }};
  EchoSession session(config);
  EXPECT_EQ(session.retry_config.max_retries, 2);
  session.failing_attempts = 1;
  session.record_only = true;
  ASSERT_EQ(start_session(session, std::nullopt, std::nullopt).describe(), "returned");
  ASSERT_EQ(session.calls.size(), 2u);
  EXPECT_EQ(session.calls[0].state, session.calls[1].state);
  EXPECT_EQ(session.calls[0].inputs, session.calls[1].inputs);
  EXPECT_EQ(session.calls[0].outputs, session.calls[1].outputs);

  EchoSession base_body;
  base_body.call_base = true;
  Outcome outcome = start_session(base_body, std::nullopt, std::nullopt);
  EXPECT_THROW(std::rethrow_exception(outcome.error), ZavodizodNotImplementedError);
}

TEST(RealtimeSession, ConversationRunsUntilTerminationThenClosesEverything) {
  qorv_core::testing::LogCapture logs;
  auto journal = std::make_shared<Journal>();
  EchoSession session;
  auto typist =
      std::make_shared<ScriptedInput>("typist", journal, std::vector<RealtimeEvent>{text("hi"), text("bye"), quit()});
  // Holds the quit back until the last output in the list has the last echo. A quit that came
  // earlier could end the conversation with events still undelivered.
  typist->quit_when = [journal] { return journal->has("log output:echo: bye"); };
  // Three kinds of input: one that quits, one that stays open and one that has finished. The
  // finished one must not end the conversation, since both typed texts still have to be echoed.
  InputStreamers inputs{
      typist, std::make_shared<ScriptedInput>("mic", journal, std::vector<RealtimeEvent>{}, After::wait),
      std::make_shared<ScriptedInput>("file", journal, std::vector<RealtimeEvent>{}, After::end)};
  OutputStreamers outputs{std::make_shared<RecordingOutput>("screen", journal),
                          std::make_shared<RecordingOutput>("log", journal)};
  Outcome outcome = start_session(session, inputs, outputs);
  EXPECT_EQ(outcome.describe(), "returned");

  // rfind with position 0 can match only at the start of the line, so this picks the lines of the
  // screen streamer without its closing line.
  std::vector<std::string> shown;
  for (const auto& line : journal->lines)
    if (line.rfind("screen ", 0) == 0 && line != "screen closed") shown.push_back(line);
  EXPECT_EQ(shown, (std::vector<std::string>{"screen input:hi", "screen output:echo: hi", "screen input:bye",
                                             "screen output:echo: bye"}));
  // Every event reaches the outputs in list order.
  EXPECT_LT(journal->index("screen input:hi"), journal->index("log input:hi"));
  EXPECT_LT(journal->index("log input:hi"), journal->index("screen output:echo: hi"));
  // Tasks are stopped before any streamer closes; inputs close first, then outputs, in order.
  for (const char* name : {"typist", "mic", "file"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(journal->has(std::string(name) + " closed"));
    // The typist is the first to close, so being stopped before that line means being stopped
    // before any close; the order of the closes is checked below.
    EXPECT_LT(journal->index(std::string(name) + " stopped"), journal->index("typist closed"));
  }
  EXPECT_LT(journal->index("typist closed"), journal->index("mic closed"));
  EXPECT_LT(journal->index("file closed"), journal->index("screen closed"));
  EXPECT_LT(journal->index("screen closed"), journal->index("log closed"));
  EXPECT_EQ(logs.messages(kSessionLogger), std::vector<std::string>{kEnded});
}

// Every way a conversation can end other than the termination activity: what start() raises,
// and that all streamers were closed after their tasks had stopped.
TEST(RealtimeSession, FailuresCancellationAndTimeLimitAreNeverASuccessfulEnd) {
  // One way to end badly. setup may be null; typist_after says what the typist does once typed is
  // used up; check receives the exception that start() ended with.
  struct Case {
    const char* name;
    std::function<void(EchoSession&)> setup;
    std::vector<RealtimeEvent> typed;
    After typist_after;
    std::string screen_fails_on;
    bool cancel_from_outside;
    std::function<void(const std::exception_ptr&)> check;
  };
  // Builds a checker for a std::runtime_error with exactly this message. The text is captured by
  // value, because the checker is stored in the table and runs after this call has returned.
  auto is_error = [](std::string what) {
    return [what](const std::exception_ptr& e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::runtime_error& r) {
        EXPECT_EQ(std::string(r.what()), what);
      } catch (...) {
        ADD_FAILURE() << qorv_core::describe_exception(e);
      }
    };
  };
  const Case cases[] = {
      {"an input streamer fails", nullptr, {text("hi")}, After::fail, "", false, is_error("typist broke")},
      {"an output streamer fails", nullptr, {text("hi")}, After::wait, "echo: hi", false,
       is_error("screen cannot show it")},
      {"a provider task fails",
       [](EchoSession& s) {
         s.provider_tasks.push_back([]() -> qorv_core::Task<void> {
           co_await realtime_test::sleep_for(std::chrono::milliseconds(5));
           throw std::runtime_error("socket closed");
         });
       },
       {}, After::wait, "", false, is_error("socket closed")},
      {"cancelled from outside", nullptr, {text("hi")}, After::wait, "", true,
       [](const std::exception_ptr& e) { EXPECT_TRUE(qorv_core::is_cancellation(e)); }},
      {"time limit", [](EchoSession& s) { s.retry_config.timeout = 0.05; }, {text("hi")}, After::wait, "", false,
       [](const std::exception_ptr& e) { EXPECT_THROW(std::rethrow_exception(e), qorv_core::TimeoutError); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qorv_core::testing::LogCapture logs;
    auto journal = std::make_shared<Journal>();
    EchoSession session;
    // Has to come before start_session: it changes provider_tasks or retry_config, which the
    // session uses when it runs. Only two of the cases need it, the rest leave it null.
    if (c.setup) c.setup(session);
    InputStreamers inputs{std::make_shared<ScriptedInput>("typist", journal, c.typed, c.typist_after),
                          std::make_shared<ScriptedInput>("mic", journal, std::vector<RealtimeEvent>{})};
    OutputStreamers outputs{std::make_shared<RecordingOutput>("screen", journal, false, c.screen_fails_on),
                            std::make_shared<RecordingOutput>("log", journal)};
    asio::cancellation_signal cancel;
    Outcome outcome = start_session(session, inputs, outputs, c.cancel_from_outside ? &cancel : nullptr,
                                    std::chrono::milliseconds(30));
    // done separates a start() that ended from a loop that ran out of work first, which the null
    // error alone would not show.
    ASSERT_TRUE(outcome.done);
    ASSERT_TRUE(outcome.error) << "reported as a finished conversation";
    c.check(outcome.error);
    for (const char* name : {"typist", "mic"}) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(journal->has(std::string(name) + " closed"));
      EXPECT_LT(journal->index(std::string(name) + " stopped"), journal->index("typist closed"));
    }
    EXPECT_TRUE(journal->has("screen closed"));
    EXPECT_TRUE(journal->has("log closed"));
    // Neither the success line nor a close failure may appear: the failure is reported through the
    // exception alone.
    EXPECT_TRUE(logs.messages(kSessionLogger).empty());
  }
  // A failing output streamer keeps the event from the streamers after it.
  auto journal = std::make_shared<Journal>();
  EchoSession session;
  start_session(session,
                InputStreamers{std::make_shared<ScriptedInput>("typist", journal, std::vector<RealtimeEvent>{text("hi")})},
                OutputStreamers{std::make_shared<RecordingOutput>("screen", journal, false, "hi"),
                                std::make_shared<RecordingOutput>("log", journal)});
  EXPECT_FALSE(journal->has("log input:hi"));
}

// Closing goes on past a failure: one exception can be raised from start(), the other is logged.
TEST(RealtimeSession, AFailingCloseLeavesNoStreamerOpen) {
  qorv_core::testing::LogCapture logs;
  auto journal = std::make_shared<Journal>();
  EchoSession session;
  InputStreamers inputs{
      std::make_shared<ScriptedInput>("typist", journal, std::vector<RealtimeEvent>{quit()}, After::wait, true),
      std::make_shared<ScriptedInput>("mic", journal, std::vector<RealtimeEvent>{})};
  OutputStreamers outputs{std::make_shared<RecordingOutput>("screen", journal, true),
                          std::make_shared<RecordingOutput>("log", journal)};
  Outcome outcome = start_session(session, inputs, outputs);
  // The conversation finished, but a streamer could not be closed: not a clean end.
  try {
    std::rethrow_exception(outcome.error);
  } catch (const std::runtime_error& e) {
    // The typist closes before the screen, so its failure is the one raised; the screen's is left
    // for the log.
    EXPECT_STREQ(e.what(), "typist close failed");
  } catch (...) {
    ADD_FAILURE() << outcome.describe();
  }
  for (const char* name : {"typist closed", "mic closed", "screen closed", "log closed"}) EXPECT_TRUE(journal->has(name)) << name;
  const auto lines = logs.messages(kSessionLogger);
  // One line for two failures: the raised one is not logged again, and the success line is absent.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Failed to close 'RecordingOutput'"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("screen close failed"), std::string::npos) << lines[0];

  // When the conversation itself failed, that failure is raised and the close failure logged.
  logs.clear();
  journal = std::make_shared<Journal>();
  outcome = start_session(
      session, InputStreamers{std::make_shared<ScriptedInput>("typist", journal, std::vector<RealtimeEvent>{}, After::fail)},
      OutputStreamers{std::make_shared<RecordingOutput>("screen", journal, true)});
  EXPECT_EQ(outcome.describe(), "std::runtime_error: typist broke");
  EXPECT_TRUE(journal->has("screen closed"));
  ASSERT_EQ(logs.messages(kSessionLogger).size(), 1u);
  EXPECT_NE(logs.messages(kSessionLogger)[0].find("screen close failed"), std::string::npos);
}

// Barge-in holds back the model's output, never what the user said.
TEST(RealtimeSession, InterruptionDropsOutputUntilTheInterruptionActivity) {
  auto journal = std::make_shared<Journal>();
  EchoSession session;
  // Sends a fixed sequence: with the flag set, the model's text and audio are dropped, while the
  // user's text and the text_complete activity pass. The interruption activity passes too and
  // clears the flag, so "kept" gets through.
  session.producer = [](rs::RealtimeEventQueue& output, RealtimeState& state) -> qorv_core::Task<void> {
    co_await state.set_interruption(true);
    output.put_nowait(RealtimeEvent::output_text("dropped"));
    output.put_nowait(RealtimeEvent::output_audio("dropped audio"));
    output.put_nowait(RealtimeEvent::input_text("heard"));
    output.put_nowait(RealtimeEvent::activity("text_complete"));
    output.put_nowait(RealtimeEvent::activity(RealtimeActivityType::INTERRUPTION));
    output.put_nowait(RealtimeEvent::output_text("kept"));
    // Keeps this task unfinished, so the end comes from the typist's quit; start() then returns
    // without waiting out the hour.
    co_await realtime_test::sleep_for(std::chrono::hours(1));
  };
  auto typist = std::make_shared<ScriptedInput>("typist", journal, std::vector<RealtimeEvent>{quit()});
  typist->quit_when = [journal] { return journal->has("screen output:kept"); };
  InputStreamers inputs{typist};
  OutputStreamers outputs{std::make_shared<RecordingOutput>("screen", journal)};
  EXPECT_EQ(start_session(session, inputs, outputs).describe(), "returned");
  std::vector<std::string> shown;
  for (const auto& line : journal->lines)
    if (line.rfind("screen ", 0) == 0 && line != "screen closed") shown.push_back(line);
  EXPECT_EQ(shown, (std::vector<std::string>{"screen input:heard", "screen activity:text_complete",
                                             "screen activity:interruption", "screen output:kept"}));
  EXPECT_FALSE(qorv_test::run_task([&] { return session.calls.at(0).state->get_interruption(); }));
}

// Several threads run the caller's loop; the conversation still runs on one strand, so the
// streamers' unsynchronised journal is never touched by two threads at once (checked under
// ThreadSanitizer).
TEST(RealtimeSession, RunsOnOneStrandWhateverThreadsRunTheLoop) {
  auto journal = std::make_shared<Journal>();
  EchoSession session;
  InputStreamers inputs;
  for (const char* name : {"a", "b", "c"}) {
    std::vector<RealtimeEvent> typed;
    for (int i = 0; i < 20; ++i) typed.push_back(text(name));
    inputs.push_back(std::make_shared<ScriptedInput>(name, journal, typed, After::end));
  }
  session.producer = [journal](rs::RealtimeEventQueue&, RealtimeState&) -> qorv_core::Task<void> {
    // Ends the conversation once every typed line has been echoed.
    for (;;) {
      // Suspending here gives the strand back, so the streamers can go on between two counts.
      co_await realtime_test::sleep_for(std::chrono::milliseconds(1));
      int echoed = 0;
      // A match adds 1 and a mismatch 0. The prefix takes in the echoes but not the "out input:"
      // lines, which would double the count.
      for (const auto& line : journal->lines) echoed += line.rfind("out output:echo: ", 0) == 0;
      // Three inputs with 20 lines each make 60. No input sends a quit, so an exception ends the
      // run, with a message that tells it from a real failure.
      if (echoed == 60) throw std::runtime_error("all echoed");
    }
  };
  OutputStreamers outputs{std::make_shared<RecordingOutput>("out", journal)};
  asio::io_context io(4);
  Outcome outcome;
  // The handler may run on any of the four threads. outcome needs no lock, since it is read only
  // after the joins.
  asio::co_spawn(io, session.start(inputs, outputs), [&](std::exception_ptr e) {
    outcome.error = e;
    outcome.done = true;
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(outcome.describe(), "std::runtime_error: all echoed");
  EXPECT_TRUE(journal->has("out closed"));
}

// The owner drops its session as soon as start() is spawned: the session lives until start()
// ends, then goes.
TEST(RealtimeSession, ASessionDroppedByItsOwnerLivesUntilStartEnds) {
  auto journal = std::make_shared<Journal>();
  auto session = std::make_shared<EchoSession>();
  std::weak_ptr<EchoSession> watch = session;
  auto typist = std::make_shared<ScriptedInput>("typist", journal, std::vector<RealtimeEvent>{text("hi"), quit()});
  typist->quit_when = [journal] { return journal->has("out output:echo: hi"); };
  asio::io_context io;
  Outcome outcome;
  asio::co_spawn(io, session->start(InputStreamers{typist}, OutputStreamers{std::make_shared<RecordingOutput>("out", journal)}),
                 [&](std::exception_ptr e) {
                   outcome.error = e;
                   outcome.done = true;
                 });
  // Dropped before io.run(), so no part of the conversation has run yet: start() itself must
  // already hold ownership, not take it later from inside the loop.
  session.reset();
  io.run();
  EXPECT_EQ(outcome.describe(), "returned");
  EXPECT_TRUE(journal->has("out output:echo: hi"));
  // Ownership must also end with start(): nothing left behind by the finished coroutine may keep
  // the session.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
