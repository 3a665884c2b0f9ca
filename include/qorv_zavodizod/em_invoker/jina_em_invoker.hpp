// Embedding invoker for the Jina embeddings API: texts, and images for the multimodal models.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::provider_clients {
class ApiClient;
}

namespace qorv_zavodizod::em_invoker {

inline constexpr std::string_view JINA_API_KEY_ENV = "JINA_API_KEY";

// Model names that accept images (exact, case-sensitive).
const std::set<std::string, std::less<>>& jina_multimodal_models();

struct JinaEMInvokerOptions {
  std::string model_name{};
  // Absent or empty: JINA_API_KEY.
  std::optional<std::string> api_key{};
  std::string base_url = std::string(constants::JINA_DEFAULT_URL);
  // Further request members; they win over the call's hyperparameters.
  std::optional<JsonObject> model_kwargs{};
  EMInvokerOptions base{};
};

// All items of a call go in one POST {base_url}/embeddings per attempt. Every result item must
// carry a vector ("embedding", else "embeddings"); the core checks the count.
class JinaEMInvoker : public BaseEMInvoker {
 public:
  using Options = JinaEMInvokerOptions;

  // A missing key throws ZavodizodValueError before anything else is built.
  explicit JinaEMInvoker(Options options);
  static std::shared_ptr<JinaEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  bool is_multimodal() const noexcept { return is_multimodal_; }
  const JsonObject& model_kwargs() const noexcept { return model_kwargs_; }

 protected:
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;
  boost::json::value _parse_text(const std::string& content) const override;
  boost::json::value _parse_attachment(const schema::Attachment& content) const override;

 private:
  JinaEMInvoker(std::string api_key, Options options);

  std::shared_ptr<provider_clients::ApiClient> client_;
  JsonObject model_kwargs_;
  bool is_multimodal_ = false;
};

}  // namespace qorv_zavodizod::em_invoker
