/*
 * Collects streamed model output into one open block at a time and moves each finished block into
 * the LMOutput. _switch_buffer is the hub: when the block type changes, it runs the three flush
 * methods and then resets the StreamBuffer for the new type. Each flush acts only when the
 * buffer's type is its own and there is content to store, so calling all three in a row stores at
 * most one block. Text and thinking blocks are also announced to the streamer with start and end
 * events that share the block's id; tool calls are stored without events.
 */
#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"

#include <string>

#include <boost/json/parse.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_chain.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "qorv_zavodizod/schema/tool_call.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::lm_invoker::mixin {

using schema::StreamBufferType;

namespace {

std::string new_block_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

const utils::Value& entry(const utils::AnyMap& map, std::string_view key) { return map.at(key); }

const std::string& text_entry(const utils::AnyMap& map, std::string_view key) {
  const utils::Value& value = entry(map, key);
  if (!value.is_string())
    throw qorv_core::TypeError(fmt::format("Buffered tool call entry '{}' must be a text.", key));
  return value.as_string();
}

}  // namespace

qorv_core::Task<void> StreamingBufferMixin::_switch_buffer(std::string_view type_, schema::StreamBuffer& buffer,
                                                           schema::LMOutput& output,
                                                           output_transformer::OutputTransformerChain& streamer) {
  // Another piece of the same type continues the open block, so its id and collected content must
  // stay untouched.
  if (buffer.type == type_) co_return;
  co_await _flush_thinking_buffer(buffer, output, streamer);
  co_await _flush_text_buffer(buffer, output, streamer);
  _flush_tool_call_buffer(buffer, output);

  // The type may change only after the flushes, because each of them compares buffer.type with its
  // own type and would otherwise skip the finished block.
  buffer.type = std::string(type_);
  buffer.id.clear();
  // For a tool call or the empty closing type the id stays empty and no start event is sent; the
  // code that buffers a tool call fills in the call's own id.
  if (type_ != StreamBufferType::TEXT && type_ != StreamBufferType::THINKING) co_return;

  buffer.id = new_block_id();
  qorv_core::Event start = type_ == StreamBufferType::TEXT ? qorv_core::Event(schema::ResponseEvent::start(buffer.id))
                                                           : qorv_core::Event(schema::ThinkingEvent::start(buffer.id));
  co_await streamer.emit(std::move(start));
}

qorv_core::Task<void> StreamingBufferMixin::_flush_thinking_buffer(schema::StreamBuffer& buffer,
                                                                   schema::LMOutput& output,
                                                                   output_transformer::OutputTransformerChain& streamer) {
  if (!thinking().enabled) co_return;
  if (buffer.type != StreamBufferType::THINKING || buffer.thinking.empty()) co_return;
  // The end event needs the id of the block being closed, which _switch_buffer clears once the
  // flushes are done.
  co_await streamer.emit(schema::ThinkingEvent::end(buffer.id));
  schema::Thinking item;
  item.thinking = buffer.thinking;
  output.add_thinking(schema::LMOutputData(std::move(item)));
  buffer.thinking.clear();
}

qorv_core::Task<void> StreamingBufferMixin::_flush_text_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output,
                                                               output_transformer::OutputTransformerChain& streamer) {
  if (buffer.type != StreamBufferType::TEXT || buffer.text.empty()) co_return;
  co_await streamer.emit(schema::ResponseEvent::end(buffer.id));
  output.add_text(schema::LMOutputData(buffer.text));
  buffer.text.clear();
}

void StreamingBufferMixin::_flush_tool_call_buffer(schema::StreamBuffer& buffer, schema::LMOutput& output) {
  if (buffer.type != StreamBufferType::TOOL_CALL || buffer.tool_call.empty()) return;
  const utils::Value& function = entry(buffer.tool_call, Key::FUNCTION);
  if (!function.is_map()) throw qorv_core::TypeError("Buffered tool call entry 'function' must be a map.");
  const std::string& name = text_entry(function.as_map(), Key::FUNCTION_NAME);
  const std::string& arguments = text_entry(function.as_map(), Key::FUNCTION_ARGUMENTS);
  const utils::Value& id = entry(buffer.tool_call, Key::ID);
  // Malformed or empty text throws the parser's error; a value that is no object fails the record.
  utils::Value args(qorv_core::parse_json(arguments));
  schema::ToolCall call = schema::ToolCall::model_validate(utils::AnyMap{{"id", id}, {"name", name}, {"args", args}});
  output.add_tool_call(schema::LMOutputData(std::move(call)));
  // name, arguments and id refer into this map, so it is replaced only after the call has been
  // built. An exception above leaves the buffered call in place.
  buffer.tool_call = utils::AnyMap{};
}

}  // namespace qorv_zavodizod::lm_invoker::mixin
