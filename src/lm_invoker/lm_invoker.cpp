// BaseLMInvoker: construction, settings, setters and namespaces.

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"

#include <mutex>
#include <typeinfo>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/error_extractor/error_extractor_registry.hpp"
#include "qorv_zavodizod/exceptions/error_translator.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/otel.hpp"

namespace qorv_zavodizod::lm_invoker {

using exceptions::ZavodizodNotImplementedError;
using exceptions::ZavodizodTypeError;
using exceptions::ZavodizodValueError;
using qorv_core::pyrepr::quote;
using schema::MessageRole;

// Names the one role each of these content kinds belongs to. A kind that is missing from the list
// has no pair, so a lookup must cope with finding nothing. The table is built on the first call
// and lives until the program ends, so the returned reference can be kept.
const std::vector<std::pair<ContentKind, MessageRole>>& _CONTENT_ROLES() {
  static const std::vector<std::pair<ContentKind, MessageRole>> roles{
      {ContentKind::THINKING, MessageRole::ASSISTANT},
      {ContentKind::TOOL_CALL, MessageRole::ASSISTANT},
      {ContentKind::TOOL_RESULT, MessageRole::USER},
  };
  return roles;
}

namespace {

// The identifier text with any credentials of its path (URL user-info, query values) masked.
std::string model_id_for_message(const schema::ModelId& model_id) {
  // Works on a copy: only the text shown in an error is masked, while the invoker's own id keeps
  // the path it needs for its calls.
  schema::ModelId shown = model_id;
  if (shown.path) shown.path = qorv_core::net::redact_url(*shown.path);
  return shown.to_string();
}

// A transformer given as an empty text or an empty map counts as not given.
template <class Spec>
bool transformer_given(const std::optional<Spec>& spec) {
  if (!spec) return false;
  if (const auto* text = std::get_if<std::string>(&*spec)) return !text->empty();
  if (const auto* map = std::get_if<utils::AnyMap>(&*spec)) return !map->empty();
  // An alternative that is neither a text nor a map counts as given, without a look inside it.
  return true;
}

}  // namespace

// Defined here so that users of the header need only its name. Each pointer stays null until the
// accessor of the same name first runs, so an invoker that is never asked for, say, batch
// operations never builds them.
struct BaseLMInvoker::OperationNamespaces {
  std::unique_ptr<operations::BatchOperations> batch;
  std::unique_ptr<operations::DataStoreOperations> data_store;
  std::unique_ptr<operations::FileOperations> file;
  std::unique_ptr<operations::SkillOperations> skill;
  std::unique_ptr<operations::PromptOperations> prompt;
};

// Delegates with empty options, so an invoker made without options passes through the same
// numbered steps as one made with them.
BaseLMInvoker::BaseLMInvoker(ConstructKey key, const InvokerClassInfo& info, schema::ModelId model_id)
    : BaseLMInvoker(key, info, std::move(model_id), LMInvokerOptions{}) {}

// The id is moved into _model_id first, so the body must read _model_id and not the emptied
// parameter. Only the address of info is stored, which means that the class info has to outlive
// this invoker and its copies.
BaseLMInvoker::BaseLMInvoker(ConstructKey /*key*/, const InvokerClassInfo& info, schema::ModelId model_id,
                             LMInvokerOptions options)
    : _model_id(std::move(model_id)), info_(&info) {
  // 1. The response schema is checked before anything is set.
  _validate_response_schema(options.response_schema);

  // 2. Client configuration: honoured only by classes owning a persistent client.
  const bool client_config_given = !std::holds_alternative<std::monostate>(options.client_config);
  if (client_config_given && !info_->persistent_client)
    _logger().warning("client_config is not supported by " + quote(info_->class_name) + ". Ignoring client_config.");
  // A null record and an empty map both fall through to the default config, so client_config_ is
  // assigned on each of the three paths.
  if (const auto* record = std::get_if<schema::ClientConfig::Ptr>(&options.client_config); record && *record) {
    client_config_ = *record;
  } else if (const auto* map = std::get_if<utils::AnyMap>(&options.client_config); map && !map->empty()) {
    client_config_ = schema::ClientConfig::model_validate(*map);
  } else {
    client_config_ = schema::ClientConfig::create();
  }

  // 3.-6.
  content_policy_ = _build_content_policy(options.content_policy);
  // Given hyperparameters replace the class defaults as a whole and are not merged with them. With
  // class defaults {"a": 1, "b": 2} and given values {"b": 3}, the stored config is {"b": 3}; an
  // empty given object therefore leaves no defaults at all.
  default_config_ = options.default_hyperparameters ? std::move(*options.default_hyperparameters) : info_->default_config;
  response_schema_ = std::move(options.response_schema);
  // A missing setting is stored as a disabled ThinkingConfig, so later code finds a config here
  // whether or not one was given.
  thinking_ = options.thinking ? _normalize_thinking_config(*options.thinking) : schema::ThinkingConfig(false);

  // 7.
  if (options.output_analytics)
    _logger().warning(
        "The `output_analytics` parameter is deprecated and will be removed in v0.7.0. LM invocation output metadata "
        "is always included.");

  // 8.-11. The invoker's own retry configuration, ending with its error translator.
  qorv_core::RetryConfig retry_config = _build_retry_config(options.retry_config);
  // The list is copied, extended and put back through with_error_translators. Translators supplied
  // by the caller keep their order, and this invoker's own comes after them.
  std::vector<qorv_core::ErrorTranslator> translators = retry_config.error_translators;
  translators.emplace_back(exceptions::InvokerErrorTranslator(_model_id.provider, info_->class_name));
  retry_config_ = retry_config.with_error_translators(std::move(translators));

  // 12.-13.
  error_extractor_ = exceptions::error_extractor::get_error_extractor(_model_id.provider)();
  // The logger is created on demand from info_->class_name, so this relies on info_ having been
  // set in the initializer list.
  span_setter_ = std::make_unique<observability::LMSpanAttributeSetter>(_logger_ptr());

  // 14.-15.
  for (const auto& spec : options.input_transformers.value_or(std::vector<input_transformer::InputTransformer>{}))
    input_transformers_.push_back(input_transformer::InputTransformerConfig::from_config(spec));
  for (const auto& spec : options.output_transformers.value_or(std::vector<output_transformer::OutputTransformer>{}))
    output_transformers_.push_back(output_transformer::OutputTransformerConfig::from_config(spec));
  // Has to come after both loops: it tells a clash between the old and the new parameters by
  // whether the lists are already filled.
  _handle_deprecated_io_transformers(options.input_transformer, options.output_transformer);

  // 16. _build_config (17) runs in make_invoker, once the derived object exists.
  _build_tools(options.tools.value_or(std::vector<schema::LMTool>{}));
}

// Settings are copied, including _builtin_config, so the copy does not need _build_config to run
// again. The error extractor and span setter are made anew. namespaces_ is left out on purpose:
// the namespaces of the source were built with a reference to the source, so the copy starts
// without them and builds its own on first use.
BaseLMInvoker::BaseLMInvoker(const BaseLMInvoker& source)
    : std::enable_shared_from_this<BaseLMInvoker>(),
      operations::OperationsInvoker(source),
      ContentParseHooks(source),
      _model_id(source._model_id),
      _builtin_config(source._builtin_config),
      _tool_dict(source._tool_dict),
      info_(source.info_),
      client_config_(source.client_config_),
      content_policy_(source.content_policy_),
      default_config_(source.default_config_),
      response_schema_(source.response_schema_),
      thinking_(source.thinking_),
      retry_config_(source.retry_config_),
      error_extractor_(exceptions::error_extractor::get_error_extractor(_model_id.provider)()),
      span_setter_(std::make_unique<observability::LMSpanAttributeSetter>(source._logger_ptr())),
      input_transformers_(source.input_transformers_),
      output_transformers_(source.output_transformers_),
      tools_(source.tools_),
      native_tools_(source.native_tools_),
      logger_instance_(source.logger_instance_) {}

// Defaulted here rather than in the class, because destroying the namespaces needs the complete
// OperationNamespaces type, which only this file defines.
BaseLMInvoker::~BaseLMInvoker() = default;

// Leaves the copying to _clone() and then compares the dynamic type of the result with that of
// this object. A new invoker class must therefore provide its own _clone(), even when its parent
// already has one.
std::shared_ptr<BaseLMInvoker> BaseLMInvoker::copy() const {
  std::shared_ptr<BaseLMInvoker> copy = _clone();
  // A subclass that did not override _clone would come back as its parent, losing its overrides.
  const BaseLMInvoker* made = copy.get();
  // typeid on a dereferenced polymorphic object gives its real type. If B derives from A and only
  // A implements _clone(), copying a B yields an A, the types differ and the call throws. The null
  // test comes first because typeid of a dereferenced null pointer would itself throw
  // std::bad_typeid.
  if (made == nullptr || typeid(*made) != typeid(*this))
    throw ZavodizodNotImplementedError("The invoker class " + quote(class_name()) +
                                       " does not support copying. Implement _clone() for it and retry.");
  return copy;
}

// Null is the signal for "not supported", which copy() turns into an error naming the class.
std::shared_ptr<BaseLMInvoker> BaseLMInvoker::_clone() const { return nullptr; }

const qorv_core::Logger& BaseLMInvoker::_logger() const { return *_logger_ptr(); }

std::shared_ptr<const qorv_core::Logger> BaseLMInvoker::_logger_ptr() const {
  // Being a function-local static, this one mutex is shared by all invokers. It is held just for
  // the check and the lookup, not while anything is logged.
  static std::mutex lazy;  // the first calls of a shared invoker may run on several threads
  std::lock_guard lock(lazy);
  if (!logger_instance_) logger_instance_ = qorv_core::LoggerManager{}.get_logger(info_->class_name);
  return logger_instance_;
}

// Brings the three accepted forms to one ThinkingConfig. Were another alternative added to
// ThinkingArg without a branch here, std::get<bool> would throw std::bad_variant_access.
schema::ThinkingConfig BaseLMInvoker::_normalize_thinking_config(const ThinkingArg& thinking) {
  if (const auto* config = std::get_if<schema::ThinkingConfig>(&thinking)) return *config;
  if (const auto* map = std::get_if<utils::AnyMap>(&thinking)) return schema::ThinkingConfig::model_validate(*map);
  return schema::ThinkingConfig(std::get<bool>(thinking));
}

// The same conversion for a value whose type is known only at run time. There is no fallback: what
// is not a config object, a map or a bool ends in the type error instead of being read as true or
// false.
schema::ThinkingConfig BaseLMInvoker::_normalize_thinking_config(const utils::Value& thinking) {
  if (auto config = thinking.get_object<schema::ThinkingConfig>()) return *config;
  if (thinking.is_map()) return schema::ThinkingConfig::model_validate(thinking.as_map());
  if (thinking.is_bool()) return schema::ThinkingConfig(thinking.as_bool());
  throw ZavodizodTypeError(
      "`thinking` must be a bool, ThinkingConfig, or dict[str, Any]. Pass one of these types and retry.");
}

// A given config or JSON map is used without touching its timeout here. Only when neither is given
// does INVOKER_DEFAULT_TIMEOUT replace the timeout of a default RetryConfig.
qorv_core::RetryConfig BaseLMInvoker::_build_retry_config(const RetryConfigArg& retry_config) {
  if (const auto* config = std::get_if<qorv_core::RetryConfig>(&retry_config)) return *config;
  if (const auto* map = std::get_if<JsonObject>(&retry_config)) return qorv_core::RetryConfig::from_json(*map);
  qorv_core::RetryConfig config;
  config.timeout = constants::INVOKER_DEFAULT_TIMEOUT;
  return config;
}

// A null policy is a valid state for the invoker: _apply_content_policy then hands the messages
// back unchanged.
schema::ContentPolicy::Ptr BaseLMInvoker::_build_content_policy(const ContentPolicyArg& content_policy) {
  return schema::ContentPolicy::from_value(content_policy);
}

// Turns each old single transformer into the sole entry of the matching new list, so the request
// pipeline has to know only the lists. Input and output are handled independently: the old input
// parameter may be combined with the new output list.
void BaseLMInvoker::_handle_deprecated_io_transformers(
    const std::optional<input_transformer::InputTransformer>& input_transformer,
    const std::optional<output_transformer::OutputTransformer>& output_transformer) {
  if (transformer_given(input_transformer)) {
    // The clash is judged by the built list, not by whether the new parameter was passed. An empty
    // `input_transformers` together with a given `input_transformer` is accepted and gives a list
    // of one.
    if (!input_transformers_.empty())
      throw ZavodizodValueError(
          "The `input_transformers` parameter cannot be used together with the deprecated `input_transformer` "
          "parameter. Please remove the `input_transformer` parameter.");
    _logger().warning(
        "The `input_transformer` parameter is deprecated and will be removed in v0.7. Please use the "
        "`input_transformers` parameter instead.");
    input_transformers_.push_back(input_transformer::InputTransformerConfig::from_config(*input_transformer));
  }
  if (transformer_given(output_transformer)) {
    if (!output_transformers_.empty())
      throw ZavodizodValueError(
          "The `output_transformers` parameter cannot be used together with the deprecated `output_transformer` "
          "parameter. Please remove the `output_transformer` parameter.");
    _logger().warning(
        "The `output_transformer` parameter is deprecated and will be removed in v0.7. Please use the "
        "`output_transformers` parameter instead.");
    output_transformers_.push_back(output_transformer::OutputTransformerConfig::from_config(*output_transformer));
  }
}

// Sorts the mixed list into callable tools and native tools, then rebuilds the lookup by name. A
// throw part way leaves the two lists partly rebuilt while _tool_dict still holds the old map, so
// a caller that wants to go on afterwards has to put the earlier settings back.
void BaseLMInvoker::_build_tools(const std::vector<schema::LMTool>& tools) {
  tools_.clear();
  native_tools_.clear();
  for (const auto& entry : tools) {
    if (const auto* tool = std::get_if<qorv_core::Tool>(&entry)) {
      tools_.push_back(*tool);
      continue;
    }
    // Brings the remaining forms, a finished NativeTool or a description of one, to a single type
    // so that the support check below is written once.
    schema::NativeTool native = std::visit(
        [](const auto& value) -> schema::NativeTool {
          using V = std::decay_t<decltype(value)>;
          if constexpr (std::is_same_v<V, schema::NativeTool>) {
            return value;
          } else if constexpr (std::is_same_v<V, qorv_core::Tool>) {
            // std::visit needs a result for each alternative, so this branch has to compile. It is
            // not reached, because a Tool was already handled by the `continue` above.
            throw std::logic_error("unreachable");
          } else {
            return schema::NativeTool::from_str_or_dict(value);
          }
        },
        entry);
    // Support is decided per invoker class. The whole call fails on the first unsupported type, so
    // no native tool is dropped silently.
    if (!info_->supported_native_tools.contains(native.type))
      throw ZavodizodValueError("Unsupported native tool type: " + quote(native.type.str()) +
                                ". Remove the native tool or use a model that supports it.");
    native_tools_.push_back(std::move(native));
  }
  std::map<std::string, qorv_core::Tool, std::less<>> tool_dict;
  // With two tools of the same name the later one wins here, while tools_ keeps both: two tools
  // named "search" give two entries in tools_ and one in the map. _invoke_tool runs the one in the
  // map.
  for (const auto& tool : tools_) tool_dict.insert_or_assign(tool.name, tool);
  _tool_dict = std::move(tool_dict);
}

// Skips the support check of _build_tools and does not rebuild _builtin_config, so the caller is
// responsible for both.
void BaseLMInvoker::_append_native_tool(schema::NativeTool tool) { native_tools_.push_back(std::move(tool)); }

// Removes all entries of the type, not just the first; if there are none, nothing changes.
void BaseLMInvoker::_remove_native_tools(schema::NativeToolType tool_type) {
  std::erase_if(native_tools_, [&](const schema::NativeTool& tool) { return tool.type == tool_type; });
}

// The base adds no settings of its own. The object is replaced rather than edited, so keys from
// earlier tools or an earlier schema cannot linger. _process_input merges the result into each
// request.
void BaseLMInvoker::_build_config() { _builtin_config = JsonObject{}; }

// Copies the fields that the setters and the two build steps change. The values are listed by
// position and must follow the order of the snapshot's members. A new setting changed by a setter
// has to be added both here and in _restore_settings.
BaseLMInvoker::SettingsSnapshot BaseLMInvoker::_save_settings() const {
  return {tools_, native_tools_, _tool_dict, response_schema_, thinking_, _builtin_config};
}

// Moves the values back and so uses the snapshot up; it can be restored once.
void BaseLMInvoker::_restore_settings(SettingsSnapshot&& saved) {
  tools_ = std::move(saved.tools);
  native_tools_ = std::move(saved.native_tools);
  _tool_dict = std::move(saved.tool_dict);
  response_schema_ = std::move(saved.response_schema);
  thinking_ = std::move(saved.thinking);
  _builtin_config = std::move(saved.builtin_config);
}

// No value means the same as an empty list: all tools are removed. The config is rebuilt after the
// tools so that it is derived from the new ones, and both steps run as one change.
void BaseLMInvoker::set_tools(std::optional<std::vector<schema::LMTool>> tools) {
  _change_settings([&] {
    _build_tools(tools.value_or(std::vector<schema::LMTool>{}));
    _build_config();
  });
}

void BaseLMInvoker::clear_tools() { set_tools(std::vector<schema::LMTool>{}); }

void BaseLMInvoker::set_response_schema(std::optional<schema::ResponseSchema> response_schema) {
  // Checked before the change begins, so a refused schema throws while the invoker still has its
  // earlier schema and config.
  _validate_response_schema(response_schema);
  _change_settings([&] {
    response_schema_ = std::move(response_schema);
    _build_config();
  });
}

void BaseLMInvoker::clear_response_schema() { set_response_schema(std::nullopt); }

namespace {
// Guards the first creation of every invoker's operation namespaces (calls of a shared invoker may
// run on several threads); recursive, since a namespace's constructor may reach another.
std::recursive_mutex& namespaces_lock() {
  static std::recursive_mutex lock;
  return lock;
}
}  // namespace

// The reference stays usable after the lock is released, because namespaces_ is filled once and
// not replaced afterwards.
BaseLMInvoker::OperationNamespaces& BaseLMInvoker::_namespaces() {
  std::lock_guard lock(namespaces_lock());
  if (!namespaces_) namespaces_ = std::make_unique<OperationNamespaces>();
  return *namespaces_;
}

// Builds the namespace on first use and returns the same object from then on. _namespaces() has
// released the lock by the time it returns, so it is taken again for the slot's own check;
// otherwise two threads could both see a null slot and build twice. _make_batch() must not return
// null, as its result is dereferenced at once.
operations::BatchOperations& BaseLMInvoker::batch() {
  auto& ns = _namespaces();
  std::lock_guard lock(namespaces_lock());
  if (!ns.batch) ns.batch = _make_batch();
  return *ns.batch;
}
operations::DataStoreOperations& BaseLMInvoker::data_store() {
  auto& ns = _namespaces();
  std::lock_guard lock(namespaces_lock());
  if (!ns.data_store) ns.data_store = _make_data_store();
  return *ns.data_store;
}
operations::FileOperations& BaseLMInvoker::file() {
  auto& ns = _namespaces();
  std::lock_guard lock(namespaces_lock());
  if (!ns.file) ns.file = _make_file();
  return *ns.file;
}
operations::SkillOperations& BaseLMInvoker::skill() {
  auto& ns = _namespaces();
  std::lock_guard lock(namespaces_lock());
  if (!ns.skill) ns.skill = _make_skill();
  return *ns.skill;
}

// Follows the same lazy pattern, but constructs its object directly instead of through a _make
// step.
operations::PromptOperations& BaseLMInvoker::prompt() {
  auto& ns = _namespaces();
  std::lock_guard lock(namespaces_lock());
  if (!ns.prompt) ns.prompt = std::make_unique<operations::PromptOperations>(*this);
  return *ns.prompt;
}

// The namespace receives this invoker by reference and is owned by it, so a reference obtained
// from batch() must not be used once the invoker is gone.
std::unique_ptr<operations::BatchOperations> BaseLMInvoker::_make_batch() {
  return std::make_unique<operations::BatchOperations>(*this);
}
std::unique_ptr<operations::DataStoreOperations> BaseLMInvoker::_make_data_store() {
  return std::make_unique<operations::DataStoreOperations>(*this);
}
std::unique_ptr<operations::FileOperations> BaseLMInvoker::_make_file() {
  return std::make_unique<operations::FileOperations>(*this);
}
std::unique_ptr<operations::SkillOperations> BaseLMInvoker::_make_skill() {
  return std::make_unique<operations::SkillOperations>(*this);
}

// weak_from_this().lock() yields an owning pointer for the task to hold, or null when no
// shared_ptr owns the invoker; shared_from_this() would throw in that case.
qorv_core::Task<void> BaseLMInvoker::release_resources() {
  return qorv_core::keep_alive(weak_from_this().lock(), _release_resources());
}

// The base holds nothing that needs an asynchronous release, so the task completes at once.
qorv_core::Task<void> BaseLMInvoker::_release_resources() { co_return; }

// A provider without an entry in the mapping is reported under its own name.
std::string BaseLMInvoker::_get_otel_provider_name() const {
  const std::string provider = model_provider();
  return std::string(schema::OTEL_PROVIDER_MAPPING.get(provider, provider));
}

bool BaseLMInvoker::_has_native_tool(schema::NativeToolType tool_type) const {
  // The qualifier is needed: inside the class the bare name finds this member instead of the free
  // function. The same holds for the other forwarding methods below.
  return lm_invoker::_has_native_tool(native_tools_, tool_type);
}

qorv_core::Task<schema::LMOutput> BaseLMInvoker::_invoke(const WireMessages& /*messages*/, const JsonObject& /*config*/,
                                                         output_transformer::OutputTransformerChain* /*streamer*/,
                                                         bool /*stream*/) {
  throw ZavodizodNotImplementedError();
  // Not reached, but its presence makes the function a coroutine, so the error above travels
  // through the task instead of being thrown at the call.
  co_return schema::LMOutput{};
}

// An ordinary function, so unlike _invoke it throws directly at the call.
WireMessages BaseLMInvoker::_format_messages(const std::vector<schema::Message>& /*messages*/) {
  throw ZavodizodNotImplementedError();
}

// By default system messages stay in the list and add no config. The returned object is the bottom
// layer onto which _process_input writes the other settings.
std::pair<std::vector<schema::Message>, JsonObject> BaseLMInvoker::_handle_system_message(
    std::vector<schema::Message> messages) {
  return {std::move(messages), JsonObject{}};
}

qorv_core::Task<std::vector<schema::Message>> BaseLMInvoker::_prepare_messages(std::vector<schema::Message> messages) {
  co_return messages;
}

qorv_core::Task<schema::ContextWindow> BaseLMInvoker::_get_context_window() {
  // Passes once through the executor before failing, so the error arrives asynchronously, as that
  // of a real request would. The co_await also makes this a coroutine.
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  // The id goes through model_id_for_message, so credentials in its path do not end up in the
  // error text.
  throw ZavodizodNotImplementedError("The model " + model_id_for_message(_model_id) +
                                     " does not support getting the context window. Use a model that supports it.");
}

qorv_core::Task<std::int64_t> BaseLMInvoker::_count_input_tokens(WireMessages /*messages*/, JsonObject /*config*/) {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  throw ZavodizodNotImplementedError("The model " + model_id_for_message(_model_id) +
                                     " does not support counting input tokens. Use a model that supports it.");
}

void BaseLMInvoker::_validate_messages(const std::vector<schema::Message>& messages) const {
  // Only attachments are checked against the supported types: without one, the sets are not copied.
  bool attachments = false;
  for (const auto& message : messages)
    for (const auto& content : message.contents)
      attachments = attachments || std::holds_alternative<schema::AttachmentPtr>(content);
  const AttachmentSupport support =
      attachments ? AttachmentSupport{.supported_attachments = info_->supported_attachments,
                                      .supported_url_attachments = info_->supported_url_attachments,
                                      .supports_assistant_attachments = info_->supports_assistant_attachments}
                  : AttachmentSupport{};
  // Runs even without attachments: the empty support value only leaves out the sets, while the
  // messages themselves are still checked.
  lm_invoker::_validate_messages(messages, support, model_provider());
}

std::pair<std::vector<schema::Message>, std::optional<std::string>> BaseLMInvoker::_separate_system_message(
    std::vector<schema::Message> messages) {
  return lm_invoker::_separate_system_message(std::move(messages));
}

std::vector<schema::Message> BaseLMInvoker::_merge_adjacent_tool_result_messages(
    const std::vector<schema::Message>& messages) {
  return lm_invoker::_merge_adjacent_tool_result_messages(messages);
}

// Binds the free function to the schema currently set, so the result depends on the last
// set_response_schema call.
StructuredOutput BaseLMInvoker::_extract_structured_output(const utils::Value& structured_output) const {
  return lm_invoker::_extract_structured_output(structured_output, response_schema_);
}

JsonObject& BaseLMInvoker::_handle_json_schema_optional_field(JsonObject& schema) {
  return lm_invoker::_handle_json_schema_optional_field(schema);
}

qorv_core::Tool BaseLMInvoker::_create_response_schema_tool(const schema::ResponseSchema& response_schema) {
  return lm_invoker::_create_response_schema_tool(response_schema);
}

void BaseLMInvoker::_validate_response_schema(const std::optional<schema::ResponseSchema>& response_schema) {
  lm_invoker::_validate_response_schema(response_schema);
}

std::optional<std::string> BaseLMInvoker::_get_system_message(const schema::LMInput& messages) {
  return lm_invoker::_get_system_message(messages);
}

}  // namespace qorv_zavodizod::lm_invoker
