// Embedding invoker for the OpenAI-compatible embeddings endpoint of a vLLM server, using its
// chat-style multimodal input: texts, images and audio, and tuples of them as one item.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::provider_clients {
class ApiClient;
}

namespace qorv_zavodizod::em_invoker {

struct VLLMEMInvokerOptions {
  std::string model_name{};
  std::string base_url{};
  // Sent as a bearer only when given and not empty; no environment variable is read.
  std::optional<std::string> api_key{};
  // Further HTTP client options; "base_url", "headers" and "timeout" are fixed and refused.
  std::optional<utils::AnyMap> model_kwargs{};
  EMInvokerOptions base{};
};

// One POST {base_url}/embeddings per item, each holding one user message whose content lists
// the item's parts. The requests of a call run concurrently, at most 8 at a time; the first
// failure cancels the others and is raised once they have ended.
class VLLMEMInvoker : public BaseEMInvoker {
 public:
  using Options = VLLMEMInvokerOptions;

  explicit VLLMEMInvoker(Options options);
  static std::shared_ptr<VLLMEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  // The "format" of inline audio: the MIME subtype, with the common aliases servers do not know
  // (mpeg, x-wav) given their usual names (mp3, wav).
  static std::string audio_format(std::string_view mime_type);

 protected:
  std::vector<FormattedContent> _format_content(std::vector<EMContent> content) const override;
  boost::json::value _parse_text(const std::string& content) const override;
  boost::json::value _parse_attachment(const schema::Attachment& content) const override;
  boost::json::value _parse_url_attachment(const schema::attachment::URLAttachment& content) const override;
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;
  qorv_core::Task<Vector> _invoke_single(const boost::json::value& messages, const JsonObject& hyperparameters);

 private:
  std::shared_ptr<provider_clients::ApiClient> client_;
};

}  // namespace qorv_zavodizod::em_invoker
