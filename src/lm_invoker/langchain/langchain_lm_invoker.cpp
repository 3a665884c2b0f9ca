// The key tables of this provider declare the namespace lm_invoker::schema, which hides the
// library's schema namespace inside lm_invoker; this file is alone in its folder so that no other
// source of the unity batch sees it, includes the tables last and names the library's schema `zs`.
#include "qorv_zavodizod/lm_invoker/langchain_lm_invoker.hpp"

#include <algorithm>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "../provider_descriptor.hpp"
#include "../settings_reader.hpp"
#include "../wire.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "qorv_zavodizod/lm_invoker/schema/langchain.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace lc = utils::langchain;
namespace zs = ::qorv_zavodizod::schema;
using LInputType = schema::langchain::InputType;
using LKey = schema::langchain::Key;

namespace langchain_lm_invoker_detail {

// The generator is built anew for each call, so concurrent streams share no state here. The id is
// returned in its hyphenated text form.
std::string new_block_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// A name that is no string is shown by its repr, so the model id gets a text in either case.
std::string model_name_text(const utils::Value& name) { return name.is_string() ? name.as_string() : name.repr(); }

// One text item per content block: texts and maps as they are, anything else as its JSON text.
zs::LMOutputData block_output(const json::value& block) {
  if (block.is_string()) return std::string(block.get_string());
  if (block.is_object()) return utils::AnyMap::from_json(block.get_object());
  // Reached by numbers, booleans, null and nested arrays: the block [1,2] turns into the text
  // "[1,2]".
  return json::serialize(block);
}

// Reads back the object that _parse_tool_call writes. A missing key, or an id or name that is no
// string, makes `at` or `as_string` throw; args is copied as it stands, without a check of its
// type.
lc::ToolCall tool_call_part(const json::value& part) {
  const json::object& p = part.as_object();
  return lc::ToolCall{std::string(p.at(LKey::ID.value()).as_string()), std::string(p.at(LKey::NAME.value()).as_string()),
                      p.at(LKey::ARGS.value()), {}};
}

bool is_tool_result(const zs::MessageContent& content) {
  return std::holds_alternative<zs::ToolResult>(content);
}

// The chat-model message class of a role.
lc::Message role_message(zs::MessageRole role, json::array parts) {
  // Roles other than SYSTEM and ASSISTANT fall through to a human message, so a role added to the
  // enum is sent as user input until it gets a branch here.
  if (role == zs::MessageRole::SYSTEM) return lc::SystemMessage{std::move(parts)};
  if (role == zs::MessageRole::ASSISTANT) return lc::AIMessage{std::move(parts), {}, {}, {}};
  return lc::HumanMessage{std::move(parts)};
}

}  // namespace langchain_lm_invoker_detail

namespace detail = langchain_lm_invoker_detail;

// Carries the result of prepare to the delegated constructor, because the base class needs the
// model id and the finished options before this class's own member can be set.
struct LangChainLMInvoker::Prepared {
  std::shared_ptr<lc::BaseChatModel> plain_model;
  zs::ModelId model_id;
  LMInvokerOptions base;
};

// Built on first use and shared by all instances. The language guarantees that a function-local
// static is initialised once, even when threads race for it.
const InvokerClassInfo& LangChainLMInvoker::static_class_info() {
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i;
    i.class_name = "LangChainLMInvoker";
    i.supported_attachments = {zs::AttachmentType::IMAGE};
    return i;
  }();
  return info;
}

// Settles which model object is used and what its id is. A ready `model` wins over the class path
// and name; model_kwargs and the timeout then do not reach it, since they are passed on only when
// a model is loaded here.
LangChainLMInvoker::Prepared LangChainLMInvoker::prepare(Options options) {
  // Both texts must be present and not empty: a class path with the name "" counts as not named
  // and is refused unless a model is given.
  const bool named = options.model_class_path && !options.model_class_path->empty() && options.model_name &&
                     !options.model_name->empty();
  if (!options.model && !named) {
    throw exceptions::ZavodizodValueError(
        "Either `model` or `model_class_path` with `model_name` must be provided. Provide one of them and retry.");
  }
  qorv_core::RetryConfig retry_config = _build_retry_config(options.base.retry_config);

  // The caller's map is copied: the invoker's settings never leak into it.
  utils::AnyMap model_kwargs = options.model_kwargs.value_or(utils::AnyMap{});
  // Set after the caller's entries were copied, so the timeout of the retry config takes the place
  // of one in model_kwargs. Without a timeout the key is still set, with an empty value.
  model_kwargs.set(std::string(LKey::TIMEOUT.value()),
                   retry_config.timeout ? utils::Value(*retry_config.timeout) : utils::Value());
  // The retry count handed to the model is a fixed constant and is not taken from retry_config.
  model_kwargs.set(std::string(LKey::MAX_RETRIES.value()), utils::Value(constants::INVOKER_PROPAGATED_MAX_RETRIES));

  std::shared_ptr<lc::BaseChatModel> plain = options.model;
  if (!plain) {
    std::shared_ptr<utils::LangChainModel> built =
        utils::load_langchain_model(*options.model_class_path, *options.model_name, model_kwargs);
    // The loader returns the general model type, and this cast tells a chat model from the rest. A
    // failed cast gives null, which ends in the type error below instead of a crash at first use.
    plain = std::dynamic_pointer_cast<lc::BaseChatModel>(built);
    if (!plain) {
      throw exceptions::ZavodizodTypeError("The class " + qorv_core::pyrepr::quote(*options.model_class_path) +
                                           " is not a chat model. Use the class path of a chat model and retry.");
    }
  }

  // The id is read from the model object and not from the options, so a ready model and a loaded
  // one are identified in the same way.
  const utils::AnyMap data = utils::parse_model_data(*plain);
  zs::ModelId model_id{zs::ModelProvider::LANGCHAIN, detail::model_name_text(data.at("name")),
                           data.at("path").as_string()};
  // The built config replaces the one the caller passed, so the base class works with the same
  // values the timeout above was taken from.
  options.base.retry_config = std::move(retry_config);
  // Thinking is switched off here whatever the options asked for.
  options.base.thinking = false;
  return Prepared{std::move(plain), std::move(model_id), std::move(options.base)};
}

// Runs prepare before any part of the object is constructed, so a refused option throws without a
// half-built invoker.
LangChainLMInvoker::LangChainLMInvoker(ConstructKey key, Options options)
    : LangChainLMInvoker(key, prepare(std::move(options))) {}

// The base initialiser moves only model_id and base out of `prepared`, which leaves plain_model
// intact for the member set after it.
LangChainLMInvoker::LangChainLMInvoker(ConstructKey key, Prepared prepared)
    : BaseLMInvoker(key, static_class_info(), std::move(prepared.model_id), std::move(prepared.base)),
      _plain_model(std::move(prepared.plain_model)) {}

std::shared_ptr<LangChainLMInvoker> LangChainLMInvoker::create(Options options) {
  return make_invoker<LangChainLMInvoker>(std::move(options));
}

// ---- configuration

void LangChainLMInvoker::_build_config() {
  // Picks the runnable that later calls use. The clash of schema and tools is refused before
  // anything is assigned, so model_ and _builtin_config keep their former values when this throws,
  // and the branches below never have to combine the two.
  const bool has_schema = wire::has_response_schema(response_schema());
  if (has_schema && !tools().empty()) {
    throw exceptions::ZavodizodValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  }
  // Left empty because tools and schema travel inside the bound model and not as parameters of the
  // call.
  _builtin_config = JsonObject{};
  std::vector<lc::Tool> formatted;
  formatted.reserve(tools().size());
  for (const qorv_core::Tool& tool : tools()) formatted.push_back(_format_tool(tool));
  // Each run binds the plain model afresh; bindings never stack.
  if (!formatted.empty())
    model_ = _plain_model->bind_tools(std::move(formatted));
  else if (has_schema)
    model_ = _plain_model->with_structured_output(*response_schema(), /*include_raw=*/true);
  else
    model_ = _plain_model;
}

// A missing description becomes an empty text, since the chat-model tool takes a plain string.
lc::Tool LangChainLMInvoker::_format_tool(const qorv_core::Tool& tool) {
  return lc::Tool{tool.name, tool.description.value_or(""), tool.input_schema, tool.func};
}

// ---- invocation

qorv_core::Task<zs::LMOutput> LangChainLMInvoker::_invoke(const WireMessages& messages, const JsonObject& config,
                                                              output_transformer::OutputTransformerChain* streamer,
                                                              bool stream) {
  // The wire messages are JSON, as _format_messages built them, and are turned back into typed
  // messages here in the same order.
  std::vector<lc::Message> formatted;
  formatted.reserve(messages.size());
  for (const json::value& message : messages) formatted.push_back(lc::message_from_json(message));
  // The binding current when the call starts serves the whole call.
  std::shared_ptr<lc::Runnable> model = model_;
  // A stream request without a streamer takes the plain call below, as there would be nowhere to
  // send the events.
  if (stream && streamer != nullptr) {
    // config and streamer go in by reference, which holds because the task is awaited at once; it
    // must not be stored and run later.
    lc::AIMessage answer = co_await _invoke_streaming(std::move(model), std::move(formatted), config, *streamer);
    // The merged answer is wrapped as a plain message, never as a StructuredResult. With a
    // response schema set, _process_output therefore takes its text fallback for it.
    co_return _process_output(lc::InvokeResult(std::move(answer)));
  }
  lc::InvokeResult answer = co_await model->ainvoke(std::move(formatted), config);
  co_return _process_output(answer);
}

// Sends the text of the chunks as events while it adds the chunks up into one message. That
// message is the return value, so tool calls and usage are read from the whole answer and not from
// single chunks.
qorv_core::Task<lc::AIMessage> LangChainLMInvoker::_invoke_streaming(std::shared_ptr<lc::Runnable> model,
                                                                     std::vector<lc::Message> messages,
                                                                     const JsonObject& config,
                                                                     output_transformer::OutputTransformerChain& streamer) {
  // The flag is set below for each streamed call, so a config that brings its own is refused
  // before the model is called.
  if (config.contains("stream_usage"))
    throw qorv_core::TypeError("astream() got multiple values for keyword argument 'stream_usage'");
  // The flag asks for token usage within the stream, which _process_analytics reads later. A
  // config of {"temperature": 0} gives {"stream_usage": true, "temperature": 0}.
  JsonObject options{{"stream_usage", true}};
  for (const auto& entry : config) options[entry.key()] = entry.value();

  std::unique_ptr<lc::ChunkStream> stream = co_await model->astream(std::move(messages), std::move(options));
  // Stays unset until the first chunk arrives, which tells a stream without chunks from one whose
  // chunks hold no text.
  std::optional<lc::AIMessage> accumulated;
  std::string block_id;
  while (std::optional<lc::AIMessage> chunk = co_await stream->next()) {
    // Stands ahead of the text test, so a first chunk without text is marked as well.
    streamer.mark_first_chunk();
    // A list of blocks is forwarded as its text; blocks without text send no event.
    if (std::string text = chunk->text(); !text.empty()) {
      // The start event waits for the first text, so an answer made of tool calls alone opens no
      // block. The chunks "", "Hel" and "lo" send start, "Hel", "lo" and finally end, all under
      // one id.
      if (block_id.empty()) {
        block_id = detail::new_block_id();
        co_await streamer.emit(zs::ResponseEvent::start(block_id));
      }
      co_await streamer.emit(zs::ResponseEvent::content(block_id, std::move(text)));
    }
    // Must come last in the loop: the first chunk is moved away here, so its text has to be read
    // before.
    accumulated = accumulated ? std::move(*accumulated) + *chunk : std::move(*chunk);
  }
  // The id is set only when a start event was sent, so a finished stream never sends an end
  // without a start.
  if (!block_id.empty()) co_await streamer.emit(zs::ResponseEvent::end(block_id));
  co_return accumulated ? std::move(*accumulated) : lc::AIMessage{};
}

// ---- output

zs::LMOutput LangChainLMInvoker::_process_output(const lc::InvokeResult& result) const {
  // The order is structured value or text first, then tool calls, then usage and finish reason,
  // all taken from the same message.
  zs::LMOutput output;
  // A StructuredResult holds the model's own message beside the parsed value, because
  // _build_config asks for the raw answer too. That raw message serves the text fallback, the tool
  // calls and the usage.
  const auto* structured = std::get_if<lc::StructuredResult>(&result);
  const lc::AIMessage& message = structured != nullptr ? structured->raw : std::get<lc::AIMessage>(result);

  // The schema decides the branch, not the type of the result, so a plain message also lands here
  // when a schema is set. A parsed value of null counts as not parsed.
  if (wire::has_response_schema(response_schema())) {
    if (structured != nullptr && !structured->parsed.is_null()) {
      output.add_structured(zs::output_data_from_value(structured->parsed));
    } else {
      // Nothing parsed: the answer's text is kept so that the output is not silently empty.
      _logger().warning("The structured output could not be parsed" +
                        (structured != nullptr && structured->parsing_error ? ": " + *structured->parsing_error
                                                                             : std::string(".")));
      if (std::string text = message.text(); !text.empty()) output.add_text(zs::LMOutputData(std::move(text)));
    }
  } else if (!message.content_empty()) {
    // List content keeps one item per block, so blocks that are no text survive: ["a", {"type":
    // "x"}] gives a text and a map. Other content gives a single item.
    if (message.content.is_array()) {
      std::vector<zs::LMOutputData> items;
      for (const json::value& block : message.content.get_array()) items.push_back(detail::block_output(block));
      output.add_text(std::move(items));
    } else {
      output.add_text(zs::LMOutputData(message.text()));
    }
  }

  // Calls are taken over only when the invoker has tools; otherwise those in the message are left
  // out of the output.
  if (!tools().empty() && !message.tool_calls.empty()) {
    std::vector<zs::LMOutputData> items;
    // The loop keeps the returned vector alive until it ends, so the calls can be moved out of it.
    for (zs::ToolCall& call : _extract_tool_calls(message)) items.emplace_back(std::move(call));
    output.add_tool_call(std::move(items));
  }
  // Runs on each path above, so usage is recorded even when the structured output could not be
  // parsed.
  _process_analytics(message, output);
  return output;
}

// Keeps the order of the model's calls. One call that fails to parse or validate throws, and then
// none of them is returned.
std::vector<zs::ToolCall> LangChainLMInvoker::_extract_tool_calls(const lc::AIMessage& message) {
  std::vector<zs::ToolCall> calls;
  calls.reserve(message.tool_calls.size());
  for (const lc::ToolCall& call : message.tool_calls) {
    // Text arguments are JSON; the parser's error passes unchanged, and a value that is no map
    // is refused by the record.
    const json::value args = call.args.is_string() ? qorv_core::parse_json(call.args.get_string()) : call.args;
    // By now both forms look alike: the text {"city": "Rome"} and a map with that entry arrive as
    // the same args value.
    calls.push_back(zs::ToolCall::model_validate(
        utils::AnyMap{{"id", call.id}, {"name", call.name}, {"args", utils::Value(args)}}));
  }
  return calls;
}

void LangChainLMInvoker::_process_analytics(const lc::AIMessage& message, zs::LMOutput& output) const {
  // A message without usage (a model that reports none, an empty stream) counts as empty usage.
  const json::value usage = message.usage_metadata ? json::value(*message.usage_metadata) : json::value(json::object{});
  // The detail pointers refer into `usage`, the local copy, which has to stay alive and unchanged
  // until the counts are read.
  const json::value* input_details = wire::field(&usage, LKey::INPUT_TOKEN_DETAILS.value());
  const json::value* output_details = wire::field(&usage, LKey::OUTPUT_TOKEN_DETAILS.value());
  zs::TokenCounts counts;
  counts.input_tokens = wire::int_field(&usage, LKey::INPUT_TOKENS.value());
  counts.output_tokens = wire::int_field(&usage, LKey::OUTPUT_TOKENS.value());
  counts.cached_tokens = wire::int_field(input_details, LKey::CACHE_READ.value());
  counts.cache_write_tokens = wire::int_field(input_details, LKey::CACHE_CREATION.value());
  counts.thinking_tokens = wire::int_field(output_details, LKey::REASONING.value());
  output.token_usage = zs::TokenUsage::from_token_details(counts);

  // The key is written even when the model gave no reason, with an empty value, so readers of
  // finish_details find it in either case.
  const json::value* reason = message.response_metadata.if_contains(LKey::FINISH_REASON.value());
  output.finish_details = utils::AnyMap{
      {std::string(LKey::FINISH_REASON.value()), reason != nullptr ? utils::Value(*reason) : utils::Value()}};
}

// ---- message formatting

WireMessages LangChainLMInvoker::_format_messages(const std::vector<zs::Message>& messages) {
  // One message can yield several wire messages: each tool result goes out first on its own, then
  // the remaining parts as one message. The contents text, result A, result B come out as A, B,
  // text.
  WireMessages out;
  for (const zs::Message& message : messages) {
    // parts[i] belongs to message.contents[i]; the sorting loop below depends on this equal order
    // and length.
    std::vector<json::value> parts;
    parts.reserve(message.contents.size());
    for (const auto& content : message.contents) parts.push_back(_parse_content(content));

    // Tool results become messages of their own; a message of tool results only adds nothing else.
    json::array others;
    bool has_tool_call = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (detail::is_tool_result(message.contents[i]))
        out.push_back(std::move(parts[i]));
      else
        others.push_back(std::move(parts[i]));
      // The kind is read from the contents because parts[i] has already been moved away at this
      // point.
      has_tool_call = has_tool_call || std::holds_alternative<zs::ToolCall>(message.contents[i]);
    }
    // Only a message made up of tool results is skipped. One with no contents at all goes on and
    // becomes a role message with an empty list.
    if (others.empty() && !message.contents.empty()) continue;

    // A message that holds a tool call is sent as an AI message whatever its role. Text parts go
    // into its content and calls into tool_calls; parts of another type are not carried over.
    if (has_tool_call) {
      lc::AIMessage ai{json::array{}, {}, {}, {}};
      for (json::value& part : others) {
        const json::value* type = part.as_object().if_contains(LKey::TYPE.value());
        if (type == nullptr) continue;
        if (!type->is_string()) continue;
        if (type->get_string() == LInputType::TEXT.value())
          ai.content.get_array().push_back(std::move(part));
        else if (type->get_string() == LInputType::TOOL_CALL.value())
          ai.tool_calls.push_back(detail::tool_call_part(part));
      }
      out.push_back(lc::message_to_json(ai));
      continue;
    }
    out.push_back(lc::message_to_json(detail::role_message(message.role, std::move(others))));
  }
  return out;
}

// The type written here is what _format_messages sorts by when a message also holds a tool call.
json::value LangChainLMInvoker::_parse_text(const std::string& content, const json::object& /*kwargs*/) const {
  return json::object{{LKey::TYPE.value(), LInputType::TEXT.value()}, {LKey::TEXT.value(), content}};
}

// The image travels inside the message as a data URL, nested one level down under the image key.
json::value LangChainLMInvoker::_parse_attachment(const zs::Attachment& content) const {
  return json::object{{LKey::TYPE.value(), LInputType::IMAGE_URL.value()},
                      {LKey::IMAGE_URL.value(), json::object{{LKey::URL.value(), content.to_data_url()}}}};
}

// An intermediate form: _format_messages hands it to tool_call_part, which reads the same keys, so
// a key changed here has to change there.
json::value LangChainLMInvoker::_parse_tool_call(const zs::ToolCall& content) const {
  return json::object{{LKey::TYPE.value(), LInputType::TOOL_CALL.value()},
                      {LKey::ID.value(), content.id},
                      {LKey::NAME.value(), content.name},
                      {LKey::ARGS.value(), content.args.to_json()}};
}

// Returns a whole message and not a part, which is why _format_messages puts it straight into its
// result. The id links the output to the call it answers.
json::value LangChainLMInvoker::_parse_tool_result(const zs::ToolResult& content) const {
  return lc::message_to_json(lc::ToolMessage{content.output, content.id});
}

// ---- descriptor row

namespace langchain_lm_invoker_detail {

// Turns untyped settings into options. The model settings are each optional here, since prepare
// decides whether the combination is enough.
std::shared_ptr<BaseLMInvoker> build_langchain(utils::AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), "LangChainLMInvoker");
  LangChainOptions options;
  options.model = reader.optional_object<lc::BaseChatModel>("model", "a chat model");
  options.model_class_path = reader.optional_text("model_class_path");
  options.model_name = reader.optional_text("model_name");
  options.model_kwargs = reader.optional_map("model_kwargs");
  // No thinking setting is read, in keeping with prepare, which sets it to false.
  options.base = reader.base_options(/*with_thinking=*/false, /*with_single_transformers=*/true);
  reader.finish();
  return LangChainLMInvoker::create(std::move(options));
}

}  // namespace langchain_lm_invoker_detail

std::vector<ProviderDescriptor> langchain_provider_rows() {
  return {{zs::ModelProvider::LANGCHAIN, "LangChainLMInvoker", &detail::build_langchain, "",
           provider_clients::KeyReader::invoker, "", false}};
}

}  // namespace qorv_zavodizod::lm_invoker
