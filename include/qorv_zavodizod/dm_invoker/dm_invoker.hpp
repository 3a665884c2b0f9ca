// The abstract decision-model invoker: settings, the decision pipeline (input preparation and
// checks, one traced and retried provider call, output assembly) and the hooks provider classes
// fill in.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/logging.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/exceptions/error_extractor/error_extractor.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/schema/dm_input.hpp"
#include "qorv_zavodizod/schema/dm_output.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/utils/validation.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema::attachment {
class Attachment;
}

namespace qorv_zavodizod::dm_invoker {

// The library's records (dm_invoker::schema holds the providers' key tables).
namespace zs = ::qorv_zavodizod::schema;

// Keys of a decision output's metadata that the pipeline records on its span.
struct Key {
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view IS_BYOK = "is_byok";
};

// Per-class settings of a decision invoker class (the base values are the defaults).
struct DMInvokerClassInfo {
  std::string class_name = "BaseDMInvoker";
  // Kinds accepted inline and by URL, in the state and in question instructions and criteria.
  std::set<zs::AttachmentType> supported_state_attachments;
  std::set<zs::AttachmentType> supported_state_url_attachments;
  std::set<zs::AttachmentType> supported_question_attachments;
  std::set<zs::AttachmentType> supported_question_url_attachments;
  // Default hyperparameters, copied into each invoker built without its own.
  utils::AnyMap default_config;
  // True for classes that own a persistent provider client (and so honour client_config).
  bool persistent_client = false;
};

using DMRetryConfigArg = std::variant<std::monostate, qorv_core::RetryConfig, boost::json::object>;
using DMClientConfigArg = std::variant<std::monostate, zs::ClientConfig::Ptr, utils::AnyMap>;

// Constructor settings shared by every decision invoker.
struct DMInvokerOptions {
  // Absent: a copy of the class defaults. A given map (even empty) is copied as it is.
  std::optional<utils::AnyMap> default_hyperparameters{};
  // None: no retry and a per-attempt timeout of INVOKER_DEFAULT_TIMEOUT; a map gets the retry
  // facility's own defaults.
  DMRetryConfigArg retry_config{};
  DMClientConfigArg client_config{};
};

// Permission to construct a decision invoker; only make_dm_invoker creates one.
class DMConstructKey {
  DMConstructKey() = default;
  template <class T, class... A>
  friend std::shared_ptr<T> make_dm_invoker(A&&... args);
};

class BaseDMInvoker : public std::enable_shared_from_this<BaseDMInvoker> {
 public:
  BaseDMInvoker(const BaseDMInvoker&) = delete;
  BaseDMInvoker& operator=(const BaseDMInvoker&) = delete;
  virtual ~BaseDMInvoker();

  // ---- identity and settings
  std::string_view class_name() const noexcept { return info_->class_name; }
  const DMInvokerClassInfo& class_info() const noexcept { return *info_; }
  const qorv_core::Logger& _logger() const;
  std::string model_id() const { return _model_id.to_string(); }
  const zs::ModelId& parsed_model_id() const noexcept { return _model_id; }
  std::string model_provider() const { return std::string(_model_id.provider.str()); }
  // Empty when the identifier has no model name.
  std::string model_name() const { return _model_id.name.value_or(std::string()); }
  const utils::AnyMap& default_config() const noexcept { return default_config_; }
  const qorv_core::RetryConfig& retry_config() const noexcept { return retry_config_; }
  const zs::ClientConfig::Ptr& client_config() const noexcept { return client_config_; }
  const utils::AnyMap& builtin_config() const noexcept { return _builtin_config; }
  const exceptions::error_extractor::BaseErrorExtractor& _error_extractor() const { return *error_extractor_; }

  // ---- requests
  // Answers the named questions about the state: checks and prepares the input, runs _invoke
  // under the retry configuration inside a "decisions" client span, and returns its output with
  // the duration set when the provider left it absent. Absent hyperparameters select the
  // default configuration; trace attributes keep text, boolean and number values only.
  // The span is a child of `parent_span`, the caller's current span (a root when invalid).
  // The invoker stays alive until the call ends, even when its caller drops it at once.
  qorv_core::Task<zs::DMOutput> invoke(zs::DMContent state, zs::DMQuestions questions,
                                           std::optional<utils::AnyMap> hyperparameters = std::nullopt,
                                           std::optional<utils::AnyMap> trace_attributes = std::nullopt,
                                           qorv_core::SpanContext parent_span = {});
  // Releases what the invoker holds, through _release_resources.
  qorv_core::Task<void> release_resources();

  static qorv_core::RetryConfig _build_retry_config(const DMRetryConfigArg& retry_config);

 protected:
  // Releases what the invoker holds; the base holds nothing. Classes owning a client override it.
  virtual qorv_core::Task<void> _release_resources();

  // Runs the construction steps; make_dm_invoker then calls _build_config. `info` is kept by
  // reference and must outlive the invoker (one static record per class).
  BaseDMInvoker(DMConstructKey key, const DMInvokerClassInfo& info, zs::ModelId model_id,
                DMInvokerOptions options = {});

  // Sets _builtin_config, the request options fixed at construction; base: an empty map.
  virtual void _build_config();

  // ---- input preparation and checks
  // Merges the call's hyperparameters (or, when absent, the default configuration) over the
  // builtin configuration, builds the input record and checks every attachment of the state and
  // of each question's instructions and criteria.
  zs::DMInput _prepare_dm_input(zs::DMContent state, zs::DMQuestions questions,
                                    const std::optional<utils::AnyMap>& hyperparameters,
                                    const utils::TraceAttributes& trace_attributes) const;
  void _validate_content(const utils::Value& content, bool is_question = false) const;
  void _validate_attachment(const zs::attachment::Attachment& content, bool is_question) const;

  // ---- the provider call
  // Formats the request, sends it once and returns _process_output of the response. Retries,
  // time-outs, error translation and tracing are the pipeline's. Every provider overrides it;
  // the base body throws ZavodizodNotImplementedError.
  virtual qorv_core::Task<zs::DMOutput> _invoke(const zs::DMInput& dm_input) = 0;

  observability::otel::SpanGuard _build_invoke_span(const utils::TraceAttributes& trace_attributes,
                                                    const qorv_core::SpanContext& parent_span = {}) const;
  virtual std::string _get_otel_provider_name() const;
  void _set_response_span_attributes(observability::otel::Span& span, const zs::DMOutput& output) const;

  // ---- request formatting; the base passes the public forms on.
  virtual utils::Value _format_state(const zs::DMContent& state) const;
  // A map from each name to _format_question, in the same order.
  virtual utils::Value _format_questions(const zs::DMQuestions& questions) const;
  // The question as an object leaf.
  virtual utils::Value _format_question(const std::string& name, const zs::DMQuestion& question) const;

  // ---- output assembly
  // Answers, then usage, then metadata, then the record; any failure becomes InvokerRuntimeError
  // "The decision model returned output that could not be parsed. ..." carrying it.
  zs::DMOutput _process_output(const boost::json::value& response) const;
  // Every provider overrides it; the base body throws ZavodizodNotImplementedError.
  virtual zs::DMAnswers _process_answers(const boost::json::value& response) const = 0;
  virtual std::optional<zs::TokenUsage> _process_usage(const boost::json::value& response) const;
  virtual utils::AnyMap _process_metadata(const boost::json::value& response) const;

  zs::ModelId _model_id;
  utils::AnyMap _builtin_config;

 private:
  template <class T, class... A>
  friend std::shared_ptr<T> make_dm_invoker(A&&... args);

  qorv_core::Task<zs::DMOutput> _run_invoke(zs::DMContent state, zs::DMQuestions questions,
                                            std::optional<utils::AnyMap> hyperparameters,
                                            std::optional<utils::AnyMap> trace_attributes,
                                            qorv_core::SpanContext parent_span);

  const DMInvokerClassInfo* info_;
  utils::AnyMap default_config_;
  qorv_core::RetryConfig retry_config_;
  zs::ClientConfig::Ptr client_config_;
  std::unique_ptr<exceptions::error_extractor::BaseErrorExtractor> error_extractor_;
  mutable std::shared_ptr<qorv_core::Logger> logger_instance_;
};

// Builds a decision invoker: T's constructor (which receives the key first), then its _build_config.
template <class T, class... A>
std::shared_ptr<T> make_dm_invoker(A&&... args) {
  static_assert(std::is_base_of_v<BaseDMInvoker, T>);
  auto invoker = std::make_shared<T>(DMConstructKey{}, std::forward<A>(args)...);
  static_cast<BaseDMInvoker&>(*invoker)._build_config();
  return invoker;
}

}  // namespace qorv_zavodizod::dm_invoker
