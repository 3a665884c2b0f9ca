// Embedding invoker for the Voyage embedding service: texts (standard models), texts, images
// and videos (multimodal models) and single-chunk documents (contextualized models).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::provider_clients {
class ApiClient;
}

namespace qorv_zavodizod::em_invoker {

inline constexpr std::string_view VOYAGE_API_KEY_ENV = "VOYAGE_API_KEY";
inline constexpr std::string_view VOYAGE_DEFAULT_URL = "https://api.voyageai.com/v1";

// Values of "input_type".
struct VoyageInputType {
  static constexpr std::string_view QUERY = "query";
  static constexpr std::string_view DOCUMENT = "document";
};

// Chosen from the model name: "voyage-multimodal" and "voyage-context" prefixes, else standard.
enum class VoyageEmbedMode { STANDARD, MULTIMODAL, CONTEXT };

struct VoyageEMInvokerOptions {
  std::string model_name{};
  // Absent or empty: VOYAGE_API_KEY.
  std::optional<std::string> api_key{};
  // Client settings: "base_url" (default VOYAGE_DEFAULT_URL); "timeout" and "max_retries" are
  // replaced by the retry configuration's timeout and 0.
  std::optional<utils::AnyMap> model_kwargs{};
  // None sends "input_type": null; otherwise one of VoyageInputType.
  std::optional<std::string> input_type = std::string(VoyageInputType::QUERY);
  EMInvokerOptions base{};
};

// All items of a call go in one request per attempt: POST /embeddings (standard),
// /multimodalembeddings (a tuple is one input of several parts) or /contextualizedembeddings.
class VoyageEMInvoker : public BaseEMInvoker {
 public:
  using Options = VoyageEMInvokerOptions;

  // A missing key throws ZavodizodValueError first; an unknown input type qorv_core::ValueError.
  explicit VoyageEMInvoker(Options options);
  static std::shared_ptr<VoyageEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  VoyageEmbedMode mode() const noexcept { return mode_; }
  const std::optional<std::string>& input_type() const noexcept { return input_type_; }

 protected:
  std::vector<FormattedContent> _format_content(std::vector<EMContent> content) const override;
  boost::json::value _parse_text(const std::string& content) const override;
  boost::json::value _parse_attachment(const schema::Attachment& content) const override;
  boost::json::value _parse_url_attachment(const schema::attachment::URLAttachment& content) const override;
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;

 private:
  VoyageEMInvoker(std::string api_key, Options options);
  void refuse_attachments() const;

  std::shared_ptr<provider_clients::ApiClient> client_;
  std::optional<std::string> input_type_;
  VoyageEmbedMode mode_ = VoyageEmbedMode::STANDARD;
};

}  // namespace qorv_zavodizod::em_invoker
