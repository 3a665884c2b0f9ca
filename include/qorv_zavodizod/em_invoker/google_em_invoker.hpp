// Embedding invoker for Google's embedding models, through the Gemini API (API key) or Vertex AI
// (service-account credentials): texts and inline audio, document, image and video attachments.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::em_invoker {

// Model-name prefix of the models that embed a mixed-modality tuple natively.
inline constexpr std::string_view GOOGLE_MULTIMODAL_EMBEDDING_MODEL = "gemini-embedding-2";

struct GoogleEMInvokerOptions {
  std::string model_name{};
  // At most one of the three credentials settings. None of them: GOOGLE_API_KEY, Gemini API.
  std::optional<std::string> api_key{};
  std::optional<std::string> credentials_path{};
  std::optional<utils::AnyMap> credentials_info{};
  // Vertex AI only; none takes the credentials' own project.
  std::optional<std::string> project_id{};
  std::string location = "us-central1";
  // Further client arguments ("base_url", "http_client", ...); "http_options" is replaced by the
  // retry configuration's timeout, and the credentials entries win over same-named ones.
  std::optional<utils::AnyMap> model_kwargs{};
  EMInvokerOptions base{};
};

// All items of a call go in one embedding request per attempt, on a client built for that
// attempt from client_params(). Hyperparameters are the request's EmbedContentConfig fields.
class GoogleEMInvoker : public BaseEMInvoker {
 public:
  using Options = GoogleEMInvokerOptions;

  // More than one credentials setting throws ZavodizodValueError.
  explicit GoogleEMInvoker(Options options);
  static std::shared_ptr<GoogleEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  // The client arguments: the model_kwargs entries, "http_options" {"timeout": ms or None} and
  // the authentication entries. The caller's model_kwargs map is never changed.
  const utils::AnyMap& client_params() const noexcept { return client_params_; }

 protected:
  std::string _get_otel_provider_name() const override;
  // A tuple becomes one list of parts; any other item its one part.
  std::vector<FormattedContent> _format_content(std::vector<EMContent> content) const override;
  // The bytes inline with their MIME type.
  boost::json::value _parse_attachment(const schema::Attachment& content) const override;
  boost::json::value _parse_text(const std::string& content) const override;
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;

 private:
  utils::AnyMap client_params_;
};

}  // namespace qorv_zavodizod::em_invoker
