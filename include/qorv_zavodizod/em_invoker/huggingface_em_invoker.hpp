// Embedding invoker for Hugging Face inference: a model served by serverless feature extraction,
// or a text-embeddings deployment given by its URL. Texts only.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::provider_clients {
class ApiClient;
}

namespace qorv_zavodizod::em_invoker {

inline constexpr std::string_view HF_TOKEN_ENV = "HF_TOKEN";
inline constexpr std::string_view HUGGINGFACE_DEFAULT_URL = "https://router.huggingface.co/hf-inference";

struct HuggingFaceEMInvokerOptions {
  // A model id ("sentence-transformers/all-MiniLM-L6-v2") or a deployment URL (http or https).
  std::string model_name{};
  // Absent or empty: HF_TOKEN.
  std::optional<std::string> api_key{};
  // Client options: "base_url" (serverless origin, default HUGGINGFACE_DEFAULT_URL) and "timeout"
  // (seconds per request). "model" and "token" are the invoker's own and refused here.
  std::optional<utils::AnyMap> model_kwargs{};
  EMInvokerOptions base{};
};

// One feature-extraction request per text, run together, each body {"inputs": text, ...the
// call's hyperparameters}. A reply is a vector or a one-row matrix (flattened); other shapes are
// refused. release_resources() closes the client; later calls throw ZavodizodRuntimeError.
class HuggingFaceEMInvoker : public BaseEMInvoker {
 public:
  using Options = HuggingFaceEMInvokerOptions;

  // A missing key throws ZavodizodValueError before anything else happens.
  explicit HuggingFaceEMInvoker(Options options);
  ~HuggingFaceEMInvoker() override;
  static std::shared_ptr<HuggingFaceEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  // The URL every request goes to.
  const std::string& endpoint() const noexcept { return endpoint_; }

  qorv_core::Task<void> _release_resources() override;

 protected:
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;

 private:
  HuggingFaceEMInvoker(std::string api_key, Options options);
  qorv_core::Task<Vector> feature_extraction(const std::string& text, const JsonObject& hyperparameters);

  std::shared_ptr<provider_clients::ApiClient> client_;
  std::string path_;
  std::string endpoint_;
  std::atomic<bool> released_{false};
};

}  // namespace qorv_zavodizod::em_invoker
