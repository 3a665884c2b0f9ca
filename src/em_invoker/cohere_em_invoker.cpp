/*
 * Embeds texts and images through the Cohere v2 embed endpoint. The constructor settles the input
 * type, the base URL, the error names and the HTTP client, and works out from the model name
 * whether images are accepted. A call separates its items by modality, sends one request for each
 * modality in use and weaves the vectors back into input order. Building the request and checking
 * the reply both happen in one helper, which the single-modality and mixed paths share.
 */
#include "qorv_zavodizod/em_invoker/cohere_em_invoker.hpp"

#include "em_provider_descriptor.hpp"
#include "embedding_http.hpp"
#include "provider_clients/api_client.hpp"
#include "provider_clients/api_key.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/em_invoker/schema/cohere.hpp"

namespace qorv_zavodizod::em_invoker {

namespace json = boost::json;
using qorv_core::Task;

namespace cohere_em_invoker {

std::shared_ptr<BaseEMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "CohereEMInvoker()");
  CohereEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  o.base_url = in.optional_text("base_url");
  o.model_kwargs = in.optional_map("model_kwargs");
  if (auto input_type = in.optional_text("input_type")) o.input_type = std::move(*input_type);
  o.base = read_em_base_options(in);
  // Must follow the last read from the reader, including the common settings on the line above.
  in.finish();
  return CohereEMInvoker::create(std::move(o));
}

// Error kinds of the Cohere client, after "cohere.".
std::string_view status_kind(int status) noexcept {
  // The constructor hands this function to the error policy together with the prefix "cohere.", so
  // status 429 is reported as "cohere.errors.too_many_requests_error.TooManyRequestsError".
  switch (status) {
    case 400: return "errors.bad_request_error.BadRequestError";
    case 401: return "errors.unauthorized_error.UnauthorizedError";
    case 403: return "errors.forbidden_error.ForbiddenError";
    case 404: return "errors.not_found_error.NotFoundError";
    case 422: return "errors.unprocessable_entity_error.UnprocessableEntityError";
    case 429: return "errors.too_many_requests_error.TooManyRequestsError";
    case 498: return "errors.invalid_token_error.InvalidTokenError";
    case 499: return "errors.client_closed_request_error.ClientClosedRequestError";
    case 500: return "errors.internal_server_error.InternalServerError";
    case 501: return "errors.not_implemented_error.NotImplementedError";
    case 503: return "errors.service_unavailable_error.ServiceUnavailableError";
    case 504: return "errors.gateway_timeout_error.GatewayTimeoutError";
    // Any status not listed, such as 418, gets the general kind, which the constructor also uses
    // for timeouts, connection failures and validation errors.
    default: return "core.api_error.ApiError";
  }
}

constexpr std::string_view kTruncationNotice =
    "Auto truncation (END) is deprecated and will be removed in version 0.7. To keep truncation behavior, pass "
    "either:\n"
    "  1. truncation_config=TruncationConfig(...), or\n"
    "  2. default_hyperparameters={'truncate': 'END'}\n"
    "In 0.7, inputs exceeding token limits will raise an error instead of being silently truncated.";

}  // namespace cohere_em_invoker

std::vector<EMProviderDescriptor> cohere_em_provider_rows() {
  return {{schema::ModelProvider::COHERE, "CohereEMInvoker", &cohere_em_invoker::build, COHERE_API_KEY_ENV,
           provider_clients::KeyReader::invoker, COHERE_DEFAULT_URL}};
}

// Must outlive every invoker, because the base class keeps a pointer to it; a function-local
// static does. Images are allowed for the class as a whole, and _parse_attachment narrows that
// down by model.
const EMClassInfo& CohereEMInvoker::static_class_info() {
  static const EMClassInfo info{.class_name = "CohereEMInvoker",
                                .supported_attachments = {schema::AttachmentType::IMAGE}};
  return info;
}

CohereEMInvoker::CohereEMInvoker(Options options)
    : BaseEMInvoker(static_class_info(), schema::ModelId{schema::ModelProvider::COHERE, options.model_name, std::nullopt},
                    std::move(options.base)) {
  using schema::cohere::Key;
  // The returned value is not kept; the text itself is stored and later sent.
  schema::cohere::CohereInputType::from_string(options.input_type);
  input_type_ = std::move(options.input_type);

  // The URL is settled in rising priority: the built-in default, then the one in model_kwargs,
  // then the direct base_url option. With all three present, the direct option wins.
  std::string base_url(COHERE_DEFAULT_URL);
  if (options.model_kwargs) {
    utils::SettingsReader in(*options.model_kwargs, "CohereEMInvoker() model_kwargs");
    if (auto url = in.optional_text(Key::BASE_URL.value())) base_url = std::move(*url);
    // Replaced by the retry configuration's timeout.
    in.take(Key::TIMEOUT.value());
    in.finish();
  }
  // Done after model_kwargs has been read, so that this option has the last word.
  if (options.base_url) base_url = std::move(*options.base_url);
  provider_clients::ErrorPolicy errors;
  errors.prefix = "cohere.";
  errors.status_kind = &cohere_em_invoker::status_kind;
  errors.timeout_kind = "core.api_error.ApiError";
  errors.connection_kind = "core.api_error.ApiError";
  errors.validation_kind = "core.api_error.ApiError";
  // As the SDK over its HTTP library: transport failures reach the common table unwrapped.
  errors.transport_errors_pass = true;
  // The client needs its own copy. Arguments are evaluated in no fixed order, and require_api_key
  // reads base_url in the same call, so moving base_url itself could leave that function with an
  // emptied string.
  std::string url = base_url;
  client_ = embedding_http::make_client(
      std::move(url), retry_config().timeout,
      provider_clients::AuthPolicy::bearer(provider_clients::require_api_key(
          options.api_key, {.name = COHERE_API_KEY_ENV, .home_url = COHERE_DEFAULT_URL}, base_url)),
      std::move(errors), "Cohere");
  const std::string name = model_name();
  // One matching ending is enough, and the flag never goes back to false. The test looks at the
  // end of the name only, so a version in the middle does not count.
  for (std::string_view ending : MULTIMODAL_MODEL_VERSION) is_multimodal_ = is_multimodal_ || name.ends_with(ending);
}

std::shared_ptr<CohereEMInvoker> CohereEMInvoker::create(Options options) {
  return std::make_shared<CohereEMInvoker>(std::move(options));
}

const std::string& CohereEMInvoker::base_url() const { return client_->base_url(); }

// Replaces any input type among the caller's hyperparameters with the one fixed at construction.
// Unlike the Bedrock invoker, it ignores whether the input was a list, so documents and queries
// need separately configured invokers.
JsonObject CohereEMInvoker::_format_hyperparameters(JsonObject hyperparameters, bool) const {
  hyperparameters[schema::cohere::Key::INPUT_TYPE.value()] = input_type_;
  return hyperparameters;
}

// The image travels inside the JSON body as a data URL, so no separate upload is needed.
json::value CohereEMInvoker::_parse_attachment(const schema::Attachment& content) const {
  if (!is_multimodal_)
    throw exceptions::ZavodizodValueError("The " + qorv_core::pyrepr::quote(model_name()) +
                                          " model does not support attachments. Pass text only or use a model "
                                          "that supports attachments.");
  return json::value(content.to_data_url());
}

Task<std::vector<Vector>> CohereEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                   const JsonObject& hyperparameters) {
  // Returns before the truncation notice, so an empty call neither logs nor sends anything.
  if (content.empty()) co_return std::vector<Vector>{};
  // The notice is skipped as soon as the caller has made a choice, either by a truncation
  // configuration or by a truncate hyperparameter.
  if (!truncation_config() && !hyperparameters.contains(schema::cohere::Key::TRUNCATE.value()))
    _logger().warning(cohere_em_invoker::kTruncationNotice);
  // Texts first, then images, each in input order; `is_image` remembers every item's modality.
  json::array texts;
  json::array images;
  std::vector<bool> is_image;
  is_image.reserve(content.size());
  for (const auto& formatted : content) {
    // Relies on the default _format_content, which wraps items unchanged. An item already turned
    // into JSON would make std::get throw.
    const EMContent& item = std::get<EMContent>(formatted);
    if (const auto* text = std::get_if<std::string>(&item)) {
      texts.push_back(json::value(*text));
      is_image.push_back(false);
    } else {
      is_image.push_back(true);
    }
  }
  for (const auto& formatted : content)
    if (const auto* attachment = std::get_if<schema::AttachmentPtr>(&std::get<EMContent>(formatted)))
      images.push_back(_parse_attachment(**attachment));

  // With one modality the request already follows input order, so the reply can be returned as it
  // is.
  if (texts.empty() || images.empty()) co_return co_await embed(std::move(texts), std::move(images), hyperparameters);
  // A mixed call: one request per modality, vectors back in the items' order.
  const std::size_t text_count = texts.size();
  const std::size_t image_count = images.size();
  // The image request starts only after the text request has succeeded, so a failure in the first
  // saves the second.
  std::vector<Vector> text_vectors = co_await embed(std::move(texts), json::array{}, hyperparameters);
  std::vector<Vector> image_vectors = co_await embed(json::array{}, std::move(images), hyperparameters);
  // The merge below indexes both lists by the number of inputs, so a short reply would make it
  // read past the end of a list.
  if (text_vectors.size() != text_count || image_vectors.size() != image_count)
    embedding_http::throw_missing_vector(class_name(), "The Cohere reply has another number of vectors than inputs. "
                                                       "Try again later.");
  std::vector<Vector> vectors;
  vectors.reserve(is_image.size());
  std::size_t t = 0;
  std::size_t i = 0;
  // Each list has its own cursor. For text A, image B, text C the flags are {false, true, false},
  // so the result is text_vectors[0], image_vectors[0], text_vectors[1].
  for (bool image : is_image) vectors.push_back(std::move(image ? image_vectors[i++] : text_vectors[t++]));
  co_return vectors;
}

// Sends a single request and returns the vectors in the order the service lists them. It does not
// compare their number with the inputs; the mixed path does that itself.
Task<std::vector<Vector>> CohereEMInvoker::embed(json::array texts, json::array images,
                                                 const JsonObject& hyperparameters) {
  // Only the modality in use is sent (the service refuses an empty list).
  JsonObject body;
  if (!texts.empty()) body["texts"] = std::move(texts);
  if (!images.empty()) body["images"] = std::move(images);
  body["model"] = model_name();
  for (const auto& entry : hyperparameters) {
    const std::string_view key = entry.key();
    // These fields are already in the body, and copying a hyperparameter of the same name would
    // silently replace the input or the model. The error comes before anything is sent.
    if (key == "texts" || key == "images" || key == "model")
      throw exceptions::ZavodizodValueError("The hyperparameter " + qorv_core::pyrepr::quote(key) +
                                            " is set by the invoker. Remove it and retry.");
    body[key] = entry.value();
  }
  // Only float vectors are read.
  if (!body.contains("embedding_types")) body["embedding_types"] = json::array{"float"};
  JsonObject no_options;
  const json::value reply =
      client_->parse_reply(co_await client_->send(client_->prepare("POST", "/v2/embed", &no_options, &body)));
  // Follows the path embeddings, then float, in a reply such as {"embeddings": {"float": [[0.1,
  // 0.2]]}}. Each step passes null on when a level is missing or has another type, so one check at
  // the end covers every case.
  const json::object* object = reply.if_object();
  const json::value* embeddings = object ? object->if_contains("embeddings") : nullptr;
  const json::object* by_type = embeddings ? embeddings->if_object() : nullptr;
  const json::value* floats = by_type ? by_type->if_contains("float") : nullptr;
  const json::array* list = floats ? floats->if_array() : nullptr;
  if (list == nullptr)
    embedding_http::throw_missing_vector(class_name(), "The Cohere reply has no float vectors. Try again later.");
  std::vector<Vector> vectors;
  vectors.reserve(list->size());
  for (const auto& v : *list) {
    // A single malformed entry fails the whole call, because leaving it out would shift every
    // later vector to the wrong input.
    auto vector = embedding_http::number_array(v);
    if (!vector) embedding_http::throw_missing_vector(class_name(), "A Cohere vector is not a list of numbers. "
                                                                    "Try again later.");
    vectors.push_back(std::move(*vector));
  }
  co_return vectors;
}

}  // namespace qorv_zavodizod::em_invoker
