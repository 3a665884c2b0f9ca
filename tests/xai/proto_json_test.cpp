// The direct JSON-to-message conversion of requests matches protobuf's JSON parser wherever it
// answers, and leaves every other shape to that parser.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>

#include "provider_clients/xai/proto_json.hpp"
#include "xai/chat.pb.h"

namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace pb = ::xai_api;
using qorv_zavodizod::provider_clients::xai::fill_from_json;

}  // namespace

TEST(XAIProtoJson, CommonRequestShapesConvertAsTheParserReadsThem) {
  const char* accepted[] = {
      R"({"model": "grok-4", "messages": [{"role": "ROLE_SYSTEM", "content": [{"text": "Be terse."}]},
          {"role": "ROLE_USER", "content": [{"text": "caf\u00e9 \ud83d\ude00"}, {"image_url": {"image_url": "https://x/y.png", "detail": "DETAIL_HIGH"}},
                                            {"file": {"file_id": "file-1"}}]},
          {"role": "ROLE_ASSISTANT", "content": [], "tool_calls": [{"id": "c1", "function": {"name": "f", "arguments": "{}"}}],
           "reasoning_content": "because"},
          {"role": "ROLE_TOOL", "content": [{"text": "42"}], "tool_call_id": "c1"}],
          "temperature": 0.2, "top_p": 1, "max_tokens": 100, "seed": -7, "n": 0, "stop": ["a", "b"], "logprobs": true,
          "tools": [{"function": {"name": "f", "description": "d", "parameters": "{\"type\":\"object\"}"}}, {"code_execution": {}}],
          "tool_choice": {"mode": "TOOL_MODE_AUTO"}, "reasoning_effort": "EFFORT_HIGH",
          "include": ["INCLUDE_OPTION_CODE_EXECUTION_CALL_OUTPUT"],
          "response_format": {"format_type": "FORMAT_TYPE_JSON_SCHEMA", "schema": "{}"}})",
      // JSON names, enumerations by number, an integral double for a float, empty and default values.
      R"({"model": "", "maxTokens": 5, "topP": 0.5, "frequencyPenalty": 0, "toolChoice": {"functionName": "f"},
          "messages": [{"role": 2, "content": [{"text": ""}]}], "reasoningEffort": 1, "parallelToolCalls": false,
          "previousResponseId": "r", "storeMessages": false, "maxTurns": 2147483647})",
  };
  for (const char* text : accepted) {
    const json::object object = json::parse(text).as_object();
    pb::GetCompletionsRequest fast;
    ASSERT_TRUE(fill_from_json(object, fast)) << text;
    pb::GetCompletionsRequest parsed;
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json::serialize(object), &parsed, options).ok()) << text;
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(fast, parsed))
        << text << "\nfast: " << fast.DebugString() << "\nparser: " << parsed.DebugString();
    EXPECT_EQ(fast.SerializeAsString(), parsed.SerializeAsString()) << text;
  }
}

TEST(XAIProtoJson, OtherShapesAreLeftToTheParser) {
  const char* refused[] = {
      R"({"modle": "grok-4"})",                                              // unknown field
      R"({"model": 4})",                                                     // a number for a text
      R"({"max_tokens": "5"})",                                              // a number as text
      R"({"max_tokens": 5.0})",                                              // a double for an integer
      R"({"max_tokens": 2147483648})",                                       // out of range
      R"({"temperature": null})",                                            // null
      R"({"temperature": 1e300})",                                           // beyond a float
      R"({"reasoning_effort": "EFFORT_HUGE"})",                              // unknown enumeration name
      R"({"reasoning_effort": 99})",                                         // unknown enumeration number
      R"({"messages": {"role": "ROLE_USER"}})",                              // an object for a list
      R"({"messages": [{"content": [{"file": {"data": "aGk="}}]}]})",        // bytes
      R"({"messages": [{"content": [{"text": "a", "image_url": {}}]}]})",   // two members of a oneof
      R"({"tools": [{"x_search": {"from_date": "2025-01-02T00:00:00Z"}}]})",  // a well-known type
      R"({"max_tokens": 1, "maxTokens": 2})",                               // one field named twice
  };
  for (const char* text : refused) {
    pb::GetCompletionsRequest message;
    EXPECT_FALSE(fill_from_json(json::parse(text).as_object(), message)) << text;
  }
  // Text that is not UTF-8.
  pb::GetCompletionsRequest message;
  EXPECT_FALSE(fill_from_json(json::object{{"model", json::string("\xff\xfe")}}, message));
  EXPECT_FALSE(fill_from_json(json::object{{"model", json::string("\xed\xa0\x80")}}, message));  // a surrogate
}

}  // namespace QORV_UNITY_ID
