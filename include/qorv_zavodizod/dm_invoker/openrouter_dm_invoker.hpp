// Decision invoker for DaziRevu's System One models served by OpenRouter: the DaziRevu client
// pointed at OpenRouter, routing preferences under "provider", every request option moved into
// "extra_body", state images as data-URL image parts, no images in questions and no images header.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/dm_invoker/dazirevu_dm_invoker.hpp"

namespace qorv_zavodizod::dm_invoker {

struct OpenRouterDMInvokerTestPeer;

inline constexpr std::string_view OPENROUTER_API_KEY_ENV_VAR = "OPENROUTER_API_KEY";
inline constexpr std::string_view DAZIREVU_OPENROUTER_BASE_URL = "https://openrouter.ai/api";

class OpenRouterDMInvoker : public DaziRevuDMInvoker {
 public:
  struct Options {
    std::string model_name{};
    // None or empty: OPENROUTER_API_KEY, which must then be set.
    std::optional<std::string> api_key{};
    // Routing preferences: a provider name or a list of names (an "order"), a map of routing
    // options, or null. Not checked.
    utils::Value provider{};
    DMInvokerOptions base{};
    // Further client arguments; "base_url" targets another OpenRouter-compatible endpoint.
    std::optional<utils::AnyMap> model_kwargs{};
  };

  // Accepts inline images in the state only.
  static const DMInvokerClassInfo& static_class_info();
  static std::shared_ptr<OpenRouterDMInvoker> create(Options options);

  OpenRouterDMInvoker(DMConstructKey key, Options options);

  // Null when no routing preferences were given.
  const utils::Value& provider_config() const noexcept { return provider_config_; }

 protected:
  friend struct OpenRouterDMInvokerTestPeer;

  bool _send_image_header() const override { return false; }
  // The base's, plus "provider" when routing preferences were given.
  void _build_config() override;
  // Runs the parent's request with the options as the single option "extra_body" (null when
  // there are none).
  qorv_core::Task<zs::DMOutput> _invoke(const zs::DMInput& dm_input) override;

  // A lone attachment becomes a one-element list of its image part; anything else goes through
  // _serialize_state.
  utils::Value _format_state(const zs::DMContent& state) const override;
  // Texts through _format_text, attachments through _format_attachment, maps and lists rebuilt.
  virtual utils::Value _serialize_state(const utils::Value& value) const;
  virtual utils::Value _format_text(const std::string& text) const;
  // {"type": "image_url", "image_url": {"url": <data URL>}}.
  virtual utils::Value _format_attachment(const zs::attachment::Attachment& attachment) const;

 private:
  utils::Value provider_config_;
};

}  // namespace qorv_zavodizod::dm_invoker
