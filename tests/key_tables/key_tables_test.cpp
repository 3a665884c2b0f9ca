/*
 * Guards the tables of string constants used to talk to the model providers, where a single wrong
 * letter would change a request or miss a field in a reply. Whole tables are checked by rule:
 * their size, whether texts repeat, and which members do not simply spell their own name in lower
 * case. Single members whose spelling can't be derived from the name are then compared with
 * literal text. The last tests look at how tables relate to each other and at using members
 * directly as JSON keys and values.
 */
#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "qorv_zavodizod/lm_invoker/schema/anthropic.hpp"
#include "qorv_zavodizod/lm_invoker/schema/bedrock.hpp"
#include "qorv_zavodizod/lm_invoker/schema/deepseek.hpp"
#include "qorv_zavodizod/lm_invoker/schema/google.hpp"
#include "qorv_zavodizod/lm_invoker/schema/langchain.hpp"
#include "qorv_zavodizod/lm_invoker/schema/openai.hpp"
#include "qorv_zavodizod/lm_invoker/schema/openai_chat_completions.hpp"
#include "qorv_zavodizod/lm_invoker/schema/openrouter.hpp"
#include "qorv_zavodizod/lm_invoker/schema/portkey.hpp"
#include "qorv_zavodizod/lm_invoker/schema/xai.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace s = qorv_zavodizod::lm_invoker::schema;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Members whose text is not the lower-case member name.
template <class Table>
std::set<std::string> exceptions_to_lower_rule() {
  // Collects names, not texts, so a failure tells which member to look at.
  // openai::Key::METHOD_POST lands here because its text is "POST" and not "method_post"; a member
  // such as TYPE with the text "type" does not.
  std::set<std::string> out;
  for (const auto& m : Table::members())
    if (m.value() != lower(m.name())) out.insert(std::string(m.name()));
  return out;
}

// The distinct texts of a table. Two members with the same text fold into one entry, so a set
// smaller than kSize means a repeated text.
template <class Table>
std::set<std::string> texts() {
  std::set<std::string> out;
  for (const auto& m : Table::members()) out.insert(std::string(m.value()));
  return out;
}

// Adding, removing or respelling a member in one of these tables changes a number or a set here,
// so the expected rows have to be updated together with the table.
TEST(KeyTables, SizesAndMembersThatBreakTheLowerCaseRule) {
  using Names = std::set<std::string>;
  // One type serves for both the measured and the expected rows, so they can be compared field by
  // field.
  struct Case {
    const char* table;
    std::size_t size;
    std::size_t distinct_texts;
    Names exceptions;
  };
  // The measured side, computed from the tables themselves. Rows must stand in the same order as
  // in expected, since the two lists are paired by index and the table name is only used to label
  // failures.
  const std::vector<Case> cases = {
      {"openai::Key", s::openai::Key::kSize, texts<s::openai::Key>().size(), exceptions_to_lower_rule<s::openai::Key>()},
      {"openai_chat_completions::Key", s::openai_chat_completions::Key::kSize,
       texts<s::openai_chat_completions::Key>().size(), exceptions_to_lower_rule<s::openai_chat_completions::Key>()},
      {"anthropic::Key", s::anthropic::Key::kSize, texts<s::anthropic::Key>().size(),
       exceptions_to_lower_rule<s::anthropic::Key>()},
      {"google::Key", s::google::Key::kSize, texts<s::google::Key>().size(), exceptions_to_lower_rule<s::google::Key>()},
      {"portkey::Key", s::portkey::Key::kSize, texts<s::portkey::Key>().size(),
       exceptions_to_lower_rule<s::portkey::Key>()},
      {"bedrock::Key", s::bedrock::Key::kSize, texts<s::bedrock::Key>().size(),
       exceptions_to_lower_rule<s::bedrock::Key>()},
      {"xai::Key", s::xai::Key::kSize, texts<s::xai::Key>().size(), exceptions_to_lower_rule<s::xai::Key>()},
      {"anthropic::InputType", s::anthropic::InputType::kSize, texts<s::anthropic::InputType>().size(),
       exceptions_to_lower_rule<s::anthropic::InputType>()},
  };
  // The expected side, written out by hand. An empty set says that the whole table follows the
  // lower-case rule. In bedrock::Key 12 of 36 members break it, as that service uses camel case
  // for many of its fields.
  const std::vector<Case> expected = {
      {"openai::Key", 65, 65, Names{"DEFS", "METHOD_POST"}},
      {"openai_chat_completions::Key", 53, 53, Names{"ANY_OF", "DEFS", "ONE_OF"}},
      {"anthropic::Key", 50, 50, Names{}},
      {"google::Key", 30, 30, Names{"ADDITIONAL_PROPERTIES", "DEFS"}},
      {"portkey::Key", 12, 12, Names{"AUTHORIZATION"}},
      {"bedrock::Key", 36, 36,
       Names{"CACHE_READ_INPUT_TOKENS", "CACHE_WRITE_INPUT_TOKENS", "HTTP_STATUS_CODE", "INPUT_SCHEMA", "INPUT_TOKENS",
             "OUTPUT_TOKENS", "RESPONSE_METADATA", "STOP_REASON", "TOOL_CHOICE", "TOOL_CONFIG", "TOOL_SPEC",
             "TOOL_USE_ID"}},
      {"xai::Key", 37, 37, Names{}},
      {"anthropic::InputType", 20, 20,
       Names{"CODE_EXECUTION_BETA_HEADER", "CODE_EXECUTION_TOOL_TYPE", "FILES_API_BETA_HEADER", "SKILLS_BETA_HEADER",
             "WEB_SEARCH_TOOL_TYPE"}},
  };
  // Fatal, because the loop reads expected at the index of cases; a row added to only one list
  // stops here.
  ASSERT_EQ(cases.size(), expected.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].table);
    EXPECT_EQ(cases[i].size, expected[i].size);
    EXPECT_EQ(cases[i].distinct_texts, expected[i].distinct_texts);
    EXPECT_EQ(cases[i].exceptions, expected[i].exceptions);
  }
}

// Spells out texts that the lower-case rule can't vouch for, along with members whose name occurs
// in several tables.
TEST(KeyTables, ProviderSpellings) {
  struct Case {
    // A string_view, so members of unrelated table types can stand in one list.
    std::string_view member;
    std::string_view text;
  };
  // The same member name may carry different texts: COMPLETED is "completed" as a response status
  // but "response.completed" as an output type, and CONTENT_BLOCK_START is camel case in one
  // provider and snake case in another. Picking the member from the wrong table compiles and is
  // wrong only at run time.
  const Case cases[] = {
      {s::openai::Key::DEFS, "$defs"},
      {s::openai::Key::METHOD_POST, "POST"},
      {s::openai::InputType::CODE_INTERPRETER_CALL_OUTPUTS, "code_interpreter_call.outputs"},
      {s::openai::ResponseStatus::COMPLETED, "completed"},
      {s::openai::OutputType::COMPLETED, "response.completed"},
      {s::openai::ResponseStatus::FAILED, "failed"},
      {s::openai::OutputType::FAILED, "response.failed"},
      {s::openai::ResponseStatus::INCOMPLETE, "incomplete"},
      {s::openai::OutputType::INCOMPLETE, "response.incomplete"},
      {s::openai::OutputType::CODE_INTERPRETER_CALL_DELTA, "response.code_interpreter_call_code.delta"},
      {s::openai::OutputType::REASONING_DONE, "response.reasoning_summary_part.done"},
      {s::openai::OutputType::ERROR, "error"},
      {s::openai::OpenAIBatchStatus::CANCELLED, "cancelled"},
      {s::openai_chat_completions::Key::ANY_OF, "anyOf"},
      {s::openai_chat_completions::Key::ONE_OF, "oneOf"},
      {s::openai_chat_completions::OutputType::INVALID, "invalid"},
      {s::openrouter::InputType::WEB_SEARCH, "openrouter:web_search"},
      {s::openrouter::Key::RESPONSE_BODY_MISSING, "response_body_missing"},
      {s::openrouter::OpenRouterBatchStatus::CANCELLING, "cancelling"},
      {s::portkey::Key::AUTHORIZATION, "Authorization"},
      {s::portkey::AuthConfig::PROVIDER_CUSTOM_HOST, "provider_custom_host"},
      {s::deepseek::InputType::ENABLED, "enabled"},
      {s::deepseek::InputType::DISABLED, "disabled"},
      {s::anthropic::InputType::FILES_API_BETA_HEADER, "files-api-2025-04-14"},
      {s::anthropic::InputType::CODE_EXECUTION_BETA_HEADER, "code-execution-2025-08-25"},
      {s::anthropic::InputType::SKILLS_BETA_HEADER, "skills-2025-10-02"},
      {s::anthropic::InputType::CODE_EXECUTION_TOOL_TYPE, "code_execution_20250825"},
      {s::anthropic::InputType::WEB_SEARCH_TOOL_TYPE, "web_search_20260209"},
      {s::anthropic::OutputType::CANCELING, "canceling"},
      {s::anthropic::OutputType::IN_PROGRESS, "in_progress"},
      {s::google::JobState::SUCCEEDED, "SUCCEEDED"},
      {s::google::Key::ADDITIONAL_PROPERTIES, "additionalProperties"},
      {s::google::InputType::APPLICATION_JSON, "application/json"},
      {s::bedrock::Key::RESPONSE_METADATA, "ResponseMetadata"},
      {s::bedrock::Key::HTTP_STATUS_CODE, "HTTPStatusCode"},
      {s::bedrock::InputType::TOOL_RESULT, "toolResult"},
      {s::bedrock::InputType::TOOL_USE, "toolUse"},
      {s::bedrock::OutputType::TOOL_USE, "toolUse"},
      {s::bedrock::OutputType::CONTENT_BLOCK_START, "contentBlockStart"},
      {s::anthropic::OutputType::CONTENT_BLOCK_START, "content_block_start"},
      {s::langchain::Key::PARSED, "parsed"},
      {s::langchain::Key::RAW, "raw"},
      {s::xai::Key::URL_CITATION, "url_citation"},
      {s::xai::InputType::CODE_EXECUTION_CALL_OUTPUT, "code_execution_call_output"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.member, c.text);
}

// Each status table is its own type even where the words are the same, so the relations between
// them are checked by text.
TEST(KeyTables, StatusTablesAreSeparateButShareTexts) {
  using s::openai::FileUploadStatus;
  // Gathered into a vector and not a set, because the order in which members() lists them is part
  // of what is checked.
  std::vector<std::string_view> order;
  for (const auto& m : FileUploadStatus::members()) order.push_back(m.value());
  EXPECT_EQ(order, (std::vector<std::string_view>{"in_progress", "completed", "failed", "cancelled"}));
  EXPECT_TRUE(FileUploadStatus::COMPLETED == "completed");
  EXPECT_EQ(fmt::format("{}", FileUploadStatus::COMPLETED), "completed");
  // The way back from text to member, as needed when a status arrives in a reply.
  EXPECT_EQ(FileUploadStatus::from_string("failed"), FileUploadStatus::FAILED);

  // Compared as sets, so the two batch tables may list their statuses in a different order but
  // must have the same words.
  EXPECT_EQ(texts<s::openai::OpenAIBatchStatus>(), texts<s::openrouter::OpenRouterBatchStatus>());
  // A one-way check: each upload status must also be a batch status, while the batch table may
  // hold more, such as "cancelling".
  for (const auto& m : FileUploadStatus::members()) EXPECT_TRUE(s::openai::OpenAIBatchStatus::contains(m.value()));
  // The Anthropic batch status is spelled with one L.
  EXPECT_FALSE(s::anthropic::OutputType::contains("cancelling"));
  // The counterpart of the check above: the spelling with one L must not slip into the OpenAI
  // table, nor the one with two into the Anthropic one.
  EXPECT_FALSE(s::openai::OpenAIBatchStatus::contains("canceling"));
  EXPECT_EQ(texts<s::xai::SearchType>(), (std::set<std::string>{"web_search", "x_search"}));
  // Upper case, no provider prefix.
  for (const auto& m : s::google::JobState::members()) EXPECT_EQ(m.value(), m.name());
  // A lower-cased camel-case name matches nothing.
  EXPECT_FALSE(s::bedrock::Key::contains("stopreason"));
}

// Members have to work as object keys and as values through value(), with no conversion in
// between.
TEST(KeyTables, MembersWriteJsonKeysAndValues) {
  using s::openai::InputType;
  using s::openai::Key;
  // A Boost.JSON object keeps the order of insertion, so the serialised text can be compared as a
  // whole; swapping the two assignments below would change it.
  boost::json::object part;
  part[Key::TYPE.value()] = InputType::INPUT_IMAGE.value();
  part[Key::IMAGE_URL.value()] = "https://example.com/a.png";
  EXPECT_EQ(boost::json::serialize(part), R"({"type":"input_image","image_url":"https://example.com/a.png"})");
  // Reads the value back through the same key member, so writing and lookup are shown to agree on
  // the text.
  EXPECT_TRUE(part.at(Key::TYPE.value()).as_string() == InputType::INPUT_IMAGE.value());
}

}  // namespace

}  // namespace QORV_UNITY_ID
