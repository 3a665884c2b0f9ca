// Embedding invoker for the Cohere embed service (version 2): texts, and images for the models
// whose name ends in "v3.0" or "v4.0".
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::provider_clients {
class ApiClient;
}

namespace qorv_zavodizod::em_invoker {

inline constexpr std::string_view COHERE_API_KEY_ENV = "COHERE_API_KEY";
inline constexpr std::string_view COHERE_DEFAULT_URL = "https://api.cohere.com";
// Model-name endings of the models that accept images (case-sensitive).
inline constexpr std::array<std::string_view, 2> MULTIMODAL_MODEL_VERSION{"v3.0", "v4.0"};

struct CohereEMInvokerOptions {
  std::string model_name{};
  // Absent or empty: COHERE_API_KEY.
  std::optional<std::string> api_key{};
  // Replaces a "base_url" of model_kwargs when given.
  std::optional<std::string> base_url{};
  // Client options: "base_url"; "timeout" is replaced by the retry configuration's timeout.
  std::optional<utils::AnyMap> model_kwargs{};
  EMInvokerOptions base{};
  // A CohereInputType value; sent as "input_type" with every request.
  std::string input_type = "search_document";
};

// All items of a call go in one POST {base_url}/v2/embed per attempt, texts and images as two
// lists. When a call mixes both, each modality goes in a request of its own and the vectors are
// put back in the items' order, since one request answers texts and images in separate blocks.
class CohereEMInvoker : public BaseEMInvoker {
 public:
  using Options = CohereEMInvokerOptions;

  // An input type outside CohereInputType throws qorv_core::ValueError; a missing key
  // ZavodizodValueError.
  explicit CohereEMInvoker(Options options);
  static std::shared_ptr<CohereEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  const std::string& input_type() const noexcept { return input_type_; }
  bool is_multimodal() const noexcept { return is_multimodal_; }
  const std::string& base_url() const;

 protected:
  JsonObject _format_hyperparameters(JsonObject hyperparameters, bool is_list_input) const override;
  // The attachment's data URL; a text-only model refuses with ZavodizodValueError.
  boost::json::value _parse_attachment(const schema::Attachment& content) const override;
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;

 private:
  qorv_core::Task<std::vector<Vector>> embed(boost::json::array texts, boost::json::array images,
                                             const JsonObject& hyperparameters);

  std::shared_ptr<provider_clients::ApiClient> client_;
  std::string input_type_;
  bool is_multimodal_ = false;
};

}  // namespace qorv_zavodizod::em_invoker
