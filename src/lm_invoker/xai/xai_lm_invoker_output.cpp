// XAILMInvoker: a reply's view turned into output items, usage and finish details.
#include "json_repair/repair.hpp"
#include "lm_invoker/wire.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/lm_invoker/xai_lm_invoker.hpp"
#include "qorv_zavodizod/schema/code_exec_result.hpp"
// Last: it declares lm_invoker::schema, which the headers above must not see.
#include "keys.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
using utils::AnyMap;
using utils::Value;

namespace xai_lm_invoker_output_detail {

// A missing key, a value of another kind and an empty string all come back as an empty view, so
// callers need one empty() test. The view points into `object`, which must outlive it.
std::string_view text_of(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string_view(value->get_string()) : std::string_view{};
}

// Null covers a missing key as well as a value of another kind. A present but empty array gives a
// non-null pointer, so callers test for both.
const json::array* array_of(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  return value != nullptr && value->is_array() ? &value->get_array() : nullptr;
}

// Strict JSON; blank argument text (a tool without parameters) reads as an empty map.
json::value parse_strict(std::string_view text) {
  // The search finds nothing in empty text as well as in whitespace-only text: "" and " \n" both
  // give {}, while {"a":1} goes on to the parser.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object{};
  return qorv_core::parse_json(text);
}

}  // namespace xai_lm_invoker_output_detail

using namespace xai_lm_invoker_output_detail;

void XAILMInvoker::_process_thinkings(const json::object& item, zs::LMOutput& output) const {
  if (!thinking().enabled) return;
  const std::string_view reasoning = text_of(item, XKey::REASONING_CONTENT.value());
  if (reasoning.empty()) return;
  zs::Thinking record;
  record.thinking = std::string(reasoning);
  output.add_thinking(zs::LMOutputData(std::move(record)));
}

// With a response schema the content is parsed leniently: a reply cut short (for instance at the
// token limit) may be repaired into a smaller object. Such a repair is marked in the output's
// metadata ("structured_output_repaired": true) so that it is not taken for a complete answer.
void XAILMInvoker::_process_text(const json::object& result, zs::LMOutput& output) const {
  const std::string_view content = text_of(result, XKey::CONTENT.value());
  if (content.empty()) return;
  // Without a schema the content is stored as it came, even when it happens to be JSON.
  if (!wire::has_response_schema(response_schema())) {
    output.add_text(zs::LMOutputData(std::string(content)));
    return;
  }
  bool repaired = false;
  // This parse is only a test and its value is thrown away. Text that fails it, such as {"a": 1
  // with no closing brace, sets the flag; the repair below runs in both cases.
  try {
    (void)json::parse(content);
  } catch (const std::exception&) {
    repaired = true;
  }
  StructuredOutput structured = _extract_structured_output(Value(json_repair::repair_json(content)));
  std::visit([&output](auto& value) { output.add_structured(zs::LMOutputData(std::move(value))); }, structured);
  if (repaired) output.metadata.set("structured_output_repaired", Value(true));
}

// Keeps the calls whose name is in tool_names_, in reply order, and adds them as one batch. A call
// without a function object, or a kept call without an id, makes at() or as_object() throw, which
// ends the method before anything is added.
void XAILMInvoker::_process_tool_calls(const json::object& item, zs::LMOutput& output) const {
  if (tools().empty()) return;
  const json::array* calls = array_of(item, XKey::TOOL_CALLS.value());
  if (calls == nullptr || calls->empty()) return;
  std::vector<zs::LMOutputData> kept;
  for (const json::value& call : *calls) {
    const json::object& function = call.at(XKey::FUNCTION.value()).as_object();
    const std::string_view name = text_of(function, XKey::NAME.value());
    if (!tool_names_.contains(name)) continue;
    kept.emplace_back(zs::ToolCall::model_validate(
        AnyMap{{"id", Value(call.at(XKey::ID.value()))},
               {"name", Value(name)},
               {"args", Value(parse_strict(text_of(function, XKey::ARGUMENTS.value())))}}));
  }
  output.add_tool_call(std::move(kept));
}

// Joins, for each tool output message, the code from its first tool call's arguments with the
// stdout and stderr found in its content, which is itself JSON text.
void XAILMInvoker::_process_code_exec_results(const json::object& item, zs::LMOutput& output) const {
  if (!_has_native_tool(zs::NativeToolType::CODE_INTERPRETER)) return;
  // The image response has no tool outputs: nothing to add.
  const json::array* outputs = array_of(item, XKey::TOOL_OUTPUTS.value());
  if (outputs == nullptr || outputs->empty()) return;
  for (const json::value& entry : *outputs) {
    const json::object* tool_output = entry.if_object();
    const json::value* message = tool_output != nullptr ? tool_output->if_contains(XKey::MESSAGE.value()) : nullptr;
    if (message == nullptr || !message->is_object()) continue;
    const json::array* calls = array_of(message->get_object(), XKey::TOOL_CALLS.value());
    if (calls == nullptr || calls->empty()) continue;
    // Only the first call of a message is looked at, so a message whose first call has another
    // type is passed over whole.
    const json::object& first = calls->front().as_object();
    const json::value* type = first.if_contains(XKey::TYPE.value());
    if (type == nullptr || wire::as_int(*type) != CODE_EXECUTION_TOOL_CALL_TYPE) continue;

    // The parsed values are kept as named locals because run_result, args and the text views taken
    // below point into them.
    const json::value run = qorv_core::parse_json(text_of(message->get_object(), XKey::CONTENT.value()));
    const json::object& run_result = run.as_object();
    const json::value arguments = qorv_core::parse_json(text_of(first.at(XKey::FUNCTION.value()).as_object(),
                                                      XKey::ARGUMENTS.value()));
    zs::CodeExecResult result;
    result.id = std::string(text_of(first, XKey::ID.value()));
    if (const json::object* args = arguments.if_object()) result.code = std::string(text_of(*args, XKey::CODE.value()));
    // The order is fixed, stdout before stderr, and an empty stream adds no entry: a run that
    // prints only to stderr gives an output of one element.
    for (std::string_view key : {XKey::STDOUT.value(), XKey::STDERR.value()})
      if (const std::string_view text = text_of(run_result, key); !text.empty()) result.output.emplace_back(std::string(text));
    output.add_code_exec_result(zs::LMOutputData(std::move(result)));
  }
}

void XAILMInvoker::_process_attachments(const json::object& result, zs::LMOutput& output) const {
  if (!_has_native_tool(zs::NativeToolType::IMAGE_GENERATION)) return;
  output.add_attachment(zs::LMOutputData(zs::Attachment::from_data_url(text_of(result, "base64"))));
}

void XAILMInvoker::_process_citations(const json::object& response, zs::LMOutput& output) {
  const json::array* urls = array_of(response, XKey::CITATIONS.value());
  if (urls == nullptr || urls->empty()) return;
  std::vector<zs::LMOutputData> items;
  // Each URL gets a chunk of its own, in reply order and with duplicates kept. The address sits in
  // the metadata, while the content is the same fixed label for all of them.
  for (const json::value& url : *urls) {
    qorv_core::Chunk chunk;
    chunk.content = std::string(XKey::URL_CITATION.value());
    chunk.metadata = json::object{{XKey::URL.value(), url}, {XKey::TYPE.value(), XKey::URL_CITATION.value()}};
    items.emplace_back(std::move(chunk));
  }
  output.add_citation(std::move(items));
}

// The finish reason is the protocol's enumeration name ("REASON_STOP"); an unset reason leaves the
// details as they were.
void XAILMInvoker::_process_analytics(const json::object& response, zs::LMOutput& output) {
  if (const std::string_view reason = text_of(response, XKey::FINISH_REASON.value()); !reason.empty())
    output.finish_details = AnyMap{{std::string(XKey::FINISH_REASON.value()), Value(reason)}};
  const json::value* usage = response.if_contains(XKey::USAGE.value());
  if (usage == nullptr || !usage->is_object() || usage->get_object().empty()) return;
  const auto prompt = wire::int_field(usage, XKey::PROMPT_TOKENS.value());
  const auto completion = wire::int_field(usage, XKey::COMPLETION_TOKENS.value());
  // Both counts are needed: partial usage leaves token_usage as it was instead of recording a zero
  // that was never reported. Missing reasoning or cached counts, in contrast, read as 0.
  if (!prompt || !completion) return;
  const std::int64_t reasoning = wire::int_field(usage, XKey::REASONING_TOKENS.value()).value_or(0);
  const std::int64_t cached = wire::int_field(usage, XKey::CACHED_PROMPT_TEXT_TOKENS.value()).value_or(0);
  zs::TokenCounts counts;
  counts.input_tokens = *prompt;
  // Reasoning tokens are added on top of the completion count: completion 120 and reasoning 30
  // give 150 output tokens, of which 30 are also reported as thinking tokens.
  counts.output_tokens = *completion + reasoning;
  counts.cached_tokens = cached;
  counts.thinking_tokens = reasoning;
  output.token_usage = zs::TokenUsage::from_token_details(counts);
}

}  // namespace qorv_zavodizod::lm_invoker
