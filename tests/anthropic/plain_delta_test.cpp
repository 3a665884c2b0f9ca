// Content block deltas read from their text without a JSON document: each one taken must give the
// same event and assembled message as the same data parsed and applied; every other shape is
// refused and left to the parse.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "provider_clients/anthropic/client.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
using qorv_zavodizod::provider_clients::anthropic::MessageAssembler;

// An assembler with a message and blocks 0 (text), 1 (thinking) and 2 (tool use) started.
MessageAssembler started() {
  // The starts go through the ordinary apply, so assemblers compared later begin in the same state
  // and can differ only by the delta under test.
  MessageAssembler a;
  a.apply(json::parse(R"({"type":"message_start","message":{"id":"m","role":"assistant","content":[]}})"));
  a.apply(json::parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  a.apply(json::parse(
      R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})"));
  a.apply(json::parse(
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})"));
  return a;
}

// The assembled message once `a` stops (tool input must be JSON by then, so one closing brace is
// streamed into block 2 when nothing went there).
std::string finished(MessageAssembler& a, bool tool_input) {
  // Pass true only when block 2 already received a complete JSON value. A second one would turn
  // {"a": 1} into {"a": 1}{}, which is not a single document.
  if (!tool_input)
    a.apply(json::parse(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{}"}})"));
  // All three blocks are stopped before the message is, in index order; the first event reads
  // {"type":"content_block_stop","index":0}.
  for (int i = 0; i < 3; ++i) a.apply(json::parse(R"({"type":"content_block_stop","index":)" + std::to_string(i) + "}"));
  // The event passed in has no "message" member. The assembler supplies it in the value it returns
  // for message_stop.
  const json::value* stop = a.apply(json::parse(R"({"type":"message_stop"})"));
  // Comparing serialized text also compares the order of members, which equality of JSON objects
  // would ignore.
  return json::serialize(stop->at("message"));
}

// Gives the same data to two fresh assemblers, one through apply_plain_delta and one through parse
// and apply. It compares the returned events first, then the finished messages, so a delta that is
// reported correctly but stored wrongly still fails.
TEST(AnthropicPlainDelta, ReadsAsTheParseDoes) {
  struct Case {
    const char* name;
    std::string data;
    // Compared as a C string, so a case cannot expect text with a NUL inside: the comparison would
    // end there.
    const char* text;  // the delta's text as decoded
  };
  const std::vector<Case> cases = {
      {"compact text", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})",
       "Hello"},
      {"members reordered, whitespace",
       " {\"delta\" : {\"text\":\"Hi\", \"type\":\"text_delta\"},\n\"index\":0 , \"type\":\"content_block_delta\"}\r\n",
       "Hi"},
      {"escapes", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a\"b\\n\/\u00e9\n\t"}})",
       "a\"b\\n/\xc3\xa9\n\t"},
      {"UTF-8 and surrogate pairs",
       "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"caf\xc3\xa9 "
       "\xf0\x9f\x98\x80 \\ud83d\\ude00\"}}",
       "caf\xc3\xa9 \xf0\x9f\x98\x80 \xf0\x9f\x98\x80"},
      {"escaped type", R"({"type":"content_block\u005fdelta","index":1,"delta":{"type":"thinking\u005fdelta","thinking":"hm"}})",
       "hm"},
      {"thinking", R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"Let me"}})",
       "Let me"},
      {"tool input", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"a\": 1}"}})",
       "{\"a\": 1}"},
      {"empty text", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, because finished() ends the message and no further delta belongs
    // to it.
    MessageAssembler plain = started(), parsed = started();
    const json::value* fast = plain.apply_plain_delta(c.data);
    // ASSERT leaves the test here, since the lines below dereference the pointer.
    ASSERT_NE(fast, nullptr);
    // Named rather than passed as a temporary, so it outlives the reads through slow even if that
    // pointer refers to it.
    const json::value event = json::parse(c.data);
    const json::value* slow = parsed.apply(event);
    EXPECT_EQ(fast->at("type"), slow->at("type"));
    EXPECT_EQ(fast->at("index").to_number<std::int64_t>(), slow->at("index").to_number<std::int64_t>());
    EXPECT_EQ(fast->at("delta"), slow->at("delta"));
    const json::object& delta = fast->at("delta").as_object();
    // The member that holds the text is named differently for each delta type (text, thinking or
    // partial_json), so every member except the type is checked.
    for (const auto& kv : delta)
      if (kv.key() != "type") EXPECT_EQ(kv.value().as_string(), c.text);
    const bool tool_input = delta.at("type") == "input_json_delta";
    EXPECT_EQ(finished(plain, tool_input), finished(parsed, tool_input));
  }
}

// A refusal has two halves: a null return, and an assembler left as if the data had never been
// offered.
TEST(AnthropicPlainDelta, RefusesEveryOtherShape) {
  const std::vector<std::string> refused = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"c2ln"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":{}}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","thinking":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"text":"x"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","text":"b"}})",
      R"({"type":"content_block_delta","index":0,"index":0,"delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a","extra":1}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},"extra":null})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":0})",
      R"({"index":0,"delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_start","index":0,"delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":0.0,"delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":"0","delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud800"}})",
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xc3\"}}",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}} x)",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"})",
      R"({"type":"message_stop"})",
  };
  for (const auto& data : refused) {
    SCOPED_TRACE(data);
    MessageAssembler a = started(), untouched = started();
    EXPECT_EQ(a.apply_plain_delta(data), nullptr);
    // Catches a reader that stores text before it has seen the whole shape. With
    // "text":"a","text":"b" the first value looks fine until the duplicate turns up.
    EXPECT_EQ(finished(a, false), finished(untouched, false));
  }
}

// The shape is plain here, so the answer must be an exception and not a null return. started()
// opens blocks 0 to 2, and index 5 is none of them.
TEST(AnthropicPlainDelta, ABlockThatDidNotStartFailsAsTheParseDoes) {
  const std::string data = R"({"type":"content_block_delta","index":5,"delta":{"type":"text_delta","text":"a"}})";
  MessageAssembler plain = started(), parsed = started();
  std::string fast, slow;
  try {
    plain.apply_plain_delta(data);
  } catch (const std::exception& e) {
    fast = e.what();
  }
  try {
    // The data is valid JSON, so the parse succeeds and the message caught comes from apply.
    parsed.apply(json::parse(data));
  } catch (const std::exception& e) {
    slow = e.what();
  }
  // Without this check, two calls that both failed to throw would leave two empty strings and pass
  // as equal.
  EXPECT_FALSE(fast.empty());
  EXPECT_EQ(fast, slow);
}

}  // namespace

}  // namespace QORV_UNITY_ID
