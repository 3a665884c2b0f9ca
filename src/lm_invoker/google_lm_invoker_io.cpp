// Response parts, model calls, streaming, token counting and the context window of the Gemini
// invoker.
#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "json_repair/repair.hpp"
#include "lm_invoker/stream_pieces.hpp"
#include "provider_clients/google/client.hpp"
#include "provider_clients/google/finish_reason.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "wire.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
using output_transformer::OutputTransformerChain;

namespace google_invoker_io {

// Returns a random UUID as text. Start, content and end events of one streamed block carry the
// same id, so callers keep the returned string and don't ask again for the later events.
std::string new_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// Hands a response text piece to the chain.
qorv_core::Task<void> emit_response_piece(OutputTransformerChain& streamer, const std::string& id, std::string_view text) {
  return stream_pieces::emit_piece(streamer, stream_pieces::piece(qorv_core::EventType::RESPONSE, id, text));
}

// A member that is present in the truth sense: set, and not an empty text, list or map, false or 0.
const json::value* present(const json::object& o, std::string_view key) {
  // The returned pointer refers into o, so it is usable only while that object stays alive and
  // unchanged.
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (v->is_string() && v->get_string().empty()) return nullptr;
  if (v->is_array() && v->get_array().empty()) return nullptr;
  // An empty object under these two keys still counts as present: {"executableCode": {}} yields a
  // code record with empty code, while {"functionCall": {}} is treated as absent.
  if (v->is_object() && v->get_object().empty() && key != "executableCode" && key != "codeExecutionResult")
    return nullptr;
  if (v->is_bool() && !v->get_bool()) return nullptr;
  if (v->is_int64() && v->get_int64() == 0) return nullptr;
  return v;
}

// A missing member and one of another type both give nullptr, so callers need a single check
// before reading nested fields.
const json::object* object_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr ? v->if_object() : nullptr;
}

// Keeps "not reported" (nullopt) apart from a reported 0. A null usage is accepted, so callers can
// pass the result of object_member straight in. A number held as a double, such as 12.0, is not
// taken as a count.
std::optional<std::int64_t> count(const json::object* usage, std::string_view key) {
  if (usage == nullptr) return std::nullopt;
  const json::value* v = usage->if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return std::nullopt;
}

// Accepts the raw result of if_contains: a null pointer and a non-string value both become an
// empty string, which callers use as "not given".
std::string text_of(const json::value* v) {
  return (v != nullptr && v->is_string()) ? std::string(v->get_string()) : std::string();
}

// Gives nullptr when the list is missing, empty or starts with a non-object. _process_analytics
// takes that as the sign to look for a blocked prompt.
const json::object* first_candidate(const json::value& response) {
  const json::object* r = response.if_object();
  if (r == nullptr) return nullptr;
  const json::value* c = r->if_contains("candidates");
  if (c == nullptr || !c->is_array() || c->get_array().empty()) return nullptr;
  return c->get_array()[0].if_object();
}

// Calls f(part) for each part of each candidate, in order.
template <class F>
void for_each_part(const json::value& response, F&& f) {
  const json::object* r = response.if_object();
  if (r == nullptr) return;
  const json::value* candidates = r->if_contains("candidates");
  if (candidates == nullptr || !candidates->is_array()) return;
  for (const auto& candidate : candidates->get_array()) {
    const json::object* c = candidate.if_object();
    const json::object* content = c ? object_member(*c, "content") : nullptr;
    const json::value* parts = content ? content->if_contains("parts") : nullptr;
    // A candidate without a parts list is skipped rather than ending the walk, so later candidates
    // are still visited.
    if (parts == nullptr || !parts->is_array()) continue;
    for (const auto& part : parts->get_array())
      if (const json::object* p = part.if_object()) f(*p);
  }
}

// Which kinds of content a part carries, read in one pass over its members.
struct PartKinds {
  // A flag says that the key exists, not that its value is truthy. With {"text": "hi", "thought":
  // false} both text and thought are set; the processors then test the values with present(), so
  // that part ends up as plain text.
  bool text = false, thought = false, function_call = false, code = false, code_result = false;
};

PartKinds kinds_of(const json::object& part) {
  PartKinds k;
  for (const auto& kv : part) {
    const std::string_view key = kv.key();
    if (key == "text") k.text = true;
    else if (key == "thought") k.thought = true;
    else if (key == "functionCall") k.function_call = true;
    else if (key == "executableCode") k.code = true;
    else if (key == "codeExecutionResult") k.code_result = true;
  }
  return k;
}

// The parts of a response, in order (kept by pointer into the response).
std::vector<const json::object*> parts_of(const json::value& response) {
  // The pointers stay valid only while the response lives and is not modified, so the caller must
  // hold the response in a named variable for the whole loop.
  std::vector<const json::object*> parts;
  for_each_part(response, [&](const json::object& p) { parts.push_back(&p); });
  return parts;
}

}  // namespace google_invoker_io

using namespace google_invoker_io;


// Handles ordinary answer text. Thought parts also carry their content under "text", so they are
// turned away here and left to _process_thinking; when thinking is disabled, they are dropped by
// both.
qorv_core::Task<void> GoogleLMInvoker::_process_text(const json::object& part, schema::LMOutput& output,
                                                     schema::StreamBuffer* buffer, OutputTransformerChain* streamer) const {
  const json::value* text = present(part, "text");
  if (text == nullptr || present(part, "thought") != nullptr) co_return;
  co_await _process_text_value(text->get_string(), output, buffer, streamer);
}

// Shared by document parts and the stream's plain parts. value is a view and this coroutine can
// suspend, so the characters behind it must outlive the await; the streaming loop ensures this by
// reading on only after the call has finished. value must also be non-empty, which both callers
// check.
qorv_core::Task<void> GoogleLMInvoker::_process_text_value(std::string_view value, schema::LMOutput& output,
                                                           schema::StreamBuffer* buffer,
                                                           OutputTransformerChain* streamer) const {
  // With a response schema, the value is repaired and parsed as JSON and stored as structured
  // output. It touches neither buffer nor streamer, so no response events are emitted for it.
  if (wire::has_response_schema(response_schema())) {
    StructuredOutput structured = _extract_structured_output(utils::Value(json_repair::repair_json(value)));
    std::visit([&output](auto& v) { output.add_structured(schema::LMOutputData(std::move(v))); }, structured);
    co_return;
  }
  // No buffer means a standard call: the text part is already complete and becomes an output of
  // its own. With a buffer, the streamer must be set too, since it is used below without a check.
  if (buffer == nullptr) {
    output.add_text(schema::LMOutputData(std::string(value)));
    co_return;
  }
  // Empty buffered text means that no response block is open. For pieces "Hel" and "lo", the first
  // opens the block and emits start, the second reuses the id, and _flush_text_buffer later emits
  // end and stores "Hello" as one output.
  if (buffer->text.empty()) {
    buffer->id = new_id();
    co_await streamer->emit(schema::ResponseEvent::start(buffer->id));
  }
  co_await emit_response_piece(*streamer, buffer->id, value);
  buffer->text += value;
}

void GoogleLMInvoker::_process_attachment(const json::object& part, schema::LMOutput& output) const {
  // Inline data is kept only when the image generation tool is configured; otherwise the part
  // leaves no trace in the output.
  if (!image_generation_tool_) return;
  const json::value* inline_data = present(part, "inlineData");
  if (inline_data == nullptr || !inline_data->is_object()) return;
  const std::string data = text_of(inline_data->get_object().if_contains("data"));
  output.add_attachment(schema::LMOutputData(schema::Attachment::from_bytes(schema::Attachment::decode_base64(data))));
}

// Turns a functionCall part into a tool call output, provided that tools are configured. Arguments
// that are not an object leave args at its default.
qorv_core::Task<void> GoogleLMInvoker::_process_tool_call(const json::object& part, schema::LMOutput& output,
                                                          schema::StreamBuffer* buffer,
                                                          OutputTransformerChain* streamer) const {
  const json::value* call = present(part, "functionCall");
  if (tools().empty() || call == nullptr || !call->is_object()) co_return;
  // Closes the open text block first, so text that came before the call also stands before it in
  // the outputs, and the end event goes out before later text opens a new block. Does nothing in a
  // standard call, where buffer is null.
  co_await _flush_text_buffer(buffer, output, streamer);
  const json::object& c = call->get_object();
  schema::ToolCall tool_call;
  tool_call.name = text_of(c.if_contains("name"));
  // The call's own id where the reply gives one (parallel calls of one function differ only by it),
  // else the function's name.
  tool_call.id = text_of(c.if_contains("id"));
  if (tool_call.id.empty()) tool_call.id = tool_call.name;
  if (const json::value* args = c.if_contains("args"); args != nullptr && args->is_object())
    tool_call.args = utils::AnyMap::from_json(args->get_object());
  // The signature sits on the part, beside functionCall and not inside it, hence the lookup in
  // part rather than in c.
  if (const json::value* signature = present(part, "thoughtSignature")) tool_call.data = text_of(signature);
  output.add_tool_call(schema::LMOutputData(std::move(tool_call)));
}

qorv_core::Task<void> GoogleLMInvoker::_process_thinking(const json::object& part, schema::LMOutput& output,
                                                         schema::StreamBuffer* buffer,
                                                         OutputTransformerChain* streamer) const {
  if (!thinking().enabled) co_return;
  const json::value* text = present(part, "text");
  // Both keys are needed: "thought" is just a marker, and the content itself is under "text".
  if (text == nullptr || present(part, "thought") == nullptr) co_return;
  co_await _process_thinking_value(text->get_string(), output, buffer, streamer);
}

// Unlike answer text, thoughts are not merged across pieces. Two thought pieces in a row give two
// thinking outputs and, when streaming, two ids with a full start, content and end sequence for
// each.
qorv_core::Task<void> GoogleLMInvoker::_process_thinking_value(std::string_view value, schema::LMOutput& output,
                                                               schema::StreamBuffer* buffer,
                                                               OutputTransformerChain* streamer) const {
  // Ends any open answer text before the thought is recorded, which keeps the outputs in arrival
  // order.
  co_await _flush_text_buffer(buffer, output, streamer);
  schema::Thinking thought;
  thought.thinking = value;
  output.add_thinking(schema::LMOutputData(std::move(thought)));
  if (streamer == nullptr) co_return;
  const std::string id = new_id();
  co_await streamer->emit(schema::ThinkingEvent::start(id));
  co_await streamer->emit(schema::ThinkingEvent::content(id, std::string(value)));
  co_await streamer->emit(schema::ThinkingEvent::end(id));
}

// Records code that the model ran. The result arrives as a separate part, so the record is added
// without output and _process_code_exec_result fills it in later.
qorv_core::Task<void> GoogleLMInvoker::_process_code_exec(const json::object& part, schema::LMOutput& output,
                                                          std::vector<bool>& answered,
                                                          OutputTransformerChain* streamer) const {
  const json::value* code = present(part, "executableCode");
  if (code == nullptr || !code->is_object()) co_return;
  const json::object& c = code->get_object();
  schema::CodeExecResult result;
  result.id = text_of(c.if_contains("id"));
  result.code = text_of(c.if_contains("code"));
  if (streamer != nullptr) {
    // This id only ties the three events together. It is unrelated to result.id, which comes from
    // the provider and serves to match the result.
    const std::string id = new_id();
    co_await streamer->emit(schema::CodeEvent::start(id));
    co_await streamer->emit(schema::CodeEvent::content(id, result.code));
    co_await streamer->emit(schema::CodeEvent::end(id));
  }
  output.add_code_exec_result(schema::LMOutputData(std::move(result)));
  // answered runs parallel to output.outputs, index by index. Growing it here adds false for the
  // new record and leaves flags already set untouched.
  answered.resize(output.outputs.size(), false);
}

// Attaches a result to the code record it belongs to. A result with empty output, or one that
// matches no open record, changes no record.
void GoogleLMInvoker::_process_code_exec_result(const json::object& part, schema::LMOutput& output,
                                                std::vector<bool>& answered) const {
  const json::value* result = present(part, "codeExecutionResult");
  if (result == nullptr || !result->is_object()) return;
  const json::object& r = result->get_object();
  const json::value* text = present(r, "output");
  if (text == nullptr) return;
  const std::string id = text_of(r.if_contains("id"));
  // Text, tool calls or thoughts may have been appended since the last resize. Without this step,
  // answered[i] below could read past the end.
  answered.resize(output.outputs.size(), false);
  // The latest record with that id that no result has answered yet; an id the provider left out
  // reads as empty, and the answered flag keeps such results from piling onto one record.
  for (std::size_t i = output.outputs.size(); i-- > 0;) {
    auto& item = output.outputs[i];
    if (item.type != schema::LMOutputType::CODE_EXEC_RESULT.str() || answered[i]) continue;
    auto* record = std::get_if<schema::CodeExecResult>(&item.output);
    if (record == nullptr || record->id != id) continue;
    // Clearing the id makes this record look like one without an id, so the flag set next is what
    // stops a later result without an id from matching it again.
    record->id.clear();
    answered[i] = true;
    record->output.emplace_back(std::string(text->get_string()));
    return;
  }
}

// Collects grounding chunks of the first candidate as citations. They go into the buffer when
// streaming, otherwise straight into the output.
void GoogleLMInvoker::_process_citation(const json::value& response, schema::LMOutput& output,
                                        schema::StreamBuffer* buffer) const {
  const json::object* candidate = first_candidate(response);
  if (candidate == nullptr) return;
  const json::value* grounding = present(*candidate, "groundingMetadata");
  if (grounding == nullptr || !grounding->is_object()) return;
  std::vector<qorv_core::Chunk> citations;
  if (const json::value* chunks = grounding->get_object().if_contains("groundingChunks");
      chunks != nullptr && chunks->is_array()) {
    for (const auto& entry : chunks->get_array()) {
      const json::object* e = entry.if_object();
      if (e == nullptr) continue;
      if (const json::value* retrieved = present(*e, "retrievedContext"); retrieved && retrieved->is_object()) {
        qorv_core::Chunk chunk;
        json::value dumped = provider_clients::google::snake_keys(*retrieved);
        json::object& metadata = dumped.get_object();
        // The text is copied into content before it is erased from the metadata, so it is not held
        // twice. stable_erase keeps the remaining keys in their order, whereas erase would move
        // the last one into the gap.
        chunk.content = text_of(metadata.if_contains("text"));
        metadata.stable_erase("text");
        chunk.metadata = std::move(metadata);
        citations.push_back(std::move(chunk));
      }
      // A separate test rather than an else, so an entry with both members gives two citations. A
      // web citation has no text of its own: its fields all go into metadata.
      if (const json::value* web = present(*e, "web"); web && web->is_object()) {
        qorv_core::Chunk chunk;
        chunk.metadata = provider_clients::google::snake_keys(*web).get_object();
        citations.push_back(std::move(chunk));
      }
    }
  }
  // Several stream chunks may carry grounding data. Gathering it here lets _flush_citation_buffer
  // add a single citation output at the end instead of one per chunk.
  if (buffer != nullptr) {
    for (auto& c : citations) buffer->citations.push_back(std::move(c));
    return;
  }
  if (citations.empty()) return;
  std::vector<schema::LMOutputData> items;
  for (auto& c : citations) items.emplace_back(std::move(c));
  output.add_citation(std::move(items));
}

// Fills in token usage and finish details. Without a candidate it reports why the prompt was
// blocked, if the response says so, and leaves token usage alone.
void GoogleLMInvoker::_process_analytics(const json::value& response, schema::LMOutput& output) const {
  const json::object* r = response.if_object();
  if (r == nullptr) return;
  const json::object* candidate = first_candidate(response);
  if (candidate == nullptr) {
    const json::object* feedback = object_member(*r, "promptFeedback");
    if (feedback != nullptr && present(*feedback, "blockReason") != nullptr) {
      const json::value* message = feedback->if_contains("blockReasonMessage");
      output.finish_details = utils::AnyMap{
          {"finish_reason", text_of(feedback->if_contains("blockReason"))},
          {"finish_message",
           message != nullptr && message->is_string() ? utils::Value(std::string(message->get_string())) : utils::Value()}};
    }
    return;
  }
  const json::value* reason = present(*candidate, "finishReason");
  // Without a finish reason the output stays untouched, so details already set are not overwritten
  // by a chunk that has none.
  if (reason == nullptr) return;
  const json::object* usage = object_member(*r, "usageMetadata");
  schema::TokenCounts counts;
  // Missing counts add 0 to the sums. A prompt of 100 with 20 tool-use tokens gives 120 input
  // tokens; 50 candidate and 30 thought tokens give 80 output tokens.
  counts.input_tokens = count(usage, "promptTokenCount").value_or(0) + count(usage, "toolUsePromptTokenCount").value_or(0);
  counts.output_tokens = count(usage, "candidatesTokenCount").value_or(0) + count(usage, "thoughtsTokenCount").value_or(0);
  // These two stay optional, so "not reported" remains distinct from 0. Thinking tokens are
  // already part of output_tokens and must not be added to it again.
  counts.cached_tokens = count(usage, "cachedContentTokenCount");
  counts.thinking_tokens = count(usage, "thoughtsTokenCount");
  output.token_usage = schema::TokenUsage::from_token_details(counts);
  const json::value* message = candidate->if_contains("finishMessage");
  output.finish_details = utils::AnyMap{
      {"finish_reason", provider_clients::google::finish_reason_name(reason, is_vertex())},
      {"finish_message",
       message != nullptr && message->is_string() ? utils::Value(std::string(message->get_string())) : utils::Value()}};
}

// Closes the open response block: emits its end event, stores the gathered text as one output and
// resets the buffer. With a null buffer or no open block it does nothing, so callers need no check
// of their own.
qorv_core::Task<void> GoogleLMInvoker::_flush_text_buffer(schema::StreamBuffer* buffer, schema::LMOutput& output,
                                                          OutputTransformerChain* streamer) const {
  if (buffer == nullptr || buffer->text.empty()) co_return;
  if (streamer != nullptr) co_await streamer->emit(schema::ResponseEvent::end(buffer->id));
  output.add_text(schema::LMOutputData(std::move(buffer->text)));
  // A moved-from string has an unspecified value. The explicit clear is needed because empty text
  // is the sign that no block is open; leftovers would suppress the next start event.
  buffer->text.clear();
  buffer->id.clear();
}

void GoogleLMInvoker::_flush_citation_buffer(schema::StreamBuffer* buffer, schema::LMOutput& output) const {
  if (buffer == nullptr || buffer->citations.empty()) return;
  std::vector<schema::LMOutputData> items;
  for (auto& c : buffer->citations) items.emplace_back(std::move(c));
  // The moved-from chunks must go, or another flush would add them again as hollow citations.
  buffer->citations.clear();
  output.add_citation(std::move(items));
}

// ---- model calls

qorv_core::Task<schema::LMOutput> GoogleLMInvoker::_invoke(const WireMessages& messages, const JsonObject& config,
                                                           OutputTransformerChain* streamer, bool stream) {
  // A streaming request without a streamer has nowhere to send events, so it falls back to the
  // standard call.
  if (stream && streamer != nullptr) co_return co_await _invoke_streaming(messages, config, *streamer);
  co_return co_await _invoke_standard(messages, config);
}

qorv_core::Task<schema::LMOutput> GoogleLMInvoker::_invoke_standard(const WireMessages& messages,
                                                                    const JsonObject& config) {
  auto client = _client();
  // Kept as a local in the coroutine frame because the processing below works with pointers into
  // it across suspensions.
  const json::value response = co_await client->generate_content(model_name().value_or(""), messages, config);
  schema::LMOutput output;
  co_await _process_standard_output(response, output);
  co_return output;
}

qorv_core::Task<void> GoogleLMInvoker::_process_standard_output(const json::value& response,
                                                                schema::LMOutput& output) const {
  // Lives outside the loop since a code part and its result are separate parts and share this
  // bookkeeping.
  std::vector<bool> answered;
  // Parts are taken from every candidate, while citations and analytics below read the first one.
  // The null arguments select the unbuffered, event-free path in the processors.
  for (const json::object* part : parts_of(response)) {
    co_await _process_text(*part, output, nullptr, nullptr);
    co_await _process_tool_call(*part, output, nullptr, nullptr);
    co_await _process_thinking(*part, output, nullptr, nullptr);
    co_await _process_code_exec(*part, output, answered, nullptr);
    _process_code_exec_result(*part, output, answered);
    _process_attachment(*part, output);
  }
  _process_citation(response, output, nullptr);
  _process_analytics(response, output);
}

qorv_core::Task<schema::LMOutput> GoogleLMInvoker::_invoke_streaming(const WireMessages& messages,
                                                                     const JsonObject& config,
                                                                     OutputTransformerChain& streamer) {
  auto client = _client();
  schema::LMOutput output;
  // Text block, citations and answered flags outlive a single chunk: a text block may span many
  // chunks, and a result may arrive in a later chunk than its code.
  schema::StreamBuffer buffer;
  std::vector<bool> answered;
  provider_clients::google::ContentStream stream =
      co_await client->generate_content_stream(model_name().value_or(""), messages, config);
  std::vector<const json::object*> parts;
  const bool thinking_enabled = thinking().enabled;
  for (;;) {
    // A chunk already buffered is taken without a suspension.
    provider_clients::google::ContentStream::Read read;
    if (!stream.poll_read(read)) read = co_await stream.next_read();
    if (read.plain) {
      // Text and thought parts only, read without a document: the text and thinking steps alone.
      streamer.mark_first_chunk();
      for (const auto& part : stream.plain_parts()) {
        // An empty piece would emit a start event yet leave the buffer empty, so the next piece
        // would start a second block. Document parts get the same filter from present().
        if (part.text.empty()) continue;
        if (!part.thought)
          co_await _process_text_value(part.text, output, &buffer, &streamer);
        else if (thinking_enabled)
          co_await _process_thinking_value(part.text, output, &buffer, &streamer);
      }
      continue;
    }
    const json::value* chunk = read.chunk;
    // A read that is neither plain nor has a chunk marks the end of the stream.
    if (chunk == nullptr) break;
    streamer.mark_first_chunk();
    // The vector is reused to save allocations. Its pointers refer to the previous chunk, so it
    // must be emptied before the new parts are added.
    parts.clear();
    for_each_part(*chunk, [&parts](const json::object& p) { parts.push_back(&p); });
    for (const json::object* part : parts) {
      // Each processor acts only on parts of its kind; the others are not entered at all.
      const PartKinds kinds = kinds_of(*part);
      if (kinds.text) co_await _process_text(*part, output, &buffer, &streamer);
      if (kinds.function_call) co_await _process_tool_call(*part, output, &buffer, &streamer);
      if (kinds.text && kinds.thought) co_await _process_thinking(*part, output, &buffer, &streamer);
      if (kinds.code) co_await _process_code_exec(*part, output, answered, &streamer);
      if (kinds.code_result) _process_code_exec_result(*part, output, answered);
    }
    // Likewise the response-level steps: citations need grounding, usage a finish or no candidate.
    const json::object* first = first_candidate(*chunk);
    if (first != nullptr && first->contains("groundingMetadata")) _process_citation(*chunk, output, &buffer);
    if (first == nullptr || first->contains("finishReason")) _process_analytics(*chunk, output);
  }
  // The last text block has no following part to close it, so it is ended and stored here.
  // Citations are flushed afterwards and therefore follow the text they belong to.
  co_await _flush_text_buffer(&buffer, output, &streamer);
  _flush_citation_buffer(&buffer, output);
  co_return output;
}

// Counts tokens for the messages alone. config is consulted just to decide on the warning and is
// not passed to the client.
qorv_core::Task<std::int64_t> GoogleLMInvoker::_count_input_tokens(WireMessages messages, JsonObject config) {
  if (config.contains("system_instruction") || wire::has_response_schema(response_schema()) || !tools().empty() ||
      !native_tools().empty())
    _logger().warning(
        "Due to limitations in the Google GenAI SDK (https://github.com/googleapis/python-genai/issues), input "
        "token counting for system instructions, response schemas, tools, native tools, and data stores is currently "
        "not supported. The reported token count may be lower than the actual token usage when these features are "
        "enabled.");
  auto client = _client();
  co_return co_await client->count_tokens(model_name().value_or(""), messages);
}

// Reads the limits from the model's description. A limit that is missing, or a reply that is not
// an object, gives nullopt rather than 0.
qorv_core::Task<schema::ContextWindow> GoogleLMInvoker::_get_context_window() {
  auto client = _client();
  const json::value model = co_await client->get_model(model_name().value_or(""));
  const json::object* m = model.if_object();
  co_return schema::ContextWindow(m ? count(m, "inputTokenLimit") : std::nullopt,
                                  m ? count(m, "outputTokenLimit") : std::nullopt);
}

}  // namespace qorv_zavodizod::lm_invoker
