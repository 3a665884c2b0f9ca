// XAILMInvoker: construction, builtin configuration, tools, message formatting and the model calls.
#include "qorv_zavodizod/lm_invoker/xai_lm_invoker.hpp"

#include <mutex>

#include "lm_invoker/provider_descriptor.hpp"
#include "lm_invoker/settings_reader.hpp"
#include "lm_invoker/wire.hpp"
#include "provider_clients/api_key.hpp"
#include "provider_clients/xai/client.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/xai_file_operations.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_chain.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/events.hpp"
// Last: it declares lm_invoker::schema, which the headers above must not see.
#include "keys.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace xc = provider_clients::xai;
using utils::AnyMap;
using utils::Value;
using zs::NativeTool;
using zs::NativeToolType;

namespace xai_lm_invoker_detail {

constexpr std::string_view kImageToolWarning =
    "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter to enable image "
    "generation.";
constexpr std::string_view kSchemaWithTools =
    "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` and "
    "retry.";
constexpr std::string_view kImageMessages =
    "Image generation requires exactly one text message. Provide exactly one text message and retry.";

// The protocol's role names.
std::string_view wire_role(const zs::MessageRole& role) {
  if (role == zs::MessageRole::ASSISTANT) return "ROLE_ASSISTANT";
  if (role == zs::MessageRole::SYSTEM) return "ROLE_SYSTEM";
  // Any role not named above is sent as a user message. Tool results do not get their role here;
  // _parse_tool_result writes it itself.
  return "ROLE_USER";
}

// Without a slash, find gives npos and substr keeps the whole text, so a bare "image" counts as an
// image too; "image/png" is cut to "image".
bool is_image(std::string_view mime_type) { return mime_type.substr(0, mime_type.find('/')) == "image"; }

}  // namespace xai_lm_invoker_detail

using namespace xai_lm_invoker_detail;

// ---------------------------------------------------------------- construction

const InvokerClassInfo& XAILMInvoker::static_class_info() {
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i;
    i.class_name = "XAILMInvoker";
    i.supported_attachments = {zs::AttachmentType::IMAGE, zs::AttachmentType::DOCUMENT};
    i.supported_url_attachments = {zs::AttachmentType::IMAGE, zs::AttachmentType::DOCUMENT};
    i.supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::IMAGE_GENERATION,
                                NativeToolType::WEB_SEARCH};
    return i;
  }();
  return info;
}

namespace xai_lm_invoker_detail {

// The image flag is needed by _build_config, which make_invoker runs right after the constructor.
bool names_image_model(const std::string& model_name) {
  return model_name.find(XAILMInvoker::IMAGE_GENERATION_MODEL_SUBSTRING) != std::string::npos;
}

}  // namespace xai_lm_invoker_detail

// The shared client and what it was made from: client_params_ are fixed, so the environment the
// key and the proxy may come from tells whether it still fits.
struct XAILMInvoker::ClientSlot {
  // Guards inputs and client together, since the client fits only the inputs it was made from.
  std::mutex mutex;
  // The environment values behind the current client, joined by _make_client into one text that is
  // only compared. It may hold the API key, so it must not be logged.
  std::string inputs;
  std::shared_ptr<xc::XAIClient> client;
};

XAILMInvoker::XAILMInvoker(ConstructKey key, Options options)
    : BaseLMInvoker(key, static_class_info(),
                    zs::ModelId{zs::ModelProvider::XAI, options.model_name, std::nullopt}, std::move(options.base)),
      image_generation_(names_image_model(options.model_name)),
      client_slot_(std::make_shared<ClientSlot>()) {
  // The gRPC client is compiled into this library: no optional package to check.
  // A copy: the caller's map is never written into.
  AnyMap params = options.model_kwargs.value_or(AnyMap{});
  // Set after the caller's map is copied, so retry_config wins over a timeout given in
  // model_kwargs; when it has none, a null is stored.
  params.set(std::string(XKey::TIMEOUT.value()),
             retry_config().timeout ? Value(*retry_config().timeout) : Value());
  // This also replaces channel options from model_kwargs. The value is a list of name and value
  // pairs, here a single pair.
  params.set(std::string(XKey::CHANNEL_OPTIONS.value()),
             Value(utils::ValueList{Value(utils::ValueList{Value(constants::GRPC_ENABLE_RETRIES_KEY),
                                                           Value(constants::INVOKER_PROPAGATED_MAX_RETRIES)})}));
  // An explicit key wins over one in model_kwargs; an empty one is ignored and leaves that entry,
  // or the environment, in charge.
  if (options.api_key && !options.api_key->empty()) params.set("api_key", Value(*options.api_key));
  client_params_ = std::move(params);
}

std::shared_ptr<XAILMInvoker> XAILMInvoker::create(Options options) {
  return make_invoker<XAILMInvoker>(std::move(options));
}

std::shared_ptr<xc::XAIClient> XAILMInvoker::_make_client() const {
  // The environment values a client's options are resolved from, where the settings leave them open.
  std::string inputs;
  // The variable matters only while the settings hold no text key; with a fixed key, a change in
  // the environment must not cause a new client.
  if (const Value* key = client_params_.find("api_key"); key == nullptr || !key->is_string())
    inputs = provider_clients::variable_value(xc::API_KEY_ENV).value_or("");
  // The separator keeps the parts apart: key "ab" with no proxy and key "a" with proxy "b" would
  // otherwise join to the same text.
  inputs += '\0';
  if (const Value* proxy = client_params_.find("proxy"); proxy == nullptr || proxy->is_null()) {
    const auto settings = qorv_core::net::ProxySettings::from_environment();
    inputs.append(settings.https).append(1, '\0').append(settings.http).append(1, '\0').append(settings.no_proxy);
  }
  // The lock spans the comparison and the build, so two concurrent calls cannot both create a
  // client.
  std::lock_guard lock(client_slot_->mutex);
  if (!client_slot_->client || client_slot_->inputs != inputs) {
    // Emptied first so that a failing from_params leaves no client behind and the next call tries
    // again. Callers still using the old client keep it alive through their own shared_ptr.
    client_slot_->client.reset();
    client_slot_->client = xc::XAIClient::from_params(client_params_);
    client_slot_->inputs = std::move(inputs);
  }
  return client_slot_->client;
}

std::unique_ptr<operations::FileOperations> XAILMInvoker::_make_file() {
  return std::make_unique<operations::XAIFileOperations>(*this);
}

// ---------------------------------------------------------------- builtin configuration

void XAILMInvoker::_build_config() {
  // An image model without the image tool gets it added here. The list handed to _build_tools
  // starts with copies of the current tools and native tools, so that none is lost in the rebuild.
  if (image_generation_ && !_has_native_tool(NativeToolType::IMAGE_GENERATION)) {
    _logger().warning(std::string(kImageToolWarning));
    std::vector<zs::LMTool> all;
    for (const auto& tool : tools()) all.emplace_back(tool);
    for (const auto& tool : native_tools()) all.emplace_back(tool);
    all.emplace_back(NativeTool::image_generation());
    _build_tools(all);
  }
  // The checks from here on read the tools after the image tool may have been added, so an image
  // model combined with a response schema is refused as well.
  const bool has_schema = wire::has_response_schema(response_schema());
  if (has_schema && (!tools().empty() || !native_tools().empty()))
    throw exceptions::ZavodizodValueError(std::string(kSchemaWithTools));
  const bool image_tool = _has_native_tool(NativeToolType::IMAGE_GENERATION);
  const std::string model_name = _model_id.name.value_or("");
  if (image_tool && !names_image_model(model_name))
    throw exceptions::ZavodizodValueError("The model " + qorv_core::pyrepr::quote(model_name) +
                                          " does not support image generation. Use a model that supports image "
                                          "generation and retry.");

  JsonObject config;
  json::array formatted;
  for (const auto& tool : tools()) formatted.push_back(_format_tool(tool));
  // _format_native_tool gives none for image generation, which selects another call in _invoke
  // rather than travelling as a tool entry.
  for (const auto& tool : native_tools())
    if (auto entry = _format_native_tool(tool)) formatted.push_back(std::move(*entry));
  if (!formatted.empty()) config[XKey::TOOLS.value()] = std::move(formatted);
  if (has_schema) config[XKey::RESPONSE_FORMAT.value()] = _format_response_schema(*response_schema());
  // The image format takes precedence: with the image tool, thinking settings are left out of the
  // configuration even when thinking is enabled.
  if (image_tool) {
    config[XKey::IMAGE_FORMAT.value()] = DEFAULT_IMAGE_RESPONSE_FORMAT;
  } else if (thinking().enabled) {
    // Later writes win: thinking kwargs can replace an entry set above, and effort in turn
    // replaces a reasoning effort found in the kwargs.
    for (const auto& [k, v] : thinking().kwargs) config[k] = v.to_json();
    if (thinking().effort) config[XKey::REASONING_EFFORT.value()] = *thinking().effort;
  }
  json::array include;
  if (_has_native_tool(NativeToolType::CODE_INTERPRETER))
    include.push_back(json::value(XInputType::CODE_EXECUTION_CALL_OUTPUT.value()));
  if (!include.empty()) config[XKey::INCLUDE.value()] = std::move(include);
  // Stored only once everything has been formatted, so an exception above leaves the previous
  // configuration in place.
  _builtin_config = std::move(config);

  // _process_tool_call_delta uses these names to tell calls to the configured tools from other
  // calls in the stream.
  tool_names_.clear();
  for (const auto& tool : tools()) tool_names_.insert(tool.name);
}

json::object XAILMInvoker::_format_tool(const qorv_core::Tool& tool) {
  return xc::function_tool(tool.name, tool.description.value_or(""), tool.input_schema);
}

std::optional<json::object> XAILMInvoker::_format_native_tool(const NativeTool& tool) {
  if (tool.type == NativeToolType::CODE_INTERPRETER) return xc::code_execution_tool(tool.kwargs);
  if (tool.type != NativeToolType::WEB_SEARCH) return std::nullopt;
  // Web search is the default kind. The search type entry picks the builder and is removed from
  // the options, so kwargs of X_SEARCH plus a=1 end in x_search_tool with a=1 alone. Any value
  // other than X_SEARCH leads to the web search builder.
  std::string kind(XSearchType::WEB_SEARCH.value());
  AnyMap options;
  for (const auto& [k, v] : tool.kwargs) {
    if (k == XKey::SEARCH_TYPE.value()) {
      kind = v.is_string() ? v.as_string() : v.repr();
      continue;
    }
    options.set(k, v);
  }
  return kind == XSearchType::X_SEARCH.value() ? xc::x_search_tool(options) : xc::web_search_tool(options);
}

json::object XAILMInvoker::_format_response_schema(const zs::ResponseSchema& response_schema) {
  const json::object& schema = std::holds_alternative<json::object>(response_schema)
                                   ? std::get<json::object>(response_schema)
                                   : std::get<zs::RecordType>(response_schema).json_schema;
  return xc::json_schema_response_format(schema);
}

qorv_core::Task<zs::ContextWindow> XAILMInvoker::_get_context_window() {
  auto client = _make_client();
  // The local shared_ptr keeps the client alive during the wait, even if another call replaces it
  // in the slot.
  const std::int64_t length =
      co_await client->max_prompt_length(_model_id.name.value_or(""), _has_native_tool(NativeToolType::IMAGE_GENERATION));
  co_return zs::ContextWindow(length);
}

// ---------------------------------------------------------------- message formatting

// One protocol message per message, in order, except that each tool result travels as a tool message
// of its own (the protocol has no tool-result content) right where it stood. Tool calls go to the
// message's tool calls, thinking to its reasoning content.
WireMessages XAILMInvoker::_format_messages(const std::vector<zs::Message>& messages) {
  WireMessages out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    json::object wire{{"role", wire_role(message.role)}, {"content", json::array{}}};
    json::array tool_calls;
    std::string reasoning;
    bool pending = true;  // the message itself is still to be appended
    for (const auto& item : message.contents) {
      json::value parsed = _parse_content(item);
      if (std::holds_alternative<zs::ToolCall>(item)) {
        tool_calls.push_back(std::move(parsed));
      } else if (std::holds_alternative<zs::ToolResult>(item)) {
        // Content gathered so far must go out before the result to keep the order. Take text A,
        // result R, text B: A is appended as one message and the content emptied, R follows, and B
        // makes pending true again and goes out at the end, giving A, R, B.
        if (pending && !wire.at("content").as_array().empty()) {
          out.push_back(wire);
          wire["content"] = json::array{};
        }
        // After a result nothing of the message is left to send unless more content follows; a
        // user message of results alone thus adds no empty message of its own.
        pending = false;
        out.push_back(std::move(parsed));
      } else if (std::holds_alternative<zs::Thinking>(item)) {
        if (parsed.is_string()) reasoning += parsed.get_string();
      } else {
        wire["content"].as_array().push_back(std::move(parsed));
        pending = true;
      }
    }
    // Tool calls and reasoning are attached after the loop, so when a result has split the message
    // they travel with its last part.
    if (!tool_calls.empty()) wire["tool_calls"] = std::move(tool_calls);
    if (!reasoning.empty()) wire["reasoning_content"] = std::move(reasoning);
    // The service refuses a message without a content element; an assistant turn of tool calls or
    // reasoning alone carries an empty text.
    if (message.role == zs::MessageRole::ASSISTANT && wire.at("content").as_array().empty())
      wire["content"].as_array().push_back(_parse_text(std::string(), json::object{}));
    // Calls or reasoning force an append even when a result came last and pending is false.
    if (pending || wire.contains("tool_calls") || wire.contains("reasoning_content")) out.push_back(std::move(wire));
  }
  return out;
}

json::value XAILMInvoker::_parse_text(const std::string& content, const json::object&) const {
  return json::object{{XKey::TEXT.value(), content}};
}

json::value XAILMInvoker::_parse_attachment(const zs::Attachment& content) const {
  // Tested before the MIME type, because an uploaded file is referred to by its id and its content
  // is not sent again.
  if (const auto* uploaded = dynamic_cast<const zs::attachment::UploadedAttachment*>(&content))
    return json::object{{"file", json::object{{XKey::FILE_ID.value(), uploaded->id}}}};
  if (is_image(content.mime_type))
    return json::object{{"image_url", json::object{{"image_url", content.to_data_url()}}}};
  return json::object{{"file", json::object{{"data", content.to_base64()},
                                            {XKey::FILENAME.value(), content.filename},
                                            {"mime_type", content.mime_type}}}};
}

json::value XAILMInvoker::_parse_url_attachment(const zs::attachment::URLAttachment& content) const {
  const std::string url = content.url.value_or("");
  if (is_image(content.mime_type)) return json::object{{"image_url", json::object{{"image_url", url}}}};
  return json::object{{"file", json::object{{XKey::URL.value(), url}, {"mime_type", content.mime_type}}}};
}

json::value XAILMInvoker::_parse_tool_call(const zs::ToolCall& content) const {
  // Arguments are serialized into a JSON text, not nested as an object; _format_messages collects
  // the entry under tool_calls.
  return json::object{{XKey::ID.value(), content.id},
                      {XKey::FUNCTION.value(), json::object{{XKey::NAME.value(), content.name},
                                                            {XKey::ARGUMENTS.value(),
                                                             qorv_core::json_dumps(content.args.to_json())}}}};
}

json::value XAILMInvoker::_parse_tool_result(const zs::ToolResult& content) const {
  // A complete message rather than a content part, since _format_messages appends it to the output
  // directly. The id ties it to the call it answers.
  return json::object{{"role", "ROLE_TOOL"},
                      {"content", json::array{json::object{{XKey::TEXT.value(), content.output}}}},
                      {"tool_call_id", content.id}};
}

json::value XAILMInvoker::_parse_thinking(const zs::Thinking& content) const { return json::value(content.thinking); }

// ---------------------------------------------------------------- model calls

json::object XAILMInvoker::_request(std::string_view model, const WireMessages& messages, const JsonObject& config) {
  // The loop below writes config over the request, so these two keys would replace the invoker's
  // own model and messages if let through.
  if (config.contains("model") || config.contains("messages"))
    throw exceptions::ZavodizodValueError(
        "The request configuration must not set `model` or `messages`. Remove them from the hyperparameters and "
        "retry.");
  json::object request;
  request.reserve(config.size() + 2);
  request["model"] = model;
  request["messages"] = messages;
  for (const auto& [k, v] : config) request[k] = v;
  return request;
}

qorv_core::Task<zs::LMOutput> XAILMInvoker::_invoke(const WireMessages& messages, const JsonObject& config,
                                                    output_transformer::OutputTransformerChain* streamer,
                                                    bool stream) {
  auto client = _make_client();
  // Image generation is decided first and returns a whole result even when streaming was asked
  // for.
  if (_has_native_tool(NativeToolType::IMAGE_GENERATION))
    co_return co_await _invoke_image_generation(*client, messages, config);
  json::object request = _request(_model_id.name.value_or(""), messages, config);
  // Streaming needs both the flag and a streamer; if one is missing, the complete answer is
  // fetched in one call.
  if (!stream || streamer == nullptr) co_return _process_standard_output(co_await client->get_completion(std::move(request)));
  co_return co_await _process_streaming_output(*client, std::move(request), *streamer);
}

qorv_core::Task<zs::LMOutput> XAILMInvoker::_invoke_image_generation(xc::XAIClient& client,
                                                                     const WireMessages& messages,
                                                                     const JsonObject& config) {
  // text stays null unless there is one message holding one part with a text entry. A system
  // message plus a user message already makes two and is refused, as is an image part or an empty
  // text.
  const json::value* text = nullptr;
  if (messages.size() == 1)
    if (const json::object* message = messages[0].if_object())
      if (const json::value* content = message->if_contains("content");
          content != nullptr && content->is_array() && content->get_array().size() == 1)
        if (const json::object* part = content->get_array()[0].if_object())
          text = part->if_contains(XKey::TEXT.value());
  if (text == nullptr || !text->is_string() || text->get_string().empty())
    throw exceptions::ZavodizodValueError(std::string(kImageMessages));
  if (config.contains("model") || config.contains("prompt"))
    throw exceptions::ZavodizodValueError(
        "The request configuration must not set `model` or `prompt`. Remove them from the hyperparameters and "
        "retry.");
  json::object request{{"model", _model_id.name.value_or("")}, {"prompt", text->get_string()}};
  for (const auto& [k, v] : config) request[k] = v;
  co_return _process_standard_output(co_await client.generate_image(std::move(request)));
}

zs::LMOutput XAILMInvoker::_process_standard_output(const json::object& result) const {
  zs::LMOutput output;
  // Thinking is processed before text and text before tool calls, the same order the streaming
  // path uses within a chunk.
  _process_thinkings(result, output);
  _process_text(result, output);
  _process_tool_calls(result, output);
  _process_code_exec_results(result, output);
  _process_attachments(result, output);
  _process_citations(result, output);
  _process_analytics(result, output);
  return output;
}

qorv_core::Task<zs::LMOutput> XAILMInvoker::_process_streaming_output(
    xc::XAIClient& client, json::object request, output_transformer::OutputTransformerChain& streamer) {
  std::unique_ptr<xc::CompletionStream> stream = co_await client.stream_completion(std::move(request));
  zs::StreamBuffer buffer;
  zs::LMOutput output;
  bool any = false;
  // co_await is not allowed inside a catch handler, so the exception is kept here and the stream
  // is closed after the try block.
  std::exception_ptr failure;
  try {
    while (std::optional<json::object> chunk = co_await stream->next()) {
      any = true;
      streamer.mark_first_chunk();
      // One chunk can carry several kinds; this order closes the thinking block before text opens,
      // and the text block before tool calls are buffered.
      co_await _process_thinking_delta(*chunk, buffer, output, streamer);
      co_await _process_text_delta(*chunk, buffer, output, streamer);
      co_await _process_tool_call_delta(*chunk, buffer, output, streamer);
      _process_analytics(stream->analytics(), output);
    }
    // The empty type flushes the block still open and starts no new one. It stays inside the try
    // because a flush can throw, for example on tool call arguments that are not valid JSON, and
    // the stream must be closed then too.
    co_await _switch_buffer("", buffer, output, streamer);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Never leave the call running: cancel it and wait for gRPC to report its end.
    co_await stream->close();
    std::rethrow_exception(failure);
  }
  // A stream without chunks leaves nothing to read the citations or code outputs from.
  if (any) {
    _process_citations(stream->response(), output);
    _process_code_exec_results(stream->response(), output);
  }
  co_return output;
}

qorv_core::Task<void> XAILMInvoker::_process_thinking_delta(const json::object& chunk, zs::StreamBuffer& buffer,
                                                            zs::LMOutput& output,
                                                            output_transformer::OutputTransformerChain& streamer) {
  if (!thinking().enabled) co_return;
  const auto content = wire::text_field(chunk, XKey::REASONING_CONTENT.value());
  if (!content || content->empty()) co_return;
  // Must come before the event: when the type changes, this gives buffer.id its new value.
  co_await _switch_buffer(zs::StreamBufferType::THINKING, buffer, output, streamer);
  co_await streamer.emit(zs::ThinkingEvent::content(buffer.id, std::string(*content)));
  buffer.thinking += *content;
}

qorv_core::Task<void> XAILMInvoker::_process_text_delta(const json::object& chunk, zs::StreamBuffer& buffer,
                                                        zs::LMOutput& output,
                                                        output_transformer::OutputTransformerChain& streamer) {
  const auto content = wire::text_field(chunk, XKey::CONTENT.value());
  if (!content || content->empty()) co_return;
  // For the pieces "Hel" and "lo", the first call opens a block, so the streamer gets start,
  // "Hel", "lo"; the end event and the stored text "Hello" follow when the block is flushed.
  co_await _switch_buffer(zs::StreamBufferType::TEXT, buffer, output, streamer);
  co_await streamer.emit(zs::ResponseEvent::content(buffer.id, std::string(*content)));
  buffer.text += *content;
}

qorv_core::Task<void> XAILMInvoker::_process_tool_call_delta(const json::object& chunk, zs::StreamBuffer& buffer,
                                                             zs::LMOutput& output,
                                                             output_transformer::OutputTransformerChain& streamer) {
  const json::value* choices = wire::field(chunk, "choices");
  if (choices == nullptr || !choices->is_array()) co_return;
  for (const json::value& choice : choices->get_array()) {
    const json::value* calls = wire::field(&choice, XKey::TOOL_CALLS.value());
    if (calls == nullptr || !calls->is_array() || calls->get_array().empty()) continue;
    // Runs per choice but acts only on a change of type, so a call begun in an earlier chunk stays
    // buffered and can be continued.
    co_await _switch_buffer(zs::StreamBufferType::TOOL_CALL, buffer, output, streamer);
    for (const json::value& call : calls->get_array()) {
      // A missing entry throws from at; the exception ends the loop in _process_streaming_output,
      // which closes the stream and passes the error on.
      const json::object& function = call.at(XKey::FUNCTION.value()).as_object();
      const std::string name(function.at(XKey::NAME.value()).as_string());
      // Calls naming something other than one of tools() are skipped before their id and arguments
      // are read.
      if (!tool_names_.contains(name)) continue;
      const std::string id(call.at(XKey::ID.value()).as_string());
      const std::string arguments(function.at(XKey::ARGUMENTS.value()).as_string());
      // An empty id continues the buffered call only when one is buffered.
      if (id == buffer.id && !buffer.tool_call.empty()) {
        // Arguments arrive in pieces: for id c1 the stored text {"a": followed by 1} becomes
        // {"a":1}, which is parsed only at the flush. Both lookups find their entry because the
        // map below is built with these keys.
        Value* fn = buffer.tool_call.find(mixin::Key::FUNCTION);
        Value* args = fn->as_map().find(mixin::Key::FUNCTION_ARGUMENTS);
        *args = Value(args->as_string() + arguments);
        continue;
      }
      // A new id finishes the previous call, which must be stored before buffer.tool_call is
      // overwritten; with nothing buffered this does nothing.
      _flush_tool_call_buffer(buffer, output);
      buffer.id = id;
      buffer.tool_call = AnyMap{{std::string(mixin::Key::ID), Value(id)},
                                {std::string(mixin::Key::FUNCTION),
                                 Value(AnyMap{{std::string(mixin::Key::FUNCTION_NAME), Value(name)},
                                              {std::string(mixin::Key::FUNCTION_ARGUMENTS), Value(arguments)}})}};
    }
  }
}

// ---------------------------------------------------------------- builder and descriptor

std::shared_ptr<BaseLMInvoker> build_xai_lm_invoker(AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), "XAILMInvoker");
  XAILMInvoker::Options options;
  // A missing model name becomes an empty one, while a missing key or map stays unset, which the
  // constructor checks for.
  options.model_name = reader.optional_text("model_name").value_or("");
  options.api_key = reader.optional_text("api_key");
  options.model_kwargs = reader.optional_map("model_kwargs");
  options.base = reader.base_options(/*with_thinking=*/true, /*with_single_transformers=*/true);
  reader.finish();
  // Configuration errors, such as a response schema combined with tools, surface from this call,
  // since create goes through make_invoker and thereby _build_config.
  return XAILMInvoker::create(std::move(options));
}

}  // namespace qorv_zavodizod::lm_invoker

// The factory of the xAI row (src/lm_invoker/xai_provider_row.cpp), which finds it only in a program
// that links this road.
extern "C" const qorv_zavodizod::lm_invoker::ProviderFactory qorv_zavodizod_xai_lm_invoker_factory =
    &qorv_zavodizod::lm_invoker::build_xai_lm_invoker;
