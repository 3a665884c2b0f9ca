// BaseDMInvoker: construction, the decision pipeline, input checks and output assembly.
#include "qorv_zavodizod/dm_invoker/dm_invoker.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <vector>

#include "observability/invoke_span.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/error_extractor/error_extractor_registry.hpp"
#include "qorv_zavodizod/exceptions/error_translator.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/otel.hpp"

namespace qorv_zavodizod::dm_invoker {

using exceptions::ZavodizodValueError;
using observability::tracing::SpanAttribute;
using qorv_core::Task;
using qorv_core::pyrepr::quote;
using zs::DMOutput;
namespace otel = observability::otel;

namespace dm_invoker_base {

// Members written as their values, in set order; "None" for an empty set.
std::string kinds_text(const std::set<zs::AttachmentType>& kinds) {
  if (kinds.empty()) return std::string(qorv_core::pyrepr::kNone);
  std::string out;
  for (const auto& kind : kinds) {
    if (!out.empty()) out += ", ";
    out += kind.str();
  }
  return out;
}

bool kind_in(const std::set<zs::AttachmentType>& kinds, std::string_view kind) {
  for (const auto& member : kinds)
    if (member.str() == kind) return true;
  return false;
}

}  // namespace dm_invoker_base

BaseDMInvoker::BaseDMInvoker(DMConstructKey /*key*/, const DMInvokerClassInfo& info, zs::ModelId model_id,
                             DMInvokerOptions options)
    : _model_id(std::move(model_id)), info_(&info) {
  _logger().info(
      "The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the future.\n"
      "Please exercise caution when using it in production environments.");
  // The invoker keeps its own copy: callers may reuse or change their map afterwards.
  default_config_ = options.default_hyperparameters ? std::move(*options.default_hyperparameters) : info.default_config;

  qorv_core::RetryConfig retry_config = _build_retry_config(options.retry_config);

  const bool client_config_given = !std::holds_alternative<std::monostate>(options.client_config);
  if (const auto* record = std::get_if<zs::ClientConfig::Ptr>(&options.client_config); record && *record) {
    client_config_ = *record;
  } else if (const auto* map = std::get_if<utils::AnyMap>(&options.client_config); map && !map->empty()) {
    client_config_ = zs::ClientConfig::model_validate(*map);
  } else {
    client_config_ = zs::ClientConfig::create();
  }
  if (client_config_given && !info.persistent_client)
    _logger().warning("client_config lifecycle settings are not applied by " + quote(info.class_name) +
                      " because it does not use PersistentClientMixin.");

  std::vector<qorv_core::ErrorTranslator> translators = retry_config.error_translators;
  translators.emplace_back(exceptions::InvokerErrorTranslator(_model_id.provider, info.class_name));
  retry_config_ = retry_config.with_error_translators(std::move(translators));
  error_extractor_ = exceptions::error_extractor::get_error_extractor(_model_id.provider)();
}

BaseDMInvoker::~BaseDMInvoker() = default;

const qorv_core::Logger& BaseDMInvoker::_logger() const {
  static std::mutex lazy;  // the first calls of a shared invoker may run on several threads
  std::lock_guard lock(lazy);
  if (!logger_instance_) logger_instance_ = qorv_core::LoggerManager{}.get_logger(info_->class_name);
  return *logger_instance_;
}

Task<void> BaseDMInvoker::release_resources() {
  return qorv_core::keep_alive(weak_from_this().lock(), _release_resources());
}

Task<void> BaseDMInvoker::_release_resources() { co_return; }

qorv_core::RetryConfig BaseDMInvoker::_build_retry_config(const DMRetryConfigArg& retry_config) {
  if (const auto* config = std::get_if<qorv_core::RetryConfig>(&retry_config)) return *config;
  if (const auto* map = std::get_if<boost::json::object>(&retry_config)) return qorv_core::RetryConfig::from_json(*map);
  qorv_core::RetryConfig config;
  config.timeout = constants::INVOKER_DEFAULT_TIMEOUT;
  return config;
}

void BaseDMInvoker::_build_config() { _builtin_config = utils::AnyMap{}; }

Task<DMOutput> BaseDMInvoker::_invoke(const zs::DMInput& /*dm_input*/) {
  throw exceptions::ZavodizodNotImplementedError();
  co_return DMOutput({});
}

// ---------------------------------------------------------------------------------------------
// Pipeline

Task<DMOutput> BaseDMInvoker::invoke(zs::DMContent state, zs::DMQuestions questions,
                                     std::optional<utils::AnyMap> hyperparameters,
                                     std::optional<utils::AnyMap> trace_attributes,
                                     qorv_core::SpanContext parent_span) {
  return qorv_core::keep_alive(weak_from_this().lock(),
                               _run_invoke(std::move(state), std::move(questions), std::move(hyperparameters),
                                           std::move(trace_attributes), std::move(parent_span)));
}

Task<DMOutput> BaseDMInvoker::_run_invoke(zs::DMContent state, zs::DMQuestions questions,
                                          std::optional<utils::AnyMap> hyperparameters,
                                          std::optional<utils::AnyMap> trace_attributes,
                                          qorv_core::SpanContext parent_span) {
  if (questions.empty())
    throw ZavodizodValueError(
        "`questions` must contain at least one question. Provide at least one question and retry.");
  const utils::TraceAttributes validated = utils::validate_trace_attributes(trace_attributes, _logger());
  const zs::DMInput dm_input = _prepare_dm_input(std::move(state), std::move(questions), hyperparameters, validated);

  _logger().info("Invoking " + quote(_model_id.to_log_string()));
  const auto start = std::chrono::steady_clock::now();
  auto span = _build_invoke_span(validated, parent_span);

  std::optional<DMOutput> output;
  std::exception_ptr error;
  try {
    output = co_await qorv_core::retry([this, &dm_input] { return _invoke(dm_input); }, retry_config_);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    observability::record_span_failure(*span, error);
    std::rethrow_exception(error);
  }

  if (!output->duration)
    output->duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  _set_response_span_attributes(*span, *output);
  co_return std::move(*output);
}

otel::SpanGuard BaseDMInvoker::_build_invoke_span(const utils::TraceAttributes& trace_attributes,
                                                  const qorv_core::SpanContext& parent_span) const {
  const std::string name = model_name();
  otel::Attributes attributes =
      observability::invoke_span_attributes(trace_attributes, "decisions", _get_otel_provider_name(), name);
  auto tracer = observability::tracing::get_tracer();
  return otel::SpanGuard(tracer->start_span(name.empty() ? std::string("decisions") : "decisions " + name,
                                            otel::SpanKind::CLIENT, std::move(attributes), parent_span));
}

std::string BaseDMInvoker::_get_otel_provider_name() const {
  const std::string provider = model_provider();
  return std::string(zs::OTEL_PROVIDER_MAPPING.get(provider, provider));
}

void BaseDMInvoker::_set_response_span_attributes(otel::Span& span, const DMOutput& output) const {
  if (const utils::Value* provider = output.metadata.find(Key::PROVIDER); provider && provider->is_string())
    span.set_attribute(SpanAttribute::RESPONSE_PROVIDER_NAME, otel::AttributeValue(provider->as_string()));
  if (const utils::Value* byok = output.metadata.find(Key::IS_BYOK); byok && byok->is_bool())
    span.set_attribute(SpanAttribute::RESPONSE_IS_BYOK, otel::AttributeValue(byok->as_bool()));
  if (!output.token_usage) return;
  span.set_attribute(SpanAttribute::USAGE_INPUT_TOKENS, otel::AttributeValue(output.token_usage->input_tokens));
  span.set_attribute(SpanAttribute::USAGE_OUTPUT_TOKENS, otel::AttributeValue(output.token_usage->output_tokens));
}

// ---------------------------------------------------------------------------------------------
// Input preparation and checks

zs::DMInput BaseDMInvoker::_prepare_dm_input(zs::DMContent state, zs::DMQuestions questions,
                                                 const std::optional<utils::AnyMap>& hyperparameters,
                                                 const utils::TraceAttributes& trace_attributes) const {
  const utils::AnyMap& user_config = hyperparameters ? *hyperparameters : default_config_;
  std::vector<std::string> overlap;
  for (const auto& [key, value] : user_config)
    if (_builtin_config.contains(key)) overlap.push_back(key);
  if (!overlap.empty())
    _logger().warning("The following config keys will overwrite the builtin config: " +
                      qorv_core::pyrepr::text_set_repr(overlap) +
                      ". Please note that this may alter the behavior defined during init time.");
  utils::AnyMap merged = _builtin_config;
  for (const auto& [key, value] : user_config) merged.set(key, value);

  utils::AnyMap attributes;
  for (const auto& [key, value] : trace_attributes)
    attributes.set(key, std::visit([](const auto& v) { return utils::Value(v); }, value));

  zs::DMInput dm_input(std::move(state), std::move(questions), std::move(merged), std::move(attributes));
  _validate_content(dm_input.state, false);
  for (const auto& [name, question] : dm_input.questions) {
    _validate_content(question.instructions, true);
    if (question.criteria) _validate_content(*question.criteria, true);
  }
  return dm_input;
}

void BaseDMInvoker::_validate_content(const utils::Value& content, bool is_question) const {
  if (auto attachment = zs::attachment_from_value(content)) {
    _validate_attachment(*attachment, is_question);
  } else if (content.is_map()) {
    for (const auto& [key, value] : content.as_map()) _validate_content(value, is_question);
  } else if (content.is_list()) {
    for (const auto& item : content.as_list()) _validate_content(item, is_question);
  }
}

void BaseDMInvoker::_validate_attachment(const zs::attachment::Attachment& content, bool is_question) const {
  const std::string class_name = quote(info_->class_name);
  const std::string location = is_question ? "question content" : "state content";
  const auto& inline_kinds = is_question ? info_->supported_question_attachments : info_->supported_state_attachments;
  const auto& url_kinds =
      is_question ? info_->supported_question_url_attachments : info_->supported_state_url_attachments;

  if (dynamic_cast<const zs::attachment::UploadedAttachment*>(&content) != nullptr)
    throw ZavodizodValueError("The " + class_name + " does not support uploaded attachments in " + location +
                              ". Remove the uploaded attachments or use an invoker that supports them.");

  const auto slash = content.mime_type.find('/');
  if (slash == std::string::npos) {
    const auto split_error = std::make_exception_ptr(qorv_core::ValueError("not enough values to unpack (expected 2, got 1)"));
    throw ZavodizodValueError("Attachment MIME type must have a valid type/subtype: " + quote(content.mime_type) +
                                  ". Provide a valid MIME type such as 'image/png' and retry.",
                              {.debug_info = {}, .error = split_error});
  }
  const std::string top_level = content.mime_type.substr(0, slash);
  const std::string kind =
      constants::is_document_mime_type(top_level) ? std::string(zs::AttachmentType::DOCUMENT.str()) : top_level;

  if (dynamic_cast<const zs::attachment::URLAttachment*>(&content) != nullptr) {
    if (dm_invoker_base::kind_in(url_kinds, kind)) return;
    throw ZavodizodValueError("Unsupported URL attachment type in " + location + ": " + kind +
                              ". Supported types: " + dm_invoker_base::kinds_text(url_kinds) +
                              ". Use a supported URL attachment type and retry.");
  }
  if (inline_kinds.empty())
    throw ZavodizodValueError("The " + class_name + " does not support attachments in " + location + ": " +
                              content.repr() + ". Remove the attachments or use an invoker that supports them.");
  if (dm_invoker_base::kind_in(inline_kinds, kind)) return;
  throw ZavodizodValueError("Unsupported attachment type in " + location + ": " + kind +
                            ". Supported types: " + dm_invoker_base::kinds_text(inline_kinds) +
                            ". Use a supported attachment type and retry.");
}

// ---------------------------------------------------------------------------------------------
// Formatting and output assembly

utils::Value BaseDMInvoker::_format_state(const zs::DMContent& state) const { return state; }

utils::Value BaseDMInvoker::_format_questions(const zs::DMQuestions& questions) const {
  utils::AnyMap formatted;
  for (const auto& [name, question] : questions) formatted.set(name, _format_question(name, question));
  return formatted;
}

utils::Value BaseDMInvoker::_format_question(const std::string& /*name*/, const zs::DMQuestion& question) const {
  return utils::Value::object(std::make_shared<zs::DMQuestion>(question));
}

DMOutput BaseDMInvoker::_process_output(const boost::json::value& response) const {
  std::exception_ptr error;
  try {
    zs::DMAnswers answers = _process_answers(response);
    std::optional<zs::TokenUsage> usage = _process_usage(response);
    utils::AnyMap metadata = _process_metadata(response);
    return DMOutput(std::move(answers), std::move(usage), std::nullopt, std::move(metadata));
  } catch (...) {
    error = std::current_exception();
  }
  throw exceptions::InvokerRuntimeError(
      {.message = "The decision model returned output that could not be parsed. Retry the request.",
       .class_name = info_->class_name,
       .debug_info = {},
       .error = error});
}

zs::DMAnswers BaseDMInvoker::_process_answers(const boost::json::value& /*response*/) const {
  throw exceptions::ZavodizodNotImplementedError();
}

std::optional<zs::TokenUsage> BaseDMInvoker::_process_usage(const boost::json::value& /*response*/) const {
  return std::nullopt;
}

utils::AnyMap BaseDMInvoker::_process_metadata(const boost::json::value& /*response*/) const { return {}; }

}  // namespace qorv_zavodizod::dm_invoker
