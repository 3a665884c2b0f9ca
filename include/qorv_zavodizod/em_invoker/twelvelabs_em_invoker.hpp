// Embedding invoker for the TwelveLabs embedding service: texts, images and audio by direct
// requests, text-and-image tuples by one multi-input request (mixing models), and whole videos
// through provider tasks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::provider_clients {
class ApiClient;
}

namespace qorv_zavodizod::em_invoker {

inline constexpr std::string_view TWELVELABS_API_KEY_ENV = "TWELVELABS_API_KEY";
inline constexpr std::string_view TWELVELABS_DEFAULT_URL = "https://api.twelvelabs.io/v1.3";

struct TwelveLabsEMInvokerOptions {
  std::string model_name{};
  // Absent or empty: TWELVELABS_API_KEY.
  std::optional<std::string> api_key{};
  // Client settings: "base_url" (default TWELVELABS_DEFAULT_URL); "timeout" is replaced by the
  // retry configuration's timeout; "api_key" is refused as given twice.
  std::optional<utils::AnyMap> model_kwargs{};
  EMInvokerOptions base{};
};

// One request per item, at most 8 at a time; the first failure cancels the others and is raised
// once they have ended.
//
// A video needs a vector fuser: its task is created, polled every "sleep_interval" seconds of
// "wait_for_done_params" (default 5) until it ends, and its "video"-scope segments are fused. The
// wait is bounded by the attempt's timeout and ends when the call is cancelled. A task still
// running when its attempt ends is remembered, and the next attempt for the same video waits
// for that task instead of creating (and paying for) another one.
class TwelveLabsEMInvoker : public BaseEMInvoker {
 public:
  using Options = TwelveLabsEMInvokerOptions;

  // A missing key throws ZavodizodValueError before anything else is built.
  explicit TwelveLabsEMInvoker(Options options);
  static std::shared_ptr<TwelveLabsEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  // Tasks created by an attempt that ended before them, by video.
  std::size_t pending_video_tasks() const;

 protected:
  boost::json::value _parse_text(const std::string& content) const override;
  boost::json::value _parse_attachment(const schema::Attachment& content) const override;
  boost::json::value _parse_url_attachment(const schema::attachment::URLAttachment& content) const override;
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;
  qorv_core::Task<Vector> _invoke_single_content(const EMContent& content, const JsonObject& hyperparameters);
  qorv_core::Task<Vector> _embed_mix_modality(const std::vector<EMContentPart>& content,
                                              const JsonObject& hyperparameters);
  qorv_core::Task<Vector> _embed_video(const EMContentPart& video, const boost::json::object& metadata,
                                       const JsonObject& hyperparameters);

 private:
  TwelveLabsEMInvoker(std::string api_key, Options options);

  std::shared_ptr<provider_clients::ApiClient> client_;
  mutable std::mutex tasks_mutex_;
  std::map<std::string, std::string> pending_tasks_;
};

}  // namespace qorv_zavodizod::em_invoker
