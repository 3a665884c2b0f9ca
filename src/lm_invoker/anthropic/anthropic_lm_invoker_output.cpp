// AnthropicLMInvoker: content blocks of a message into output items, plain and streamed.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "lm_invoker/stream_pieces.hpp"
#include "lm_invoker/wire.hpp"
#include "provider_clients/anthropic/client.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_zavodizod/schema/events.hpp"
// Last: it declares lm_invoker::schema, which the headers above must not see.
#include "keys.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace an = provider_clients::anthropic;
using utils::AnyMap;
using utils::Value;
using zs::LMOutput;
using zs::LMOutputItem;
using zs::LMOutputType;
using Chain = output_transformer::OutputTransformerChain;

namespace anthropic_lm_invoker_output_detail {

// A value that is not an object, has no type or has a type that is not a string gives an empty
// view, so handlers can compare without checking the shape first. The view points into `v` and
// must not outlive it.
std::string_view type_of(const json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return {};
  const auto* t = o->if_contains(AKey::TYPE.value());
  return t != nullptr && t->is_string() ? std::string_view(t->get_string()) : std::string_view{};
}

// The lenient counterpart of wire::required_text: an absent member or one that is not a string
// becomes an empty string. It is used for deltas and citations, where a gap should not end the
// call.
std::string text_member(const json::value* v, std::string_view key) {
  const json::value* m = wire::field(v, key);
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string{};
}

// `what` starts the error message, so it should read as a plural subject, as in "Tool arguments
// must be a JSON object".
AnyMap map_of(const json::value& v, std::string_view what) {
  if (!v.is_object())
    throw exceptions::ZavodizodTypeError(std::string(what) +
                                         " must be a JSON object. Check the model output and retry.");
  return AnyMap::from_json(v.get_object());
}

// Converts between two variants that share alternatives: a map is moved out if present, and
// otherwise the value must be a record pointer. `s` is taken by value, so both moves leave the
// caller's object alone.
zs::LMOutputData to_output_data(StructuredOutput s) {
  if (auto* m = std::get_if<AnyMap>(&s)) return std::move(*m);
  return std::get<zs::RecordPtr>(std::move(s));
}

bool starts_with_encrypted(std::string_view key) { return key.starts_with(AKey::ENCRYPTED.value()); }

}  // namespace anthropic_lm_invoker_output_detail

using namespace anthropic_lm_invoker_output_detail;

// ---------------------------------------------------------------- block processors

qorv_core::Task<void> AnthropicLMInvoker::_process_block(const json::value& block, LMOutput& output, Chain* streamer,
                                                         const std::string& block_id) const {
  // Each handler looks at the block type and returns if it is not its own, so all six can be
  // called in turn. A text block is used twice, for its text and then for its citations.
  co_await _process_text(block, output, streamer, block_id);
  _process_tool_call(block, output);
  co_await _process_thinking(block, output, streamer, block_id);
  co_await _process_code_exec(block, output, streamer, block_id);
  _process_code_exec_result(block, output);
  _process_citations(block, output);
}

qorv_core::Task<void> AnthropicLMInvoker::_process_text(const json::value& block, LMOutput& output, Chain* streamer,
                                                        const std::string& block_id) const {
  if (type_of(block) != AOutputType::TEXT.value()) co_return;
  std::string text = wire::required_text(block, AKey::TEXT.value());
  // Empty text adds no item and emits no end event, although a start event may already have gone
  // out for the block.
  if (text.empty()) co_return;
  if (streamer != nullptr) co_await streamer->emit(zs::ResponseEvent::end(block_id));
  output.add_text(std::move(text));
}

void AnthropicLMInvoker::_process_tool_call(const json::value& block, LMOutput& output) const {
  if (type_of(block) != AOutputType::TOOL_USE.value()) return;
  const json::value& input = wire::required_field(block, AKey::INPUT.value());
  // With a response schema, _build_config sends a single forced tool, so this call carries the
  // answer and not a request to run something. It is stored as structured output, and its id and
  // name are not read.
  if (wire::has_response_schema(response_schema())) {
    // The forced response-schema tool: its input is the structured answer.
    output.add_structured(to_output_data(_extract_structured_output(Value(input))));
    return;
  }
  zs::ToolCall call;
  call.id = wire::required_text(block, AKey::ID.value());
  call.name = wire::required_text(block, AKey::NAME.value());
  // Arguments must be an object. Anything else throws before the call is added to the output.
  call.args = map_of(input, "Tool arguments");
  output.add_tool_call(std::move(call));
}

qorv_core::Task<void> AnthropicLMInvoker::_process_thinking(const json::value& block, LMOutput& output, Chain* streamer,
                                                            const std::string& block_id) const {
  const std::string_view type = type_of(block);
  if (type == AOutputType::THINKING.value()) {
    zs::Thinking thinking;
    thinking.thinking = wire::required_text(block, AKey::THINKING.value());
    thinking.type = AOutputType::THINKING.value();
    // The signature is kept in `data` so that _parse_thinking can return it with the text in a
    // later request.
    thinking.data = wire::required_text(block, AKey::SIGNATURE.value());
    output.add_thinking(std::move(thinking));
    if (streamer != nullptr) co_await streamer->emit(zs::ThinkingEvent::end(block_id));
  }
  // Redacted thinking has no readable text, so `thinking` stays empty and no end event is sent.
  // That agrees with _content_block_start_event, which sends no start for it.
  if (type == AOutputType::REDACTED_THINKING.value()) {
    zs::Thinking thinking;
    thinking.type = AOutputType::REDACTED_THINKING.value();
    thinking.data = wire::required_text(block, AKey::DATA.value());
    output.add_thinking(std::move(thinking));
  }
}

qorv_core::Task<void> AnthropicLMInvoker::_process_code_exec(const json::value& block, LMOutput& output,
                                                             Chain* streamer, const std::string& block_id) const {
  if (type_of(block) != AOutputType::SERVER_TOOL_USE.value()) co_return;
  if (streamer != nullptr) co_await streamer->emit(zs::CodeEvent::end(block_id));
  zs::CodeExecResult result;
  // The record keeps the id of the tool use so that _process_code_exec_result can find it when the
  // result block arrives later in the same message.
  result.id = wire::required_text(block, AKey::ID.value());
  const json::value& input = wire::required_field(block, AKey::INPUT.value());
  // Stores a textual representation of the complete input, not just one member of it.
  result.code = input.is_object() ? AnyMap::from_json(input.get_object()).repr() : Value(input).repr();
  output.add_code_exec_result(std::move(result));
}

void AnthropicLMInvoker::_process_code_exec_result(const json::value& block, LMOutput& output) {
  if (type_of(block) != AOutputType::BASH_CODE_EXECUTION_TOOL_RESULT.value()) return;
  const json::value* content = wire::field(&block, AKey::CONTENT.value());
  // A result without content leaves the record unanswered, with its id still set.
  if (content == nullptr || content->is_null()) return;
  std::string text = content->is_object() ? AnyMap::from_json(content->get_object()).repr() : Value(*content).repr();
  if (text.empty()) return;
  const std::string tool_use_id = wire::required_text(block, AKey::TOOL_USE_ID.value());
  // Searches from the newest record back and matches on the id. The tool use block must therefore
  // have been processed first, which holds as long as blocks are handled in message order. A
  // result without a matching record is dropped.
  for (auto it = output.outputs.rbegin(); it != output.outputs.rend(); ++it) {
    if (it->type != LMOutputType::CODE_EXEC_RESULT.value()) continue;
    auto* record = std::get_if<zs::CodeExecResult>(&it->output);
    if (record == nullptr || record->id != tool_use_id) continue;
    // A cleared id marks the record as answered.
    record->id.clear();
    // `text` is moved inside the loop, which is fine because the function returns right after it.
    record->output.emplace_back(std::move(text));
    return;
  }
}

void AnthropicLMInvoker::_process_citations(const json::value& block, LMOutput& output) {
  if (type_of(block) != AOutputType::TEXT.value()) return;
  const json::value* citations = wire::field(&block, "citations");
  if (citations == nullptr || !citations->is_array() || citations->get_array().empty()) return;
  // The text of the whole block is attached to each chunk, so a reader can see which part of the
  // answer a citation supports after _postprocess_output has joined the texts.
  const std::string block_text = text_member(&block, AKey::TEXT.value());
  std::vector<zs::LMOutputData> chunks;
  for (const auto& citation : citations->get_array()) {
    qorv_core::Chunk chunk;
    // The cited passage becomes the chunk's content. The other fields go to the metadata, except
    // those with the encrypted prefix.
    chunk.content = text_member(&citation, AKey::CITED_TEXT.value());
    if (const auto* fields = citation.if_object())
      for (const auto& kv : *fields)
        if (kv.key() != AKey::CITED_TEXT.value() && !starts_with_encrypted(kv.key()))
          chunk.metadata[kv.key()] = kv.value();
    chunk.metadata[AKey::OUTPUT_TEXT.value()] = block_text;
    chunks.emplace_back(std::move(chunk));
  }
  // All citations of one block form a single output item that holds a list of chunks.
  output.add_citation(std::move(chunks));
}

void AnthropicLMInvoker::_process_analytics(const json::value& message, LMOutput& output) {
  const json::value* usage = wire::field(&message, "usage");
  const std::int64_t cached = wire::int_field(usage, "cache_read_input_tokens").value_or(0);
  const std::int64_t cache_write = wire::int_field(usage, "cache_creation_input_tokens").value_or(0);
  const json::value* details = wire::field(usage, "output_tokens_details");
  zs::TokenCounts counts;
  // The service reports cached and newly cached input apart from `input_tokens`, so the three are
  // added for the full input. With 10 plain, 2000 read from the cache and 300 written to it, the
  // total is 2310.
  counts.input_tokens = wire::int_field(usage, "input_tokens").value_or(0) + cached + cache_write;
  counts.output_tokens = wire::int_field(usage, "output_tokens");
  counts.cached_tokens = cached;
  counts.cache_write_tokens = cache_write;
  // Absent or empty details count as zero thinking tokens.
  counts.thinking_tokens = details != nullptr && details->is_object() && !details->get_object().empty()
                               ? wire::int_field(details, "thinking_tokens").value_or(0)
                               : 0;
  output.token_usage = zs::TokenUsage::from_token_details(counts);
  const json::value* stop_reason = wire::field(&message, AKey::STOP_REASON.value());
  // The key is set even when the message has no stop reason; its value is then null.
  output.finish_details.set(std::string(AKey::STOP_REASON.value()),
                            stop_reason != nullptr ? Value(*stop_reason) : Value());
}

// Citations split an answer into many small text blocks. This joins neighbouring texts and puts
// their citations after them: "A", "B" with citation 1, "C", then a tool call becomes "ABC",
// citation 1, the tool call. Without citations the items stay as they are, unjoined.
LMOutput& AnthropicLMInvoker::_postprocess_output(LMOutput& output) {
  bool cited = false;
  for (const auto& item : output.outputs) cited = cited || item.type == LMOutputType::CITATION.value();
  if (!cited) return output;
  std::vector<LMOutputItem> processed_outputs;
  std::vector<LMOutputItem> citation_buffer;
  std::vector<std::string> text_buffer;
  for (auto& item : output.outputs) {
    if (item.type == LMOutputType::CITATION.value()) {
      citation_buffer.push_back(std::move(item));
    } else if (item.type == LMOutputType::TEXT.value() && std::holds_alternative<std::string>(item.output)) {
      text_buffer.push_back(std::move(std::get<std::string>(item.output)));
    } else {
      // An item of another kind ends the run. Flushing before it is added keeps it behind the
      // texts that came before it.
      _flush_buffers(processed_outputs, citation_buffer, text_buffer);
      processed_outputs.push_back(std::move(item));
    }
  }
  // The last run has no following item to trigger a flush, so without this call trailing text and
  // citations would be lost.
  _flush_buffers(processed_outputs, citation_buffer, text_buffer);
  output.outputs = std::move(processed_outputs);
  return output;
}

void AnthropicLMInvoker::_flush_buffers(std::vector<LMOutputItem>& processed_outputs,
                                        std::vector<LMOutputItem>& citation_buffer,
                                        std::vector<std::string>& text_buffer) {
  // Text is written ahead of citations whatever order they were collected in. Both buffers end up
  // empty, ready for the next run, and a call with empty buffers adds nothing.
  if (!text_buffer.empty()) {
    std::string joined;
    for (const auto& t : text_buffer) joined += t;
    processed_outputs.push_back(LMOutputItem{std::string(LMOutputType::TEXT.value()), std::move(joined)});
    text_buffer.clear();
  }
  for (auto& c : citation_buffer) processed_outputs.push_back(std::move(c));
  citation_buffer.clear();
}

qorv_core::Task<LMOutput> AnthropicLMInvoker::_process_standard_output(const json::value& result) const {
  LMOutput output;
  const json::value& content = wire::required_field(result, AKey::CONTENT.value());
  // A null streamer turns off the events in the block handlers, and the block id, used for events
  // alone, can then be empty.
  if (content.is_array())
    for (const auto& block : content.get_array()) co_await _process_block(block, output, nullptr, std::string());
  _process_analytics(result, output);
  // _postprocess_output returns a reference to `output`, so the explicit move is needed to avoid
  // copying the whole result.
  co_return std::move(_postprocess_output(output));
}

// ---------------------------------------------------------------- streaming

std::optional<qorv_core::Event> AnthropicLMInvoker::_content_block_start_event(const std::string& block_id,
                                                                               const json::value& event) {
  // The kinds given a start event here are those whose handlers emit an end event with the same
  // id. Other blocks, such as a client tool call, give no event.
  const json::value* block = wire::field(&event, "content_block");
  if (block == nullptr) return std::nullopt;
  const std::string_view type = type_of(*block);
  if (type == AOutputType::TEXT.value()) return zs::ResponseEvent::start(block_id);
  if (type == AOutputType::THINKING.value()) return zs::ThinkingEvent::start(block_id);
  if (type == AOutputType::SERVER_TOOL_USE.value()) return zs::CodeEvent::start(block_id);
  return std::nullopt;
}

std::optional<qorv_core::Event> AnthropicLMInvoker::_content_block_delta_event(const std::string& block_id,
                                                                               const json::value& event) {
  // The delta's own type picks the event. The block id comes from the caller, because a delta does
  // not carry the generated id.
  const json::value* delta = wire::field(&event, "delta");
  if (delta == nullptr) return std::nullopt;
  const std::string_view type = type_of(*delta);
  if (type == AOutputType::TEXT_DELTA.value())
    return zs::ResponseEvent::content(block_id, text_member(delta, AKey::TEXT.value()));
  if (type == AOutputType::THINKING_DELTA.value())
    return zs::ThinkingEvent::content(block_id, text_member(delta, AKey::THINKING.value()));
  // Also the partial input of a client tool call, whose block has no start or end event.
  if (type == AOutputType::INPUT_JSON_DELTA.value())
    return zs::CodeEvent::content(block_id, text_member(delta, "partial_json"));
  return std::nullopt;
}

qorv_core::Task<void> AnthropicLMInvoker::_process_content_block_stop(const std::string& block_id,
                                                                      const json::value& event, LMOutput& output,
                                                                      Chain* streamer) const {
  // The stop event must hold the finished block under `content_block`. It goes through the same
  // handlers as a plain response, so both modes build the same output items.
  co_await _process_block(wire::required_field(event, "content_block"), output, streamer, block_id);
}

qorv_core::Task<LMOutput> AnthropicLMInvoker::_invoke_streaming(const WireMessages& messages, const JsonObject& config,
                                                                Chain* streamer) {
  // The last argument keeps the parameters out of the request storage that _request_params can
  // otherwise use.
  JsonObject params = _request_params(messages, config, false);
  co_return co_await clients_._get_client(
      [&](std::shared_ptr<client_management::ManagedClient> c) -> qorv_core::Task<LMOutput> {
        auto& client = *client_management::PersistentClientMixin::raw_client_as<an::AnthropicClient>(c);
        an::MessageStream stream = co_await client.stream_message(std::move(params));
        LMOutput output;
        // Holds the id of the block now open. It is replaced at each block start, so deltas and
        // the stop event are taken to belong to the latest start.
        std::string block_id;
        boost::uuids::random_generator uuids;
        stream_pieces::PieceEmitter pieces(streamer);
        // Events are valid until the next read; every handler is done with its event by then.
        static constexpr std::string_view kPlainKinds[] = {qorv_core::EventType::RESPONSE,
                                                           qorv_core::EventType::THINKING, qorv_core::EventType::CODE};
        for (;;) {
          an::MessageStream::Read read;
          // poll_read takes a read that is already available. The coroutine suspends in next_read
          // just when there is none.
          if (!stream.poll_read(read)) read = co_await stream.next_read();
          // `plain_kind` is an index into `kPlainKinds`: 0 is response, 1 thinking and 2 code. A
          // negative value means the read carries a full event document instead, so the two lists
          // must keep the same order.
          if (read.plain_kind >= 0) {
            // A text, thinking or tool input delta read without a document: its content event.
            if (streamer == nullptr) continue;
            streamer->mark_first_chunk();
            try {
              co_await pieces.emit(kPlainKinds[read.plain_kind], block_id, read.text);
            } catch (...) {
              // Failures are handed to the emitter's own rethrow, not passed on directly with
              // `throw`.
              pieces.rethrow(std::current_exception());
            }
            continue;
          }
          const json::value* event = read.event;
          // A read with neither a plain kind nor an event marks the end of the stream.
          if (event == nullptr) break;
          if (streamer != nullptr) streamer->mark_first_chunk();
          const std::string_view type = type_of(*event);
          // Handles deltas that arrive as a full document. Those read as plain pieces have been
          // dealt with above.
          if (type == AOutputType::CONTENT_BLOCK_DELTA.value()) {
            if (streamer == nullptr) continue;
            if (auto content = _content_block_delta_event(block_id, *event))
              co_await streamer->emit(std::move(*content));
          } else if (type == AOutputType::CONTENT_BLOCK_START.value()) {
            // The id is generated even without a streamer, as the stop handler takes it in both
            // cases.
            block_id = boost::uuids::to_string(uuids());
            if (streamer == nullptr) continue;
            if (auto start = _content_block_start_event(block_id, *event)) co_await streamer->emit(std::move(*start));
          } else if (type == AOutputType::CONTENT_BLOCK_STOP.value()) {
            co_await _process_content_block_stop(block_id, *event, output, streamer);
          } else if (type == AOutputType::MESSAGE_STOP.value()) {
            // Usage and the stop reason are taken from the complete message in the final event. If
            // the stream ends without one, the token usage is not filled in here.
            _process_analytics(wire::required_field(*event, "message"), output);
          }
        }
        // Merging waits until the stream has ended, because a run of texts and citations can span
        // several blocks.
        co_return std::move(_postprocess_output(output));
      });
}

}  // namespace qorv_zavodizod::lm_invoker
