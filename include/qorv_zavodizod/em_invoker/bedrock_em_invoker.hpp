// Embedding invoker for Bedrock Runtime models through InvokeModel: Cohere (all texts in one
// request), Amazon Titan (one request per text) and TwelveLabs Marengo (one request per text or
// image).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::provider_clients::aws {
// The runtime client an invoker keeps across its calls.
class RuntimeClientSlot;
}  // namespace qorv_zavodizod::provider_clients::aws

namespace qorv_zavodizod::em_invoker {

// The model families, decided once from the model name.
enum class BedrockModelType { COHERE, MARENGO, TITAN };

// "cohere", "marengo", "titan".
std::string_view to_string(BedrockModelType type) noexcept;

inline constexpr std::string_view ZAVODIZOD_PROFILE_PREFIX = "arn:aws:bedrock:";
inline constexpr std::string_view ZAVODIZOD_PROFILE_SUBSTRING = "application-inference-profile/";

struct BedrockEMInvokerOptions {
  // Model id, or the ARN of an application inference profile.
  std::string model_name{};
  std::optional<std::string> access_key_id{};
  std::optional<std::string> secret_access_key{};
  std::string region_name = "us-east-1";
  // Further runtime-client arguments ("endpoint_url", "aws_session_token", "timeout", ...);
  // "service_name" and "region_name" here never take effect.
  std::optional<utils::AnyMap> model_kwargs{};
  // Control-API endpoint for the profile lookup (none: https://bedrock.<region>.amazonaws.com).
  std::optional<std::string> control_endpoint_url{};
  // Longest wait for the profile lookup.
  std::chrono::milliseconds control_timeout{30'000};
  EMInvokerOptions base{};
};

class BedrockEMInvoker : public BaseEMInvoker {
 public:
  using Options = BedrockEMInvokerOptions;

  // For a profile ARN the family comes from the profile's first model, looked up through the
  // control API on a private thread (never on the caller's event loop), bounded by
  // control_timeout. A name of no supported family throws ZavodizodValueError.
  explicit BedrockEMInvoker(Options options);
  static std::shared_ptr<BedrockEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  BedrockModelType model_type() const noexcept { return model_type_; }
  // Holds the secret key when one was given, so never log it.
  const utils::AnyMap& client_kwargs() const noexcept { return client_kwargs_; }

  // The model behind an application inference profile (what follows the first "/" of its first
  // model ARN); ZavodizodValueError when it has none.
  static std::string _get_zavodizod_profile_model(const Options& options);

 protected:
  JsonObject _format_hyperparameters(JsonObject hyperparameters, bool is_list_input) const override;
  boost::json::value _parse_text(const std::string& content) const override;
  boost::json::value _parse_attachment(const schema::Attachment& content) const override;
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;

 private:
  BedrockEMInvoker(BedrockModelType type, Options options);

  BedrockModelType model_type_;
  utils::AnyMap client_kwargs_;
  // Set when one client can serve every call (a given key pair over an injected transport).
  std::shared_ptr<provider_clients::aws::RuntimeClientSlot> client_slot_;
};

// The family of a model name (after profile resolution); ZavodizodValueError for none.
BedrockModelType bedrock_model_type(std::string_view model_name);

}  // namespace qorv_zavodizod::em_invoker
