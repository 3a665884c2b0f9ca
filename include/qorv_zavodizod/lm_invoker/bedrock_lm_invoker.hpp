// Language-model invoker for models served by the Bedrock Runtime's Converse and ConverseStream
// operations.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/schema/stream_buffer.hpp"

namespace qorv_zavodizod::provider_clients::aws {
// The runtime client an invoker keeps across its calls.
class RuntimeClientSlot;
}  // namespace qorv_zavodizod::provider_clients::aws

namespace qorv_zavodizod::lm_invoker {

struct BedrockLMInvokerOptions {
  // Model or inference-profile id ("us.anthropic.claude-sonnet-4-20250514-v1:0"), sent as is.
  std::string model_name{};
  // None: the credential chain (environment, shared credentials file).
  std::optional<std::string> access_key_id{};
  std::optional<std::string> secret_access_key{};
  std::string region_name = "us-east-1";
  // Further client arguments ("endpoint_url", "aws_session_token", "profile_name", "timeout",
  // "http_client"); "service_name" and "region_name" here never take effect.
  std::optional<utils::AnyMap> model_kwargs{};
  LMInvokerOptions base{};
};


class BedrockLMInvoker : public BaseLMInvoker {
  friend struct BedrockTestPeer;

 public:
  using Options = BedrockLMInvokerOptions;

  BedrockLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<BedrockLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  // Arguments of the client opened for each call: "service_name", "region_name", the given key
  // pair and every other entry of model_kwargs. Holds the secret key, so never log it.
  const utils::AnyMap& client_kwargs() const noexcept { return client_kwargs_; }

 protected:
  BedrockLMInvoker(const BedrockLMInvoker& source) = default;
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new BedrockLMInvoker(*this));
  }

  // ---- configuration
  void _build_config() override;
  static JsonObject _format_tool(const qorv_core::Tool& tool);

  // ---- message formatting
  std::pair<std::vector<qorv_zavodizod::schema::Message>, JsonObject> _handle_system_message(
      std::vector<qorv_zavodizod::schema::Message> messages) override;
  WireMessages _format_messages(const std::vector<qorv_zavodizod::schema::Message>& messages) override;
  boost::json::value _parse_attachment(const qorv_zavodizod::schema::Attachment& content) const override;
  boost::json::value _parse_tool_call(const qorv_zavodizod::schema::ToolCall& content) const override;
  boost::json::value _parse_tool_result(const qorv_zavodizod::schema::ToolResult& content) const override;
  boost::json::value _parse_text(const std::string& content, const boost::json::object& kwargs) const override;

  // ---- model calls
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke_standard(const WireMessages& messages,
                                                                     const JsonObject& config);
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke_streaming(
      const WireMessages& messages, const JsonObject& config, output_transformer::OutputTransformerChain* streamer);

  // ---- reply processing
  void _process_text(const boost::json::value& content, qorv_zavodizod::schema::LMOutput& output) const;
  void _process_tool_call(const boost::json::value& content, qorv_zavodizod::schema::LMOutput& output) const;
  static void _process_token_usage(const boost::json::value& result, qorv_zavodizod::schema::LMOutput& output);
  static void _process_finish_details(const boost::json::value& result, qorv_zavodizod::schema::LMOutput& output);

  // ---- stream events
  static void _process_content_block_start(const boost::json::value& body,
                                           qorv_zavodizod::schema::StreamBuffer& buffer);
  static qorv_core::Task<void> _process_content_block_delta(const boost::json::value& body,
                                                            qorv_zavodizod::schema::StreamBuffer& buffer,
                                                            output_transformer::OutputTransformerChain* streamer);
  static qorv_core::Task<void> _process_content_block_stop(qorv_zavodizod::schema::StreamBuffer& buffer,
                                                           qorv_zavodizod::schema::LMOutput& output,
                                                           output_transformer::OutputTransformerChain* streamer);
  static qorv_core::Task<void> _process_text_delta(const boost::json::value& delta,
                                                   qorv_zavodizod::schema::StreamBuffer& buffer,
                                                   output_transformer::OutputTransformerChain* streamer);
  // A text fragment (not empty) of a block delta.
  static qorv_core::Task<void> _process_text_fragment(std::string_view fragment,
                                                      qorv_zavodizod::schema::StreamBuffer& buffer,
                                                      output_transformer::OutputTransformerChain* streamer);
  static void _process_tool_call_delta(const boost::json::value& delta, qorv_zavodizod::schema::StreamBuffer& buffer);

 private:
  // The Converse members: "messages", then every configuration entry; in one arena unless the body is a
  // stream's (the copies a sent body leaves would hold the arena for the stream's length).
  JsonObject _request(const WireMessages& messages, const JsonObject& config, bool in_arena = true) const;

  utils::AnyMap client_kwargs_;
  // Set when a client can serve every call: the key pair is given and the transport injected, so
  // nothing a client resolves at construction can differ between calls. Shared by copies.
  std::shared_ptr<provider_clients::aws::RuntimeClientSlot> client_slot_;
};

// A document block's name: every character but an ASCII letter, digit, whitespace or "-" made
// "-", then runs of "-" made one "-" and runs of whitespace one space.
std::string sanitize_document_name(std::string_view name);

// Builder factory: "model_name", "access_key_id", "secret_access_key", "region_name",
// "model_kwargs" and the core's settings; an unknown setting fails with ZavodizodTypeError.
std::shared_ptr<BaseLMInvoker> build_bedrock_lm_invoker(utils::AnyMap settings);

}  // namespace qorv_zavodizod::lm_invoker
