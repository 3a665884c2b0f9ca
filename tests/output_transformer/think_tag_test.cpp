/*
 * Checks how think-tag blocks are split out of model text, both in a finished output and event by
 * event. The output tests transform an LMOutput in place and compare it through describe. The
 * stream tests feed events to one transformer, which remembers the open block from one event to
 * the next, and StreamRecorder turns the resulting events into strings with stable letters for
 * ids. The last test goes through emit, which sends the same events to an emitter and throws when
 * there is none.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/output_transformer.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace qorv_zavodizod;
using output_transformer::ThinkTagOutputTransformer;
using schema::LMOutput;
using schema::LMOutputItem;

// "T:text" for a TEXT item, "H:thinking" for a THINKING item, "?" otherwise.
std::vector<std::string> describe(const LMOutput& output) {
  std::vector<std::string> out;
  for (const auto& item : output.outputs) {
    // std::get throws if the item holds another alternative than its type string names, so a
    // mislabelled item fails the test instead of printing a wrong text.
    if (item.type == "text") out.push_back("T:" + std::get<std::string>(item.output));
    else if (item.type == "thinking") out.push_back("H:" + std::get<schema::Thinking>(item.output).thinking);
    else out.push_back("?" + item.type);
  }
  return out;
}

// Each entry of texts becomes one text item. Expected lists the items of the whole output
// afterwards, so one text may give no item or several.
struct OutputCase {
  std::vector<std::string> texts;
  std::vector<std::string> expected;
};

// Empty pieces are dropped, so a lone opening tag leaves no item, while a piece of three spaces is
// kept. Inside a block a second opening tag is plain thinking text, and outside one a closing tag
// is plain text. Tags match by exact case.
TEST(ThinkTagOutput, SplitsTextItems) {
  const std::vector<OutputCase> cases = {
      {{"<think>I'm thinking...</think>I'm responding..."}, {"H:I'm thinking...", "T:I'm responding..."}},
      {{"X<think>Y</think>Z"}, {"T:X", "H:Y", "T:Z"}},
      {{"a<think>b</think>c<think>d</think>e"}, {"T:a", "H:b", "T:c", "H:d", "T:e"}},
      {{"plain"}, {"T:plain"}},
      {{"X<think>Y"}, {"T:X", "H:Y"}},
      {{"X</think>Y"}, {"T:X</think>Y"}},
      {{"<think>X<think>Y</think>Z"}, {"H:X<think>Y", "T:Z"}},
      {{"<think></think>X"}, {"T:X"}},
      {{""}, {}},
      {{"<think>"}, {}},
      {{"<think>a</think>\nb"}, {"H:a", "T:\nb"}},
      {{"<think>a</think>   <think>b</think>"}, {"H:a", "T:   ", "H:b"}},
      {{"<THINK>a</THINK>"}, {"T:<THINK>a</THINK>"}},
      // Each item is split on its own: an unclosed block does not continue into the next item.
      {{"<think>a", "b</think>c"}, {"H:a", "T:b</think>c"}},
  };
  for (const auto& c : cases) {
    LMOutput output;
    for (const auto& t : c.texts) output.add_text(t);
    ThinkTagOutputTransformer transformer;
    LMOutput& result = transformer.transform(output);
    // The addresses must match: transform edits its argument and returns a reference to it, so
    // reading output below sees the result.
    EXPECT_EQ(&result, &output);
    EXPECT_EQ(describe(output), c.expected) << c.texts.front();
  }
}

// Splitting the middle text gives two items in its place, so the structured item moves from index
// 2 to 3 but stays last. Tags inside a thinking or structured item are left alone.
TEST(ThinkTagOutput, OtherItemsKeepTheirPlaces) {
  LMOutput output;
  schema::Thinking thinking;
  thinking.thinking = "<think>x</think>";
  output.add_thinking(thinking);
  output.add_text(std::string("a<think>b"));
  output.add_structured(utils::AnyMap{{"k", std::string("<think>")}});
  ThinkTagOutputTransformer transformer;
  transformer.transform(output);
  EXPECT_EQ(describe(output), (std::vector<std::string>{"H:<think>x</think>", "T:a", "H:b", "?structured"}));
}

// Stream events are written "<type>[<block>]:<value>", with block ids replaced by letters in
// order of first appearance, so that a fresh id shows as a new letter.
class StreamRecorder {
 public:
  // Feeds one event and returns what came out of it. The letters outlive the call, so an id that
  // continues from an earlier event shows the same letter again.
  std::vector<std::string> run(ThinkTagOutputTransformer& transformer, const qorv_core::Event& event) {
    std::vector<std::string> out;
    for (const auto& e : transformer.transform_event(event)) {
      std::string label;
      if (e.id) {
        // The candidate letter is built before the insertion, from the ids known so far: the first
        // id gets A, the next new one B. A known id keeps its letter because try_emplace does not
        // overwrite.
        auto [it, inserted] = letters_.try_emplace(*e.id, std::string(1, char('A' + letters_.size())));
        // The letters hide the ids from the expected strings, so their length is checked here.
        EXPECT_EQ(e.id->size(), 36u);
        label = it->second;
      }
      // A value that is not a string and an empty string both print without a colon, as in
      // thinking_start[A].
      const std::string value = e.value.is_string() ? std::string(e.value.as_string()) : "";
      out.push_back(e.type + "[" + label + "]" + (value.empty() ? "" : ":" + value));
    }
    return out;
  }

 private:
  std::map<std::string, std::string> letters_;
};

using Seq = std::vector<std::vector<std::string>>;

qorv_core::Event content(const std::string& text) { return schema::ResponseEvent::content(std::nullopt, text); }
// If the transformer passed the id "incoming" on, its 8 characters would fail the length check in
// StreamRecorder::run.
qorv_core::Event end() { return schema::ResponseEvent::end("incoming"); }
qorv_core::Event start() { return schema::ResponseEvent::start("incoming"); }

// Expected holds one inner list for each entry of events, and an empty list where that event
// yields nothing.
struct StreamCase {
  std::string name;
  std::vector<qorv_core::Event> events;
  Seq expected;
};

// An incoming start yields nothing; a response block opens with its first text. An end closes the
// block that is open, so after an unclosed thinking block it gives thinking_end, and a second end
// gives nothing. Tags are matched within one event: the two halves of a cut tag come out as
// response text.
TEST(ThinkTagStream, EventSequences) {
  const std::vector<StreamCase> cases = {
      {"blocks across events",
       {content("<think>"), content("I'm thinking..."), content("leading text</think>trailing text"),
        content("I'm responding..."), end()},
       {{"thinking_start[A]"},
        {"thinking[A]:I'm thinking..."},
        {"thinking[A]:leading text", "thinking_end[A]", "response_start[B]", "response[B]:trailing text"},
        {"response[B]:I'm responding..."},
        {"response_end[B]"}}},
      {"one event with both blocks",
       {content("X<think>Y</think>Z")},
       {{"response_start[A]", "response[A]:X", "response_end[A]", "thinking_start[B]", "thinking[B]:Y",
         "thinking_end[B]", "response_start[C]", "response[C]:Z"}}},
      {"tag cut across events",
       {content("a<thi"), content("nk>b")},
       {{"response_start[A]", "response[A]:a<thi"}, {"response[A]:nk>b"}}},
      {"empty content and start events",
       {start(), content(""), start()},
       {{}, {}, {}}},
      {"end while thinking",
       {content("<think>x"), end(), end()},
       {{"thinking_start[A]", "thinking[A]:x"}, {"thinking_end[A]"}, {}}},
      {"empty thinking block",
       {content("<think></think>")},
       {{"thinking_start[A]", "thinking_end[A]"}}},
      {"new response block after end",
       {content("a"), end(), content("b"), end()},
       {{"response_start[A]", "response[A]:a"}, {"response_end[A]"}, {"response_start[B]", "response[B]:b"},
        {"response_end[B]"}}},
      {"stray closing tag is response text",
       {content("a</think>b")},
       {{"response_start[A]", "response[A]:a</think>b"}}},
  };
  for (const auto& c : cases) {
    ThinkTagOutputTransformer transformer;
    // Recorder and transformer both last for the whole case, since block state and letters must
    // carry over from event to event.
    StreamRecorder recorder;
    Seq got;
    for (const auto& e : c.events) got.push_back(recorder.run(transformer, e));
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The first event leaves a thinking block open. A thinking event and a code event must then come
// back as one equal event, even with a tag as the value, and leave the open block and its id as
// they were.
TEST(ThinkTagStream, OtherEventsPassUnchangedMidBlock) {
  ThinkTagOutputTransformer transformer;
  transformer.transform_event(content("<think>a"));
  // This is a copy, so a later change of the member shows in the comparison at the end.
  const std::string open_id = transformer.thinking_id;
  for (const qorv_core::Event& other :
       {qorv_core::Event(schema::ThinkingEvent::content("t", "<think>")), qorv_core::Event(schema::CodeEvent::content("c", "x"))}) {
    const auto out = transformer.transform_event(other);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, other.type);
    EXPECT_EQ(out[0].id, other.id);
    EXPECT_EQ(out[0].value, other.value);
  }
  EXPECT_TRUE(transformer.thinking);
  EXPECT_EQ(transformer.thinking_id, open_id);
}

TEST(ThinkTagStream, EmitSendsEventsInOrderAndNeedsAnEmitter) {
  ThinkTagOutputTransformer bare;
  EXPECT_THROW(qorv_test::run_task([&]() -> qorv_core::Task<void> { co_await bare.emit(content("<think>")); }),
               exceptions::ZavodizodValueError);
  // The missing emitter is noticed before the text is processed: the opening tag in it has not
  // started a block.
  EXPECT_FALSE(bare.thinking);
  EXPECT_TRUE(bare.thinking_id.empty());

  auto emitter = std::make_shared<qorv_core::EventEmitter>();
  std::vector<std::string> seen;
  emitter->add_handler([&](const qorv_core::Event& e) -> qorv_core::Task<void> {
    seen.push_back(e.type);
    co_return;
  });
  ThinkTagOutputTransformer transformer(emitter);
  qorv_test::run_task([&]() -> qorv_core::Task<void> { co_await transformer.emit(content("a<think>b")); });
  // One incoming event is sent on as five. No thinking_end follows, because the text ends inside
  // the block and no end event was given.
  EXPECT_EQ(seen, (std::vector<std::string>{"response_start", "response", "response_end", "thinking_start", "thinking"}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
