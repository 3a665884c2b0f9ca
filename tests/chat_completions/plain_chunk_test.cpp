// The reader of plain stream chunks: which frames it takes without a JSON document, what it reads
// from them, and that it refuses every other shape (those go the general way).
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "lm_invoker/plain_chunk_reader.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_zavodizod::lm_invoker::chat_completions::PlainChunkReader;

struct Read {
  std::string content, reasoning, reasoning_alt;
};

std::vector<Read> deltas_of(const PlainChunkReader& reader) {
  std::vector<Read> out;
  for (const auto& d : reader.deltas()) out.push_back({d.content, d.reasoning[0], d.reasoning[1]});
  return out;
}

bool operator==(const Read& a, const Read& b) {
  return a.content == b.content && a.reasoning == b.reasoning && a.reasoning_alt == b.reasoning_alt;
}

TEST(PlainChunkReader, ReadsTextAndReasoningDeltas) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<Read> deltas;
  };
  const std::vector<Case> cases = {
      {"typical chunk",
       R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","system_fingerprint":"fp","service_tier":"default","obfuscation":"xy","usage":null,"choices":[{"index":0,"delta":{"content":"Hel"},"logprobs":null,"finish_reason":null}]})",
       {{"Hel", "", ""}}},
      {"role opener with empty content", R"({"choices":[{"index":0,"delta":{"role":"assistant","content":"","refusal":null}}]})",
       {{"", "", ""}}},
      {"escapes are decoded", R"({"choices":[{"delta":{"content":"a\"b\\n\u00e9\n"}}]})", {{"a\"b\\n\xc3\xa9\n", "", ""}}},
      {"reasoning attributes kept apart", R"({"choices":[{"delta":{"reasoning_content":"r","reasoning":"s","content":null}}]})",
       {{"", "r", "s"}}},
      {"choices in order", R"({"choices":[{"index":0,"delta":{"content":"a"}},{"index":1,"delta":{"content":"b"}}]})",
       {{"a", "", ""}, {"b", "", ""}}},
      {"choice without delta", R"({"choices":[{"index":0,"finish_reason":null}]})", {}},
      {"no choices", R"({"choices":[],"usage":null})", {}},
      {"empty delta", R"({"choices":[{"delta":{}}]})", {{"", "", ""}}},
      {"UTF-8 text and surrogate pairs",
       "{\"choices\":[{\"delta\":{\"content\":\"caf\xc3\xa9 \xf0\x9f\x98\x80 \\ud83d\\ude00\"}}]}",
       {{"caf\xc3\xa9 \xf0\x9f\x98\x80 \xf0\x9f\x98\x80", "", ""}}},
      {"whitespace between tokens", " {\n \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] }\r\n",
       {{"x", "", ""}}},
      {"negative and zero integers", R"({"created":-5,"choices":[{"index":0,"delta":{"content":"y"}}]})",
       {{"y", "", ""}}},
  };
  PlainChunkReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(reader.read(c.data));
    EXPECT_EQ(deltas_of(reader), c.deltas);
  }
}

TEST(PlainChunkReader, RefusesEveryOtherShape) {
  const std::vector<std::string> refused = {
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":null}}]})",
      R"({"error":{"message":"overloaded"}})",
      R"({"provider":"somewhere","choices":[]})",
      R"({"citations":["https://example.com"],"choices":[]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[],"choices":[{"delta":{"content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"a"},"logprobs":{"content":[]}}]})",
      R"({"choices":[{"delta":{"content":7}}]})",
      R"({"choices":[{"delta":{"content":["a"]}}]})",
      R"({"choices":["a"]})",
      R"({"choices":{"delta":{"content":"a"}}})",
      R"({"model":{"name":"m"},"choices":[]})",
      R"([{"choices":[]}])",
      R"("text")",
      R"({"choices":[{"delta":{"content":"a"}}]} {})",
      R"({"choices":[{"delta":{"content":"a"}}])",
      R"({"choices":[/* note */]})",
      "not json",
      "{\"choices\":[{\"delta\":{\"content\":\"\xc3\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"\xed\xa0\x80\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"\xc0\xaf\"}}]}",
      "{\"choices\":[{\"delta\":{\"content\":\"tab\there\"}}]}",
      R"({"choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"choices":[{"delta":{"content":"\x41"}}]})",
      R"({"created":01,"choices":[]})",
      R"({"created":1.5,"choices":[]})",
      R"({"created":1e3,"choices":[]})",
      R"({"choices":[],})",
      R"({"choices":[{"delta":{"content":"a"}},]})",
      R"({"choices":[]}x)",
      "",
  };
  PlainChunkReader reader;
  for (const auto& data : refused) {
    SCOPED_TRACE(data);
    EXPECT_FALSE(reader.read(data));
    EXPECT_TRUE(reader.deltas().empty());
  }
}

TEST(PlainChunkReader, SpecialBytesAtEveryOffsetReadAsAFullParseDoes) {
  const std::vector<std::string> specials = {"\\\"", "\\\\", "\\n", "\xc3\xa9", "\xf0\x9f\x98\x80", "\\u00e9"};
  PlainChunkReader reader;
  for (const auto& special : specials) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      const std::string text = std::string(offset, 'a') + special + std::string(offset % 9, 'b');
      const std::string data = R"({"id":")" + text + R"(","choices":[{"delta":{"content":")" + text + R"("}}]})";
      SCOPED_TRACE(data);
      ASSERT_TRUE(reader.read(data));
      const auto expected = boost::json::parse(data).at("choices").at(0).at("delta").at("content").as_string();
      ASSERT_EQ(reader.deltas().size(), 1u);
      EXPECT_EQ(reader.deltas()[0].content, std::string(expected));
    }
  }
  // A control byte or a stray byte at any offset is refused.
  for (std::size_t offset = 0; offset < 20; ++offset) {
    for (const char* bad : {"\x01", "\x80", "\xff"}) {
      const std::string data =
          R"({"choices":[{"delta":{"content":")" + std::string(offset, 'a') + bad + R"(b"}}]})";
      EXPECT_FALSE(reader.read(data)) << offset;
    }
  }
}

TEST(PlainChunkReader, EachReadStartsAfresh) {
  PlainChunkReader reader;
  ASSERT_TRUE(reader.read(R"({"choices":[{"delta":{"content":"first","reasoning":"r"}},{"delta":{"content":"x"}}]})"));
  ASSERT_FALSE(reader.read(R"({"choices":[{"delta":{"content":"cut)"));
  ASSERT_TRUE(reader.read(R"({"choices":[{"delta":{"content":"second"}}]})"));
  EXPECT_EQ(deltas_of(reader), (std::vector<Read>{{"second", "", ""}}));
}

}  // namespace

}  // namespace QORV_UNITY_ID
