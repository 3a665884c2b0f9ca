// BaseEMInvoker: construction, settings and the content stages before the provider call.
#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "qorv_zavodizod/schema/otel.hpp"

namespace qorv_zavodizod::em_invoker {

using exceptions::ZavodizodValueError;
using qorv_core::pyrepr::quote;
using schema::AttachmentPtr;

// `info` is kept by address and must outlive the invoker, so subclasses pass a static object. The
// translator is built from the stored model id, since the parameter has been moved from by then;
// _model_id must therefore stay declared before _translator.
BaseEMInvoker::BaseEMInvoker(const EMClassInfo& info, schema::ModelId model_id, EMInvokerOptions options)
    : _model_id(std::move(model_id)),
      _supported_attachments(info.supported_attachments),
      _mix_modalities(info.mix_modalities),
      _translator(_model_id.provider, info.class_name),
      info_(&info) {
  // An empty map counts as not given and leaves the member at its initial value.
  if (options.default_hyperparameters && !options.default_hyperparameters->empty())
    default_hyperparameters_ = std::move(*options.default_hyperparameters);
  qorv_core::RetryConfig retry_config = _build_retry_config(options.retry_config);
  truncation_config_ = _build_truncation_config(options.truncation_config);
  vector_fuser_ = _build_vector_fuser(options.vector_fuser);
  content_policy_ = _build_content_policy(options.content_policy);
  logger_ = qorv_core::LoggerManager{}.get_logger(info.class_name);

  // The warning does not end the handling: the configuration is still read below, so a map goes
  // through model_validate even when the class has no persistent client.
  const bool client_config_given = !std::holds_alternative<std::monostate>(options.client_config);
  if (client_config_given && !info.persistent_client)
    logger_->warning("client_config is not supported by " + quote(info.class_name) + ". Ignoring client_config.");
  // A null record and an empty map both fall through to the default, so client_config_ is set on
  // every path.
  if (const auto* record = std::get_if<schema::ClientConfig::Ptr>(&options.client_config); record && *record)
    client_config_ = *record;
  else if (const auto* map = std::get_if<utils::AnyMap>(&options.client_config); map && !map->empty())
    client_config_ = schema::ClientConfig::model_validate(*map);
  else
    client_config_ = schema::ClientConfig::create();

  // The caller's record keeps its own list; this invoker's copy ends with its translator.
  std::vector<qorv_core::ErrorTranslator> translators = retry_config.error_translators;
  // The caller's translators stay ahead of this invoker's own. Adding to a copied list also keeps
  // a retry record that several invokers share from collecting a translator from each of them.
  translators.emplace_back(_translator);
  retry_config_ = retry_config.with_error_translators(std::move(translators));
}

BaseEMInvoker::~BaseEMInvoker() = default;

// Hands keep_alive a shared pointer to this object along with the release task, so that the
// invoker can outlast the caller's last reference. For an object not owned by a shared_ptr the
// lock gives null.
qorv_core::Task<void> BaseEMInvoker::release_resources() {
  return qorv_core::keep_alive(weak_from_this().lock(), _release_resources());
}

// The default for invokers that hold nothing to release.
qorv_core::Task<void> BaseEMInvoker::_release_resources() { co_return; }

// ---- construction helpers

qorv_core::RetryConfig BaseEMInvoker::_build_retry_config(const RetryConfigArg& retry_config) {
  // Delegates to the language-model invoker, so both kinds of invoker follow the same rules for
  // retry settings.
  return lm_invoker::BaseLMInvoker::_build_retry_config(retry_config);
}

std::optional<schema::TruncationConfig> BaseEMInvoker::_build_truncation_config(
    const TruncationConfigArg& truncation_config) {
  // A ready record is copied as it is, while a map is validated first. No value at all becomes
  // nullopt, which CohereEMInvoker checks before it logs its truncation notice.
  if (const auto* record = std::get_if<schema::TruncationConfig>(&truncation_config)) return *record;
  if (const auto* map = std::get_if<utils::AnyMap>(&truncation_config))
    return schema::TruncationConfig::model_validate(*map);
  return std::nullopt;
}

// Accepts a ready fuser, an enumerator, a type name or a map. A map must have a string under
// "type"; its remaining entries become the fuser's arguments. Given {"type": "sum"}, it builds the
// sum fuser with an empty argument map.
std::shared_ptr<BaseVectorFuser> BaseEMInvoker::_build_vector_fuser(const VectorFuserArg& vector_fuser) {
  if (const auto* fuser = std::get_if<std::shared_ptr<BaseVectorFuser>>(&vector_fuser)) return *fuser;
  if (const auto* type = std::get_if<schema::VectorFuserType>(&vector_fuser)) return build_vector_fuser(*type);
  if (const auto* text = std::get_if<std::string>(&vector_fuser)) return build_vector_fuser(*text);
  if (const auto* map = std::get_if<utils::AnyMap>(&vector_fuser)) {
    // Works on a copy, because "type" is erased below and the caller's map must stay whole.
    utils::AnyMap kwargs = *map;
    const utils::Value* type = kwargs.find("type");
    if (type == nullptr)
      throw ZavodizodValueError(
          "Missing the 'type' key in the vector fuser configuration. Add the 'type' key and retry.");
    if (!type->is_string())
      throw ZavodizodValueError("Invalid vector fuser type: " + type->repr() +
                                ". Valid options: {'average', 'sum'}. Use one of the valid options and retry.");
    // Copied out before the erase: `type` points into kwargs and dangles once its entry is gone.
    const std::string type_text = type->as_string();
    kwargs.erase("type");
    return build_vector_fuser(type_text, kwargs);
  }
  // Null means that no fuser is set, which _validate_content tests before it lets multi-part items
  // through.
  return nullptr;
}

schema::ContentPolicy::Ptr BaseEMInvoker::_build_content_policy(const ContentPolicyArg& content_policy) {
  return lm_invoker::BaseLMInvoker::_build_content_policy(content_policy);
}

// A provider without an entry in the mapping is reported under its own name.
std::string BaseEMInvoker::_get_otel_provider_name() const {
  const std::string provider = model_provider();
  return std::string(schema::OTEL_PROVIDER_MAPPING.get(provider, provider));
}

// ---- validation and content policy

std::string attachment_type_of(std::string_view mime_type) {
  // Exactly one slash is required, so "image" and "image/png/x" both throw, while "image/png"
  // gives "image".
  const std::size_t slash = mime_type.find('/');
  if (slash == std::string_view::npos || mime_type.find('/', slash + 1) != std::string_view::npos)
    throw qorv_core::ValueError(fmt::format("The MIME type {} is not of the form type/subtype.", quote(mime_type)));
  // Only the part before the slash is compared. A top-level type listed as a document type is
  // reported as a document, and any other is returned as it stands.
  const std::string_view top = mime_type.substr(0, slash);
  for (std::string_view document : constants::DOCUMENT_MIME_TYPES)
    if (top == document) return std::string(schema::AttachmentType::DOCUMENT.value());
  return std::string(top);
}

// Checks that concern the whole input run first, so a class without attachment support reports all
// direct attachments in one message. The type of each item or part is checked afterwards.
void BaseEMInvoker::_validate_content(const std::vector<EMContent>& content) const {
  std::vector<std::string> attachments;
  bool has_tuple = false;
  for (const auto& item : content) {
    // Only attachments that stand alone are collected here; those inside a multi-part item are
    // checked one by one further down. A null pointer is written as "None" rather than
    // dereferenced.
    if (const auto* attachment = std::get_if<AttachmentPtr>(&item))
      attachments.push_back(*attachment ? (*attachment)->repr() : std::string("None"));
    has_tuple = has_tuple || std::holds_alternative<std::vector<EMContentPart>>(item);
  }
  if (_supported_attachments.empty() && !attachments.empty())
    throw ZavodizodValueError("The " + quote(class_name()) + " does not support attachments: " +
                              qorv_core::pyrepr::list_repr(attachments) +
                              ". Remove the attachments or use an invoker that supports them.");
  // A multi-part item passes when the class can mix modalities itself or when a fuser is there to
  // combine the vectors of its parts.
  if (!_mix_modalities && !vector_fuser_ && has_tuple)
    throw ZavodizodValueError("The " + quote(class_name()) +
                              " does not support mixed modalities. Provide a vector fuser to embed mixed modality "
                              "contents and retry.");
  for (const auto& item : content) {
    if (const auto* parts = std::get_if<std::vector<EMContentPart>>(&item)) {
      for (const auto& part : *parts) _validate_content_type(part);
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      _validate_content_type(*text);
    } else {
      _validate_content_type(std::get<AttachmentPtr>(item));
    }
  }
}

// Text is accepted at once. An attachment must be non-null and have a type from the supported
// list; with an empty list every attachment is refused, and the message gives the supported types
// as "None".
void BaseEMInvoker::_validate_content_type(const EMContentPart& content) const {
  if (std::holds_alternative<std::string>(content)) return;
  const AttachmentPtr& attachment = std::get<AttachmentPtr>(content);
  // Has to come before the MIME type is read, which dereferences the pointer.
  if (!attachment)
    throw ZavodizodValueError(
        "Content must be a string or Attachment. Invalid content: None. Pass a string or an Attachment and retry.");
  const std::string type = attachment_type_of(attachment->mime_type);
  for (const auto& supported : _supported_attachments)
    if (supported.value() == type) return;
  std::string supported_text;
  for (const auto& supported : _supported_attachments) {
    if (!supported_text.empty()) supported_text += ", ";
    supported_text += supported.value();
  }
  throw ZavodizodValueError("Unsupported attachment type: " + type + ". Supported types: " +
                            (supported_text.empty() ? std::string("None") : supported_text) +
                            ". Use a supported attachment type and retry.");
}

// Takes the list by value and replaces each item with the policy's result in the same position, so
// count and order stay the same. Without a policy the content is returned unchanged.
std::vector<EMContent> BaseEMInvoker::_enforce_content_policy(std::vector<EMContent> content) const {
  if (!content_policy_) return content;
  for (auto& item : content) item = content_policy_->enforce(item);
  return content;
}

// ---- parse hooks

boost::json::value BaseEMInvoker::_parse_content(const EMContentPart& content) const {
  // Sends one part to the hook for its kind. The attachment pointer is dereferenced without a null
  // check, so content must have passed _validate_content_type first.
  if (const auto* text = std::get_if<std::string>(&content)) return _parse_text(*text);
  const AttachmentPtr& attachment = std::get<AttachmentPtr>(content);
  // URL attachments are tested first because they are attachments too and would otherwise end up
  // in the general hook.
  if (const auto* url = dynamic_cast<const schema::attachment::URLAttachment*>(attachment.get()))
    return _parse_url_attachment(*url);
  return _parse_attachment(*attachment);
}

// This hook and the two below refuse their kind of content by default, so a subclass that sends
// its items through _parse_content must override the hook for each kind it wants to accept.
boost::json::value BaseEMInvoker::_parse_url_attachment(const schema::attachment::URLAttachment& /*content*/) const {
  throw ZavodizodValueError("URL attachments are not supported. Use a supported content type and retry.");
}

boost::json::value BaseEMInvoker::_parse_attachment(const schema::Attachment& /*content*/) const {
  throw ZavodizodValueError("Attachments are not supported here. Use a supported content type and retry.");
}

boost::json::value BaseEMInvoker::_parse_text(const std::string& /*content*/) const {
  throw ZavodizodValueError("Text is not supported here. Use a supported content type and retry.");
}

// The default wraps each item without changing it, so _invoke receives EMContent and does its own
// parsing. An override may return ready JSON instead, provided that the matching _invoke accepts
// it, as the Bedrock one does.
std::vector<FormattedContent> BaseEMInvoker::_format_content(std::vector<EMContent> content) const {
  std::vector<FormattedContent> formatted;
  formatted.reserve(content.size());
  for (auto& item : content) formatted.emplace_back(std::move(item));
  return formatted;
}

// Passes everything through. The flag for list input is there for overrides such as the Bedrock
// one, which uses it to tell documents from queries.
JsonObject BaseEMInvoker::_format_hyperparameters(JsonObject hyperparameters, bool /*is_list_input*/) const {
  return hyperparameters;
}

}  // namespace qorv_zavodizod::em_invoker
