// OpenAILMInvoker: message formatting and the processing of responses and event streams.
#include <boost/json/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "json_repair/repair.hpp"
#include "provider_clients/openai/client.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_zavodizod/schema/activity.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "wire.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace oa = provider_clients::openai;
using schema::LMOutput;
using utils::AnyMap;
using utils::Value;

namespace {

// Message of the error thrown when the event reader runs dry before a completed or incomplete
// event has been processed.
constexpr std::string_view kStreamEndedEarly =
    "The response stream ended before its final event. Retry the request.";

// Ids are random UUIDs, so blocks and activities need no shared counter to stay apart.
std::string new_block_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// The provider options of an attachment for OpenAI.
json::object openai_options(const schema::Attachment& a) {
  // Returns a copy, or an empty object when no OpenAI entry exists, so callers may move from it or
  // add fields without touching the attachment.
  auto it = a.provider_config.find(schema::ModelProvider::OPENAI);
  return it == a.provider_config.end() ? json::object{} : it->second.to_json();
}

// The view points into the JSON value and must not outlive it. A null pointer, a non-object, or a
// missing or non-string type all give an empty view, which equals none of the type names compared
// in this code.
std::string_view type_of(const json::value* v) {
  const json::value* t = OpenAILMInvoker::_get_value(v, "type");
  return t != nullptr && t->is_string() ? std::string_view(t->as_string()) : std::string_view{};
}

AnyMap args_of(const std::string& text) {
  // Empty text counts as a call without arguments and skips the parser. Other text must hold an
  // object: "[1]" is valid JSON but ends in the type error below.
  if (text.empty()) return {};
  json::value parsed = qorv_core::parse_json(text);
  if (!parsed.is_object())
    throw exceptions::ZavodizodTypeError("Tool arguments must be a JSON object. Check the model output and retry.");
  return AnyMap::from_json(parsed.as_object());
}

// Moves whichever alternative is held into the output variant. The map is tried first; after that
// std::get expects a record and throws std::bad_variant_access for anything else.
schema::LMOutputData to_output_data(StructuredOutput s) {
  if (auto* m = std::get_if<AnyMap>(&s)) return std::move(*m);
  return std::get<schema::RecordPtr>(std::move(s));
}

}  // namespace

// ---------------------------------------------------------------- request side

std::pair<std::vector<schema::Message>, JsonObject> OpenAILMInvoker::_handle_system_message(
    std::vector<schema::Message> messages) {
  // The system text travels outside the message list, in the request's "instructions" field, so it
  // is split off before the remaining messages are returned for formatting.
  auto [rest, system] = _separate_system_message(std::move(messages));
  JsonObject config;
  // A missing or empty system text leaves the key out altogether rather than sending an empty
  // instruction.
  if (system && !system->empty()) config["instructions"] = *system;
  return {std::move(rest), std::move(config)};
}

WireMessages OpenAILMInvoker::_format_messages(const std::vector<schema::Message>& messages) {
  // Tool calls, tool results and thinkings are input items of their own; the other contents of a
  // message go out as message items, one per run of them, so the order of the contents is kept.
  WireMessages out;
  // Example: one message holding text, image, tool call, text becomes three wire items: a message
  // with two parts, the function_call, then a message with one part.
  for (const auto& message : messages) {
    // Carries the role down to _parse_text, which picks the part type from it.
    const json::object kwargs{{"role", message.role.value()}};
    json::array run;
    auto close_run = [&] {
      // Without this check a message that starts with a tool call, or has two in a row, would send
      // message items with empty content.
      if (run.empty()) return;
      out.push_back(json::object{{"role", message.role.value()}, {"content", std::move(run)}});
      // A moved-from array has no promised content, so it is reset before the next run is
      // collected.
      run = json::array{};
    };
    for (const auto& content : message.contents) {
      json::value parsed = _parse_content(content, kwargs);
      // Decided from the content variant rather than the parsed JSON. A new content kind that
      // needs an input item of its own must be added here, or it ends up inside a message's
      // content array.
      const bool item = std::holds_alternative<schema::ToolCall>(content) ||
                        std::holds_alternative<schema::ToolResult>(content) ||
                        std::holds_alternative<schema::Thinking>(content);
      if (!item) {
        run.push_back(std::move(parsed));
        continue;
      }
      // The parts collected so far must go out before this item, otherwise they would land behind
      // it and the order would change.
      close_run();
      out.push_back(std::move(parsed));
    }
    // Sends the parts that follow the last standalone item. For a message of plain text and
    // attachments this is the one place where they are sent.
    close_run();
  }
  return out;
}

// The Responses API names text by direction: earlier assistant turns are output_text, the rest
// input_text. A missing or non-string role falls on the input side.
json::value OpenAILMInvoker::_parse_text(const std::string& content, const json::object& kwargs) const {
  const json::value* role = kwargs.if_contains("role");
  const bool assistant = role != nullptr && role->is_string() && role->as_string() == "assistant";
  return json::object{{"type", assistant ? "output_text" : "input_text"}, {"text", content}};
}

json::value OpenAILMInvoker::_parse_attachment(const schema::Attachment& content) const {
  // An uploaded attachment is sent by its file id alone, so this test comes before the data URL is
  // built; provider options are not added to it.
  if (const auto* uploaded = dynamic_cast<const schema::attachment::UploadedAttachment*>(&content))
    return json::object{{"type", "input_file"}, {"file_id", uploaded->id}};
  const std::string_view file_type = wire::major_mime_type(content.mime_type);
  const std::string data_url = content.to_data_url();
  json::object options = openai_options(content);
  json::object part;
  if (file_type == "image") {
    // "detail" is required: "auto" unless the options set it, as for URL images.
    if (!options.contains("detail")) part["detail"] = "auto";
    // The options are copied before the fixed fields are set, so an option called "type" or
    // "image_url" cannot replace the values written below.
    for (auto& [k, v] : options) part[k] = std::move(v);
    part["type"] = "input_image";
    part["image_url"] = data_url;
  } else {
    // Files take the options as their starting object and get no "detail" default. As with images,
    // the fields set afterwards win over options of the same name.
    part = std::move(options);
    part["type"] = "input_file";
    part["file_data"] = data_url;
    part["filename"] = content.filename;
  }
  return part;
}

json::value OpenAILMInvoker::_parse_url_attachment(const schema::attachment::URLAttachment& content) const {
  const std::string_view file_type = wire::major_mime_type(content.mime_type);
  const std::string url = content.url.value_or("");
  // The test runs the other way round from _parse_attachment: application and text types go out as
  // files and every other major type as an image. An audio type would thus be an input_file there
  // and an input_image here.
  if (file_type == "application" || file_type == "text") {
    json::object part = openai_options(content);
    part["type"] = "input_file";
    part["file_url"] = url;
    return part;
  }
  // The default goes in first so that a "detail" option overwrites it, while the type and URL
  // written after the loop cannot be overwritten.
  json::object part{{"detail", "auto"}};
  for (auto& [k, v] : openai_options(content)) part[k] = v;
  part["type"] = "input_image";
  part["image_url"] = url;
  return part;
}

// The arguments go out as a string of JSON text, not as a nested object, which is also the form
// _process_tool_calls reads back. The id becomes the call_id that links the call to its result.
json::value OpenAILMInvoker::_parse_tool_call(const schema::ToolCall& content) const {
  return json::object{{"type", "function_call"},
                      {"call_id", content.id},
                      {"name", content.name},
                      {"arguments", qorv_core::json_dumps(content.args.to_json())}};
}

// The call_id must equal the one sent by _parse_tool_call, since that is how the API pairs an
// output with its call.
json::value OpenAILMInvoker::_parse_tool_result(const schema::ToolResult& content) const {
  return json::object{{"type", "function_call_output"}, {"call_id", content.id}, {"output", content.output}};
}

// Rebuilds a reasoning item around one thinking: the id is kept and the text becomes the single
// part of the summary array.
json::value OpenAILMInvoker::_parse_thinking(const schema::Thinking& content) const {
  return json::object{{"type", "reasoning"},
                      {"id", content.id},
                      {"summary", json::array{json::object{{"text", content.thinking}, {"type", "summary_text"}}}}};
}

// ---------------------------------------------------------------- standard output

const json::value* OpenAILMInvoker::_get_value(const json::value* object, std::string_view key) {
  // Accepting a null pointer lets lookups be nested: _get_value(_get_value(&event, "response"),
  // "error") is null if either step fails. A key that is present with a JSON null gives a valid
  // pointer, so callers that care must test is_null as well.
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->as_object().if_contains(key);
}

// Accepts null or any JSON value, since the lookups cope with both. Only a non-empty string counts
// as a message; code and status are passed on in whatever JSON type they have, or as an empty
// Value.
utils::OpenAIEmbeddedError OpenAILMInvoker::_build_embedded_error(const json::value* error) {
  const json::value* message = _get_value(error, "message");
  const json::value* code = _get_value(error, "code");
  const json::value* status = _get_value(error, "status_code");
  std::optional<std::string> text;
  if (message != nullptr && message->is_string() && !message->as_string().empty()) text = std::string(message->as_string());
  return utils::build_openai_embedded_error(text, code != nullptr ? Value(*code) : Value(),
                                            status != nullptr ? Value(*status) : Value());
}

// Throws when the body stands for a failed or unfinished call and returns otherwise.
// {"status":"queued","background":true} returns, the same body without "background" throws "not
// finished", and "failed" throws with or without an error payload. Any other non-null status, such
// as "completed", returns even if an error field is present.
void OpenAILMInvoker::_raise_for_embedded_error(const json::value& response) {
  const json::value* status = _get_value(&response, "status");
  const json::value* error = _get_value(&response, "error");
  // An empty object or empty string is not counted as an error, just like a null or missing field.
  const bool has_error = error != nullptr && ((error->is_object() && !error->as_object().empty()) ||
                                              (error->is_string() && !error->as_string().empty()));
  const std::string_view state =
      status != nullptr && status->is_string() ? std::string_view(status->as_string()) : std::string_view();
  if (status == nullptr || status->is_null()) {
    // No status to go by: an error payload is the answer.
    if (!has_error) return;
  } else if (state == "cancelled" || state == "in_progress" || state == "queued") {
    // A background request is answered while it is still queued or running; any other request
    // gets no answer from such a body.
    const json::value* background = _get_value(&response, "background");
    // Cancelled is left out of this exception: nothing more will arrive for such a response, so it
    // throws even for a background request.
    if (state != "cancelled" && background != nullptr && background->is_bool() && background->as_bool()) return;
    if (!has_error)
      throw utils::build_openai_embedded_error(
          state == "cancelled" ? std::string("The response was cancelled before it completed. Retry the request.")
                               : "The response is not finished (status " + qorv_core::pyrepr::quote(state) +
                                     "). Retry the request.",
          Value());
  } else if (state != "failed") {
    return;
  }
  // A bare string has no fields to look up, so it is itself the message. Objects and missing
  // errors go through _build_embedded_error.
  if (error != nullptr && error->is_string())
    throw utils::build_openai_embedded_error(std::string(error->as_string()), Value());
  throw _build_embedded_error(error);
}

LMOutput OpenAILMInvoker::_process_standard_output(const json::value& response) {
  // Must come first: a failed body would otherwise be turned into an empty or partial output with
  // no error raised.
  _raise_for_embedded_error(response);
  LMOutput output;
  _process_output_components(response, output);
  return output;
}

// Shared by the plain path and the final stream event, so both fill the output the same way. Every
// processor sees every item and returns at once unless the type is its own; a message item is used
// twice, for texts and for citations. Processing item by item keeps the response order in the
// output.
void OpenAILMInvoker::_process_output_components(const json::value& response, LMOutput& output) {
  if (const json::value* items = _get_value(&response, "output"); items != nullptr && items->is_array()) {
    for (const auto& item : items->as_array()) {
      _process_texts(item, output);
      _process_attachments(item, output);
      _process_tool_calls(item, output);
      _process_thinkings(item, output);
      _process_mcp_calls(item, output);
      _process_code_exec_results(item, output);
      _process_citations(item, output);
      // Hooks run after the built-in processors of the same item, so they see what that item has
      // already added to the output.
      for (const auto& hook : _output_hooks) {
        try {
          hook(item, output);
        } catch (...) {
          // The caller's hook: its error stays the caller's.
          std::rethrow_exception(qorv_core::as_caller_error(std::current_exception()));
        }
      }
    }
  }
  // Runs once per response and outside the array check, so usage and finish details are filled in
  // even when there are no output items.
  _process_analytics(response, output);
}

void OpenAILMInvoker::_process_texts(const json::value& item, LMOutput& output) const {
  if (type_of(&item) != "message") return;
  const json::value* parts = _get_value(&item, "content");
  if (parts == nullptr || !parts->is_array()) return;
  for (const auto& part : parts->as_array()) {
    // A refusal is reported as ordinary text and bypasses structured parsing, even when a response
    // schema is set. If its string is missing, an empty text is added.
    if (type_of(&part) == "refusal") {
      const json::value* refusal = _get_value(&part, "refusal");
      output.add_text(refusal != nullptr && refusal->is_string() ? std::string(refusal->as_string()) : std::string{});
      continue;
    }
    const json::value* text = _get_value(&part, "text");
    if (text == nullptr || !text->is_string() || text->as_string().empty()) continue;
    // With a response schema, each non-empty text part is repaired, parsed and added as a
    // structured output of its own; parts are not joined first.
    if (wire::has_response_schema(response_schema())) {
      const json::value parsed = json_repair::repair_json(text->as_string());
      output.add_structured(to_output_data(_extract_structured_output(Value(parsed))));
    } else {
      output.add_text(std::string(text->as_string()));
    }
  }
}

// The image arrives as base64 in "result" and is decoded into an attachment.
void OpenAILMInvoker::_process_attachments(const json::value& item, LMOutput& output) {
  if (type_of(&item) != "image_generation_call") return;
  output.add_attachment(schema::Attachment::from_base64(wire::required_text(item, "result")));
}

void OpenAILMInvoker::_process_tool_calls(const json::value& item, LMOutput& output) const {
  // Function calls are picked up only if this invoker was given tools; without them the item adds
  // nothing to the output.
  if (tools().empty() || type_of(&item) != "function_call") return;
  schema::ToolCall call;
  call.id = wire::required_text(item, "call_id");
  call.name = wire::required_text(item, "name");
  const std::string arguments = wire::required_text(item, "arguments");
  // The text goes straight to the parser, without the shortcut for empty text that args_of has.
  json::value parsed = qorv_core::parse_json(arguments);
  if (!parsed.is_object())
    throw exceptions::ZavodizodTypeError("Tool arguments must be a JSON object. Check the model output and retry.");
  call.args = AnyMap::from_json(parsed.as_object());
  output.add_tool_call(std::move(call));
}

void OpenAILMInvoker::_process_thinkings(const json::value& item, LMOutput& output) const {
  // The setting decides as well as the item: with thinking disabled, reasoning items in the
  // response are passed over.
  if (!thinking().enabled || type_of(&item) != "reasoning") return;
  const json::value* summary = _get_value(&item, "summary");
  if (summary == nullptr || !summary->is_array() || summary->as_array().empty()) return;
  // Read after the summary check, so a reasoning item with no summary is skipped before its id is
  // needed. All parts of one summary share this id.
  const std::string id = wire::required_text(item, "id");
  std::vector<schema::LMOutputData> thinkings;
  for (const auto& part : summary->as_array()) {
    std::string text = wire::required_text(part, "text");
    // Empty parts are dropped: a summary of "a", "" and "b" gives one group of two thinkings.
    if (text.empty()) continue;
    schema::Thinking t;
    t.id = id;
    t.thinking = std::move(text);
    thinkings.emplace_back(std::move(t));
  }
  output.add_thinking(std::move(thinkings));
}

void OpenAILMInvoker::_process_mcp_calls(const json::value& item, LMOutput& output) {
  if (type_of(&item) != "mcp_call") return;
  schema::MCPCall call;
  call.id = wire::required_text(item, "id");
  call.server_name = wire::required_text(item, "server_label");
  call.tool_name = wire::required_text(item, "name");
  call.args = args_of(wire::required_text(item, "arguments"));
  const json::value& out = wire::required_field(item, "output");
  // A null output leaves the field unset, which keeps "no output" apart from an empty string.
  // Strings are taken as they are; other JSON, such as an array, is stored as its serialized text.
  if (!out.is_null()) call.output = out.is_string() ? std::string(out.as_string()) : json::serialize(out);
  output.add_mcp_call(std::move(call));
}

void OpenAILMInvoker::_process_code_exec_results(const json::value& item, LMOutput& output) {
  if (type_of(&item) != "code_interpreter_call") return;
  schema::CodeExecResult result;
  result.id = wire::required_text(item, "id");
  // The code is optional: some services leave it out of the item.
  if (const json::value* code = _get_value(&item, "code"); code != nullptr && !code->is_null())
    result.code = wire::required_text(item, "code");
  if (const json::value* outputs = _get_value(&item, "outputs"); outputs != nullptr && outputs->is_array()) {
    for (const auto& element : outputs->as_array()) {
      // Anything not marked "image" is read as log text. Images are expected as data URLs. Both
      // kinds go into one list, in the order they came.
      if (wire::required_text(element, "type") == "image")
        result.output.emplace_back(schema::Attachment::from_data_url(wire::required_text(element, "url")));
      else
        result.output.emplace_back(wire::required_text(element, "logs"));
    }
  }
  output.add_code_exec_result(std::move(result));
}

void OpenAILMInvoker::_process_citations(const json::value& item, LMOutput& output) {
  if (type_of(&item) != "message") return;
  const json::value* parts = _get_value(&item, "content");
  if (parts == nullptr || !parts->is_array()) return;
  for (const auto& part : parts->as_array()) {
    // Mirrors _process_texts, where a refusal is plain text: its annotations are not looked at.
    if (type_of(&part) == "refusal") continue;
    const json::value* annotations = _get_value(&part, "annotations");
    if (annotations == nullptr || !annotations->is_array()) continue;
    // One list per part, so the annotations of different parts stay in separate groups.
    std::vector<schema::LMOutputData> chunks;
    for (const auto& annotation : annotations->as_array()) {
      if (!annotation.is_object()) continue;
      qorv_core::Chunk chunk;
      // The chunk's content is just the annotation's type, for instance "url_citation"; the whole
      // annotation is kept in the metadata.
      chunk.content = std::string(type_of(&annotation));
      chunk.metadata = annotation.as_object();
      chunks.emplace_back(std::move(chunk));
    }
    output.add_citation(std::move(chunks));
  }
}

void OpenAILMInvoker::_process_analytics(const json::value& response, LMOutput& output) {
  // A compatible endpoint may leave out usage or its details: absent counts are 0.
  const json::value* usage = _get_value(&response, "usage");
  // If usage is missing, the null pointer passes through these lookups and reaches int_field, so
  // no separate branch is needed here.
  const json::value* input_details = _get_value(usage, "input_tokens_details");
  const json::value* output_details = _get_value(usage, "output_tokens_details");
  schema::TokenCounts counts;
  counts.input_tokens = wire::int_field(usage, "input_tokens");
  counts.output_tokens = wire::int_field(usage, "output_tokens");
  counts.cached_tokens = wire::int_field(input_details, "cached_tokens");
  counts.cache_write_tokens = wire::int_field(input_details, "cache_write_tokens");
  counts.thinking_tokens = wire::int_field(output_details, "reasoning_tokens");
  output.token_usage = schema::TokenUsage::from_token_details(counts);

  AnyMap finish;
  const json::value* status = _get_value(&response, "status");
  // Both keys of the finish details are set on every response, with an empty Value for a missing
  // status, so readers can rely on their presence.
  finish.set("status", status != nullptr ? Value(*status) : Value());
  AnyMap incomplete;
  const json::value* details = _get_value(&response, "incomplete_details");
  // The map stays empty unless details were given. {"reason":"max_output_tokens"} yields a map
  // with that reason; null or {} yields an empty one.
  if (details != nullptr && details->is_object() && !details->as_object().empty()) {
    const json::value* reason = _get_value(details, "reason");
    incomplete.set("reason", reason != nullptr ? Value(*reason) : Value());
  }
  finish.set("incomplete_details", std::move(incomplete));
  output.finish_details = std::move(finish);
}

// ---------------------------------------------------------------- streaming output

qorv_core::Task<LMOutput> OpenAILMInvoker::_process_streaming_output(
    oa::EventStream& response, output_transformer::OutputTransformerChain* streamer) {
  // Two results come out of one loop. Events are passed to the streamer as they arrive, while the
  // returned output is built solely from the response inside the final event, not from the deltas.
  // With a null streamer the loop still tracks parts and builds the output but emits nothing.
  LMOutput output;
  // Id of the block started last. The kinds driven by the type maps use it for their content and
  // end; text parts look up their own id in open_parts instead.
  std::string block_id;
  // The text blocks open and not yet ended, by part (output index and content index; the item id
  // only where the event gives no output index, since a proxy may give every event of one part an
  // id of its own): each part's text and end go under its own block, and parts may be open at once.
  // A part kind without an end event of its own (a reasoning text part) is closed when the part is
  // done.
  struct OpenPart {
    json::value output_index;
    json::value item;
    json::value index;
    std::string id;
  };
  std::vector<OpenPart> open_parts;
  // A key missing from the event matches only a stored null, which is what open_part keeps for a
  // missing key.
  auto same = [](const json::value& kept, const json::value* key) { return key ? kept == *key : kept.is_null(); };
  auto is_part = [&](const OpenPart& kept, const json::value& event) {
    // Example: a part kept with output index 0, item "a" and content index 1 matches an event with
    // 0, "b", 1, because the item id is not consulted when both sides have an output index. An
    // event with 0, "a", 2 does not match.
    if (!same(kept.index, _get_value(&event, "content_index"))) return false;
    const json::value* output_index = _get_value(&event, "output_index");
    if (output_index != nullptr && !kept.output_index.is_null()) return kept.output_index == *output_index;
    const json::value* item = _get_value(&event, "item_id");
    if (item != nullptr && !kept.item.is_null()) return kept.item == *item;
    // With neither key on either side, the content index alone identifies the part; if just one
    // side has a key, the two do not match.
    return output_index == nullptr && item == nullptr && kept.output_index.is_null() && kept.item.is_null();
  };
  // The open block of the event's part, last opened first; compared in place, without copies.
  auto find_part = [&](const json::value& event) {
    // Walks backwards, stepping before it reads, so end() is not dereferenced and an empty list
    // falls through to the "not found" result.
    for (auto it = open_parts.end(); it != open_parts.begin();) {
      --it;
      if (is_part(*it, event)) return it;
    }
    return open_parts.end();
  };
  auto open_part = [&](const json::value& event, std::string id) -> const std::string& {
    // Copied out of the event's memory, which the next read reuses.
    auto copy = [&](const char* key) {
      const json::value* value = _get_value(&event, key);
      // The explicit default storage makes a deep copy on the ordinary heap, instead of one tied
      // to the event's memory resource.
      return value != nullptr ? json::value(*value, json::storage_ptr()) : json::value();
    };
    open_parts.push_back({copy("output_index"), copy("item_id"), copy("content_index"), std::move(id)});
    // The reference points into the vector and holds until the next part is opened or closed, so
    // use it before then or copy the id.
    return open_parts.back().id;
  };
  auto close_part = [&](const json::value& event) -> std::optional<std::string> {
    auto it = find_part(event);
    if (it == open_parts.end()) return std::nullopt;
    // The id is taken out before erase destroys the entry. Removing the entry is also what
    // prevents a second end event for the same block.
    std::string id = std::move(it->id);
    open_parts.erase(it);
    return id;
  };
  // These four types are routed by part, not by the latest block id, since several text parts may
  // be open together.
  auto text_part_event = [](std::string_view type) {
    return type == "response.output_text.delta" || type == "response.refusal.delta" ||
           type == "response.output_text.done" || type == "response.refusal.done";
  };
  bool finished = false;
  while (const json::value* borrowed = co_await response.next_borrowed()) {
    // Valid until the next read; everything kept below is copied into storage of its own.
    const json::value& event = *borrowed;
    const std::string_view type = type_of(&event);
    // Here the event itself carries the message and code; in a failed response they sit one level
    // down, under response.error. Both checks come before anything is emitted for the event.
    if (type == "error") throw _build_embedded_error(&event);
    if (type == "response.failed") throw _build_embedded_error(_get_value(_get_value(&event, "response"), "error"));
    if (streamer != nullptr) streamer->mark_first_chunk();

    bool handled = false;
    for (const auto& [key, make] : STREAM_DATA_START_TYPE_MAP())
      if (key == type) {
        if (type == "response.content_part.added") {
          // A part started again ends the block it had.
          if (std::optional<std::string> stale = close_part(event); stale && streamer != nullptr)
            co_await streamer->emit(schema::ResponseEvent::end(*stale));
          // A new id is made only after the old block has ended, so a reader sees the end of the
          // stale block before the start of its successor.
          block_id = new_block_id();
          open_part(event, block_id);
        } else {
          block_id = new_block_id();
        }
        if (streamer != nullptr) co_await streamer->emit(make(block_id));
        handled = true;
        break;
      }
    // Text events set handled, which keeps them out of the type maps below and so from being
    // emitted twice or under the wrong block id.
    if (!handled && text_part_event(type)) {
      handled = true;
      if (type == "response.output_text.done" || type == "response.refusal.done") {
        // Only a block that was started is ended.
        if (std::optional<std::string> id = close_part(event); id && streamer != nullptr)
          co_await streamer->emit(schema::ResponseEvent::end(*id));
      } else {
        const std::string* id = nullptr;
        // Points into open_parts. It stays good across the awaits below because nothing changes
        // the list before the id's last use.
        if (auto it = find_part(event); it != open_parts.end()) id = &it->id;
        if (id == nullptr) {
          // A part whose deltas come without a start opens its block at its first delta.
          block_id = new_block_id();
          id = &open_part(event, block_id);
          if (streamer != nullptr) co_await streamer->emit(schema::ResponseEvent::start(*id));
        }
        const json::value* delta = _get_value(&event, "delta");
        std::string text = delta != nullptr && delta->is_string() ? std::string(delta->as_string()) : std::string{};
        if (streamer != nullptr) co_await streamer->emit(schema::ResponseEvent::content(*id, std::move(text)));
      }
    }
    if (!handled)
      for (const auto& [key, make] : STREAM_DATA_END_TYPE_MAP())
        if (key == type) {
          // Ends the block started last, as these events are not matched by part.
          if (streamer != nullptr) co_await streamer->emit(make(block_id));
          handled = true;
          break;
        }
    // Usually finds nothing for text: after added, delta and output_text.done the block is already
    // closed, so the streamer gets start, content, end and no second end. A part without a done
    // event of its own is closed here.
    if (!handled && type == "response.content_part.done")
      if (std::optional<std::string> id = close_part(event); id && streamer != nullptr)
        co_await streamer->emit(schema::ResponseEvent::end(*id));
    if (!handled)
      for (const auto& [key, make] : STREAM_DATA_CONTENT_TYPE_MAP())
        if (key == type) {
          const json::value* delta = _get_value(&event, "delta");
          std::string text = delta != nullptr && delta->is_string() ? std::string(delta->as_string()) : std::string{};
          // Goes to the latest started block. A missing or non-string delta is sent as empty text
          // rather than dropped.
          if (streamer != nullptr) co_await streamer->emit(make(block_id, std::move(text)));
          handled = true;
          break;
        }
    if (!handled && type == "response.output_item.done") {
      if (const json::value* item = _get_value(&event, "item")) co_await _process_stream_activity(*item, streamer);
    } else if (!handled && (type == "response.completed" || type == "response.incomplete")) {
      const json::value* final_response = _get_value(&event, "response");
      // Without this check the output would be empty yet still count as finished.
      if (final_response == nullptr)
        throw exceptions::ZavodizodValueError("The final stream event carries no response. Retry the request.");
      // Starts from a clean output, so if a second final event arrived, its content would replace
      // the first instead of being added to it.
      output = LMOutput{};
      _process_output_components(*final_response, output);
      finished = true;
    }
    // Streaming hooks see every event that got past the error checks, the final one included,
    // after the built-in handling. They need a streamer to write to and are skipped without one.
    if (streamer != nullptr)
      for (const auto& hook : _streaming_hooks)
        co_await qorv_core::run_caller_code([&] { return hook(event, *streamer); });
  }
  // A stream that stops before its final event is a failed call, not an empty answer.
  if (!finished) throw utils::build_openai_embedded_error(std::string(kStreamEndedEarly), Value());
  co_return output;
}

qorv_core::Task<void> OpenAILMInvoker::_process_stream_activity(const json::value& item,
                                                                output_transformer::OutputTransformerChain* streamer) {
  // Stays empty for item types not listed here, and then nothing is emitted.
  std::optional<schema::Activity> activity;
  const std::string_view type = type_of(&item);
  if (type == "web_search_call") {
    const json::value* action = _get_value(&item, "action");
    // A search item with no action details produces no activity.
    if (action != nullptr && action->is_object() && !action->as_object().empty())
      activity = schema::Activity::model_validate(AnyMap::from_json(action->as_object()));
  } else if (type == "mcp_list_tools") {
    utils::ValueList tools;
    const json::value& listed = wire::required_field(item, "tools");
    // If "tools" is not an array, the activity is still built, with an empty tool list.
    if (listed.is_array())
      for (const auto& tool : listed.as_array()) {
        const json::value* description = _get_value(&tool, "description");
        tools.push_back(AnyMap{{"name", wire::required_text(tool, "name")},
                               {"description", description != nullptr ? Value(*description) : Value()}});
      }
    activity = schema::Activity(
        "mcp_list_tools",
        AnyMap{{"server_name", wire::required_text(item, "server_label")}, {"tools", std::move(tools)}});
  } else if (type == "mcp_call") {
    const json::value* arguments = _get_value(&item, "arguments");
    // Missing or non-string arguments become empty text, which args_of turns into an empty map
    // instead of an error.
    std::string text = arguments != nullptr && arguments->is_string() ? std::string(arguments->as_string()) : "";
    activity = schema::Activity("mcp_call", AnyMap{{"server_name", wire::required_text(item, "server_label")},
                                                   {"tool_name", wire::required_text(item, "name")},
                                                   {"args", args_of(text)}});
  }
  // The activity is built before this test, so a malformed item can raise an error even with no
  // streamer. Its fresh id leaves the caller's current block untouched.
  if (activity && streamer != nullptr)
    co_await streamer->emit(schema::ActivityEvent::from_activity(new_block_id(), activity));
}

}  // namespace qorv_zavodizod::lm_invoker
