/*
 * Drives `OutputTransformerChain` with scripted transformers and a recording emitter to pin down
 * how outputs and events travel through it. An event enters through `emit` and is rewritten by the
 * transformers in order, with every resulting event going on separately, and what is left reaches
 * the chain's emitter. A whole output goes through `transform`, where each transformer gets the
 * reference that the one before it returned. The helpers record "type:value" strings, so a test
 * can compare whole call sequences as plain vectors. The later tests build chains from
 * configurations and use the library's real transformers.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/output_transformer.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod;
using namespace qorv_zavodizod::output_transformer;
using qorv_core::Event;
using schema::LMOutput;

Event event(std::string type, std::string value = "", std::optional<std::string> id = std::nullopt) {
  Event e;
  e.type = std::move(type);
  // Handed over as a C string, so the text ends at its first NUL.
  e.value = value.c_str();
  e.id = std::move(id);
  return e;
}

// Stands at the end of the chain and keeps what arrives, in order of arrival. Setting `fail_on`
// makes it throw for one event type; left unset, it accepts everything.
class RecordingEmitter : public qorv_core::EventEmitter {
 public:
  qorv_core::Task<void> emit(Event e) override {
    // The throw comes before the push, so a refused event leaves no entry in `seen`.
    if (fail_on && e.type == *fail_on) throw std::runtime_error("emitter failed");
    // A value that is not a string is recorded as empty text, so "bad:" can stand for an empty
    // string or for a value of another kind.
    seen.push_back(e.type + ":" + std::string(e.value.is_string() ? e.value.as_string().c_str() : ""));
    co_return;
  }
  std::vector<std::string> seen;
  std::optional<std::string> fail_on;
};

// Scripted transformer: records its calls; events are rewritten by `script`.
class ScriptedTransformer : public IdentityOutputTransformer {
 public:
  using Script = std::function<std::vector<Event>(const Event&)>;
  // `own` becomes the transformer's own emitter, separate from the one given to the chain. In
  // `script(std::move(script))` the outer name is the member and the inner one the parameter.
  explicit ScriptedTransformer(Script script, std::shared_ptr<qorv_core::EventEmitter> own = nullptr)
      : IdentityOutputTransformer(std::move(own)), script(std::move(script)) {}
  std::string_view class_name() const override { return "ScriptedTransformer"; }
  Script script;
  std::vector<std::string> calls;

 protected:
  // The call is recorded before the script runs, so it shows up even if the script throws. The
  // size of the returned vector decides what happens to the event: none drops it, one replaces it,
  // several split it.
  std::vector<Event> _transform_event(const Event& e) override {
    calls.push_back(e.type + ":" + std::string(e.value.is_string() ? e.value.as_string().c_str() : ""));
    return script(e);
  }
};

// Runs one `emit` as a task. The lambda captures both parameters by reference, so the task has to
// finish before this function returns; the tests rely on that too when they read `seen` straight
// afterwards. Exceptions from the chain come out here, where `EXPECT_THROW` can see them.
std::vector<std::string> run_emit(OutputTransformerChain& chain, Event e) {
  qorv_test::run_task([&]() -> qorv_core::Task<void> { co_await chain.emit(std::move(e)); });
  return {};
}

TEST(OutputTransformerChain, EmptyChainPassesOutputAndEventThrough) {
  auto emitter = std::make_shared<RecordingEmitter>();
  OutputTransformerChain chain({}, emitter);
  LMOutput output;
  output.add_text("hi");
  // The addresses are compared: with no transformers the caller gets back its own object, not a
  // copy.
  EXPECT_EQ(&chain.transform(output), &output);
  EXPECT_EQ(output.text(), "hi");
  run_emit(chain, event("response", "x"));
  EXPECT_EQ(emitter->seen, (std::vector<std::string>{"response:x"}));
}

TEST(OutputTransformerChain, SplitThenDropFansOutPerEvent) {
  auto emitter = std::make_shared<RecordingEmitter>();
  auto splitter = std::make_shared<ScriptedTransformer>(
      [](const Event& e) { return std::vector<Event>{event(e.type, "a"), event(e.type, "b")}; });
  // `as_string` needs a string value, which holds here because the splitter in front makes both
  // events from text.
  auto dropper = std::make_shared<ScriptedTransformer>([](const Event& e) {
    if (e.value.as_string() == "a") return std::vector<Event>{};
    return std::vector<Event>{event("response", "B")};
  });
  OutputTransformerChain chain({splitter, dropper}, emitter);
  run_emit(chain, event("response", "x"));
  // "response:x" is split into "a" and "b", and the dropper is called once for each. It removes
  // "a" and turns "b" into "B", so one of the two reaches the emitter.
  EXPECT_EQ(dropper->calls, (std::vector<std::string>{"response:a", "response:b"}));
  EXPECT_EQ(emitter->seen, (std::vector<std::string>{"response:B"}));
}

TEST(OutputTransformerChain, DroppedEventReachesNoLaterTransformerNorEmitter) {
  auto emitter = std::make_shared<RecordingEmitter>();
  auto dropper = std::make_shared<ScriptedTransformer>([](const Event&) { return std::vector<Event>{}; });
  auto second = std::make_shared<ScriptedTransformer>([](const Event& e) { return std::vector<Event>{e}; });
  OutputTransformerChain chain({dropper, second}, emitter);
  run_emit(chain, event("response", "x"));
  EXPECT_TRUE(second->calls.empty());
  EXPECT_TRUE(emitter->seen.empty());
}

TEST(OutputTransformerChain, EmitWithoutEmitterFailsBeforeAnyTransformer) {
  auto own = std::make_shared<RecordingEmitter>();
  // The transformer has an emitter of its own while the chain gets none, which shows that the
  // chain does not borrow one from its transformers.
  auto transformer = std::make_shared<ScriptedTransformer>([](const Event& e) { return std::vector<Event>{e}; }, own);
  OutputTransformerChain chain({transformer});
  try {
    run_emit(chain, event("response", "x"));
    FAIL() << "no error";
  } catch (const exceptions::ZavodizodValueError& e) {
    EXPECT_STREQ(e.what(),
                 "No event emitter is set, so events cannot be emitted. Set an event emitter on the transformer and "
                 "retry.");
    EXPECT_EQ(e.code(), "QORV-INF-VALIDATION");
  }
  // No recorded call means the emitter is checked before the first transformer runs, so an event
  // that cannot be delivered does not touch any transformer's state.
  EXPECT_TRUE(transformer->calls.empty());
  EXPECT_TRUE(own->seen.empty());
}

TEST(OutputTransformerChain, UsesItsOwnEmitterNotTheTransformers) {
  auto own = std::make_shared<RecordingEmitter>();
  auto chain_emitter = std::make_shared<RecordingEmitter>();
  auto chain = OutputTransformerChain::from_configs({}, chain_emitter);
  // `transformers` can be extended after the chain is built; the next `emit` runs the added one.
  chain->transformers.push_back(build_output_transformer(schema::OutputTransformerType::IDENTITY, own));
  run_emit(*chain, event("response", "x"));
  EXPECT_TRUE(own->seen.empty());
  EXPECT_EQ(chain_emitter->seen, (std::vector<std::string>{"response:x"}));
}

TEST(OutputTransformerChain, ErrorsPassUnchangedAndStopLaterEvents) {
  auto emitter = std::make_shared<RecordingEmitter>();
  emitter->fail_on = "bad";
  auto splitter = std::make_shared<ScriptedTransformer>(
      [](const Event&) { return std::vector<Event>{event("ok", "1"), event("bad"), event("ok", "2")}; });
  OutputTransformerChain chain({splitter}, emitter);
  EXPECT_THROW(run_emit(chain, event("response")), std::runtime_error);
  // "ok:1" was delivered before "bad" threw, and it is not taken back; the second "ok" never
  // reaches the emitter. Events are therefore sent one by one, not collected and sent at the end.
  EXPECT_EQ(emitter->seen, (std::vector<std::string>{"ok:1"}));

  auto thrower = std::make_shared<ScriptedTransformer>(
      [](const Event&) -> std::vector<Event> { throw exceptions::ZavodizodValueError("boom"); });
  OutputTransformerChain failing({thrower}, emitter);
  EXPECT_THROW(run_emit(failing, event("response")), exceptions::ZavodizodValueError);
  // The emitter is shared with the first half of the test, so a count of one means that the
  // throwing transformer let nothing new through.
  EXPECT_EQ(emitter->seen.size(), 1u);
}

TEST(OutputTransformerChain, MarkFirstChunkCallsOnce) {
  int calls = 0;
  // The emitter may be null here because `mark_first_chunk` only runs the callback and emits
  // nothing.
  OutputTransformerChain chain({}, nullptr, [&] { ++calls; });
  chain.mark_first_chunk();
  chain.mark_first_chunk();
  chain.mark_first_chunk();
  EXPECT_EQ(calls, 1);

  // With no callback set, the call does nothing.
  OutputTransformerChain without({});
  without.mark_first_chunk();

  int raised = 0;
  OutputTransformerChain raising({}, nullptr, [&] {
    ++raised;
    throw std::runtime_error("callback");
  });
  EXPECT_THROW(raising.mark_first_chunk(), std::runtime_error);
  // The callback is used up even when it throws: this second call neither throws nor counts, so a
  // failed callback is not tried again.
  raising.mark_first_chunk();
  EXPECT_EQ(raised, 1);

  // A call from inside the callback finds it cleared.
  int nested = 0;
  // The lambda is created before the chain it has to call exists, so it reaches the chain through
  // a pointer that is filled in before the first call. If the callback were cleared only after it
  // returned, the nested call would recurse without end.
  OutputTransformerChain* self = nullptr;
  OutputTransformerChain reentrant({}, nullptr, [&] {
    ++nested;
    self->mark_first_chunk();
  });
  self = &reentrant;
  reentrant.mark_first_chunk();
  EXPECT_EQ(nested, 1);
}

TEST(OutputTransformerChain, FromConfigsBuildsFreshTransformersInOrder) {
  EXPECT_TRUE(OutputTransformerChain::from_configs({})->transformers.empty());
  const std::vector<OutputTransformerConfig> configs = {OutputTransformerConfig::think_tag(),
                                                        OutputTransformerConfig::json()};
  auto a = OutputTransformerChain::from_configs(configs);
  auto b = OutputTransformerChain::from_configs(configs);
  ASSERT_EQ(a->transformers.size(), 2u);
  EXPECT_EQ(a->transformers[0]->class_name(), "ThinkTagOutputTransformer");
  EXPECT_EQ(a->transformers[1]->class_name(), "JSONOutputTransformer");
  // Two chains built from the same configurations share no transformer instance, so state held in
  // one chain cannot leak into the other.
  EXPECT_NE(a->transformers[0], b->transformers[0]);
  EXPECT_EQ(a->transformers[0]->event_emitter, nullptr);

  // The second entry is a valid record whose extra keyword the identity transformer does not take.
  // Making the record succeeds; the error comes from `from_configs`, which builds its transformers
  // at once.
  const std::vector<OutputTransformerConfig> bad = {OutputTransformerConfig::json(),
                                                    OutputTransformerConfig::from_config(utils::AnyMap{
                                                        {"type", "identity"}, {"extra", 1}})};
  EXPECT_THROW(OutputTransformerChain::from_configs(bad), qorv_core::TypeError);
}

// Returns a different output object than the one it was given.
class ReplacingTransformer : public IdentityOutputTransformer {
 public:
  std::string_view class_name() const override { return "ReplacingTransformer"; }
  // The input is ignored and a reference to a member is returned, so the result lives only as long
  // as this transformer and is overwritten by the next call. Clearing first keeps it at one item
  // however often it is called.
  LMOutput& transform(LMOutput&) override {
    replacement.outputs.clear();
    replacement.add_text("{\"replaced\": true}");
    return replacement;
  }
  LMOutput replacement;
};

TEST(OutputTransformerChain, TransformHandsEachResultToTheNext) {
  auto replacing = std::make_shared<ReplacingTransformer>();
  auto json = OutputTransformerConfig::json().build();
  OutputTransformerChain chain({replacing, json});
  LMOutput output;
  output.add_text("original");
  LMOutput& result = chain.transform(output);
  // The JSON transformer changed the replacement in place and returned it, so the chain's result
  // is not the caller's object. The caller's text stays as it was.
  EXPECT_EQ(&result, &replacing->replacement);
  ASSERT_EQ(result.outputs.size(), 1u);
  EXPECT_EQ(result.outputs[0].type, "structured");
  EXPECT_EQ(output.text(), "original");
}

TEST(OutputTransformerChain, ThinkTagThenJsonOnOutputAndStream) {
  auto emitter = std::make_shared<RecordingEmitter>();
  auto chain = OutputTransformerChain::from_configs(
      {OutputTransformerConfig::think_tag(), OutputTransformerConfig::json(),
       OutputTransformerConfig::event_filter({"response"})},
      emitter);
  LMOutput output;
  output.add_text("<think>plan</think>{\"a\": 1}");
  // The order matters. The think-tag step first splits the text into a thinking item and the text
  // `{"a": 1}`, which the JSON step then parses. With JSON first, the whole item would become the
  // structured object and the text before the brace, "plan" included, would be lost.
  LMOutput& result = chain->transform(output);
  EXPECT_EQ(&result, &output);
  ASSERT_EQ(output.outputs.size(), 2u);
  EXPECT_EQ(output.outputs[0].type, "thinking");
  EXPECT_EQ(output.outputs[1].type, "structured");

  // The think-tag transformer splits the stream; the filter keeps only the response block.
  run_emit(*chain, event("response", "<think>plan</think>answer"));
  // "answer" is not JSON but passes unchanged, since the JSON transformer works on whole outputs
  // and leaves events alone. The thinking events are produced and then filtered out. The filter
  // would also let "response_end" through, but none is expected after this single chunk.
  EXPECT_EQ(emitter->seen, (std::vector<std::string>{"response_start:", "response:answer"}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
