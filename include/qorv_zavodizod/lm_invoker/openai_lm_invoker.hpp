// Language-model invoker for the OpenAI Responses API and every endpoint that speaks it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment_store.hpp"
#include "qorv_zavodizod/utils/openai.hpp"

namespace qorv_zavodizod::provider_clients::openai {
class OpenAIClient;
class EventStream;
}  // namespace qorv_zavodizod::provider_clients::openai

namespace qorv_zavodizod::lm_invoker::operations {
class OpenAIFileOperations;
class OpenAIDataStoreOperations;
class OpenAIBatchOperations;
}

namespace qorv_zavodizod::lm_invoker {

using constants::INVOKER_PROPAGATED_MAX_RETRIES;
using constants::OPENAI_DEFAULT_URL;

// Runs after the built-in processing of each output item of a response.
using OutputHooks = std::function<void(const boost::json::value& item, qorv_zavodizod::schema::LMOutput& output)>;
// Awaited after the built-in handling of each stream event.
using StreamingHooks = std::function<qorv_core::Task<void>(const boost::json::value& event,
                                                           output_transformer::OutputTransformerChain& streamer)>;
// An MCP token operation that takes the call's "mcp_connector_auth_kwargs"; store it in a native
// tool's "auth" as an object leaf. A qorv_zavodizod::schema::AccessTokenProvider there is called without them.
using McpTokenCallable = std::function<qorv_core::Task<std::string>(const boost::json::object& auth_kwargs)>;

// Stream event type to the block event it opens, carries or closes.
using BlockEventStart = std::function<qorv_core::Event(std::string block_id)>;
using BlockEventContent = std::function<qorv_core::Event(std::string block_id, std::string delta)>;
const std::vector<std::pair<std::string_view, BlockEventStart>>& STREAM_DATA_START_TYPE_MAP();
const std::vector<std::pair<std::string_view, BlockEventContent>>& STREAM_DATA_CONTENT_TYPE_MAP();
const std::vector<std::pair<std::string_view, BlockEventStart>>& STREAM_DATA_END_TYPE_MAP();
// Native MCP tool option to request key, in order.
const std::vector<std::pair<std::string_view, std::string_view>>& MCP_TOOL_KEY_MAP();

struct OpenAILMInvokerOptions {
  std::string model_name{};
  // None: the client reads OPENAI_API_KEY.
  std::optional<std::string> api_key{};
  std::string base_url = std::string(OPENAI_DEFAULT_URL);
  // Further client options ("http_client" holds a qorv_core::net::HttpClient object leaf).
  std::optional<utils::AnyMap> model_kwargs{};
  // Settings of the invoker core (hyperparameters, tools, schema, retry, thinking, ...).
  LMInvokerOptions base{};
  // Deprecated: prefer native tools.
  bool image_generation = false;
  std::optional<std::vector<qorv_zavodizod::schema::attachment::AttachmentStore>> data_stores{};
  std::optional<std::vector<OutputHooks>> output_hooks{};
  std::optional<std::vector<StreamingHooks>> streaming_hooks{};
};

class OpenAILMInvoker : public BaseLMInvoker {
  // Tests reach the wire steps through it; the file namespace calls the provider through _with_client.
  friend struct OpenAIResponsesTestPeer;
  friend class operations::OpenAIFileOperations;
  friend class operations::OpenAIDataStoreOperations;
  friend class operations::OpenAIBatchOperations;

 public:
  using Options = OpenAILMInvokerOptions;

  OpenAILMInvoker(ConstructKey key, Options options);
  ~OpenAILMInvoker() override;
  static std::shared_ptr<OpenAILMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  // Options of every client this invoker builds; holds the API key, so never log it.
  const utils::AnyMap& client_kwargs() const noexcept { return clients_.client_kwargs; }
  // The retained client; ZavodizodRuntimeError in the ephemeral lifecycle.
  std::shared_ptr<provider_clients::openai::OpenAIClient> client() const;
  qorv_core::Task<void> _release_resources() override;

  bool image_generation() const noexcept { return image_generation_; }
  const std::vector<qorv_zavodizod::schema::attachment::AttachmentStore>& data_stores() const noexcept {
    return data_stores_;
  }
  // Deprecated: replaces every data-store native tool by one built from `data_stores` (none for
  // an empty list). Stores of another provider are refused and change nothing.
  void set_data_stores(std::vector<qorv_zavodizod::schema::attachment::AttachmentStore> data_stores);

  // The member `key` of `object` when both exist and `object` is a JSON object; else null.
  static const boost::json::value* _get_value(const boost::json::value* object, std::string_view key);

 protected:
  // Shared initialisation of this class and its Azure form; the caller then sets the client
  // options and calls _finish_construction.
  OpenAILMInvoker(ConstructKey key, const InvokerClassInfo& info, qorv_zavodizod::schema::ModelId model_id,
                  LMInvokerOptions options, bool image_generation,
                  std::optional<std::vector<qorv_zavodizod::schema::attachment::AttachmentStore>> data_stores);
  void _finish_construction(utils::AnyMap client_kwargs, std::vector<OutputHooks> output_hooks,
                            std::vector<StreamingHooks> streaming_hooks);
  // A copy that shares the source's client (see copy()).
  OpenAILMInvoker(const OpenAILMInvoker& source);
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new OpenAILMInvoker(*this));
  }

  // ---- formats (no invoker state beyond the MCP credential slots)
  static JsonObject _format_tool(const qorv_core::Tool& tool);
  JsonObject _format_native_tool(const qorv_zavodizod::schema::NativeTool& tool);
  static JsonObject _format_response_schema(const qorv_zavodizod::schema::ResponseSchema& response_schema);

  // ---- request side
  std::pair<std::vector<qorv_zavodizod::schema::Message>, JsonObject> _handle_system_message(
      std::vector<qorv_zavodizod::schema::Message> messages) override;
  WireMessages _format_messages(const std::vector<qorv_zavodizod::schema::Message>& messages) override;
  boost::json::value _parse_attachment(const qorv_zavodizod::schema::Attachment& content) const override;
  boost::json::value _parse_url_attachment(
      const qorv_zavodizod::schema::attachment::URLAttachment& content) const override;
  boost::json::value _parse_tool_call(const qorv_zavodizod::schema::ToolCall& content) const override;
  boost::json::value _parse_tool_result(const qorv_zavodizod::schema::ToolResult& content) const override;
  boost::json::value _parse_thinking(const qorv_zavodizod::schema::Thinking& content) const override;
  boost::json::value _parse_text(const std::string& content, const boost::json::object& kwargs) const override;

  // The configuration to send: without "mcp_connector_auth_kwargs", MCP credentials resolved into
  // tokens on copies; `config` itself is not changed.
  qorv_core::Task<JsonObject> _transform_mcp_connector_auth(const JsonObject& config);

  // Runs one provider call with a client of the invoker's lifecycle (a fresh one when ephemeral).
  using ClientCall = std::function<qorv_core::Task<boost::json::value>(provider_clients::openai::OpenAIClient&)>;
  qorv_core::Task<boost::json::value> _with_client(ClientCall body);

  // ---- output side
  qorv_zavodizod::schema::LMOutput _process_standard_output(const boost::json::value& response);
  // Raises the embedded error of a response that holds no answer: status "failed", "cancelled",
  // "in_progress" or "queued" (these two pass for a background response), or no status but an
  // error payload.
  static void _raise_for_embedded_error(const boost::json::value& response);
  static utils::OpenAIEmbeddedError _build_embedded_error(const boost::json::value* error);
  void _process_output_components(const boost::json::value& response, qorv_zavodizod::schema::LMOutput& output);
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _process_streaming_output(
      provider_clients::openai::EventStream& response, output_transformer::OutputTransformerChain* streamer);
  static qorv_core::Task<void> _process_stream_activity(const boost::json::value& item,
                                                        output_transformer::OutputTransformerChain* streamer);

  std::shared_ptr<client_management::ManagedClient> _create_client() const;

  void _build_config() override;
  void _handle_deprecated_features();
  void _validate_config() const;

  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;
  qorv_core::Task<std::int64_t> _count_input_tokens(WireMessages messages, JsonObject config) override;
  std::unique_ptr<operations::FileOperations> _make_file() override;
  std::unique_ptr<operations::DataStoreOperations> _make_data_store() override;
  std::unique_ptr<operations::BatchOperations> _make_batch() override;

  void _process_texts(const boost::json::value& item, qorv_zavodizod::schema::LMOutput& output) const;
  static void _process_attachments(const boost::json::value& item, qorv_zavodizod::schema::LMOutput& output);
  void _process_tool_calls(const boost::json::value& item, qorv_zavodizod::schema::LMOutput& output) const;
  void _process_thinkings(const boost::json::value& item, qorv_zavodizod::schema::LMOutput& output) const;
  static void _process_mcp_calls(const boost::json::value& item, qorv_zavodizod::schema::LMOutput& output);
  static void _process_code_exec_results(const boost::json::value& item, qorv_zavodizod::schema::LMOutput& output);
  static void _process_citations(const boost::json::value& item, qorv_zavodizod::schema::LMOutput& output);
  static void _process_analytics(const boost::json::value& response, qorv_zavodizod::schema::LMOutput& output);

  client_management::PersistentClientMixin clients_;
  std::vector<OutputHooks> _output_hooks;
  std::vector<StreamingHooks> _streaming_hooks;

 private:
  bool image_generation_ = false;
  std::vector<qorv_zavodizod::schema::attachment::AttachmentStore> data_stores_;
  // Non-text MCP credentials, referred to from the request configuration by slot marker.
  std::map<std::string, utils::Value, std::less<>> mcp_auth_slots_;
  std::size_t next_mcp_slot_ = 0;
};

}  // namespace qorv_zavodizod::lm_invoker

namespace qorv_zavodizod::lm_invoker {

// Builder factories: named settings (model name and location, "api_key", and the constructor's
// options by name) to an invoker; an unknown setting fails with ZavodizodTypeError.
std::shared_ptr<BaseLMInvoker> build_openai_lm_invoker(utils::AnyMap settings);
std::shared_ptr<BaseLMInvoker> build_azure_openai_lm_invoker(utils::AnyMap settings);

}  // namespace qorv_zavodizod::lm_invoker
