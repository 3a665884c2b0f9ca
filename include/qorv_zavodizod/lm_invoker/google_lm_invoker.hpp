// Language-model invoker for Gemini models over the Gen AI API (API key) or Vertex AI
// (service-account credentials, project and location).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment_store.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/schema/stream_buffer.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::google {
class GenAIClient;
}

namespace qorv_zavodizod::lm_invoker::operations {
class GoogleBatchOperations;
}

namespace qorv_zavodizod::lm_invoker {

inline constexpr std::string_view REQUIRE_THINKING_MODEL_SUBSTRING = "-pro";
inline constexpr std::string_view IMAGE_GENERATION_MODEL_SUBSTRING = "-image";
inline constexpr double MAX_INLINE_ATTACHMENT_SIZE_MB = 100;
inline constexpr std::string_view YOUTUBE_DEFAULT_MIME_TYPE = "video/mp4";

struct URLPattern {
  // A whole URL on the video site: optional http(s) scheme, optional "www." or "m.", the long or
  // short host, then nothing or "/" and any characters but a newline; any letter case.
  static const std::regex& YOUTUBE();
};

using AutoUploadArg = std::variant<std::monostate, bool, qorv_zavodizod::schema::AutoUploadConfig>;

struct GoogleLMInvokerOptions {
  std::string model_name{};
  std::optional<std::string> api_key{};
  std::optional<std::string> credentials_path{};
  std::optional<utils::AnyMap> credentials_info{};
  std::optional<std::string> project_id{};
  std::string location = "us-central1";
  // Further Gen AI client arguments; "http_options" is replaced by the request timeout. "base_url"
  // sends the requests to another server (a gateway or a stand-in), e.g.
  // {"base_url", utils::Value(std::string("https://gateway.example/google"))}.
  std::optional<utils::AnyMap> model_kwargs{};
  // Settings of the invoker core; `thinking` is resolved against the model name first: absent,
  // "-pro" models think and others do not; given, it must be enabled for "-pro" models.
  LMInvokerOptions base{};
  // Deprecated retrieval stores.
  std::optional<std::vector<qorv_zavodizod::schema::attachment::AttachmentStore>> data_stores{};
  // None: enabled for the Gen AI API, disabled for Vertex AI.
  AutoUploadArg auto_upload{};
};

class GoogleLMInvoker : public BaseLMInvoker {
  friend struct GoogleTestPeer;
  // The batch namespace prepares requests and reads results with the invoker's own steps.
  friend class operations::GoogleBatchOperations;

 public:
  using Options = GoogleLMInvokerOptions;
  // (message index, content index, attachment)
  using UploadItem = std::tuple<std::size_t, std::size_t, qorv_zavodizod::schema::AttachmentPtr>;
  using UploadResult =
      std::tuple<std::size_t, std::size_t, std::shared_ptr<qorv_zavodizod::schema::attachment::UploadedAttachment>>;

  GoogleLMInvoker(ConstructKey key, Options options);
  static std::shared_ptr<GoogleLMInvoker> create(Options options);
  static const InvokerClassInfo& static_class_info();

  bool is_vertex() const;
  bool image_generation() const noexcept { return image_generation_; }
  const std::vector<qorv_zavodizod::schema::attachment::AttachmentStore>& data_stores() const noexcept {
    return data_stores_;
  }
  const utils::AnyMap& client_params() const noexcept { return client_params_; }
  const qorv_zavodizod::schema::AutoUploadConfig& auto_upload() const noexcept { return auto_upload_; }
  // Deprecated: replaces the data stores and rebuilds the configuration. Stores of another provider
  // are refused and change nothing.
  void set_data_stores(std::vector<qorv_zavodizod::schema::attachment::AttachmentStore> data_stores);

  // The Gen AI client, made on first use and kept; a failed creation is tried again next time.
  std::shared_ptr<provider_clients::google::GenAIClient> _client();

  // Static helpers of the build steps.
  static qorv_zavodizod::schema::ThinkingConfig _build_thinking_config(const std::string& model_name,
                                                                       const std::optional<ThinkingArg>& thinking);

 protected:
  GoogleLMInvoker(const GoogleLMInvoker& source);
  std::shared_ptr<BaseLMInvoker> _clone() const override {
    return std::shared_ptr<BaseLMInvoker>(new GoogleLMInvoker(*this));
  }

  // ---- request configuration
  void _build_config() override;
  void _handle_deprecated_features();
  void _validate_config() const;
  qorv_zavodizod::schema::AutoUploadConfig _resolve_auto_upload(const AutoUploadArg& auto_upload) const;
  static boost::json::object _format_tool(const qorv_core::Tool& tool);
  static boost::json::object _format_native_tool(const qorv_zavodizod::schema::NativeTool& tool);
  static boost::json::object _format_response_schema(const qorv_zavodizod::schema::ResponseSchema& response_schema);

  // ---- message formatting
  std::pair<std::vector<qorv_zavodizod::schema::Message>, JsonObject> _handle_system_message(
      std::vector<qorv_zavodizod::schema::Message> messages) override;
  qorv_core::Task<std::vector<qorv_zavodizod::schema::Message>> _prepare_messages(
      std::vector<qorv_zavodizod::schema::Message> messages) override;
  WireMessages _format_messages(const std::vector<qorv_zavodizod::schema::Message>& messages) override;
  boost::json::value _parse_attachment(const qorv_zavodizod::schema::Attachment& content) const override;
  boost::json::value _parse_url_attachment(
      const qorv_zavodizod::schema::attachment::URLAttachment& content) const override;
  boost::json::value _parse_tool_call(const qorv_zavodizod::schema::ToolCall& content) const override;
  boost::json::value _parse_tool_result(const qorv_zavodizod::schema::ToolResult& content) const override;
  boost::json::value _parse_thinking(const qorv_zavodizod::schema::Thinking& content) const override;
  boost::json::value _parse_text(const std::string& content, const boost::json::object& kwargs) const override;

  // ---- automatic upload
  std::vector<UploadItem> _get_upload_items(const std::vector<qorv_zavodizod::schema::Message>& messages) const;
  qorv_core::Task<std::vector<qorv_zavodizod::schema::Message>> _auto_upload(
      const std::vector<qorv_zavodizod::schema::Message>& messages, std::vector<UploadItem> upload_items);
  // Size threshold in MB; tests lower it.
  double _inline_limit_mb = MAX_INLINE_ATTACHMENT_SIZE_MB;

  // ---- response parts (buffer and streamer both null on the standard road)
  qorv_core::Task<void> _process_text(const boost::json::object& part, qorv_zavodizod::schema::LMOutput& output,
                                      qorv_zavodizod::schema::StreamBuffer* buffer,
                                      output_transformer::OutputTransformerChain* streamer) const;
  // The text and thought steps of a part whose text (not empty) is already read; `value` stays
  // valid while they run.
  qorv_core::Task<void> _process_text_value(std::string_view value, qorv_zavodizod::schema::LMOutput& output,
                                            qorv_zavodizod::schema::StreamBuffer* buffer,
                                            output_transformer::OutputTransformerChain* streamer) const;
  qorv_core::Task<void> _process_thinking_value(std::string_view value, qorv_zavodizod::schema::LMOutput& output,
                                                qorv_zavodizod::schema::StreamBuffer* buffer,
                                                output_transformer::OutputTransformerChain* streamer) const;
  void _process_attachment(const boost::json::object& part, qorv_zavodizod::schema::LMOutput& output) const;
  qorv_core::Task<void> _process_tool_call(const boost::json::object& part, qorv_zavodizod::schema::LMOutput& output,
                                           qorv_zavodizod::schema::StreamBuffer* buffer,
                                           output_transformer::OutputTransformerChain* streamer) const;
  qorv_core::Task<void> _process_thinking(const boost::json::object& part, qorv_zavodizod::schema::LMOutput& output,
                                          qorv_zavodizod::schema::StreamBuffer* buffer,
                                          output_transformer::OutputTransformerChain* streamer) const;
  // `answered` marks, per output item, the code-execution records a result has already filled, so
  // that results without ids pair with unanswered records only.
  qorv_core::Task<void> _process_code_exec(const boost::json::object& part, qorv_zavodizod::schema::LMOutput& output,
                                           std::vector<bool>& answered,
                                           output_transformer::OutputTransformerChain* streamer) const;
  void _process_code_exec_result(const boost::json::object& part, qorv_zavodizod::schema::LMOutput& output,
                                 std::vector<bool>& answered) const;
  void _process_citation(const boost::json::value& response, qorv_zavodizod::schema::LMOutput& output,
                         qorv_zavodizod::schema::StreamBuffer* buffer) const;
  void _process_analytics(const boost::json::value& response, qorv_zavodizod::schema::LMOutput& output) const;
  qorv_core::Task<void> _flush_text_buffer(qorv_zavodizod::schema::StreamBuffer* buffer,
                                           qorv_zavodizod::schema::LMOutput& output,
                                           output_transformer::OutputTransformerChain* streamer) const;
  void _flush_citation_buffer(qorv_zavodizod::schema::StreamBuffer* buffer,
                              qorv_zavodizod::schema::LMOutput& output) const;

  // ---- model calls
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) override;
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke_standard(const WireMessages& messages,
                                                                     const JsonObject& config);
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _invoke_streaming(
      const WireMessages& messages, const JsonObject& config, output_transformer::OutputTransformerChain& streamer);
  qorv_core::Task<void> _process_standard_output(const boost::json::value& response,
                                                 qorv_zavodizod::schema::LMOutput& output) const;
  qorv_core::Task<qorv_zavodizod::schema::ContextWindow> _get_context_window() override;
  qorv_core::Task<std::int64_t> _count_input_tokens(WireMessages messages, JsonObject config) override;
  std::string _get_otel_provider_name() const override;
  std::unique_ptr<operations::FileOperations> _make_file() override;
  std::unique_ptr<operations::DataStoreOperations> _make_data_store() override;
  std::unique_ptr<operations::BatchOperations> _make_batch() override;

 private:
  bool image_generation_ = false;
  bool image_generation_tool_ = false;  // an image-generation native tool is configured
  std::vector<qorv_zavodizod::schema::attachment::AttachmentStore> data_stores_;
  utils::AnyMap client_params_;
  qorv_zavodizod::schema::AutoUploadConfig auto_upload_;
  std::shared_ptr<std::mutex> client_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<provider_clients::google::GenAIClient> client_;
};

// Builds a GoogleLMInvoker from named settings (the descriptor row's factory).
std::shared_ptr<BaseLMInvoker> build_google(utils::AnyMap settings);

}  // namespace qorv_zavodizod::lm_invoker
