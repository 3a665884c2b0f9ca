// Construction, request configuration, message formatting and automatic upload of the Gemini
// invoker.
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "provider_clients/google/client.hpp"
#include "provider_descriptor.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/google_data_store_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/google_file_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/google_batch_operations.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/otel.hpp"
#include "qorv_zavodizod/utils/google.hpp"
#include "qorv_zavodizod/utils/size.hpp"
#include "settings_reader.hpp"
#include "wire.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace asio = boost::asio;
using schema::NativeToolType;
using schema::attachment::UploadedAttachment;

namespace google_invoker {

// An absent name matches nothing, not even an empty part.
bool has_substring(const std::optional<std::string>& name, std::string_view part) {
  return name && name->find(part) != std::string::npos;
}

// Follows Python's idea of truth: a missing value, null, false, zero and empty strings, lists or
// maps are false. The string "0" is true because it is not empty, and kinds not tested here count
// as true.
bool truthy(const utils::Value* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_int()) return v->as_int() != 0;
  if (v->is_double()) return v->as_double() != 0;
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_list()) return !v->as_list().empty();
  if (v->is_map()) return !v->as_map().empty();
  return true;
}

// Returns an empty object when the conversion gives something else, so callers can nest or extend
// the result without a check.
json::object json_of(const utils::AnyMap& map) {
  json::value v = map.to_json();
  return v.is_object() ? v.get_object() : json::object{};
}

// A counting semaphore for coroutines: a channel whose buffer holds the permits in use.
using Permits = asio::experimental::channel<void(boost::system::error_code)>;

}  // namespace google_invoker

const std::regex& URLPattern::YOUTUBE() {
  static const std::regex pattern(R"(^(https?://)?((www|m)\.)?(youtube\.com|youtu\.be)(/[^\n]*)?$)",
                                  std::regex::icase | std::regex::ECMAScript);
  return pattern;
}

const InvokerClassInfo& GoogleLMInvoker::static_class_info() {
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i;
    i.class_name = "GoogleLMInvoker";
    i.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                               schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO};
    // Narrower than the list above: audio and video are accepted as attachments but are not listed
    // for URL attachments.
    i.supported_url_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
    i.supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::DATA_STORE,
                                NativeToolType::IMAGE_GENERATION, NativeToolType::WEB_SEARCH};
    i.supports_assistant_attachments = true;
    i.default_config = json::object{{"automatic_function_calling", json::object{{"disable", true}}}};
    return i;
  }();
  return info;
}

// Settles the thinking settings before the base class sees them. When the caller gives none,
// thinking is on exactly for names that contain REQUIRE_THINKING_MODEL_SUBSTRING. Turning it off
// explicitly for such a model throws.
schema::ThinkingConfig GoogleLMInvoker::_build_thinking_config(const std::string& model_name,
                                                               const std::optional<ThinkingArg>& thinking) {
  const bool required = model_name.find(REQUIRE_THINKING_MODEL_SUBSTRING) != std::string::npos;
  schema::ThinkingConfig result = thinking ? _normalize_thinking_config(*thinking) : schema::ThinkingConfig(required);
  if (required && !result.enabled)
    throw exceptions::ZavodizodValueError("`thinking` must be enabled for " + qorv_core::pyrepr::quote(model_name) +
                                          ". Enable `thinking` and retry.");
  return result;
}

namespace google_invoker {

// Takes options by reference because it moves out base alone. The constructor still reads
// model_name and data_stores from the same object, so this function must not move those.
LMInvokerOptions resolved_base(GoogleLMInvokerOptions& options) {
  LMInvokerOptions base = std::move(options.base);
  base.thinking = GoogleLMInvoker::_build_thinking_config(options.model_name, base.thinking);
  return base;
}

}  // namespace google_invoker

// Leaves client_params_ and auto_upload_ for create to fill, so an invoker is not complete until
// create returns.
GoogleLMInvoker::GoogleLMInvoker(ConstructKey key, Options options)
    : BaseLMInvoker(key, static_class_info(),
                    schema::ModelId{schema::ModelProvider::GOOGLE, options.model_name, std::nullopt},
                    google_invoker::resolved_base(options)),
      image_generation_(options.model_name.find(IMAGE_GENERATION_MODEL_SUBSTRING) != std::string::npos),
      data_stores_(options.data_stores.value_or(std::vector<schema::attachment::AttachmentStore>{})) {}

GoogleLMInvoker::GoogleLMInvoker(const GoogleLMInvoker& source)
    : BaseLMInvoker(source),
      image_generation_(source.image_generation_),
      image_generation_tool_(source.image_generation_tool_),
      data_stores_(source.data_stores_),
      client_params_(source.client_params_),
      auto_upload_(source.auto_upload_) {
  // _client may be setting the source's client_ on another thread, so it is read under the
  // source's mutex. The copy shares a client that already exists; otherwise it creates its own on
  // first use.
  std::lock_guard lock(*source.client_mutex_);
  client_ = source.client_;
}

std::shared_ptr<GoogleLMInvoker> GoogleLMInvoker::create(Options options) {
  // These fields are copied out because options is moved into make_invoker below, after which its
  // members must not be read.
  auto api_key = options.api_key;
  auto credentials_path = options.credentials_path;
  auto credentials_info = options.credentials_info;
  auto project_id = options.project_id;
  auto location = options.location;
  auto model_kwargs = options.model_kwargs;
  auto auto_upload = options.auto_upload;
  // The base settings and the builtin configuration come first (make_invoker), then the client
  // parameters and the upload setting, which reads is_vertex.
  auto invoker = make_invoker<GoogleLMInvoker>(std::move(options));
  utils::AnyMap params = model_kwargs.value_or(utils::AnyMap{});
  const auto& timeout = invoker->retry_config().timeout;
  // The timeout is held in seconds and passed on in milliseconds. A missing timeout and a timeout
  // of zero both become null, so zero means no limit set here and not an immediate expiry.
  utils::Value timeout_ms = (timeout && *timeout != 0) ? utils::Value(*timeout * constants::SECONDS_TO_MILLISECONDS)
                                                       : utils::Value();
  params.set("http_options", utils::AnyMap{{"timeout", timeout_ms}});
  utils::AnyMap auth = utils::build_google_auth_params(api_key, credentials_path, credentials_info, project_id, location);
  // The authentication entries are written after model_kwargs and http_options. They include what
  // is_vertex looks up.
  for (const auto& [k, v] : auth) params.set(k, v);
  invoker->client_params_ = std::move(params);
  invoker->auto_upload_ = invoker->_resolve_auto_upload(auto_upload);
  return invoker;
}

// Depends on client_params_, which create stores after make_invoker returns. Until then the
// "vertexai" entry is missing and the answer is false, so code run during construction must not
// rely on it.
bool GoogleLMInvoker::is_vertex() const {
  return google_invoker::truthy(client_params_.find("vertexai"));
}

std::string GoogleLMInvoker::_get_otel_provider_name() const {
  return std::string(is_vertex() ? schema::OTelProvider::GOOGLE_VERTEXAI : schema::OTelProvider::GOOGLE_GENAI);
}

// Creates the client on first use. The mutex covers both the test and the assignment, so
// simultaneous first callers end up with the same client. If creation throws, client_ stays empty
// and the next call tries again.
std::shared_ptr<provider_clients::google::GenAIClient> GoogleLMInvoker::_client() {
  std::lock_guard lock(*client_mutex_);
  if (!client_) client_ = provider_clients::google::GenAIClient::from_kwargs(client_params_);
  return client_;
}

std::unique_ptr<operations::FileOperations> GoogleLMInvoker::_make_file() {
  return std::make_unique<operations::GoogleFileOperations>(*this);
}

std::unique_ptr<operations::DataStoreOperations> GoogleLMInvoker::_make_data_store() {
  return std::make_unique<operations::GoogleDataStoreOperations>(*this);
}

std::unique_ptr<operations::BatchOperations> GoogleLMInvoker::_make_batch() {
  return std::make_unique<operations::GoogleBatchOperations>(*this);
}

// ---- request configuration

schema::AutoUploadConfig GoogleLMInvoker::_resolve_auto_upload(const AutoUploadArg& auto_upload) const {
  schema::AutoUploadConfig resolved;
  // No choice by the caller means on, except with Vertex AI authentication. On Vertex, an unset
  // value therefore resolves to off, false is accepted, and true is refused by the check at the
  // end.
  if (std::holds_alternative<std::monostate>(auto_upload))
    resolved = schema::AutoUploadConfig(!is_vertex());
  else if (const bool* flag = std::get_if<bool>(&auto_upload))
    resolved = schema::AutoUploadConfig(*flag);
  else
    resolved = std::get<schema::AutoUploadConfig>(auto_upload);
  // Tests the resolved value, so a bare true and a full config with enabled set are refused alike.
  if (is_vertex() && resolved.enabled)
    throw exceptions::ZavodizodValueError(
        "`auto_upload` is not supported with Google Vertex AI authentication. Disable `auto_upload` and retry.");
  return resolved;
}

// Replaces the stores by rebuilding the tool list and then the configuration, within one
// _change_settings call.
void GoogleLMInvoker::set_data_stores(std::vector<schema::attachment::AttachmentStore> data_stores) {
  _change_settings(
      [&] {
        data_stores_ = std::move(data_stores);
        std::vector<schema::LMTool> kept;
        for (const auto& tool : tools()) kept.emplace_back(tool);
        // Existing data store tools are dropped, including one passed through `tools`. If one
        // stayed, _handle_deprecated_features would find it and not add a tool for the new stores.
        // With an empty store list, no data store tool comes back.
        for (const auto& tool : native_tools())
          if (tool.type != NativeToolType::DATA_STORE) kept.emplace_back(tool);
        _build_tools(kept);
        // Must follow _build_tools: it calls _handle_deprecated_features, which turns the new
        // data_stores_ into a tool, and then writes the request settings from the result.
        _build_config();
      },
      data_stores_);
}

// Turns the older ways of asking for image generation and data stores into native tools, so the
// rest of the configuration deals with tools alone. Running it again adds nothing, since the tools
// from the first run are found, though the data store warning is repeated.
void GoogleLMInvoker::_handle_deprecated_features() {
  std::vector<schema::NativeTool> added;
  if (image_generation_ && !_has_native_tool(NativeToolType::IMAGE_GENERATION)) {
    _logger().warning(
        "Starting from v0.7, `NativeTool.image_generation()` must be passed to the `tools` parameter to enable image "
        "generation.");
    added.push_back(schema::NativeTool::image_generation());
  }
  if (!data_stores_.empty()) {
    _logger().warning(
        "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be removed in v0.7. "
        "Please pass the `NativeTool.data_store()` to the `tools` parameter instead.");
    // An explicit data store tool takes precedence; data_stores_ then causes the warning but adds
    // no stores to it.
    if (!_has_native_tool(NativeToolType::DATA_STORE)) {
      utils::ValueList stores;
      for (const auto& store : data_stores_)
        stores.push_back(utils::Value::object(std::make_shared<schema::attachment::AttachmentStore>(store)));
      added.push_back(schema::NativeTool::data_store(utils::Value(std::move(stores))));
    }
  }
  // Stops here when nothing was added, which avoids rebuilding an unchanged tool list.
  if (added.empty()) return;
  // _build_tools needs the complete list, because a tool left out of it is dropped, as
  // set_data_stores relies on.
  std::vector<schema::LMTool> all;
  for (const auto& tool : tools()) all.emplace_back(tool);
  for (const auto& tool : native_tools()) all.emplace_back(tool);
  for (auto& tool : added) all.emplace_back(std::move(tool));
  _build_tools(all);
}

// Runs after _handle_deprecated_features, so implied tools are checked too. An image generation
// model with a response schema is refused even when the caller passed no tools, because the image
// tool has been added by then.
void GoogleLMInvoker::_validate_config() const {
  if (wire::has_response_schema(response_schema()) && (!tools().empty() || !native_tools().empty()))
    throw exceptions::ZavodizodValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  for (const auto& tool : native_tools()) {
    if (tool.type != NativeToolType::DATA_STORE) continue;
    const utils::Value* stores = tool.kwargs.find("data_stores");
    if (stores == nullptr || !stores->is_list()) continue;
    for (const auto& store : stores->as_list()) {
      auto s = store.get_object<schema::attachment::AttachmentStore>();
      // An entry that is not an AttachmentStore gives a null pointer and is refused just like a
      // store of another provider.
      if (!s || s->provider != schema::ModelProvider::GOOGLE.str())
        throw exceptions::ZavodizodValueError(
            "Data stores must have provider type `google` for this model. Use a Google data store and retry.");
    }
  }
  // The tool may have been passed for a model that cannot use it. An absent model name fails as
  // well and is quoted as an empty string.
  if (_has_native_tool(NativeToolType::IMAGE_GENERATION) &&
      !google_invoker::has_substring(model_name(), IMAGE_GENERATION_MODEL_SUBSTRING))
    throw exceptions::ZavodizodValueError("The model " + qorv_core::pyrepr::quote(model_name().value_or("")) +
                                          " does not support image generation. Use a model that supports image "
                                          "generation and retry.");
}

json::object GoogleLMInvoker::_format_tool(const qorv_core::Tool& tool) {
  // The Gemini API's definition requires a description; an empty one stands for none.
  json::object declaration{{"name", tool.name}, {"description", tool.description.value_or("")}};
  declaration["parameters_json_schema"] = tool.input_schema;
  return declaration;
}

// Returns an object with one key, which _build_config merges into the shared tool object. Two
// stores with ids "a" and "b" and extra_params {"k": 5} give {"file_search":
// {"file_search_store_names": ["a", "b"], "k": 5}}.
json::object GoogleLMInvoker::_format_native_tool(const schema::NativeTool& tool) {
  if (tool.type == NativeToolType::CODE_INTERPRETER)
    return json::object{{"code_execution", google_invoker::json_of(tool.kwargs)}};
  if (tool.type == NativeToolType::WEB_SEARCH)
    return json::object{{"google_search", google_invoker::json_of(tool.kwargs)}};
  if (tool.type == NativeToolType::DATA_STORE) {
    json::array names;
    if (const utils::Value* stores = tool.kwargs.find("data_stores"); stores && stores->is_list())
      for (const auto& store : stores->as_list())
        if (auto s = store.get_object<schema::attachment::AttachmentStore>()) names.emplace_back(s->id);
    json::object search{{"file_search_store_names", std::move(names)}};
    // Written after the store names, so an extra parameter with the same key replaces them.
    if (const utils::Value* extra = tool.kwargs.find("extra_params"); extra && extra->is_map())
      for (const auto& [k, v] : extra->as_map()) search[k] = v.to_json();
    return json::object{{"file_search", std::move(search)}};
  }
  // A type without a Gemini form here gives an empty object, which adds nothing to the request.
  return {};
}

// A raw JSON schema is used as given, and a record type contributes its json_schema. The MIME type
// goes along because Gemini applies a response schema to JSON output.
json::object GoogleLMInvoker::_format_response_schema(const schema::ResponseSchema& response_schema) {
  json::object schema_map = std::holds_alternative<json::object>(response_schema)
                                ? std::get<json::object>(response_schema)
                                : std::get<schema::RecordType>(response_schema).json_schema;
  return json::object{{"response_schema", std::move(schema_map)},
                      {"response_mime_type", "application/json"}};
}

// The order matters: the deprecated settings may add tools, validation must see those tools, and
// only then is the configuration assembled. It is built in a local and stored at the end, so a
// throw leaves the previous _builtin_config in place.
void GoogleLMInvoker::_build_config() {
  _handle_deprecated_features();
  _validate_config();
  JsonObject config;
  json::object tool;
  if (!tools().empty()) {
    json::array declarations;
    for (const auto& t : tools()) declarations.emplace_back(_format_tool(t));
    tool["function_declarations"] = std::move(declarations);
  }
  // Native tools and function declarations share one tool object. One function plus web search
  // gives [{"function_declarations": [...], "google_search": {...}}]. Two native tools of the same
  // type share a key, so the later one replaces the earlier.
  for (const auto& native : native_tools())
    for (auto& kv : _format_native_tool(native)) tool[kv.key()] = kv.value();
  if (!tool.empty()) config["tools"] = json::array{std::move(tool)};
  // An empty map schema sends nothing.
  if (wire::has_response_schema(response_schema()))
    for (auto& kv : _format_response_schema(*response_schema())) config[kv.key()] = kv.value();
  if (thinking().enabled) {
    // The kwargs form the base, then effort overrides "thinking_level" and include_thoughts is
    // forced to true, whatever the kwargs say.
    json::object options = google_invoker::json_of(thinking().kwargs);
    if (thinking().effort) options["thinking_level"] = *thinking().effort;
    options["include_thoughts"] = true;
    config["thinking_config"] = std::move(options);
  }
  _builtin_config = std::move(config);
  // Set once the tool list is final, so it reflects the tools in use, unlike image_generation_,
  // which comes from the model name.
  image_generation_tool_ = _has_native_tool(NativeToolType::IMAGE_GENERATION);
}

// ---- message formatting

std::pair<std::vector<schema::Message>, JsonObject> GoogleLMInvoker::_handle_system_message(
    std::vector<schema::Message> messages) {
  // A conversation made of a lone system message comes back as a user message without system text,
  // so no system_instruction is sent for it.
  auto [rest, system] = _separate_system_message(std::move(messages));
  JsonObject fields;
  // An empty system text is left out of the request, though its message has already been removed
  // from the list.
  if (system && !system->empty()) fields["system_instruction"] = *system;
  return {std::move(rest), std::move(fields)};
}

qorv_core::Task<std::vector<schema::Message>> GoogleLMInvoker::_prepare_messages(std::vector<schema::Message> messages) {
  // Merging has to come first: the upload items refer to messages and contents by index, and
  // joining messages afterwards would make those indexes point elsewhere.
  std::vector<schema::Message> merged = _merge_adjacent_tool_result_messages(messages);
  std::vector<UploadItem> items = _get_upload_items(merged);
  // With nothing to upload, the merged messages are returned with their attachments unchanged, to
  // be sent inline or by reference.
  if (items.empty()) co_return merged;
  co_return co_await _auto_upload(merged, std::move(items));
}

WireMessages GoogleLMInvoker::_format_messages(const std::vector<schema::Message>& messages) {
  // A function response is paired with its call by the function's name: a result whose id names a
  // call of the history (a provider's call id) answers under that call's function name, and with
  // that id where it is not the name (the call's own id, sent back as the reply gave it).
  std::map<std::string, std::string, std::less<>> call_names;
  // The whole history is scanned before formatting starts. When an id occurs more than once,
  // try_emplace keeps the name of the first call.
  for (const auto& message : messages)
    for (const auto& content : message.contents)
      if (const auto* call = std::get_if<schema::ToolCall>(&content)) call_names.try_emplace(call->id, call->name);
  WireMessages out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    json::array parts;
    parts.reserve(message.contents.size());
    for (const auto& content : message.contents) {
      // Hooks see one item at a time, so a tool result comes back named by its id and is corrected
      // below, where the history is known.
      json::value part = _parse_content(content);
      if (const auto* result = std::get_if<schema::ToolResult>(&content))
        if (auto found = call_names.find(result->id); found != call_names.end() && part.is_object())
          if (json::value* response = part.get_object().if_contains("functionResponse");
              response && response->is_object()) {
            // For a call with id "c1" and name "add", the result's name changes from "c1" to "add"
            // and its id is set to "c1". If id and name are both "add", no id is written. A result
            // without a matching call keeps its id as its name.
            response->get_object()["name"] = found->second;
            if (found->first != found->second) response->get_object()["id"] = found->first;
          }
      parts.push_back(std::move(part));
    }
    // Gemini's contents have two roles, so whatever is not a user message is sent as "model",
    // including a system message that was not first in the list.
    const std::string_view role = message.role == schema::MessageRole::USER ? "user" : "model";
    out.push_back(json::object{{"role", role}, {"parts", std::move(parts)}});
  }
  return out;
}

// Chooses between a file reference and inline bytes. The YouTube test comes first and looks at the
// URL alone, so it also applies to an uploaded attachment that has such a URL.
json::value GoogleLMInvoker::_parse_attachment(const schema::Attachment& content) const {
  if (content.url && !content.url->empty() && std::regex_match(*content.url, URLPattern::YOUTUBE())) {
    // A different MIME type is not an error: it is logged and replaced by the default in the
    // request.
    if (content.mime_type != YOUTUBE_DEFAULT_MIME_TYPE)
      _logger().debug("YouTube URL attachment has mime_type '" + content.mime_type + "' but '" +
                      std::string(YOUTUBE_DEFAULT_MIME_TYPE) + "' is required; using the default.");
    return json::object{
        {"fileData", json::object{{"fileUri", *content.url}, {"mimeType", YOUTUBE_DEFAULT_MIME_TYPE}}}};
  }
  if (const auto* uploaded = dynamic_cast<const UploadedAttachment*>(&content)) {
    json::object file{{"fileUri", uploaded->url.value_or("")}};
    // An empty MIME type is omitted rather than sent as an empty string.
    if (!uploaded->mime_type.empty()) file["mimeType"] = uploaded->mime_type;
    return json::object{{"fileData", std::move(file)}};
  }
  // What remains is sent as base64 inside the request, which makes it larger: three bytes of data
  // become four characters.
  return json::object{{"inlineData", json::object{{"mimeType", content.mime_type}, {"data", content.to_base64()}}}};
}

// Passes the address on without fetching it. A missing URL becomes an empty fileUri, and an empty
// MIME type is omitted.
json::value GoogleLMInvoker::_parse_url_attachment(const schema::attachment::URLAttachment& content) const {
  json::object file{{"fileUri", content.url.value_or("")}};
  if (!content.mime_type.empty()) file["mimeType"] = content.mime_type;
  return json::object{{"fileData", std::move(file)}};
}

json::value GoogleLMInvoker::_parse_tool_call(const schema::ToolCall& content) const {
  json::object call{{"name", content.name}, {"args", content.args.to_json()}};
  // A call's own id goes back with it; a call named by its function carries none.
  if (!content.id.empty() && content.id != content.name) call["id"] = content.id;
  json::object part{{"functionCall", std::move(call)}};
  // The signature sits on the part, beside functionCall and not inside it. Gemini expects it back
  // unchanged with the call it came with.
  if (content.data) part["thoughtSignature"] = *content.data;
  return part;
}

// Uses the result's id as a provisional function name; _format_messages replaces it when the
// history holds the matching call. The output is wrapped under "content" because Gemini requires
// the response to be an object.
json::value GoogleLMInvoker::_parse_tool_result(const schema::ToolResult& content) const {
  return json::object{
      {"functionResponse",
       json::object{{"name", content.id}, {"response", json::object{{"content", content.output}}}}}};
}

// Earlier thinking goes back as an ordinary text part, in the same shape that _parse_text gives.
json::value GoogleLMInvoker::_parse_thinking(const schema::Thinking& content) const {
  return json::object{{"text", content.thinking}};
}

json::value GoogleLMInvoker::_parse_text(const std::string& content, const json::object&) const {
  return json::object{{"text", content}};
}

// ---- automatic upload

std::vector<GoogleLMInvoker::UploadItem> GoogleLMInvoker::_get_upload_items(
    const std::vector<schema::Message>& messages) const {
  std::vector<UploadItem> items;
  if (!auto_upload_.enabled) return items;
  // Measures the messages as a whole and not each attachment, so many small attachments can reach
  // the limit together. An input exactly at the limit is already uploaded.
  const double input_size = utils::get_size(messages, utils::SizeUnit::MB);
  if (input_size < _inline_limit_mb) return items;
  for (std::size_t m = 0; m < messages.size(); ++m)
    for (std::size_t c = 0; c < messages[m].contents.size(); ++c)
      if (const auto* a = std::get_if<schema::AttachmentPtr>(&messages[m].contents[c]); a && *a && !(*a)->data.empty())
        items.emplace_back(m, c, *a);
  // A large input may consist of text alone; returning here avoids announcing an upload that will
  // not happen.
  if (items.empty()) return items;
  _logger().info(fmt::format(
      "Inputs size ({:.2f} MB) exceeds the threshold ({:.2f} MB) for inline attachments usage. Auto uploading "
      "attachments to Google's files API.",
      input_size, _inline_limit_mb));
  return items;
}

// Uploads the chosen attachments concurrently and returns a copy of the messages that refers to
// the uploaded files. The indexes in upload_items must belong to this same list of messages.
qorv_core::Task<std::vector<schema::Message>> GoogleLMInvoker::_auto_upload(const std::vector<schema::Message>& messages,
                                                                            std::vector<UploadItem> upload_items) {
  // The uploads run side by side on one strand, whatever threads run the caller's executor.
  auto executor = qorv_core::detail::serial_executor(co_await asio::this_coro::executor);
  // Permits of this call only; each upload holds one for its whole run, processing included.
  auto permits = std::make_shared<google_invoker::Permits>(executor,
                                                           static_cast<std::size_t>(auto_upload_.max_concurrency));
  // Each task holds a shared pointer, so the invoker outlives the uploads. This requires the
  // invoker to be owned by a shared_ptr, as create arranges.
  auto self = std::static_pointer_cast<GoogleLMInvoker>(shared_from_this());
  using Op = decltype(asio::co_spawn(executor, std::declval<qorv_core::Task<UploadResult>>(), asio::deferred));
  // Deferred operations do not run when they are created; the parallel group below starts them
  // together.
  std::vector<Op> ops;
  ops.reserve(upload_items.size());
  for (auto& item : upload_items) {
    // The lambda takes parameters and captures nothing. Parameters are kept in the coroutine's
    // frame, whereas captures would live in the lambda object, which is gone by the time the
    // deferred coroutine runs.
    auto task = [](std::shared_ptr<GoogleLMInvoker> invoker, std::shared_ptr<google_invoker::Permits> permits,
                   UploadItem item) -> qorv_core::Task<UploadResult> {
      // Sending into the channel takes a permit and waits while the buffer is full. With
      // max_concurrency 2 and three items, two uploads start and the third waits until one of them
      // gives its permit back. A wait that is cancelled throws here, before a permit is held.
      co_await permits->async_send(boost::system::error_code{}, asio::use_awaitable);
      std::exception_ptr failure;
      std::shared_ptr<UploadedAttachment> uploaded;
      try {
        uploaded = co_await invoker->file().upload(std::get<2>(item));
      } catch (...) {
        // The exception is kept instead of leaving at once, so the permit is returned in one place
        // for success and failure alike.
        failure = std::current_exception();
      }
      // Takes one entry out of the buffer, which lets a waiting upload proceed. The entry carries
      // no data, so the handler does nothing.
      permits->try_receive([](boost::system::error_code) {});
      if (failure) std::rethrow_exception(failure);
      co_return UploadResult{std::get<0>(item), std::get<1>(item), std::move(uploaded)};
    };
    ops.push_back(asio::co_spawn(executor, task(self, permits, std::move(item)), asio::deferred));
  }
  // The first failure cancels the unfinished uploads; every one is awaited before it is raised.
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // order lists the operations as they finished, so the error raised is the earliest one, which
  // caused the cancellation, and not the cancellation error of another upload.
  for (std::size_t index : order)
    if (errors[index]) std::rethrow_exception(errors[index]);
  std::vector<schema::Message> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    schema::Message copy = message;
    copy.contents = message.contents;
    out.push_back(std::move(copy));
  }
  // out has the same layout as messages, so the stored indexes fit. The caller's messages are not
  // modified, and _parse_attachment later writes the replacements as fileData.
  for (auto& [m, c, uploaded] : results) out[m].contents[c] = schema::AttachmentPtr(std::move(uploaded));
  co_return out;
}

// ---- descriptor row

std::shared_ptr<BaseLMInvoker> build_google(utils::AnyMap settings) {
  // Translates a generic settings map into typed options and hands them to create. finish is
  // called after the last setting has been read.
  settings_reader::Reader reader(std::move(settings), "GoogleLMInvoker");
  GoogleLMInvokerOptions options;
  options.model_name = reader.required_text("model_name");
  options.api_key = reader.optional_text("api_key");
  options.credentials_path = reader.optional_text("credentials_path");
  options.credentials_info = reader.optional_map("credentials_info");
  options.project_id = reader.optional_text("project_id");
  // Assigned only when given, so the default location in the options survives otherwise.
  if (auto location = reader.optional_text("location")) options.location = *location;
  options.model_kwargs = reader.optional_map("model_kwargs");
  if (auto stores = reader.optional_list("data_stores")) {
    std::vector<schema::attachment::AttachmentStore> list;
    for (const auto& s : *stores) {
      // An entry may be a ready AttachmentStore or a map, which is validated into one.
      if (auto store = s.get_object<schema::attachment::AttachmentStore>())
        list.push_back(*store);
      else if (s.is_map())
        list.push_back(schema::attachment::AttachmentStore::model_validate(s.as_map()));
    }
    options.data_stores = std::move(list);
  }
  // A null is treated like a missing setting and leaves auto_upload unset, so _resolve_auto_upload
  // picks the default from the authentication in use.
  if (auto upload = reader.take("auto_upload"); upload && !upload->is_null()) {
    if (upload->is_bool())
      options.auto_upload = upload->as_bool();
    else if (auto config = upload->get_object<schema::AutoUploadConfig>())
      options.auto_upload = *config;
    else if (upload->is_map())
      options.auto_upload = schema::AutoUploadConfig::model_validate(upload->as_map());
  }
  options.base = reader.base_options(/*with_thinking=*/true, /*with_single_transformers=*/true);
  reader.finish();
  return GoogleLMInvoker::create(std::move(options));
}

// Links the provider to its class name and builder, together with the key variable and base URL of
// the Google client.
std::vector<ProviderDescriptor> google_provider_rows() {
  return {{schema::ModelProvider::GOOGLE, "GoogleLMInvoker", &build_google, provider_clients::google::API_KEY_ENV,
           provider_clients::KeyReader::client, provider_clients::google::GENAI_BASE_URL, false}};
}

}  // namespace qorv_zavodizod::lm_invoker
