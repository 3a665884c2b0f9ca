// Decision invoker for Perplexity's decisions endpoint: one JSON POST with a bearer key per
// attempt, the state's images inline as data URLs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/net/headers.hpp"
#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"

namespace qorv_zavodizod::dm_invoker {

struct PerplexityDMInvokerTestPeer;

inline constexpr std::string_view _PERPLEXITY_API_KEY_ENV_VAR = "PERPLEXITY_API_KEY";
inline constexpr std::string_view _PERPLEXITY_API_DECISIONS_ENDPOINT = "https://api.perplexity.ai/v1/decisions";

class PerplexityDMInvoker : public BaseDMInvoker {
 public:
  struct Options {
    std::string model_name{};
    // None or empty: PERPLEXITY_API_KEY, which must then be set.
    std::optional<std::string> api_key{};
    // default_hyperparameters, retry_config, client_config.
    DMInvokerOptions base{};
    // Further options of the HTTP client ("timeout", "http_client"); they win over the invoker's.
    std::optional<utils::AnyMap> model_kwargs{};
  };

  // Accepts inline images in the state only.
  static const DMInvokerClassInfo& static_class_info();
  // Throws ZavodizodValueError before anything else when no API key is found.
  static std::shared_ptr<PerplexityDMInvoker> create(Options options);

  PerplexityDMInvoker(DMConstructKey key, Options options);

  // "timeout", then model_kwargs.
  const utils::AnyMap& client_kwargs() const noexcept { return client_.client_kwargs; }
  qorv_core::Task<void> _release_resources() override;

 protected:
  friend struct PerplexityDMInvokerTestPeer;

  qorv_core::Task<zs::DMOutput> _invoke(const zs::DMInput& dm_input) override;

  // A lone attachment becomes a one-element list of its image part; anything else goes through
  // _format_content.
  utils::Value _format_state(const zs::DMContent& state) const override;
  // {"type", "instructions", "criteria" when the question has criteria}.
  utils::Value _format_question(const std::string& name, const zs::DMQuestion& question) const override;
  // The value with every attachment, at any depth, replaced by its image part.
  utils::Value _format_content(const utils::Value& value) const;
  static utils::Value _format_attachment(const zs::attachment::Attachment& attachment);

  zs::DMAnswers _process_answers(const boost::json::value& response) const override;
  static zs::DMAnswer _process_answer(const boost::json::value& answer);
  std::optional<zs::TokenUsage> _process_usage(const boost::json::value& response) const override;

 private:
  std::shared_ptr<client_management::ManagedClient> make_client() const;

  client_management::PersistentClientMixin client_;
  // {"Authorization": "Bearer <key>"}: the only place the key is kept.
  qorv_core::net::Headers auth_headers_;
};

}  // namespace qorv_zavodizod::dm_invoker
