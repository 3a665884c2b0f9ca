// OpenAILMInvoker: construction, client, builtin configuration, formats and the provider calls.
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

#include <boost/json/serialize.hpp>

#include "provider_clients/api_key.hpp"
#include "provider_clients/openai/client.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/client_management/hooked_client.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/operations/openai_file_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/openai_data_store_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/openai_batch_operations.hpp"
#include "qorv_zavodizod/schema/credentials.hpp"
#include "qorv_zavodizod/schema/events.hpp"
#include "copied_client.hpp"
#include "wire.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace oa = provider_clients::openai;
using schema::NativeTool;
using schema::NativeToolType;
using schema::attachment::AttachmentStore;
using utils::AnyMap;
using utils::Value;

namespace {

// Marker object standing for a non-text MCP credential inside a request configuration.
constexpr std::string_view kAuthSlot = "__qorv_mcp_auth_slot__";

constexpr std::string_view kImageGenerationDeprecated =
    "The `image_generation` parameter is deprecated and will be removed in v0.7. Please pass the "
    "`NativeTool.image_generation()` to the `tools` parameter instead.";
constexpr std::string_view kDataStoresDeprecated =
    "The `data_stores` parameter and the `set_data_stores` method are deprecated and will be removed in v0.7. "
    "Please pass the `NativeTool.data_store()` to the `tools` parameter instead.";
constexpr std::string_view kForeignDataStore =
    "Data stores must have provider type `openai` for this model. Use an OpenAI data store and retry.";

// Decides whether an MCP option counts as given. Null, false and empty strings, lists or maps do
// not; any other value does, so a number passes even when it is zero and a held credential object
// passes without being looked into.
bool truthy(const Value& v) {
  if (v.is_null()) return false;
  if (v.is_bool()) return v.as_bool();
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_list()) return !v.as_list().empty();
  if (v.is_map()) return !v.as_map().empty();
  return true;
}

// Accepts a store in either form a tool option may carry: an AttachmentStore held as an object,
// which is copied out, or a plain map, which is validated into one. Other values give nullopt, and
// stores_of skips them.
std::optional<AttachmentStore> store_of(const Value& v) {
  if (auto s = v.get_object<AttachmentStore>()) return *s;
  if (v.is_map()) return AttachmentStore::model_validate(v.as_map());
  return std::nullopt;
}

// A missing DATA_STORES option, or one that is not a list, yields an empty vector, so callers need
// no check of their own.
std::vector<AttachmentStore> stores_of(const NativeTool& tool) {
  std::vector<AttachmentStore> out;
  const Value* stores = tool.kwargs.find(schema::Key::DATA_STORES);
  if (stores == nullptr || !stores->is_list()) return out;
  for (const auto& v : stores->as_list())
    if (auto s = store_of(v)) out.push_back(std::move(*s));
  return out;
}

// Inverse of stores_of. Each store is copied into its own shared object, so the resulting tool
// option does not alias the vector passed in.
Value store_list(const std::vector<AttachmentStore>& stores) {
  utils::ValueList list;
  for (const auto& s : stores) list.push_back(Value::object(std::make_shared<AttachmentStore>(s)));
  return Value(std::move(list));
}

// Sets `key` keeping its position when present, appending otherwise.
void put(json::object& o, std::string_view key, json::value v) { o[key] = std::move(v); }

// Options overwrite keys already in the entry, so the place of this call decides who wins: keys
// set before it are defaults, and keys set after it are fixed.
void merge_options(json::object& entry, const AnyMap& options) {
  for (const auto& [k, v] : options) put(entry, k, v.to_json());
}

}  // namespace

// ---------------------------------------------------------------- tables

const std::vector<std::pair<std::string_view, BlockEventStart>>& STREAM_DATA_START_TYPE_MAP() {
  // Pairs a Responses API event type with the builder that opens a block under the given id. There
  // is no refusal entry because response.content_part.added announces a refusal part as well as a
  // text part.
  static const std::vector<std::pair<std::string_view, BlockEventStart>> table{
      {"response.content_part.added", [](std::string id) -> qorv_core::Event { return schema::ResponseEvent::start(id); }},
      {"response.reasoning_summary_part.added",
       [](std::string id) -> qorv_core::Event { return schema::ThinkingEvent::start(id); }},
      {"response.code_interpreter_call.in_progress",
       [](std::string id) -> qorv_core::Event { return schema::CodeEvent::start(id); }},
  };
  return table;
}

const std::vector<std::pair<std::string_view, BlockEventContent>>& STREAM_DATA_CONTENT_TYPE_MAP() {
  // These builders also take the text delta, which is moved into the event. Text, reasoning
  // summaries and code keep separate event classes, matching those used by the start and end
  // tables.
  static const std::vector<std::pair<std::string_view, BlockEventContent>> table{
      {"response.output_text.delta",
       [](std::string id, std::string d) -> qorv_core::Event { return schema::ResponseEvent::content(id, std::move(d)); }},
      {"response.reasoning_summary_text.delta",
       [](std::string id, std::string d) -> qorv_core::Event { return schema::ThinkingEvent::content(id, std::move(d)); }},
      {"response.code_interpreter_call_code.delta",
       [](std::string id, std::string d) -> qorv_core::Event { return schema::CodeEvent::content(id, std::move(d)); }},
      // A refusal part streams its text under events of its own.
      {"response.refusal.delta",
       [](std::string id, std::string d) -> qorv_core::Event { return schema::ResponseEvent::content(id, std::move(d)); }},
  };
  return table;
}

const std::vector<std::pair<std::string_view, BlockEventStart>>& STREAM_DATA_END_TYPE_MAP() {
  // Ending a block needs only its id, hence the same builder type as the start table. A text part
  // and a refusal part finish with different event types, so both map to ResponseEvent::end. A
  // code block ends when its code text is complete, not when the interpreter has finished running
  // it.
  static const std::vector<std::pair<std::string_view, BlockEventStart>> table{
      {"response.output_text.done", [](std::string id) -> qorv_core::Event { return schema::ResponseEvent::end(id); }},
      {"response.reasoning_summary_part.done",
       [](std::string id) -> qorv_core::Event { return schema::ThinkingEvent::end(id); }},
      {"response.code_interpreter_call_code.done",
       [](std::string id) -> qorv_core::Event { return schema::CodeEvent::end(id); }},
      {"response.refusal.done", [](std::string id) -> qorv_core::Event { return schema::ResponseEvent::end(id); }},
  };
  return table;
}

const std::vector<std::pair<std::string_view, std::string_view>>& MCP_TOOL_KEY_MAP() {
  // Left is the option name in the native tool, right is the key in the request entry.
  // _format_native_tool copies just these options from an MCP tool; the name and the extra
  // parameters are handled separately there, and other options are ignored.
  static const std::vector<std::pair<std::string_view, std::string_view>> table{
      {"connector_id", "connector_id"}, {"auth", "authorization"}, {"url", "server_url"}, {"allowed_tools", "allowed_tools"}};
  return table;
}

// ---------------------------------------------------------------- construction

const InvokerClassInfo& OpenAILMInvoker::static_class_info() {
  // Built once, on the first call, and then shared by reference. The public constructor hands it
  // to the base class.
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i;
    i.class_name = "OpenAILMInvoker";
    i.supported_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
    i.supported_url_attachments = {schema::AttachmentType::DOCUMENT, schema::AttachmentType::IMAGE};
    i.supported_native_tools = {NativeToolType::CODE_INTERPRETER, NativeToolType::DATA_STORE,
                                NativeToolType::IMAGE_GENERATION, NativeToolType::MCP_CONNECTOR,
                                NativeToolType::MCP_SERVER,       NativeToolType::WEB_SEARCH};
    i.persistent_client = true;
    return i;
  }();
  return info;
}

// First half of construction. It leaves clients_ without keyword arguments, hooks or registration,
// so a constructor that delegates here must call _finish_construction afterwards. Absent data
// stores become an empty vector, which lets later code test for emptiness alone.
OpenAILMInvoker::OpenAILMInvoker(ConstructKey key, const InvokerClassInfo& info, schema::ModelId model_id,
                                 LMInvokerOptions options, bool image_generation,
                                 std::optional<std::vector<AttachmentStore>> data_stores)
    : BaseLMInvoker(key, info, std::move(model_id),
                    [&] {
                      // The base class receives a tool list in every case: a missing one is
                      // replaced by an empty one before the options are moved on.
                      if (!options.tools) options.tools.emplace();
                      return std::move(options);
                    }()),
      clients_([this] { return _create_client(); }),
      image_generation_(image_generation),
      data_stores_(data_stores ? std::move(*data_stores) : std::vector<AttachmentStore>{}) {
  // The OpenAI client layer is compiled into this library, so there is no optional package to check.
}

// Second half of construction. Registration comes last because the keyword arguments, client
// configuration and model id must already be in clients_ by then.
void OpenAILMInvoker::_finish_construction(AnyMap client_kwargs, std::vector<OutputHooks> output_hooks,
                                           std::vector<StreamingHooks> streaming_hooks) {
  clients_.client_kwargs = std::move(client_kwargs);
  _output_hooks = std::move(output_hooks);
  _streaming_hooks = std::move(streaming_hooks);
  clients_.client_config = client_config();
  clients_._model_id = _model_id;
  clients_._register_client();
}

// The delegated constructor consumes the model name, base options and data stores, while the API
// key, base URL, model arguments and hooks are still intact for the body. The timeout is therefore
// read through retry_config() and not from options.base, which has been moved from.
OpenAILMInvoker::OpenAILMInvoker(ConstructKey key, Options options)
    : OpenAILMInvoker(key, static_class_info(),
                      schema::ModelId{schema::ModelProvider::OPENAI, std::move(options.model_name),
                                      utils::get_openai_model_id_path(options.base_url)},
                      std::move(options.base), options.image_generation, std::move(options.data_stores)) {
  AnyMap kwargs = client_management::PersistentClientMixin::make_client_kwargs(
      std::move(options.model_kwargs), options.api_key ? Value(*options.api_key) : Value(), options.base_url,
      retry_config().timeout ? Value(*retry_config().timeout) : Value());
  // Runs while kwargs is still whole and before _finish_construction, so a key check that throws
  // leaves no client registered.
  provider_clients::check_client_key(kwargs, oa::API_KEY_VARIABLE, constants::OPENAI_DEFAULT_URL);
  _finish_construction(std::move(kwargs),
                       options.output_hooks ? std::move(*options.output_hooks) : std::vector<OutputHooks>{},
                       options.streaming_hooks ? std::move(*options.streaming_hooks) : std::vector<StreamingHooks>{});
}

// The client factory is bound to the new object, so a client the copy creates goes through its own
// clients_. The MCP slot table and its counter are copied together, because a configuration that
// is already built refers to slots by id: if the source holds slot "2" and its counter is 3, the
// copy still resolves "2" and gives its next credential "3".
OpenAILMInvoker::OpenAILMInvoker(const OpenAILMInvoker& source)
    : BaseLMInvoker(source),
      clients_(detail::share_first_client(source.clients_, [this] { return _create_client(); })),
      _output_hooks(source._output_hooks),
      _streaming_hooks(source._streaming_hooks),
      image_generation_(source.image_generation_),
      data_stores_(source.data_stores_),
      mcp_auth_slots_(source.mcp_auth_slots_),
      next_mcp_slot_(source.next_mcp_slot_) {
  detail::register_copied_client(clients_, source.clients_, client_config(), _model_id);
}

OpenAILMInvoker::~OpenAILMInvoker() = default;

std::shared_ptr<OpenAILMInvoker> OpenAILMInvoker::create(Options options) {
  return make_invoker<OpenAILMInvoker>(std::move(options));
}

std::shared_ptr<client_management::ManagedClient> OpenAILMInvoker::_create_client() const {
  // The second callable closes the client. close() is an ordinary call, so there is no task left
  // to await and nullopt is returned.
  return clients_.make_hooked_client<oa::OpenAIClient>(
      &oa::OpenAIClient::from_kwargs, [](std::shared_ptr<oa::OpenAIClient> c) -> std::optional<qorv_core::Task<void>> {
        c->close();
        return std::nullopt;
      });
}

std::shared_ptr<oa::OpenAIClient> OpenAILMInvoker::client() const {
  // An ephemeral client exists just for the length of a call, so handing one out here is refused.
  // Code that must work in both modes goes through _with_client.
  if (clients_._is_ephemeral())
    throw exceptions::ZavodizodRuntimeError(
        "client is not available in ephemeral mode; no client is retained between calls. Use a persistent client "
        "lifecycle and retry.");
  return clients_.checked_client<oa::OpenAIClient>();
}

qorv_core::Task<void> OpenAILMInvoker::_release_resources() { co_await clients_.release_resources(); }

// Runs the body with the typed client taken from clients_. Capturing body by reference is valid
// because it lives in this coroutine's frame until the await completes. The result type is fixed
// to a JSON value, which is why _invoke calls _get_client itself to return an LMOutput.
qorv_core::Task<json::value> OpenAILMInvoker::_with_client(ClientCall body) {
  co_return co_await clients_._get_client(
      [&body](std::shared_ptr<client_management::ManagedClient> c) -> qorv_core::Task<json::value> {
        co_return co_await body(*client_management::PersistentClientMixin::raw_client_as<oa::OpenAIClient>(c));
      });
}

std::unique_ptr<operations::FileOperations> OpenAILMInvoker::_make_file() {
  return std::make_unique<operations::OpenAIFileOperations>(*this);
}

std::unique_ptr<operations::DataStoreOperations> OpenAILMInvoker::_make_data_store() {
  return std::make_unique<operations::OpenAIDataStoreOperations>(*this);
}

std::unique_ptr<operations::BatchOperations> OpenAILMInvoker::_make_batch() {
  return std::make_unique<operations::OpenAIBatchOperations>(*this);
}

// ---------------------------------------------------------------- builtin configuration

void OpenAILMInvoker::set_data_stores(std::vector<AttachmentStore> data_stores) {
  _change_settings(
      [&] {
        data_stores_ = std::move(data_stores);
        // The old tool has to go before the rebuild: _handle_deprecated_features adds a data store
        // tool only when none is present, so a leftover would keep the previous stores in use.
        // This also removes a data store tool that came in through the tools parameter. With an
        // empty vector no data store tool remains.
        _remove_native_tools(NativeToolType::DATA_STORE);
        _build_config();
      },
      data_stores_);
}

// Turns the two older settings into native tools, so the rest of the build handles a single form.
// It runs on every build, and the presence checks keep a rebuild from adding a second tool. They
// also mean that a data store tool already in the list takes precedence and data_stores_ is then
// not added.
void OpenAILMInvoker::_handle_deprecated_features() {
  if (image_generation_) {
    _logger().warning(std::string(kImageGenerationDeprecated));
    if (!_has_native_tool(NativeToolType::IMAGE_GENERATION)) _append_native_tool(NativeTool::image_generation());
  }
  if (!data_stores_.empty()) {
    _logger().warning(std::string(kDataStoresDeprecated));
    if (!_has_native_tool(NativeToolType::DATA_STORE))
      _append_native_tool(NativeTool::data_store(store_list(data_stores_)));
  }
}

// Works on the native tools alone. That covers stores from the older setting too, as long as
// _handle_deprecated_features has run first. The first store of another provider raises the error.
void OpenAILMInvoker::_validate_config() const {
  for (const auto& tool : native_tools()) {
    if (tool.type != NativeToolType::DATA_STORE) continue;
    for (const auto& store : stores_of(tool))
      if (store.provider != schema::ModelProvider::OPENAI.value())
        throw exceptions::ZavodizodValueError(std::string(kForeignDataStore));
  }
}

// The order matters: older settings become tools, then the tools are validated, then formatted.
// The result is collected in a local object and assigned at the end, so an exception on the way
// leaves the previous _builtin_config in place.
void OpenAILMInvoker::_build_config() {
  _handle_deprecated_features();
  _validate_config();
  JsonObject config;
  json::array entries;
  for (const auto& tool : tools()) entries.push_back(_format_tool(tool));
  const auto& natives = native_tools();
  for (const auto& tool : natives) entries.push_back(_format_native_tool(tool));
  // Without tools the key is left out altogether rather than sent as an empty array.
  if (!entries.empty()) config["tools"] = std::move(entries);
  if (wire::has_response_schema(response_schema())) config["text"] = _format_response_schema(*response_schema());
  if (thinking().enabled) {
    // Written from weakest to strongest: the default summary, then the caller's extra arguments,
    // then the explicit effort. With arguments summary "auto" and effort "low" plus an explicit
    // effort "high", the request carries summary "auto" and effort "high".
    json::object reasoning{{"summary", "detailed"}};
    for (const auto& [k, v] : thinking().kwargs) put(reasoning, k, v.to_json());
    if (thinking().effort) reasoning["effort"] = *thinking().effort;
    config["reasoning"] = std::move(reasoning);
  }
  for (const auto& tool : natives)
    if (tool.type == NativeToolType::CODE_INTERPRETER) {
      // The API returns the interpreter's outputs only when asked to. One request covers all code
      // interpreter tools, so the loop stops at the first.
      config["include"] = json::array{"code_interpreter_call.outputs"};
      break;
    }
  _builtin_config = std::move(config);
}

// ---------------------------------------------------------------- formats

JsonObject OpenAILMInvoker::_format_tool(const qorv_core::Tool& tool) {
  // The description key stays in the entry as null when the tool has none.
  return {{"type", "function"},
          {"name", tool.name},
          {"description", tool.description ? json::value(*tool.description) : json::value(nullptr)},
          {"parameters", tool.input_schema}};
}

// Builds the request entry for one native tool. The branches differ in whether the caller's
// options are merged before or after the fixed keys, and so in what a caller may override. MCP
// tools can also add to mcp_auth_slots_, which _transform_mcp_connector_auth reads later.
JsonObject OpenAILMInvoker::_format_native_tool(const NativeTool& tool) {
  const AnyMap& kw = tool.kwargs;
  JsonObject entry;
  if (tool.type == NativeToolType::CODE_INTERPRETER) {
    entry["type"] = "code_interpreter";
    merge_options(entry, kw);
    // Filled in after the merge, so a container chosen by the caller is kept.
    if (!entry.contains("container")) entry["container"] = {{"type", "auto"}};
  } else if (tool.type == NativeToolType::DATA_STORE) {
    entry["type"] = "file_search";
    json::array ids;
    // Only the store ids go into the request. Extra parameters are merged afterwards and can
    // replace keys set here, unlike in the MCP branch.
    for (const auto& s : stores_of(tool)) ids.push_back(json::value(s.id));
    entry["vector_store_ids"] = std::move(ids);
    if (const Value* extra = kw.find(schema::Key::EXTRA_PARAMS); extra != nullptr && extra->is_map())
      merge_options(entry, extra->as_map());
  } else if (tool.type == NativeToolType::IMAGE_GENERATION || tool.type == NativeToolType::WEB_SEARCH) {
    entry["type"] = tool.type.value();
    merge_options(entry, kw);
  } else if (tool.type == NativeToolType::MCP_CONNECTOR || tool.type == NativeToolType::MCP_SERVER) {
    JsonObject base{{"type", "mcp"}};
    const Value* name = kw.find(schema::Key::NAME);
    base["server_label"] = name != nullptr ? name->to_json() : json::value(nullptr);
    for (const auto& [option, request_key] : MCP_TOOL_KEY_MAP()) {
      const Value* v = kw.find(option);
      // An option that is empty or unset is treated as not given, and its key is omitted.
      if (v == nullptr || !truthy(*v)) continue;
      if (option == "auth" && !v->is_string()) {
        // Credentials and token operations stay out of the JSON; a slot marker stands for them.
        // One slot per credential object, so rebuilds do not grow the table.
        std::string slot;
        // Looks for an equal credential that already has a slot. If the counter is 2, a new
        // credential gets slot "2" and the counter moves to 3; the next rebuild finds the same
        // credential and reuses "2".
        for (const auto& [id, held] : mcp_auth_slots_)
          if (held == *v) slot = id;
        if (slot.empty()) {
          slot = std::to_string(next_mcp_slot_++);
          mcp_auth_slots_.emplace(slot, *v);
        }
        // The marker is an object while a plain token is a string. _transform_mcp_connector_auth
        // relies on that difference to leave tokens given as text alone.
        base[request_key] = JsonObject{{kAuthSlot, slot}};
      } else {
        base[request_key] = v->to_json();
      }
    }
    if (const Value* extra = kw.find(schema::Key::EXTRA_PARAMS); extra != nullptr && extra->is_map())
      merge_options(entry, extra->as_map());
    // Base keys are written over the extra parameters, so extras can add keys but not change the
    // type, the label or a mapped option. With url "a" and extras holding server_url "b" and
    // require_approval "always", the entry keeps "a" and "always"; the default "never" applies
    // only when the extras are silent.
    for (auto& [k, v] : base) put(entry, k, std::move(v));
    if (!entry.contains("require_approval")) entry["require_approval"] = "never";
  } else {
    entry["type"] = tool.type.value();
    merge_options(entry, kw);
  }
  return entry;
}

JsonObject OpenAILMInvoker::_format_response_schema(const schema::ResponseSchema& response_schema) {
  // Takes a copy from whichever form the schema has, a raw JSON object or a record type, because
  // the strict conversion below edits it in place and the caller's schema must stay unchanged.
  JsonObject schema = std::holds_alternative<json::object>(response_schema)
                          ? std::get<json::object>(response_schema)
                          : std::get<schema::RecordType>(response_schema).json_schema;
  _make_strict_json_schema(schema);
  JsonObject format{{"type", "json_schema"},
                    {"name", _response_schema_name(schema)},
                    {"strict", true},
                    {"schema", std::move(schema)}};
  return {{"format", std::move(format)}};
}

// ---------------------------------------------------------------- provider calls

qorv_core::Task<JsonObject> OpenAILMInvoker::_transform_mcp_connector_auth(const JsonObject& config) {
  // Tokens are written into a copy. The stored configuration keeps its slot markers, so each
  // request asks the credential for a token again instead of reusing one from an earlier call.
  JsonObject out = config;
  json::object auth_kwargs;
  if (const auto* k = out.if_contains("mcp_connector_auth_kwargs"); k != nullptr && k->is_object())
    auth_kwargs = k->as_object();
  // These arguments are meant for the token callable, not the provider, so the key is removed
  // whether or not it held an object.
  out.erase("mcp_connector_auth_kwargs");
  auto* tools = out.if_contains("tools");
  if (tools == nullptr || !tools->is_array()) co_return out;
  for (auto& entry : tools->as_array()) {
    if (!entry.is_object()) continue;
    auto& tool = entry.as_object();
    const auto* type = tool.if_contains("type");
    auto* auth = tool.if_contains("authorization");
    if (type == nullptr || !type->is_string() || type->as_string() != "mcp" || auth == nullptr) continue;
    // An authorization given as text is already final and is sent as it stands. An object without
    // the slot marker is likewise left unchanged.
    if (!auth->is_object()) continue;
    const auto* slot = auth->as_object().if_contains(kAuthSlot);
    if (slot == nullptr) continue;
    // A slot id that is not a string is handled like an unknown one, which ends in the removal
    // below.
    auto found = slot->is_string() ? mcp_auth_slots_.find(std::string_view(slot->as_string())) : mcp_auth_slots_.end();
    if (found == mcp_auth_slots_.end()) {
      // Never send an unresolvable credential marker.
      tool.erase("authorization");
      continue;
    }
    // Copied out of the table so that the credential stays valid across the awaits below, whatever
    // happens to the table while this coroutine is suspended.
    const Value credential = found->second;
    std::string token;
    if (auto creds = credential.get_object<schema::OAuthCredentials>()) {
      token = co_await creds->get_access_token();
    } else if (auto fn = credential.get_object<McpTokenCallable>()) {
      // Of the three credential forms, only this callable receives the authorization arguments
      // taken from the configuration; the other two obtain their token without them.
      token = co_await (*fn)(auth_kwargs);
    } else if (auto provider = credential.get_object<schema::AccessTokenProvider>()) {
      token = co_await (*provider)();
    } else {
      throw exceptions::ZavodizodTypeError(
          "MCP authorization must be a token text, OAuthCredentials or a token callable. Fix the native tool and "
          "retry.");
    }
    tool["authorization"] = std::move(token);
  }
  co_return out;
}

qorv_core::Task<schema::LMOutput> OpenAILMInvoker::_invoke(const WireMessages& messages, const JsonObject& config,
                                                           output_transformer::OutputTransformerChain* streamer,
                                                           bool stream) {
  // Credentials are resolved before a client is acquired, so a token failure ends the call without
  // using one.
  JsonObject request = co_await _transform_mcp_connector_auth(config);
  JsonObject params{{"model", _model_id.name.value_or("")}, {"input", messages}, {"stream", stream}};
  // Configuration entries are written last and replace a default with the same key, such as model.
  for (auto& [k, v] : request) params[k] = std::move(v);
  co_return co_await clients_._get_client(
      [&](std::shared_ptr<client_management::ManagedClient> c) -> qorv_core::Task<schema::LMOutput> {
        auto& client = *client_management::PersistentClientMixin::raw_client_as<oa::OpenAIClient>(c);
        // Must be read before params is moved into the client call. The list is needed in the
        // handler below, which masks these credentials in the error it raises.
        const std::vector<std::string> sent = client.credentials(params);
        try {
          if (!stream) co_return _process_standard_output(co_await client.create_response(std::move(params)));
          oa::EventStream events = co_await client.stream_response(std::move(params));
          // The stream is consumed inside the callback, while the client is still held, and inside
          // the try block, so an embedded error that arrives midway through the stream is masked
          // too.
          co_return co_await _process_streaming_output(events, streamer);
        } catch (const utils::OpenAIEmbeddedError& e) {
          throw wire::masked_embedded_error(e, sent);
        }
      });
}

qorv_core::Task<std::int64_t> OpenAILMInvoker::_count_input_tokens(WireMessages messages, JsonObject config) {
  // Credentials are resolved here too, so none is ever serialised into a count request.
  JsonObject request = co_await _transform_mcp_connector_auth(config);
  JsonObject params{{"model", _model_id.name.value_or("")}, {"input", std::move(messages)}};
  // Copies the resolved configuration except for the include list, which asks for extra output and
  // has no bearing on the size of the input.
  for (auto& [k, v] : request)
    if (k != "include") params[k] = std::move(v);
  // The count is wrapped as a JSON value because that is the only result type _with_client passes
  // through; it is unwrapped below. Moving params from inside the lambda is valid since this frame
  // outlives the await.
  const json::value count = co_await _with_client([&](oa::OpenAIClient& client) -> qorv_core::Task<json::value> {
    co_return json::value(co_await client.count_response_input_tokens(std::move(params)));
  });
  co_return count.as_int64();
}

}  // namespace qorv_zavodizod::lm_invoker
