// Decision invoker for DaziRevu's System One service: typed questions, images as the client's
// image assets, the images opt-in header when a request carries images, one system_one request
// per attempt.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "qorv_zavodizod/client_management/persistent_client_mixin.hpp"
#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"

namespace qorv_zavodizod::dm_invoker {

struct DaziRevuDMInvokerTestPeer;

inline constexpr std::string_view DAZIREVU_API_KEY_ENV_VAR = "DAZIREVU_API_KEY";
inline constexpr std::string_view DAZIREVU_BASE_URL = "https://api.dazirevu.com";
// Opts a request in to image support; its value is always "true".
inline constexpr std::string_view _DAZIREVU_IMAGES_HEADER = "DaziRevu-Danger-Zone-Images";

class DaziRevuDMInvoker : public BaseDMInvoker {
 public:
  struct Options {
    std::string model_name{};
    // None or empty: DAZIREVU_API_KEY, which must then be set.
    std::optional<std::string> api_key{};
    // default_hyperparameters, retry_config, client_config.
    DMInvokerOptions base{};
    // Further client arguments ("base_url", "timeout", "retry", "http_client"); they win over
    // the invoker's own.
    std::optional<utils::AnyMap> model_kwargs{};
  };

  // Accepts inline images in the state and in questions.
  static const DMInvokerClassInfo& static_class_info();
  // Throws ZavodizodValueError before anything else when no API key is found.
  static std::shared_ptr<DaziRevuDMInvoker> create(Options options);

  DaziRevuDMInvoker(DMConstructKey key, Options options);

  // "api_key", "base_url", "model", "retry" (no retries), "timeout", then model_kwargs. Holds the
  // API key: never log it.
  const utils::AnyMap& client_kwargs() const noexcept { return client_.client_kwargs; }
  // The retained client (persistent life cycle only; ZavodizodRuntimeError otherwise).
  std::shared_ptr<void> client() const { return client_.client(); }
  qorv_core::Task<void> _release_resources() override;

 protected:
  friend struct DaziRevuDMInvokerTestPeer;

  // Settings already resolved by the subclass or create().
  struct Resolved {
    zs::ModelId model_id;
    std::string api_key;
    std::string base_url;
    DMInvokerOptions base;
    std::optional<utils::AnyMap> model_kwargs;
  };
  DaziRevuDMInvoker(DMConstructKey key, const DMInvokerClassInfo& info, Resolved settings);

  // Whether a request carrying attachments gets the images header.
  virtual bool _send_image_header() const { return true; }

  std::shared_ptr<client_management::ManagedClient> _create_client() const;

  qorv_core::Task<zs::DMOutput> _invoke(const zs::DMInput& dm_input) override;

  // _format_content of the state.
  utils::Value _format_state(const zs::DMContent& state) const override;
  // The client's Noul, Choice or Score question (an object leaf) with formatted contents.
  utils::Value _format_question(const std::string& name, const zs::DMQuestion& question) const override;
  // The value with every attachment, at any depth, replaced by its image asset.
  static utils::Value _format_content(const utils::Value& value);
  static bool _has_attachments(const utils::Value& value);
  // A copy of the options; with attachments (and the header enabled) "extra_headers" ends with
  // the images header, replacing any spelling of it the caller gave.
  utils::AnyMap _build_request_kwargs(const std::optional<utils::AnyMap>& hyperparameters,
                                      bool has_attachments) const;

  zs::DMAnswers _process_answers(const boost::json::value& response) const override;
  static zs::DMAnswer _process_answer(const boost::json::value& answer);
  std::optional<zs::TokenUsage> _process_usage(const boost::json::value& response) const override;
  utils::AnyMap _process_metadata(const boost::json::value& response) const override;
  // The response's top-level member, or null when absent or null.
  static const boost::json::value* _response_field(const boost::json::value& response, std::string_view field);

 private:
  client_management::PersistentClientMixin client_;
};

}  // namespace qorv_zavodizod::dm_invoker
