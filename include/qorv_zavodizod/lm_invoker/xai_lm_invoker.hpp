// Language-model invoker for xAI chat and image-generation models, reached over gRPC.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"

namespace qorv_zavodizod::provider_clients::xai {
class XAIClient;
}

namespace qorv_zavodizod::lm_invoker {

struct XAILMInvokerOptions {
  std::string model_name{};
  // Put into the client arguments only when non-empty; without one the client reads XAI_API_KEY.
  std::optional<std::string> api_key{};
  // Further client arguments ("api_host", "metadata", "root_certificates", "api_key"); "timeout"
  // and "channel_options" are replaced by the invoker's values.
  std::optional<utils::AnyMap> model_kwargs{};
  // Settings of the invoker core; a client configuration is ignored with a warning.
  LMInvokerOptions base{};
};

class XAILMInvoker : public StreamingBufferMixin, public BaseLMInvoker {
  friend struct XAITestPeer;

 public:
  using Options = XAILMInvokerOptions;

  // A model name holding this text (case-sensitive) names an image-generation model.
  static constexpr std::string_view IMAGE_GENERATION_MODEL_SUBSTRING = "-image";
  // The image format asked of image-generation models: images come back inline.
  static constexpr std::string_view DEFAULT_IMAGE_RESPONSE_FORMAT = "base64";
  // The tool-call type of a server-side code execution.
  static constexpr int CODE_EXECUTION_TOOL_CALL_TYPE = 4;

  // Makes no provider call and no client.
  XAILMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<XAILMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  // True for "-image" model names; fixed at construction.
  bool image_generation() const noexcept { return image_generation_; }
  // Arguments of every client the invoker and its file namespace make; holds the API key.
  const utils::AnyMap& client_params() const noexcept { return client_params_; }
  // Names of the function tools; only calls of these reach the caller as tool calls.
  const std::set<std::string, std::less<>>& tool_names() const noexcept { return tool_names_; }
  const JsonObject& builtin_config() const noexcept { return _builtin_config; }
  const qorv_zavodizod::schema::ThinkingConfig& thinking() const override { return BaseLMInvoker::thinking(); }

  // The client of client_params(), made on first use and then shared by the invoker and its copies
  // (one channel) for as long as the key and proxy the settings resolve to stay the same.
  std::shared_ptr<provider_clients::xai::XAIClient> _make_client() const;

 protected:
  XAILMInvoker(const XAILMInvoker& source) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new XAILMInvoker(*this));
  }
  std::unique_ptr<operations::FileOperations> _make_file() override;

  // ---- configuration
  void _build_config() override;
  static boost::json::object _format_tool(const qorv_core::Tool& tool);
  // None for the image-generation tool and for types without a request entry.
  static std::optional<boost::json::object> _format_native_tool(const qorv_zavodizod::schema::NativeTool& tool);
  static boost::json::object _format_response_schema(const qorv_zavodizod::schema::ResponseSchema& response_schema);
  qorv_core::Task<qorv_zavodizod::schema::ContextWindow> _get_context_window() override;

  // ---- message formatting
  WireMessages _format_messages(const std::vector<qorv_zavodizod::schema::Message>& messages) override;
  boost::json::value _parse_text(const std::string& content, const boost::json::object& kwargs) const override;
  boost::json::value _parse_attachment(const qorv_zavodizod::schema::Attachment& content) const override;
  boost::json::value _parse_url_attachment(
      const qorv_zavodizod::schema::attachment::URLAttachment& content) const override;
  boost::json::value _parse_tool_call(const qorv_zavodizod::schema::ToolCall& content) const override;
  boost::json::value _parse_tool_result(const qorv_zavodizod::schema::ToolResult& content) const override;
  boost::json::value _parse_thinking(const qorv_zavodizod::schema::Thinking& content) const override;

  // ---- model calls
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke_image_generation(provider_clients::xai::XAIClient& client,
                                                                             const WireMessages& messages,
                                                                             const JsonObject& config);
  qorv_zavodizod::schema::LMOutput _process_standard_output(const boost::json::object& result) const;
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _process_streaming_output(
      provider_clients::xai::XAIClient& client, boost::json::object request,
      output_transformer::OutputTransformerChain& streamer);
  qorv_core::Task<void> _process_thinking_delta(const boost::json::object& chunk,
                                                qorv_zavodizod::schema::StreamBuffer& buffer,
                                                qorv_zavodizod::schema::LMOutput& output,
                                                output_transformer::OutputTransformerChain& streamer);
  qorv_core::Task<void> _process_text_delta(const boost::json::object& chunk,
                                            qorv_zavodizod::schema::StreamBuffer& buffer,
                                            qorv_zavodizod::schema::LMOutput& output,
                                            output_transformer::OutputTransformerChain& streamer);
  qorv_core::Task<void> _process_tool_call_delta(const boost::json::object& chunk,
                                                 qorv_zavodizod::schema::StreamBuffer& buffer,
                                                 qorv_zavodizod::schema::LMOutput& output,
                                                 output_transformer::OutputTransformerChain& streamer);

  // ---- response assembly
  void _process_thinkings(const boost::json::object& item, qorv_zavodizod::schema::LMOutput& output) const;
  void _process_text(const boost::json::object& result, qorv_zavodizod::schema::LMOutput& output) const;
  void _process_tool_calls(const boost::json::object& item, qorv_zavodizod::schema::LMOutput& output) const;
  void _process_code_exec_results(const boost::json::object& item, qorv_zavodizod::schema::LMOutput& output) const;
  void _process_attachments(const boost::json::object& result, qorv_zavodizod::schema::LMOutput& output) const;
  static void _process_citations(const boost::json::object& response, qorv_zavodizod::schema::LMOutput& output);
  static void _process_analytics(const boost::json::object& response, qorv_zavodizod::schema::LMOutput& output);

 private:
  // "model", "messages", then the configuration; a configuration naming either is refused.
  static boost::json::object _request(std::string_view model, const WireMessages& messages, const JsonObject& config);

  bool image_generation_ = false;
  utils::AnyMap client_params_;
  std::set<std::string, std::less<>> tool_names_;
  struct ClientSlot;
  std::shared_ptr<ClientSlot> client_slot_;
};

// Builder factory: named settings ("model_name", "api_key", "model_kwargs" and the core's
// settings) to an invoker; an unknown setting fails with ZavodizodTypeError.
std::shared_ptr<BaseLMInvoker> build_xai_lm_invoker(utils::AnyMap settings);

}  // namespace qorv_zavodizod::lm_invoker
