/*
 * Embeds texts and images through Jina's embeddings endpoint, sending the whole batch in one
 * request. _invoke() turns each item into a small JSON object, merges the caller's parameters into
 * the body, posts it and reads one vector from each entry of the reply's "data" list. Images are
 * accepted only for models named in jina_multimodal_models(), which the constructor looks up once.
 * Extra model_kwargs are kept as JSON because they belong to the request body, not to the HTTP
 * client.
 */
#include "qorv_zavodizod/em_invoker/jina_em_invoker.hpp"

#include "em_provider_descriptor.hpp"
#include "embedding_http.hpp"
#include "provider_clients/api_client.hpp"
#include "provider_clients/api_key.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"

namespace qorv_zavodizod::em_invoker {

namespace json = boost::json;
using qorv_core::Task;

namespace jina_em_invoker {

struct Key {
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view EMBEDDING = "embedding";
  static constexpr std::string_view EMBEDDINGS = "embeddings";
  static constexpr std::string_view IMAGE = "image";
  static constexpr std::string_view INPUT = "input";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view TEXT = "text";
};

std::shared_ptr<BaseEMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "JinaEMInvoker()");
  JinaEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  // Assigned only when given, so the default that Options carries for base_url survives.
  if (auto url = in.optional_text("base_url")) o.base_url = std::move(*url);
  // Converted to JSON here because _invoke() copies the entries straight into the request body.
  if (auto kwargs = in.optional_map("model_kwargs")) o.model_kwargs = kwargs->to_json();
  o.base = read_em_base_options(in);
  in.finish();
  return JinaEMInvoker::create(std::move(o));
}

// The vector of one result item: "embedding" unless absent, null or empty, else "embeddings".
std::optional<Vector> item_vector(const json::value& item) {
  const auto* object = item.if_object();
  if (object == nullptr) return std::nullopt;
  const json::value* embedding = object->if_contains(Key::EMBEDDING);
  // {"embedding": [], "embeddings": [0.1]} falls through to "embeddings", and so does a null
  // "embedding". A value of another kind, such as a string, counts as usable and goes to
  // number_array() without trying "embeddings".
  const bool usable = embedding != nullptr && !embedding->is_null() &&
                      !(embedding->is_array() && embedding->get_array().empty());
  if (!usable) embedding = object->if_contains(Key::EMBEDDINGS);
  // Reached with null when "embedding" is unusable and "embeddings" is absent; the caller turns
  // the empty result into an error naming the item.
  if (embedding == nullptr) return std::nullopt;
  return embedding_http::number_array(*embedding);
}

}  // namespace jina_em_invoker

std::vector<EMProviderDescriptor> jina_em_provider_rows() {
  return {{schema::ModelProvider::JINA, "JinaEMInvoker", &jina_em_invoker::build, JINA_API_KEY_ENV,
           provider_clients::KeyReader::invoker, constants::JINA_DEFAULT_URL}};
}

const std::set<std::string, std::less<>>& jina_multimodal_models() {
  // Names are matched exactly. A model that takes images must be listed here, or
  // _parse_attachment() rejects its attachments.
  static const std::set<std::string, std::less<>> models{"jina-clip-v1", "jina-clip-v2", "jina-embeddings-v4"};
  return models;
}

const EMClassInfo& JinaEMInvoker::static_class_info() {
  static const EMClassInfo info{.class_name = "JinaEMInvoker",
                                .supported_attachments = {schema::AttachmentType::IMAGE}};
  return info;
}

JinaEMInvoker::JinaEMInvoker(Options options)
    : JinaEMInvoker(provider_clients::require_api_key(
                        options.api_key, {.name = JINA_API_KEY_ENV, .home_url = constants::JINA_DEFAULT_URL},
                        options.base_url),
                    std::move(options)) {}

// The base class is built first, so retry_config() is ready in the body. Only options.base is
// moved there, which leaves model_name, model_kwargs and base_url readable afterwards.
JinaEMInvoker::JinaEMInvoker(std::string api_key, Options options)
    : BaseEMInvoker(static_class_info(), schema::ModelId{schema::ModelProvider::JINA, options.model_name, std::nullopt},
                    std::move(options.base)),
      model_kwargs_(options.model_kwargs.value_or(JsonObject{})),
      is_multimodal_(jina_multimodal_models().contains(options.model_name)) {
  provider_clients::ErrorPolicy errors;
  errors.prefix = "jina.";
  // Transport failures reach the common table as the HTTP library raises them.
  errors.transport_errors_pass = true;
  client_ = embedding_http::make_client(std::move(options.base_url), retry_config().timeout,
                                        provider_clients::AuthPolicy::bearer(std::move(api_key)), std::move(errors),
                                        "Jina");
}

std::shared_ptr<JinaEMInvoker> JinaEMInvoker::create(Options options) {
  return std::make_shared<JinaEMInvoker>(std::move(options));
}

// The text "hi" becomes {"text": "hi"}, one entry of the request's "input" list.
json::value JinaEMInvoker::_parse_text(const std::string& content) const {
  return json::object{{jina_em_invoker::Key::TEXT, content}};
}

json::value JinaEMInvoker::_parse_attachment(const schema::Attachment& content) const {
  // Checked per attachment and not in the constructor, so a text-only model still works as long as
  // it is given text.
  if (!is_multimodal_)
    throw exceptions::ZavodizodValueError("The " + qorv_core::pyrepr::quote(model_name()) +
                                          " model does not support attachments. Pass text only or use a model "
                                          "that supports attachments.");
  // The image travels inside the JSON body as a data URL, so no separate upload is needed.
  return json::object{{jina_em_invoker::Key::IMAGE, content.to_data_url()}};
}

Task<std::vector<Vector>> JinaEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                 const JsonObject& hyperparameters) {
  using jina_em_invoker::Key;
  json::array input;
  input.reserve(content.size());
  for (const auto& item : content) {
    // Throws std::bad_variant_access if the item is not an EMContent. The two branches below then
    // accept a lone text or a lone attachment, and anything else is refused before a request is
    // sent.
    const auto& em = std::get<EMContent>(item);
    if (const auto* text = std::get_if<std::string>(&em))
      input.push_back(_parse_content(*text));
    else if (const auto* attachment = std::get_if<schema::AttachmentPtr>(&em))
      input.push_back(_parse_content(*attachment));
    else
      throw exceptions::ZavodizodValueError("The JinaEMInvoker embeds one text or image per item. Provide a vector "
                                            "fuser to embed mixed modality contents and retry.");
  }
  JsonObject body;
  body[Key::MODEL] = model_name();
  body[Key::INPUT] = std::move(input);
  // Later writes win: model and input first, then hyperparameters, then model_kwargs_. With
  // "dimensions" 256 in hyperparameters and 512 in model_kwargs_, the body carries 512. Swapping
  // the two loops would reverse that.
  for (const auto& entry : hyperparameters) body[entry.key()] = entry.value();
  for (const auto& entry : model_kwargs_) body[entry.key()] = entry.value();

  // The body goes as built: no member is read as a request option.
  const json::value reply = co_await client_->post_json("/embeddings", {}, &body);
  // A reply that is not a JSON object and an object without "data" both leave data null, so one
  // check covers the two cases.
  const json::object* object = reply.if_object();
  const json::value* data = object ? object->if_contains(Key::DATA) : nullptr;
  // data is dereferenced right after this, so the code relies on throw_missing_vector() not
  // returning.
  if (data == nullptr) embedding_http::throw_missing_vector(class_name());
  if (!data->is_array())
    embedding_http::throw_missing_vector(class_name(), "The Jina reply's \"data\" is not a list. Try again later.");
  std::vector<Vector> vectors;
  vectors.reserve(data->get_array().size());
  // Vectors are kept in the order of "data". The number in the error is the zero-based position in
  // that list, and one bad entry fails the whole batch.
  for (std::size_t i = 0; i < data->get_array().size(); ++i) {
    auto vector = jina_em_invoker::item_vector(data->get_array()[i]);
    if (!vector)
      embedding_http::throw_missing_vector(
          class_name(), "The Jina reply holds no embedding vector for item " + std::to_string(i) + ". Try again later.");
    vectors.push_back(std::move(*vector));
  }
  co_return vectors;
}

}  // namespace qorv_zavodizod::em_invoker
