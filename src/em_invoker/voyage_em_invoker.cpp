/*
 * Turns content into embedding vectors through the Voyage HTTP API. The constructor sets mode_
 * from the model name, and that mode then decides how content is formatted, whether attachments
 * are refused, which path and body member a request uses and how its reply is read.
 * _format_content makes JSON values of the shape that _invoke expects, so a change to one needs a
 * matching change to the other. Instances come from build, which reads a settings map, or from
 * create with ready Options.
 */
#include "qorv_zavodizod/em_invoker/voyage_em_invoker.hpp"

#include <fmt/format.h>

#include "em_provider_descriptor.hpp"
#include "embedding_http.hpp"
#include "provider_clients/api_client.hpp"
#include "provider_clients/api_key.hpp"
#include "provider_clients/openai/embeddings.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"

namespace qorv_zavodizod::em_invoker {

namespace json = boost::json;
using qorv_core::Task;

namespace voyage_em_invoker {

struct Key {
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view EMBEDDING = "embedding";
  static constexpr std::string_view ENABLE_AUTO_CHUNKING = "enable_auto_chunking";
  static constexpr std::string_view INPUT = "input";
  static constexpr std::string_view INPUTS = "inputs";
  static constexpr std::string_view INPUT_TYPE = "input_type";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TYPE = "type";
};

std::shared_ptr<BaseEMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "VoyageEMInvoker()");
  VoyageEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.api_key = in.optional_text("api_key");
  o.model_kwargs = in.optional_map("model_kwargs");
  // A null input type is a choice of its own (none is sent), not an absent setting.
  const bool input_type_given = in.has("input_type");
  // A text replaces the default that Options holds, an explicit null clears it, and an absent
  // setting leaves the default in place. Whether the text is a known input type is checked later,
  // in the constructor.
  if (auto input_type = in.take("input_type")) {
    if (!input_type->is_string()) in.wrong_type("input_type", "a text or None");
    o.input_type = input_type->as_string();
  } else if (input_type_given) {
    o.input_type.reset();
  }
  o.base = read_em_base_options(in);
  in.finish();
  return VoyageEMInvoker::create(std::move(o));
}

// Names the error kind for an HTTP status; the constructor installs it in the error policy beside
// the prefix "voyageai.error.". Unlisted statuses from 500 up, such as 520, count as ServerError,
// and other unlisted ones, such as 418, as APIError.
std::string_view status_kind(int status) noexcept {
  switch (status) {
    case 400:
    case 404:
    case 422:
      return "InvalidRequestError";
    case 401:
    case 403:
      return "AuthenticationError";
    case 429:
      return "RateLimitError";
    case 500:
      return "ServerError";
    case 502:
    case 503:
    case 504:
      return "ServiceUnavailableError";
    default:
      return status >= 500 ? "ServerError" : "APIError";
  }
}

// Python truth of a JSON value.
bool is_truthy(const json::value& v) {
  // Null, zero and empty texts, lists and objects are false. A non-empty text is true whatever it
  // says, so "false" and "0" are both true.
  switch (v.kind()) {
    case json::kind::null: return false;
    case json::kind::bool_: return v.get_bool();
    case json::kind::int64: return v.get_int64() != 0;
    case json::kind::uint64: return v.get_uint64() != 0;
    case json::kind::double_: return v.get_double() != 0.0;
    case json::kind::string: return !v.get_string().empty();
    case json::kind::array: return !v.get_array().empty();
    case json::kind::object: return !v.get_object().empty();
  }
  return false;
}

// Both attachment parsers treat whatever fails this test as an image. The comparison is
// case-sensitive.
bool is_video(std::string_view mime_type) { return mime_type.starts_with("video"); }

}  // namespace voyage_em_invoker

std::vector<EMProviderDescriptor> voyage_em_provider_rows() {
  return {{schema::ModelProvider::VOYAGE, "VoyageEMInvoker", &voyage_em_invoker::build, VOYAGE_API_KEY_ENV,
           provider_clients::KeyReader::invoker, VOYAGE_DEFAULT_URL}};
}

const EMClassInfo& VoyageEMInvoker::static_class_info() {
  static const EMClassInfo info{
      .class_name = "VoyageEMInvoker",
      .supported_attachments = {schema::AttachmentType::IMAGE, schema::AttachmentType::VIDEO}};
  return info;
}

VoyageEMInvoker::VoyageEMInvoker(Options options)
    : VoyageEMInvoker(provider_clients::require_api_key(
                          options.api_key, {.name = VOYAGE_API_KEY_ENV, .home_url = VOYAGE_DEFAULT_URL},
                          provider_clients::base_url_setting(options.model_kwargs, VOYAGE_DEFAULT_URL)),
                      std::move(options)) {}

VoyageEMInvoker::VoyageEMInvoker(std::string api_key, Options options)
    : BaseEMInvoker(static_class_info(), schema::ModelId{schema::ModelProvider::VOYAGE, options.model_name, std::nullopt},
                    std::move(options.base)) {
  std::string base_url(VOYAGE_DEFAULT_URL);
  if (options.model_kwargs) {
    utils::SettingsReader in(*options.model_kwargs, "VoyageEMInvoker() model_kwargs");
    if (auto url = in.optional_text("base_url")) base_url = std::move(*url);
    // Replaced: the invoker's retry configuration alone times and retries attempts.
    in.take("timeout");
    in.take("max_retries");
    in.finish();
  }
  // A null input type passes. The check sits in the constructor, so Options built by hand and
  // given to create meet it as well as those from build.
  if (options.input_type && *options.input_type != VoyageInputType::QUERY &&
      *options.input_type != VoyageInputType::DOCUMENT)
    throw qorv_core::ValueError(fmt::format("{} is not a valid VoyageInputType. Use 'query' or 'document'.",
                                            qorv_core::pyrepr::quote(*options.input_type)));
  input_type_ = std::move(options.input_type);
  provider_clients::ErrorPolicy errors;
  errors.prefix = "voyageai.error.";
  errors.status_kind = &voyage_em_invoker::status_kind;
  errors.timeout_kind = "Timeout";
  errors.validation_kind = "APIError";
  client_ = embedding_http::make_client(std::move(base_url), retry_config().timeout,
                                        provider_clients::AuthPolicy::bearer(std::move(api_key)), std::move(errors),
                                        "Voyage");
  // The prefix picks the mode: "voyage-multimodal-3" selects MULTIMODAL and "voyage-context-3"
  // CONTEXT, while another name leaves mode_ at its initial value.
  const std::string name = model_name();
  if (name.starts_with("voyage-multimodal")) {
    mode_ = VoyageEmbedMode::MULTIMODAL;
    _mix_modalities = true;
  } else if (name.starts_with("voyage-context")) {
    mode_ = VoyageEmbedMode::CONTEXT;
    // Empties the instance's own list; the shared class info still names images and videos.
    _supported_attachments.clear();
  }
}

std::shared_ptr<VoyageEMInvoker> VoyageEMInvoker::create(Options options) {
  return std::make_shared<VoyageEMInvoker>(std::move(options));
}

// In multimodal mode an item stays whole, as one {"content": [...]} value with its parts inside.
// In the other modes each part becomes a value of its own, so an item of two parts and an item of
// one give three values there and two in multimodal mode.
std::vector<FormattedContent> VoyageEMInvoker::_format_content(std::vector<EMContent> content) const {
  using voyage_em_invoker::Key;
  std::vector<FormattedContent> out;
  out.reserve(content.size());
  for (const auto& item : content) {
    json::array parts =
        embedding_http::parts_of(item, [this](const EMContentPart& part) { return _parse_content(part); });
    if (mode_ == VoyageEmbedMode::MULTIMODAL) {
      out.emplace_back(json::value(json::object{{Key::CONTENT, std::move(parts)}}));
    } else {
      for (auto& part : parts) out.emplace_back(std::move(part));
    }
  }
  return out;
}

// For "hi" the multimodal form is {"type": "text", "text": "hi"}; the other modes send the bare
// string "hi".
json::value VoyageEMInvoker::_parse_text(const std::string& content) const {
  using voyage_em_invoker::Key;
  if (mode_ != VoyageEmbedMode::MULTIMODAL) return json::value(content);
  return json::object{{Key::TYPE, Key::TEXT}, {Key::TEXT, content}};
}

// Both attachment parsers call this first, so standard and context models raise before a JSON part
// is built.
void VoyageEMInvoker::refuse_attachments() const {
  if (mode_ != VoyageEmbedMode::MULTIMODAL)
    throw exceptions::ZavodizodValueError("The " + qorv_core::pyrepr::quote(model_name()) +
                                          " model does not support attachments. Pass text only or use a model "
                                          "that supports attachments.");
}

json::value VoyageEMInvoker::_parse_attachment(const schema::Attachment& content) const {
  refuse_attachments();
  // The chosen name serves twice, as the value of "type" and as the key that holds the data URL.
  const std::string_view type = voyage_em_invoker::is_video(content.mime_type) ? "video_base64" : "image_base64";
  return json::object{{voyage_em_invoker::Key::TYPE, type}, {type, content.to_data_url()}};
}

json::value VoyageEMInvoker::_parse_url_attachment(const schema::attachment::URLAttachment& content) const {
  refuse_attachments();
  // Same shape as for inline data, with the link as the value. A missing url is sent as an empty
  // string.
  const std::string_view type = voyage_em_invoker::is_video(content.mime_type) ? "video_url" : "image_url";
  return json::object{{voyage_em_invoker::Key::TYPE, type}, {type, content.url.value_or(std::string())}};
}

// Builds one request for the whole batch, awaits the reply and returns the vectors in it. This is
// a coroutine that holds both parameters by reference, so the caller must keep them alive while it
// runs.
Task<std::vector<Vector>> VoyageEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                   const JsonObject& hyperparameters) {
  using voyage_em_invoker::Key;
  // Only a true value is refused; a false one goes on and is copied into the body with the other
  // hyperparameters. For context models the reply reader below keeps just the first chunk of a
  // document, so further chunks would be lost.
  if (const json::value* chunking = hyperparameters.if_contains(Key::ENABLE_AUTO_CHUNKING);
      chunking && voyage_em_invoker::is_truthy(*chunking)) {
    exceptions::InvokerErrorArgs args;
    args.class_name = std::string(class_name());
    args.message = qorv_core::pyrepr::quote(Key::ENABLE_AUTO_CHUNKING) +
                   " is not supported. Chunk the content before invocation and retry.";
    throw exceptions::ProviderInvalidArgsError(std::move(args));
  }
  json::array inputs;
  inputs.reserve(content.size());
  for (const auto& item : content) {
    json::value input = std::get<json::value>(item);
    // A text travels as a document of one chunk: "a" and "b" become [["a"], ["b"]]. The reply
    // reader relies on this when it takes the first chunk.
    if (mode_ == VoyageEmbedMode::CONTEXT) input = json::array{std::move(input)};
    inputs.push_back(std::move(input));
  }
  JsonObject body;
  std::string_view path = "/embeddings";
  if (mode_ == VoyageEmbedMode::STANDARD) {
    body[Key::INPUT] = std::move(inputs);
  } else {
    body[Key::INPUTS] = std::move(inputs);
    path = mode_ == VoyageEmbedMode::MULTIMODAL ? "/multimodalembeddings" : "/contextualizedembeddings";
  }
  body[Key::MODEL] = model_name();
  body[Key::INPUT_TYPE] = input_type_ ? json::value(*input_type_) : json::value(nullptr);
  // Copied last, so a hyperparameter replaces a member of the same name set above; {"input_type":
  // "query"} wins over input_type_.
  for (const auto& entry : hyperparameters) body[entry.key()] = entry.value();

  // The body goes as built: no member is read as a request option.
  JsonObject no_options;
  const qorv_core::net::HttpResponse response =
      co_await client_->send(client_->prepare("POST", path, &no_options, &body));
  std::vector<Vector> vectors;
  std::string fault;
  if (mode_ != VoyageEmbedMode::CONTEXT) {
    vectors = provider_clients::openai::parse_embeddings(response.body, fault);
  } else {
    // {"data": [{"data": [{"embedding": [...]}, ...]}, ...]}: the first chunk of each document.
    const json::value reply = client_->parse_reply(response);
    const json::object* object = reply.if_object();
    const json::value* data = object ? object->if_contains(Key::DATA) : nullptr;
    if (data == nullptr || !data->is_array()) fault = "\"data\" is not a list";
    // fault is tested before data is touched, because data may be null once fault is set. The same
    // test ends the loop at the first bad document. An empty list gives no vectors and no fault.
    for (std::size_t i = 0; fault.empty() && i < data->get_array().size(); ++i) {
      const json::object* document = data->get_array()[i].if_object();
      const json::value* chunks = document ? document->if_contains(Key::DATA) : nullptr;
      const json::array* list = chunks ? chunks->if_array() : nullptr;
      // Each step yields null when the one before it is missing or of the wrong kind, so the
      // single check on vector covers them all. For {"data": [{"data": []}]} the fault is
      // "document 0 has no chunk vector".
      const json::object* first = list && !list->empty() ? list->front().if_object() : nullptr;
      const json::value* embedding = first ? first->if_contains(Key::EMBEDDING) : nullptr;
      auto vector = embedding ? embedding_http::number_array(*embedding) : std::nullopt;
      if (!vector)
        fault = "document " + std::to_string(i) + " has no chunk vector";
      else
        vectors.push_back(std::move(*vector));
    }
  }
  // Serves both readers; vectors read before the fault are not returned.
  if (!fault.empty())
    embedding_http::throw_missing_vector(class_name(), "The Voyage reply is malformed: " + fault + ". Try again later.");
  co_return vectors;
}

}  // namespace qorv_zavodizod::em_invoker
