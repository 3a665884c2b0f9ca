// Embedding invoker for the OpenAI Embeddings API and every endpoint that follows it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::provider_clients::openai {
class OpenAIClient;
}

namespace qorv_zavodizod::em_invoker {

struct OpenAIEMInvokerOptions {
  std::string model_name{};
  // Absent: OPENAI_API_KEY, read only when base_url is the public OpenAI URL; any other endpoint
  // gets the placeholder key "EMPTY" unless a key is given here.
  std::optional<std::string> api_key{};
  std::string base_url = std::string(constants::OPENAI_DEFAULT_URL);
  // Further client arguments; "api_key", "base_url", "timeout" and "max_retries" are replaced.
  std::optional<utils::AnyMap> model_kwargs{};
  EMInvokerOptions base{};
};

// Texts only; a multi-part item needs a vector fuser. All texts of a call go in one request per
// attempt. Vectors arrive as JSON numbers, or as base64 float32 when the call's hyperparameters
// ask for "encoding_format": "base64".
class OpenAIEMInvoker : public BaseEMInvoker {
 public:
  using Options = OpenAIEMInvokerOptions;

  explicit OpenAIEMInvoker(Options options);
  static std::shared_ptr<OpenAIEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  // The arguments every provider client is built from.
  const utils::AnyMap& client_kwargs() const noexcept { return client_.client_kwargs; }
  // The retained client in the persistent lifecycle (null otherwise or when none is held).
  std::shared_ptr<provider_clients::openai::OpenAIClient> persistent_client() const;

  qorv_core::Task<void> _release_resources() override;

 protected:
  // The shared initialisation of subclasses: the base constructor and nothing else. The subclass
  // then sets client_kwargs and calls _register_client().
  OpenAIEMInvoker(const EMClassInfo& info, schema::ModelId model_id, EMInvokerOptions base);
  void _set_client_kwargs(std::optional<utils::AnyMap> model_kwargs, utils::Value api_key, std::string base_url);
  void _register_client();

  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;

  client_management::PersistentClientMixin client_;

 private:
  std::shared_ptr<client_management::ManagedClient> _create_client() const;
};

inline constexpr std::string_view AZURE_OPENAI_EM_API_KEY_ENV = "AZURE_OPENAI_API_KEY";
// The resource endpoint that a key from AZURE_OPENAI_API_KEY is for: the key goes to no other host.
inline constexpr std::string_view AZURE_OPENAI_EM_ENDPOINT_ENV = "AZURE_OPENAI_ENDPOINT";

struct AzureOpenAIEMInvokerOptions {
  // Must end with constants::AZURE_OPENAI_URL_SUFFIX ("/openai/v1").
  std::string azure_endpoint{};
  std::string azure_deployment{};
  // Absent or empty: AZURE_OPENAI_API_KEY.
  std::optional<std::string> api_key{};
  std::optional<utils::AnyMap> model_kwargs{};
  EMInvokerOptions base{};
};

// An Azure OpenAI deployment through its OpenAI-compatible v1 endpoint.
class AzureOpenAIEMInvoker : public OpenAIEMInvoker {
 public:
  using Options = AzureOpenAIEMInvokerOptions;

  // A missing key throws ZavodizodValueError; then an endpoint without the suffix throws
  // ProviderInvalidArgsError.
  explicit AzureOpenAIEMInvoker(Options options);
  static std::shared_ptr<AzureOpenAIEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();
};

}  // namespace qorv_zavodizod::em_invoker
