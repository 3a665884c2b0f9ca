// The abstract embedding-model invoker: shared settings, the request pipeline (validation,
// content policy, fusion planning, truncation, one traced and retried provider call, fusion)
// and the hooks provider classes fill in.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/em_invoker/vector_fuser.hpp"
#include "qorv_zavodizod/exceptions/error_translator.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/schema/content_policy.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/validation.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema::attachment {
class URLAttachment;
}

namespace qorv_zavodizod::observability::otel {
class SpanGuard;
}

namespace qorv_zavodizod::em_invoker {

using JsonObject = boost::json::object;
using schema::EMContent;
using schema::EMContentPart;
using schema::Vector;

// Where the vector of one input item comes from: its position among the provider's vectors, or
// the positions of the member vectors that are fused into it.
using FusionEntry = std::variant<std::size_t, std::vector<std::size_t>>;
// One entry per input item, in input order.
using FusionBlueprint = std::vector<FusionEntry>;

// What _format_content hands _invoke: an item as it came, or the provider's wire form of it.
using FormattedContent = std::variant<EMContent, boost::json::value>;

// Per-class settings of an embedding invoker class.
struct EMClassInfo {
  std::string class_name = "BaseEMInvoker";
  // Attachment types the provider accepts; empty: text only.
  std::set<schema::AttachmentType> supported_attachments;
  // The provider embeds a multi-part item natively as one input.
  bool mix_modalities = false;
  // The class owns a provider client and so honours client_config.
  bool persistent_client = false;
};

using RetryConfigArg = std::variant<std::monostate, qorv_core::RetryConfig, JsonObject>;
using TruncationConfigArg = std::variant<std::monostate, schema::TruncationConfig, utils::AnyMap>;
using VectorFuserArg =
    std::variant<std::monostate, std::shared_ptr<BaseVectorFuser>, schema::VectorFuserType, std::string, utils::AnyMap>;
using ClientConfigArg = std::variant<std::monostate, schema::ClientConfig::Ptr, utils::AnyMap>;
using ContentPolicyArg = std::variant<std::monostate, schema::ContentPolicy::Ptr, utils::AnyMap>;

// Settings every embedding invoker takes, in constructor order.
struct EMInvokerOptions {
  // Hyperparameters of every call that passes none.
  std::optional<JsonObject> default_hyperparameters{};
  // None: no retry and a per-attempt timeout of INVOKER_DEFAULT_TIMEOUT.
  RetryConfigArg retry_config{};
  TruncationConfigArg truncation_config{};
  // A fuser, a type (member or text) or a map with "type" and the fuser's arguments.
  VectorFuserArg vector_fuser{};
  ClientConfigArg client_config{};
  ContentPolicyArg content_policy{};
};

class BaseEMInvoker : public std::enable_shared_from_this<BaseEMInvoker> {
 public:
  virtual ~BaseEMInvoker();
  BaseEMInvoker(const BaseEMInvoker&) = delete;
  BaseEMInvoker& operator=(const BaseEMInvoker&) = delete;

  // ---- identity and settings
  std::string_view class_name() const noexcept { return info_->class_name; }
  // Text form of the model identifier (path included).
  std::string model_id() const { return _model_id.to_string(); }
  const schema::ModelId& parsed_model_id() const noexcept { return _model_id; }
  std::string model_provider() const { return std::string(_model_id.provider.value()); }
  std::string model_name() const { return _model_id.name.value_or(std::string()); }

  const JsonObject& default_hyperparameters() const noexcept { return default_hyperparameters_; }
  const qorv_core::RetryConfig& retry_config() const noexcept { return retry_config_; }
  const std::optional<schema::TruncationConfig>& truncation_config() const noexcept { return truncation_config_; }
  const std::shared_ptr<BaseVectorFuser>& vector_fuser() const noexcept { return vector_fuser_; }
  const schema::ContentPolicy::Ptr& content_policy() const noexcept { return content_policy_; }
  const schema::ClientConfig::Ptr& client_config() const noexcept { return client_config_; }
  const std::set<schema::AttachmentType>& supported_attachments() const noexcept { return _supported_attachments; }
  bool mix_modalities() const noexcept { return _mix_modalities; }

  // ---- requests
  // One item gives one vector; a list gives one vector per item, in order (a list of one too).
  // Absent hyperparameters: a copy of the defaults; a given map (even empty) replaces them.
  // A provider answer with another number of vectors than inputs is an InvokerRuntimeError.
  // The call's span is a child of `parent_span`, the caller's current span (a root when invalid).
  // An invoker owned by a shared_ptr (as the builders return it) stays alive until the call ends.
  qorv_core::Task<Vector> invoke(EMContent content, std::optional<JsonObject> hyperparameters = std::nullopt,
                                 std::optional<utils::AnyMap> trace_attributes = std::nullopt,
                                 qorv_core::SpanContext parent_span = {});
  qorv_core::Task<std::vector<Vector>> invoke(std::vector<EMContent> content,
                                              std::optional<JsonObject> hyperparameters = std::nullopt,
                                              std::optional<utils::AnyMap> trace_attributes = std::nullopt,
                                              qorv_core::SpanContext parent_span = {});

  // Releases what the invoker holds, through _release_resources.
  qorv_core::Task<void> release_resources();

  // ---- construction helpers (no invoker needed)
  static qorv_core::RetryConfig _build_retry_config(const RetryConfigArg& retry_config);
  static std::optional<schema::TruncationConfig> _build_truncation_config(const TruncationConfigArg& truncation_config);
  // A map without "type" throws ZavodizodValueError; the caller's map is never changed.
  static std::shared_ptr<BaseVectorFuser> _build_vector_fuser(const VectorFuserArg& vector_fuser);
  static schema::ContentPolicy::Ptr _build_content_policy(const ContentPolicyArg& content_policy);

 protected:
  // Releases what the invoker holds; the base holds nothing. Classes with a persistent client
  // override it to release that client.
  virtual qorv_core::Task<void> _release_resources();

  // Runs the construction steps: settings in the order retry, truncation, fuser, content
  // policy, client; then the translator, which ends a copy of the retry configuration's list.
  // `info` must outlive the invoker (one static record per class).
  BaseEMInvoker(const EMClassInfo& info, schema::ModelId model_id, EMInvokerOptions options);

  const qorv_core::Logger& _logger() const noexcept { return *logger_; }

  // ---- pipeline
  // The single-item result of the pipeline's list.
  qorv_core::Task<Vector> _invoke_one(qorv_core::Task<std::vector<Vector>> pipeline);
  qorv_core::Task<std::vector<Vector>> _invoke_pipeline(std::vector<EMContent> content, bool is_list_input,
                                                        std::optional<JsonObject> hyperparameters,
                                                        std::optional<utils::AnyMap> trace_attributes,
                                                        qorv_core::SpanContext parent_span = {});
  // The provider call under retry inside one client span.
  qorv_core::Task<std::vector<Vector>> _invoke_with_span(const std::vector<FormattedContent>& content,
                                                         const JsonObject& hyperparameters,
                                                         const utils::TraceAttributes& trace_attributes,
                                                         qorv_core::SpanContext parent_span = {});
  observability::otel::SpanGuard _build_invoke_span(const utils::TraceAttributes& trace_attributes,
                                                    const qorv_core::SpanContext& parent_span = {}) const;

  // ---- content stages
  void _validate_content(const std::vector<EMContent>& content) const;
  void _validate_content_type(const EMContentPart& content) const;
  std::vector<EMContent> _enforce_content_policy(std::vector<EMContent> content) const;
  std::pair<std::vector<EMContent>, FusionBlueprint> _prepare_vector_fusion(std::vector<EMContent> content) const;
  qorv_core::Task<std::vector<Vector>> _fuse_vectors(std::vector<Vector> vectors, const FusionBlueprint& blueprint) const;
  std::vector<EMContent> _truncate_input(std::vector<EMContent> content) const;
  // Counts and cuts by code points (an invalid UTF-8 byte counts as one).
  std::string _truncate_string(const std::string& text) const;
  // Dispatches a URL attachment, another attachment or a text to its parse hook.
  boost::json::value _parse_content(const EMContentPart& content) const;

  // ---- hooks
  virtual std::string _get_otel_provider_name() const;
  // Base: the map unchanged.
  virtual JsonObject _format_hyperparameters(JsonObject hyperparameters, bool is_list_input) const;
  // Base: every item unchanged.
  virtual std::vector<FormattedContent> _format_content(std::vector<EMContent> content) const;
  // Base hooks refuse with ZavodizodValueError.
  virtual boost::json::value _parse_url_attachment(const schema::attachment::URLAttachment& content) const;
  virtual boost::json::value _parse_attachment(const schema::Attachment& content) const;
  virtual boost::json::value _parse_text(const std::string& content) const;
  // The provider call: one vector per formatted content, in order.
  virtual qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                                       const JsonObject& hyperparameters) = 0;

  // ---- state for provider code
  schema::ModelId _model_id;
  // Start as the class's values; a provider may change them in its constructor.
  std::set<schema::AttachmentType> _supported_attachments;
  bool _mix_modalities = false;
  exceptions::InvokerErrorTranslator _translator;

 private:
  const EMClassInfo* info_;
  JsonObject default_hyperparameters_;
  qorv_core::RetryConfig retry_config_;
  std::optional<schema::TruncationConfig> truncation_config_;
  std::shared_ptr<BaseVectorFuser> vector_fuser_;
  schema::ContentPolicy::Ptr content_policy_;
  std::shared_ptr<qorv_core::Logger> logger_;
  schema::ClientConfig::Ptr client_config_;
};

// The attachment type of a MIME type: "application" and "text" give "document", any other
// top-level type is returned as written. A MIME type without exactly one "/" throws
// qorv_core::ValueError.
std::string attachment_type_of(std::string_view mime_type);

}  // namespace qorv_zavodizod::em_invoker
