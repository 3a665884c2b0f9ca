// The language-model invoker as a program that calls models uses it: BaseLMInvoker with its public
// members, InvokeArgs, and the records it takes and returns. lm_invoker.hpp adds the construction
// options, the operation namespaces and the helpers provider classes build on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/call_context.hpp"
#include "qorv_core/capture.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/input_transformer/input_transformer_fwd.hpp"
#include "qorv_zavodizod/lm_invoker/content_parse_hooks.hpp"
#include "qorv_zavodizod/lm_invoker/operations/operations_invoker.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_fwd.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/schema/records/lm_input.hpp"
#include "qorv_zavodizod/schema/records/lm_output.hpp"
#include "qorv_zavodizod/schema/records/message.hpp"
#include "qorv_zavodizod/schema/records/native_tool.hpp"
#include "qorv_zavodizod/schema/records/type_alias.hpp"
#include "qorv_zavodizod/utils/validation.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::exceptions::error_extractor {
class BaseErrorExtractor;
}
namespace qorv_zavodizod::observability::lm_trace_content {
class LMSpanAttributeSetter;
class LMTraceContext;
}  // namespace qorv_zavodizod::observability::lm_trace_content
namespace qorv_zavodizod::observability::lm_stream_trace {
class LMStreamTraceState;
}
namespace qorv_zavodizod::observability::otel {
class SpanGuard;
}
namespace qorv_zavodizod::output_transformer {
class OutputTransformerChain;
}
namespace qorv_zavodizod::schema {
struct ContextWindow;
}
namespace qorv_zavodizod::schema::content_policy {
class ContentPolicy;
}
namespace qorv_zavodizod::lm_invoker::operations {
class BatchOperations;
class DataStoreOperations;
class FileOperations;
class PromptOperations;
class SkillOperations;
}  // namespace qorv_zavodizod::lm_invoker::operations

namespace qorv_zavodizod::lm_invoker {

using JsonObject = boost::json::object;
// The provider's request messages, as `_format_messages` builds them.
using WireMessages = boost::json::array;

// Per-class settings of an invoker class (the base values are the defaults).
struct InvokerClassInfo {
  std::string class_name = "BaseLMInvoker";
  std::set<qorv_zavodizod::schema::AttachmentType> supported_attachments;
  std::set<qorv_zavodizod::schema::AttachmentType> supported_url_attachments;
  std::set<qorv_zavodizod::schema::NativeToolType> supported_native_tools;
  bool supports_assistant_attachments = false;
  // Request settings always sent; the call's hyperparameters override them.
  JsonObject required_config;
  // Default hyperparameters, copied into each invoker built without its own.
  JsonObject default_config;
  // True for classes that own a persistent provider client (and so honour client_config).
  bool persistent_client = false;
  // The class whose stream-chunk hooks read nothing of a chunk of text or reasoning deltas beyond
  // those deltas: instances of exactly that class may skip such chunks' JSON document. A subclass
  // sharing this class info reads every chunk in full, since it may override the hooks.
  const std::type_info* plain_chunk_class = nullptr;
};

using ThinkingArg = std::variant<bool, qorv_zavodizod::schema::ThinkingConfig, utils::AnyMap>;
using RetryConfigArg = std::variant<std::monostate, qorv_core::RetryConfig, JsonObject>;
using ClientConfigArg = std::variant<std::monostate, qorv_zavodizod::schema::ClientConfig::Ptr, utils::AnyMap>;
using ContentPolicyArg =
    std::variant<std::monostate, std::shared_ptr<const qorv_zavodizod::schema::content_policy::ContentPolicy>, utils::AnyMap>;

// Constructor settings of an invoker (lm_invoker.hpp defines them).
struct LMInvokerOptions;

// Content-capture settings of one invocation by capture-domain name.
using TraceConfig = operations::TraceConfig;

// Keyword arguments of invoke.
struct InvokeArgs {
  // Absent: the invoker's default hyperparameters; a given map (even empty) replaces them.
  std::optional<JsonObject> hyperparameters{};
  // When given, the model calls stream their events through it. An invoker with a response schema (or
  // the image-generation native tool) does not stream: the emitter then receives nothing and the
  // output comes back whole.
  std::shared_ptr<qorv_core::EventEmitter> event_emitter{};
  // Most model calls of the invocation; above 1 lets the tool-call loop run.
  int max_calls = 1;
  std::optional<utils::AnyMap> trace_attributes{};
  std::optional<TraceConfig> trace_config{};
  // Capture scope of the caller, which trace_config extends.
  qorv_core::CaptureContext capture_context{};
  // The caller's current span: the parent of the invocation's spans and of those its tools start.
  // Invalid (the default): each model call's span starts a trace of its own.
  qorv_core::SpanContext parent_span{};
};

// Permission to construct an invoker; only make_invoker creates one.
class ConstructKey {
  ConstructKey() = default;
  template <class T, class... A>
  friend std::shared_ptr<T> make_invoker(A&&... args);
};

class BaseLMInvoker : public std::enable_shared_from_this<BaseLMInvoker>,
                      public operations::OperationsInvoker,
                      public ContentParseHooks {
 public:
  BaseLMInvoker& operator=(const BaseLMInvoker&) = delete;
  ~BaseLMInvoker() override;

  // A new invoker of the same class holding a snapshot of this one's settings (tools, response
  // schema, hyperparameters, thinking, retry configuration, transformers, content policy and the
  // built provider configuration) and operation namespaces of its own. Setters called on either
  // change only that one; the provider client is shared where the class allows it. A class that
  // does not implement _clone fails with ZavodizodNotImplementedError.
  std::shared_ptr<BaseLMInvoker> copy() const;

  // ---- identity and settings
  std::string_view class_name() const override { return info_->class_name; }
  const InvokerClassInfo& class_info() const noexcept { return *info_; }
  const qorv_core::Logger& _logger() const override;
  std::shared_ptr<const qorv_core::Logger> _logger_ptr() const;
  // Text form of the model identifier (path included).
  std::string model_id() const { return _model_id.to_string(); }
  const qorv_zavodizod::schema::ModelId& parsed_model_id() const noexcept { return _model_id; }
  std::string model_provider() const { return std::string(_model_id.provider.str()); }
  std::optional<std::string> model_name() const { return _model_id.name; }

  const JsonObject& default_config() const noexcept { return default_config_; }
  const std::vector<qorv_core::Tool>& tools() const noexcept { return tools_; }
  const std::vector<qorv_zavodizod::schema::NativeTool>& native_tools() const noexcept { return native_tools_; }
  const std::optional<qorv_zavodizod::schema::ResponseSchema>& response_schema() const noexcept {
    return response_schema_;
  }
  // Always none.
  std::optional<bool> output_analytics() const noexcept { return std::nullopt; }
  const qorv_core::RetryConfig& retry_config() const override { return retry_config_; }
  const qorv_zavodizod::schema::ThinkingConfig& thinking() const noexcept { return thinking_; }
  const std::vector<input_transformer::InputTransformerConfig>& input_transformers() const noexcept {
    return input_transformers_;
  }
  const std::vector<output_transformer::OutputTransformerConfig>& output_transformers() const noexcept {
    return output_transformers_;
  }
  const qorv_zavodizod::schema::ClientConfig::Ptr& client_config() const noexcept { return client_config_; }
  const std::shared_ptr<const qorv_zavodizod::schema::content_policy::ContentPolicy>& content_policy() const noexcept {
    return content_policy_;
  }
  const exceptions::error_extractor::BaseErrorExtractor& _error_extractor() const override { return *error_extractor_; }
  std::shared_ptr<const void> _keep_alive() const override { return weak_from_this().lock(); }

  // ---- operation namespaces, each created on first use
  operations::BatchOperations& batch();
  operations::DataStoreOperations& data_store();
  operations::FileOperations& file();
  operations::SkillOperations& skill();
  operations::PromptOperations& prompt();

  // ---- setters (a setter that refuses leaves the invoker as it was)
  // Replaces the tools (none: no tools), then rebuilds the builtin configuration.
  virtual void set_tools(std::optional<std::vector<qorv_zavodizod::schema::LMTool>> tools);
  void clear_tools();
  // Validates and replaces the response schema, then rebuilds the builtin configuration.
  virtual void set_response_schema(std::optional<qorv_zavodizod::schema::ResponseSchema> response_schema);
  void clear_response_schema();

  // ---- requests
  // Each public coroutine below keeps the invoker alive until it ends: the builders' shared_ptr may
  // be dropped as soon as the call is made (co_spawn(io, build_lm_invoker(id)->invoke("hi"), ...)).
  // Processes the input once, calls the model and runs requested tools while the call budget
  // allows; returns the last output with usage summed and the duration set. With retries on, a
  // streamed attempt that fails after it handed an event to the emitter is not retried (its error is
  // raised), so the caller never receives the same text twice; failures before the first event are.
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> invoke(qorv_zavodizod::schema::LMInput messages,
                                                           InvokeArgs args = {});
  // invoke on a message list with every argument given (the prompt namespace's road).
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> invoke_messages(
      std::vector<qorv_zavodizod::schema::Message> messages, std::optional<boost::json::object> hyperparameters,
      std::shared_ptr<qorv_core::EventEmitter> event_emitter, long long max_calls,
      std::optional<utils::AnyMap> trace_attributes, std::optional<TraceConfig> trace_config) override;
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> invoke_messages_in_context(
      std::vector<qorv_zavodizod::schema::Message> messages, std::optional<boost::json::object> hyperparameters,
      std::shared_ptr<qorv_core::EventEmitter> event_emitter, long long max_calls,
      std::optional<utils::AnyMap> trace_attributes, std::optional<TraceConfig> trace_config,
      qorv_core::CallContext context) override;
  qorv_core::Task<qorv_zavodizod::schema::ContextWindow> get_context_window();
  qorv_core::Task<std::int64_t> count_input_tokens(qorv_zavodizod::schema::LMInput messages);
  // Releases what the invoker holds, through _release_resources.
  qorv_core::Task<void> release_resources();

  // ---- construction helpers (static ones need no invoker)
  static qorv_zavodizod::schema::ThinkingConfig _normalize_thinking_config(const ThinkingArg& thinking);
  // Dynamic form: a bool, a map or a ThinkingConfig object leaf; anything else fails with ZavodizodTypeError.
  static qorv_zavodizod::schema::ThinkingConfig _normalize_thinking_config(const utils::Value& thinking);
  static qorv_core::RetryConfig _build_retry_config(const RetryConfigArg& retry_config);
  static std::shared_ptr<const qorv_zavodizod::schema::content_policy::ContentPolicy> _build_content_policy(
      const ContentPolicyArg& content_policy);

 protected:
  // Runs the construction steps up to the tools; make_invoker then calls _build_config. `info` is
  // kept by reference and must outlive the invoker (one static record per class).
  BaseLMInvoker(ConstructKey key, const InvokerClassInfo& info, qorv_zavodizod::schema::ModelId model_id);
  BaseLMInvoker(ConstructKey key, const InvokerClassInfo& info, qorv_zavodizod::schema::ModelId model_id,
                LMInvokerOptions options);
  // The settings snapshot behind copy(): everything but the operation namespaces, which the copy
  // creates on first use like any invoker.
  BaseLMInvoker(const BaseLMInvoker& source);

  // A copy of the most derived class, built with its copy constructor; base: none. Each concrete
  // class overrides it, since copy() refuses a result of another class.
  virtual std::shared_ptr<BaseLMInvoker> _clone() const;

  // ---- input processing
  std::pair<std::vector<qorv_zavodizod::schema::Message>, JsonObject> _process_input(
      const qorv_zavodizod::schema::LMInput& messages, const std::optional<JsonObject>& config);
  std::vector<qorv_zavodizod::schema::Message> _apply_content_policy(
      std::vector<qorv_zavodizod::schema::Message> messages) const;
  std::vector<qorv_zavodizod::schema::Message> _apply_attachment_context(
      std::vector<qorv_zavodizod::schema::Message> messages) const;

  // ---- tool loop steps
  qorv_zavodizod::schema::Message _build_tool_call_message(const qorv_zavodizod::schema::LMOutput& lm_output) const;
  // Runs the tool inside `context` (the invocation's capture scope and its caller's span).
  qorv_core::Task<qorv_zavodizod::schema::Message> _invoke_tool(qorv_zavodizod::schema::ToolCall tool_call,
                                                                qorv_core::CallContext context = {});
  // The model calls after the first: tools run and the model called again while it asks for tools
  // and `max_calls` allows; the last output, token usage summed.
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _run_tool_loop(
      qorv_zavodizod::schema::LMOutput output, std::vector<qorv_zavodizod::schema::Message>& runtime_messages,
      const JsonObject& runtime_config, std::shared_ptr<qorv_core::EventEmitter> event_emitter,
      const observability::lm_trace_content::LMTraceContext& trace_context, qorv_core::CallContext tool_context, long long max_calls);

  // ---- one model call
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke_with_span(
      std::vector<qorv_zavodizod::schema::Message>& messages, const JsonObject& config,
      std::shared_ptr<qorv_core::EventEmitter> event_emitter, const observability::lm_trace_content::LMTraceContext& trace_context,
      qorv_core::SpanContext parent_span = {});
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke_single(
      const std::vector<qorv_zavodizod::schema::Message>& messages, const JsonObject& config,
      std::shared_ptr<qorv_core::EventEmitter> event_emitter = nullptr,
      std::shared_ptr<observability::lm_stream_trace::LMStreamTraceState> stream_trace = nullptr);
  // Starts the client span of one model call as a child of `parent_span` (a root when that is
  // invalid); it ends when the guard goes.
  observability::otel::SpanGuard _build_invoke_span(bool stream, const utils::TraceAttributes& trace_attributes,
                                                    const qorv_core::SpanContext& parent_span = {}) const;

  // ---- provider utilities
  // Whether a native tool of that type is configured.
  bool _has_native_tool(qorv_zavodizod::schema::NativeToolType tool_type) const;
  // The shared helpers of formatting.hpp and response_schema_tool.hpp.
  static std::pair<std::vector<qorv_zavodizod::schema::Message>, std::optional<std::string>> _separate_system_message(
      std::vector<qorv_zavodizod::schema::Message> messages);
  static std::vector<qorv_zavodizod::schema::Message> _merge_adjacent_tool_result_messages(
      const std::vector<qorv_zavodizod::schema::Message>& messages);
  // The structured output in the form of the invoker's response schema.
  StructuredOutput _extract_structured_output(const utils::Value& structured_output) const;
  static JsonObject& _handle_json_schema_optional_field(JsonObject& schema);
  static qorv_core::Tool _create_response_schema_tool(const qorv_zavodizod::schema::ResponseSchema& response_schema);

  // The name of `error`'s class as a span's "error.type" shows it ("CancelledError" for a cancellation).
  static std::string _error_type_name(const std::exception_ptr& error);

  // ---- abstract hooks
  // The provider request on the formatted messages; streams through `streamer` when `stream`.
  virtual qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(
      const WireMessages& messages, const JsonObject& config, output_transformer::OutputTransformerChain* streamer,
      bool stream) = 0;
  virtual WireMessages _format_messages(const std::vector<qorv_zavodizod::schema::Message>& messages) = 0;

  // ---- optional hooks
  // Releases what the invoker holds; the base holds nothing. A class that also derives from
  // client_management::PersistentClientMixin overrides this to await the mixin's release.
  virtual qorv_core::Task<void> _release_resources();
  // Sets _builtin_config from tools, response schema and thinking; base: an empty map.
  virtual void _build_config();
  virtual std::pair<std::vector<qorv_zavodizod::schema::Message>, JsonObject> _handle_system_message(
      std::vector<qorv_zavodizod::schema::Message> messages);
  virtual qorv_core::Task<std::vector<qorv_zavodizod::schema::Message>> _prepare_messages(
      std::vector<qorv_zavodizod::schema::Message> messages);
  virtual qorv_core::Task<qorv_zavodizod::schema::ContextWindow> _get_context_window();
  virtual qorv_core::Task<std::int64_t> _count_input_tokens(WireMessages messages, JsonObject config);
  virtual std::string _get_otel_provider_name() const;
  virtual std::unique_ptr<operations::BatchOperations> _make_batch();
  virtual std::unique_ptr<operations::DataStoreOperations> _make_data_store();
  virtual std::unique_ptr<operations::FileOperations> _make_file();
  virtual std::unique_ptr<operations::SkillOperations> _make_skill();

  // Refuses a response schema that is neither a valid JSON schema nor a record type.
  static void _validate_response_schema(const std::optional<qorv_zavodizod::schema::ResponseSchema>& response_schema);
  // Refuses anything but a non-empty list of messages valid for this invoker class.
  void _validate_messages(const std::vector<qorv_zavodizod::schema::Message>& messages) const;
  // The text of the input's leading system message, or none.
  static std::optional<std::string> _get_system_message(const qorv_zavodizod::schema::LMInput& messages);

  void _handle_deprecated_io_transformers(const std::optional<input_transformer::InputTransformer>& input_transformer,
                                          const std::optional<output_transformer::OutputTransformer>& output_transformer);
  void _build_tools(const std::vector<qorv_zavodizod::schema::LMTool>& tools);
  // Native tools the invoker adds or drops for its own settings; they show in native_tools() like
  // the caller's, so every check of the native tools sees them.
  void _append_native_tool(qorv_zavodizod::schema::NativeTool tool);
  void _remove_native_tools(qorv_zavodizod::schema::NativeToolType tool_type);

  // What a setter may change on the way to a refusal: the tools, native tools, tool map, response
  // schema, thinking settings and builtin configuration.
  struct SettingsSnapshot {
    std::vector<qorv_core::Tool> tools;
    std::vector<qorv_zavodizod::schema::NativeTool> native_tools;
    std::map<std::string, qorv_core::Tool, std::less<>> tool_dict;
    std::optional<qorv_zavodizod::schema::ResponseSchema> response_schema;
    qorv_zavodizod::schema::ThinkingConfig thinking;
    JsonObject builtin_config;
  };
  SettingsSnapshot _save_settings() const;
  void _restore_settings(SettingsSnapshot&& saved);
  // Runs a setter's `change`; when it throws, the settings above and the subclass's `extra`
  // members are put back as they were, so a refused setter leaves the invoker unchanged.
  template <class F, class... Extra>
  void _change_settings(F&& change, Extra&... extra) {
    SettingsSnapshot saved = _save_settings();
    std::tuple<Extra...> saved_extra(extra...);
    try {
      std::forward<F>(change)();
    } catch (...) {
      _restore_settings(std::move(saved));
      std::tie(extra...) = std::move(saved_extra);
      throw;
    }
  }

  // ---- state for provider code
  qorv_zavodizod::schema::ModelId _model_id;
  JsonObject _builtin_config;
  std::map<std::string, qorv_core::Tool, std::less<>> _tool_dict;

 private:
  template <class T, class... A>
  friend std::shared_ptr<T> make_invoker(A&&... args);

  // The bodies of invoke and count_input_tokens, which hold the invoker while they run.
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _run_invoke(qorv_zavodizod::schema::LMInput messages,
                                                                InvokeArgs args);
  qorv_core::Task<std::int64_t> _run_count_input_tokens(qorv_zavodizod::schema::LMInput messages);

  const InvokerClassInfo* info_;
  qorv_zavodizod::schema::ClientConfig::Ptr client_config_;
  std::shared_ptr<const qorv_zavodizod::schema::content_policy::ContentPolicy> content_policy_;
  JsonObject default_config_;
  std::optional<qorv_zavodizod::schema::ResponseSchema> response_schema_;
  qorv_zavodizod::schema::ThinkingConfig thinking_;
  qorv_core::RetryConfig retry_config_;
  std::unique_ptr<exceptions::error_extractor::BaseErrorExtractor> error_extractor_;
  std::unique_ptr<observability::lm_trace_content::LMSpanAttributeSetter> span_setter_;
  std::vector<input_transformer::InputTransformerConfig> input_transformers_;
  std::vector<output_transformer::OutputTransformerConfig> output_transformers_;
  std::vector<qorv_core::Tool> tools_;
  std::vector<qorv_zavodizod::schema::NativeTool> native_tools_;
  mutable std::shared_ptr<qorv_core::Logger> logger_instance_;
  // The operation namespaces, each created on first use.
  struct OperationNamespaces;
  OperationNamespaces& _namespaces();
  std::unique_ptr<OperationNamespaces> namespaces_;
};

// Builds an invoker: T's constructor (which receives the key first), then its _build_config.
template <class T, class... A>
std::shared_ptr<T> make_invoker(A&&... args) {
  static_assert(std::is_base_of_v<BaseLMInvoker, T>);
  auto invoker = std::make_shared<T>(ConstructKey{}, std::forward<A>(args)...);
  static_cast<BaseLMInvoker&>(*invoker)._build_config();
  return invoker;
}

}  // namespace qorv_zavodizod::lm_invoker
