// Language-model invoker for the Anthropic Messages API.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"

namespace qorv_zavodizod::provider_clients::anthropic {
class AnthropicClient;
}

namespace qorv_zavodizod::lm_invoker::operations {
class AnthropicSkillOperations;
class AnthropicVersionOperations;
class AnthropicFileOperations;
class AnthropicBatchOperations;
}  // namespace qorv_zavodizod::lm_invoker::operations

namespace qorv_zavodizod::lm_invoker {

struct AnthropicLMInvokerOptions {
  std::string model_name{};
  // None: the client reads ANTHROPIC_API_KEY.
  std::optional<std::string> api_key{};
  // Further client arguments, merged last into the client arguments ("base_url", "timeout",
  // "api_key", "http_client" as a qorv_core::net::HttpClient object leaf, "default_headers").
  // "max_retries" switches the client's own retries on; each attempt of the invoker's retry
  // configuration then makes up to 1 + max_retries requests, within the attempt's time-out.
  std::optional<utils::AnyMap> model_kwargs{};
  // Settings of the invoker core (hyperparameters, tools, schema, retry, thinking, ...).
  LMInvokerOptions base{};
};

class AnthropicLMInvoker : public BaseLMInvoker {
  // Tests reach the wire steps through it.
  friend struct AnthropicTestPeer;
  // The skill namespaces call the provider through _with_client.
  friend class operations::AnthropicSkillOperations;
  friend class operations::AnthropicVersionOperations;
  friend class operations::AnthropicFileOperations;
  friend class operations::AnthropicBatchOperations;

 public:
  using Options = AnthropicLMInvokerOptions;

  // "max_tokens" of every request whose hyperparameters name none.
  static constexpr std::int64_t DEFAULT_MAX_TOKENS = 2048;
  // Default and lowest "budget_tokens" of extended thinking.
  static constexpr std::int64_t DEFAULT_THINKING_BUDGET = 1024;
  // Skill types a skill native tool may name, sorted.
  static constexpr std::string_view VALID_SKILL_TYPES[] = {"anthropic", "custom"};

  // Construction may make one blocking provider request: with thinking on and no thinking
  // "type", the model is asked whether it supports adaptive thinking (on a private event loop of
  // another thread, bounded by the client timeout; a failure warns and counts as "no").
  AnthropicLMInvoker(ConstructKey key, Options options);
  ~AnthropicLMInvoker() override;
  static std::shared_ptr<AnthropicLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  // Arguments of every client this invoker builds; holds the API key, so never log it.
  const utils::AnyMap& client_kwargs() const noexcept { return clients_.client_kwargs; }
  // The retained client; ZavodizodRuntimeError in the ephemeral lifecycle.
  std::shared_ptr<provider_clients::anthropic::AnthropicClient> client() const;
  qorv_core::Task<void> _release_resources() override;

  // The thinking settings with the options as completed by the configuration build (the chosen
  // "type", and the added "budget_tokens" or "display").
  const qorv_zavodizod::schema::ThinkingConfig& thinking() const noexcept { return thinking_; }

 protected:
  // A copy that shares the source's client (see copy()).
  AnthropicLMInvoker(const AnthropicLMInvoker& source);
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new AnthropicLMInvoker(*this));
  }

  std::shared_ptr<client_management::ManagedClient> _create_client() const;
  // Runs one provider call with a client of the invoker's lifecycle (a fresh one when ephemeral).
  using ClientCall = std::function<qorv_core::Task<boost::json::value>(provider_clients::anthropic::AnthropicClient&)>;
  qorv_core::Task<boost::json::value> _with_client(ClientCall body);
  std::unique_ptr<operations::SkillOperations> _make_skill() override;
  std::unique_ptr<operations::FileOperations> _make_file() override;
  std::unique_ptr<operations::BatchOperations> _make_batch() override;
  // Whether the provider reports adaptive thinking for the model; false (with a warning) when the
  // question fails. Blocks the calling thread, never its event loop.
  bool _supports_adaptive_thinking(const utils::AnyMap& client_kwargs, const std::string& model_name) const;

  // ---- request configuration
  void _build_config() override;
  void _build_thinking_config(const utils::AnyMap& client_kwargs, const std::string& model_name);
  static JsonObject _format_tool(const qorv_core::Tool& tool);
  static JsonObject _format_native_tool(const qorv_zavodizod::schema::NativeTool& tool);

  // ---- message formatting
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

  // ---- model calls
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke_streaming(
      const WireMessages& messages, const JsonObject& config, output_transformer::OutputTransformerChain* streamer);
  qorv_core::Task<std::int64_t> _count_input_tokens(WireMessages messages, JsonObject config) override;
  qorv_core::Task<qorv_zavodizod::schema::ContextWindow> _get_context_window() override;
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _process_standard_output(const boost::json::value& result) const;

  // ---- content blocks (a null streamer: the plain road, no events)
  qorv_core::Task<void> _process_block(const boost::json::value& block, qorv_zavodizod::schema::LMOutput& output,
                                       output_transformer::OutputTransformerChain* streamer,
                                       const std::string& block_id) const;
  qorv_core::Task<void> _process_text(const boost::json::value& block, qorv_zavodizod::schema::LMOutput& output,
                                      output_transformer::OutputTransformerChain* streamer,
                                      const std::string& block_id) const;
  void _process_tool_call(const boost::json::value& block, qorv_zavodizod::schema::LMOutput& output) const;
  qorv_core::Task<void> _process_thinking(const boost::json::value& block, qorv_zavodizod::schema::LMOutput& output,
                                          output_transformer::OutputTransformerChain* streamer,
                                          const std::string& block_id) const;
  qorv_core::Task<void> _process_code_exec(const boost::json::value& block, qorv_zavodizod::schema::LMOutput& output,
                                           output_transformer::OutputTransformerChain* streamer,
                                           const std::string& block_id) const;
  static void _process_code_exec_result(const boost::json::value& block, qorv_zavodizod::schema::LMOutput& output);
  static void _process_citations(const boost::json::value& block, qorv_zavodizod::schema::LMOutput& output);
  static void _process_analytics(const boost::json::value& message, qorv_zavodizod::schema::LMOutput& output);
  static qorv_zavodizod::schema::LMOutput& _postprocess_output(qorv_zavodizod::schema::LMOutput& output);
  static void _flush_buffers(std::vector<qorv_zavodizod::schema::LMOutputItem>& processed_outputs,
                             std::vector<qorv_zavodizod::schema::LMOutputItem>& citation_buffer,
                             std::vector<std::string>& text_buffer);

  // ---- stream events
  // The start event of a text, thinking or server-tool block; none for other blocks.
  static std::optional<qorv_core::Event> _content_block_start_event(const std::string& block_id,
                                                                    const boost::json::value& event);
  // The content event of a text, thinking or input JSON delta (of any block); none for others.
  static std::optional<qorv_core::Event> _content_block_delta_event(const std::string& block_id,
                                                                    const boost::json::value& event);
  qorv_core::Task<void> _process_content_block_stop(const std::string& block_id, const boost::json::value& event,
                                                    qorv_zavodizod::schema::LMOutput& output,
                                                    output_transformer::OutputTransformerChain* streamer) const;

  client_management::PersistentClientMixin clients_;

 private:
  // The request parameters: "model", "messages", then every configuration entry; in one arena unless
  // they are a stream's (the copies a sent body leaves would hold the arena for the stream's length).
  JsonObject _request_params(const WireMessages& messages, const JsonObject& config, bool in_arena = true) const;

  qorv_zavodizod::schema::ThinkingConfig thinking_;
};

// Builder factory: named settings ("model_name", "api_key", "model_kwargs" and the core's
// settings) to an invoker; an unknown setting fails with ZavodizodTypeError.
std::shared_ptr<BaseLMInvoker> build_anthropic_lm_invoker(utils::AnyMap settings);

}  // namespace qorv_zavodizod::lm_invoker
