/*
 * Embeds content through Google's GenAI client, for both the Gemini API and Vertex AI. The
 * constructor merges the caller's client parameters, the timeout and the sign-in values into one
 * map, which later decides the reported provider name and configures the client of each attempt.
 * The base pipeline calls _format_content once to turn items into JSON, then _invoke for each
 * attempt to send them.
 */
#include "qorv_zavodizod/em_invoker/google_em_invoker.hpp"

#include "em_provider_descriptor.hpp"
#include "provider_clients/google/client.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/otel.hpp"
#include "qorv_zavodizod/utils/google.hpp"
#include "qorv_zavodizod/em_invoker/schema/google.hpp"

namespace qorv_zavodizod::em_invoker {

namespace json = boost::json;
using qorv_core::Task;

namespace google_em_invoker {

std::shared_ptr<BaseEMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "GoogleEMInvoker()");
  GoogleEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  o.credentials_path = in.optional_text("credentials_path");
  o.credentials_info = in.optional_map("credentials_info");
  o.project_id = in.optional_text("project_id");
  // Assigned only when given, so the default location in Options survives a missing setting.
  if (auto location = in.optional_text("location")) o.location = std::move(*location);
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = read_em_base_options(in);
  in.finish();
  return GoogleEMInvoker::create(std::move(o));
}

// Python truth of a client parameter.
bool truthy(const utils::Value* v) {
  // A parameter that was never set arrives as a null pointer and counts as false. As in Python, 0
  // and empty text, lists or maps are false, while the text "0" is true.
  if (v == nullptr || v->is_null()) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->as_number() != 0.0;
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_list()) return !v->as_list().empty();
  if (v->is_map()) return !v->as_map().empty();
  return true;
}

}  // namespace google_em_invoker

// The row points to build, so the builder can create this invoker from named settings without
// knowing its class.
std::vector<EMProviderDescriptor> google_em_provider_rows() {
  return {{schema::ModelProvider::GOOGLE, "GoogleEMInvoker", &google_em_invoker::build,
           provider_clients::google::API_KEY_ENV, provider_clients::KeyReader::client,
           provider_clients::google::GENAI_BASE_URL}};
}

// Static because the constructor passes it to the base class before the object itself exists; the
// local is initialised once, on first use.
const EMClassInfo& GoogleEMInvoker::static_class_info() {
  static const EMClassInfo info{
      .class_name = "GoogleEMInvoker",
      .supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::DOCUMENT,
                                schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO}};
  return info;
}

GoogleEMInvoker::GoogleEMInvoker(Options options)
    : BaseEMInvoker(static_class_info(), schema::ModelId{schema::ModelProvider::GOOGLE, options.model_name, std::nullopt},
                    std::move(options.base)) {
  using schema::google::Key;
  // Only options.base was moved from above, so the other options can still be read here. The
  // prefix test also accepts longer names that begin with the multimodal model's name.
  _mix_modalities = options.model_name.starts_with(GOOGLE_MULTIMODAL_EMBEDDING_MODEL);
  // A copy: the caller's map never receives credentials.
  client_params_ = options.model_kwargs.value_or(utils::AnyMap{});
  // The timeout comes from the base class's retry configuration, which is already set up when this
  // body runs.
  const std::optional<double> timeout = retry_config().timeout;
  utils::Value timeout_ms = nullptr;
  // A missing timeout and a timeout of 0 both leave the value null, so 0 is not sent on as a limit
  // of zero milliseconds.
  if (timeout && *timeout != 0.0) timeout_ms = *timeout * static_cast<double>(constants::SECONDS_TO_MILLISECONDS);
  // Set after model_kwargs was copied in, so an HTTP options entry from the caller is replaced as
  // a whole, not merged.
  client_params_.set(std::string(Key::HTTP_OPTIONS), utils::AnyMap{{std::string(Key::TIMEOUT), timeout_ms}});
  const utils::AnyMap auth = utils::build_google_auth_params(options.api_key, options.credentials_path,
                                                             options.credentials_info, options.project_id,
                                                             options.location);
  // Written last, so the sign-in values win over entries of the same name in model_kwargs.
  for (const auto& [key, value] : auth) client_params_.set(key, value);
}

std::shared_ptr<GoogleEMInvoker> GoogleEMInvoker::create(Options options) {
  return std::make_shared<GoogleEMInvoker>(std::move(options));
}

std::string GoogleEMInvoker::_get_otel_provider_name() const {
  // Reads the merged map, so the flag counts whether it came from the sign-in values or from
  // model_kwargs.
  return std::string(google_em_invoker::truthy(client_params_.find(schema::google::Key::VERTEXAI))
                         ? schema::OTelProvider::GOOGLE_VERTEXAI
                         : schema::OTelProvider::GOOGLE_GENAI);
}

// Yields one JSON value per item, which the pipeline relies on when it compares the number of
// vectors with the number of inputs. A tuple becomes a single array of its parts, so it counts as
// one input.
std::vector<FormattedContent> GoogleEMInvoker::_format_content(std::vector<EMContent> content) const {
  std::vector<FormattedContent> out;
  out.reserve(content.size());
  for (const auto& item : content) {
    if (const auto* tuple = std::get_if<std::vector<EMContentPart>>(&item)) {
      json::array parts;
      parts.reserve(tuple->size());
      for (const auto& part : *tuple) parts.push_back(_parse_content(part));
      out.emplace_back(json::value(std::move(parts)));
    } else if (const auto* text = std::get_if<std::string>(&item)) {
      out.emplace_back(_parse_content(*text));
    } else {
      out.emplace_back(_parse_content(std::get<schema::AttachmentPtr>(item)));
    }
  }
  return out;
}

json::value GoogleEMInvoker::_parse_attachment(const schema::Attachment& content) const {
  // The nested braces build an object within an object: inlineData holds mimeType and data, the
  // latter as base64 text because JSON cannot carry raw bytes.
  return json::object{{"inlineData", {{"mimeType", content.mime_type}, {"data", content.to_base64()}}}};
}

json::value GoogleEMInvoker::_parse_text(const std::string& content) const { return json::value(content); }

Task<std::vector<Vector>> GoogleEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                   const JsonObject& hyperparameters) {
  // No input means no vectors, without a client or a request; the pipeline's count check then
  // compares 0 with 0.
  if (content.empty()) co_return std::vector<Vector>{};
  // A client per attempt; signing in is cached per credentials, so this costs no token request.
  auto client = provider_clients::google::GenAIClient::from_kwargs(client_params_);
  json::array contents;
  contents.reserve(content.size());
  // std::get throws if an item holds another alternative; _format_content above produces only JSON
  // values.
  for (const auto& item : content) contents.push_back(std::get<json::value>(item));
  // The client and contents are locals of this coroutine, so they stay alive until the awaited
  // request ends.
  co_return co_await client->embed_content(model_name(), contents, hyperparameters);
}

}  // namespace qorv_zavodizod::em_invoker
