/*
 * Embeds text, images and audio through a vLLM server by sending them as chat messages to
 * /embeddings. _format_content turns each content item into an array holding one user message,
 * whose parts come from the _parse_ methods. _invoke then sends every array as its own request,
 * and _invoke_single takes the vector from the reply. A tuple of mixed parts therefore yields one
 * vector, not one per part.
 */
#include "qorv_zavodizod/em_invoker/vllm_em_invoker.hpp"

#include <fmt/format.h>

#include "em_provider_descriptor.hpp"
#include "embedding_http.hpp"
#include "provider_clients/api_client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"

namespace qorv_zavodizod::em_invoker {

namespace json = boost::json;
using qorv_core::Task;

namespace vllm_em_invoker {

// TEXT, IMAGE_URL, AUDIO_URL and INPUT_AUDIO serve twice in a message part: as the value of type
// and as the name of the member that carries the content.
struct Key {
  static constexpr std::string_view AUDIO_URL = "audio_url";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DATA = "data";
  static constexpr std::string_view EMBEDDING = "embedding";
  static constexpr std::string_view FORMAT = "format";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_AUDIO = "input_audio";
  static constexpr std::string_view MESSAGES = "messages";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USER = "user";
};

std::shared_ptr<BaseEMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "VLLMEMInvoker()");
  VLLMEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  o.base_url = in.required_text("base_url");
  o.api_key = in.optional_text("api_key");
  o.model_kwargs = in.optional_map("model_kwargs");
  o.base = read_em_base_options(in);
  in.finish();
  return VLLMEMInvoker::create(std::move(o));
}

// The client takes no further options: the fixed ones are refused as repeated, any other name
// as unknown.
void check_model_kwargs(const std::optional<utils::AnyMap>& model_kwargs) {
  if (!model_kwargs) return;
  // Runs before the reader below, which would otherwise report these names as unknown instead of
  // repeated.
  for (std::string_view fixed : {"base_url", "headers", "timeout"})
    if (model_kwargs->find(fixed) != nullptr)
      throw qorv_core::TypeError(fmt::format("The HTTP client got multiple values for keyword argument {}",
                                             qorv_core::pyrepr::quote(fixed)));
  // No setting is read before finish(), so an empty map passes and any remaining name is refused.
  utils::SettingsReader(*model_kwargs, "VLLMEMInvoker() model_kwargs").finish();
}

}  // namespace vllm_em_invoker

std::vector<EMProviderDescriptor> vllm_em_provider_rows() {
  return {{schema::ModelProvider::VLLM, "VLLMEMInvoker", &vllm_em_invoker::build, "",
           provider_clients::KeyReader::invoker, ""}};
}

const EMClassInfo& VLLMEMInvoker::static_class_info() {
  static const EMClassInfo info{.class_name = "VLLMEMInvoker",
                                .supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::IMAGE},
                                .mix_modalities = true};
  return info;
}

VLLMEMInvoker::VLLMEMInvoker(Options options)
    : BaseEMInvoker(static_class_info(), schema::ModelId{schema::ModelProvider::VLLM, options.model_name, std::nullopt},
                    std::move(options.base)) {
  vllm_em_invoker::check_model_kwargs(options.model_kwargs);
  provider_clients::AuthPolicy auth;
  // A key is optional here: if it is absent or empty, the default policy stays and no bearer key
  // is set.
  if (options.api_key && !options.api_key->empty()) auth = provider_clients::AuthPolicy::bearer(*options.api_key);
  provider_clients::ErrorPolicy errors;
  errors.prefix = "vllm.";
  // Transport failures reach the common table as the HTTP library raises them.
  errors.transport_errors_pass = true;
  client_ = embedding_http::make_client(std::move(options.base_url), retry_config().timeout, std::move(auth),
                                        std::move(errors), "vLLM");
}

std::shared_ptr<VLLMEMInvoker> VLLMEMInvoker::create(Options options) {
  return std::make_shared<VLLMEMInvoker>(std::move(options));
}

// Maps the subtype of a MIME type to the short format name sent with the audio: audio/mpeg gives
// mp3, audio/x-wav gives wav, and an unlisted one such as audio/flac keeps its subtype, flac. Text
// without a slash is treated as the subtype itself. The comparison is case-sensitive.
std::string VLLMEMInvoker::audio_format(std::string_view mime_type) {
  const auto slash = mime_type.find('/');
  std::string subtype(slash == std::string_view::npos ? mime_type : mime_type.substr(slash + 1));
  if (subtype == "mpeg" || subtype == "mpeg3" || subtype == "x-mpeg-3") return "mp3";
  if (subtype == "x-wav" || subtype == "wave" || subtype == "vnd.wave") return "wav";
  return subtype;
}

// Produces exactly one element per input item and in the same order, so index i in _invoke still
// refers to the caller's item i.
std::vector<FormattedContent> VLLMEMInvoker::_format_content(std::vector<EMContent> content) const {
  using vllm_em_invoker::Key;
  std::vector<FormattedContent> out;
  out.reserve(content.size());
  for (const auto& item : content) {
    json::array parts =
        embedding_http::parts_of(item, [this](const EMContentPart& part) { return _parse_content(part); });
    json::object message{{Key::ROLE, Key::USER}, {Key::CONTENT, std::move(parts)}};
    // The message is wrapped in an array because the request's messages member takes a list, even
    // for a single message.
    out.emplace_back(json::value(json::array{std::move(message)}));
  }
  return out;
}

json::value VLLMEMInvoker::_parse_text(const std::string& content) const {
  using vllm_em_invoker::Key;
  return json::object{{Key::TYPE, Key::TEXT}, {Key::TEXT, content}};
}

json::value VLLMEMInvoker::_parse_attachment(const schema::Attachment& content) const {
  using vllm_em_invoker::Key;
  // Whatever is not an image is sent as audio, which fits the two attachment types listed in
  // static_class_info. Images go as a data URL, whereas audio needs its bare base64 and its format
  // in separate members.
  if (attachment_type_of(content.mime_type) == "image")
    return json::object{{Key::TYPE, Key::IMAGE_URL}, {Key::IMAGE_URL, {{Key::URL, content.to_data_url()}}}};
  return json::object{{Key::TYPE, Key::INPUT_AUDIO},
                      {Key::INPUT_AUDIO, {{Key::DATA, content.to_base64()}, {Key::FORMAT, audio_format(content.mime_type)}}}};
}

json::value VLLMEMInvoker::_parse_url_attachment(const schema::attachment::URLAttachment& content) const {
  using vllm_em_invoker::Key;
  // The chosen name is used as type and as member name, and the two must agree. Audio given by
  // address is sent as audio_url, unlike uploaded audio, which uses input_audio.
  const std::string_view type =
      attachment_type_of(content.mime_type) == "image" ? Key::IMAGE_URL : Key::AUDIO_URL;
  return json::object{{Key::TYPE, type}, {type, {{Key::URL, content.url.value_or(std::string())}}}};
}

Task<std::vector<Vector>> VLLMEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                 const JsonObject& hyperparameters) {
  co_return co_await embedding_http::gather_bounded(content.size(), [&](std::size_t i) {
    // Relies on _format_content having stored JSON in each element; std::get throws if an element
    // still holds raw content.
    return _invoke_single(std::get<json::value>(content[i]), hyperparameters);
  });
}

Task<Vector> VLLMEMInvoker::_invoke_single(const json::value& messages, const JsonObject& hyperparameters) {
  using vllm_em_invoker::Key;
  JsonObject body;
  body[Key::MODEL] = model_name();
  body[Key::MESSAGES] = messages;
  // Copied last, so a hyperparameter called model or messages replaces the value set above.
  for (const auto& entry : hyperparameters) body[entry.key()] = entry.value();
  // The body goes as built: no member is read as a request option.
  const json::value reply = co_await client_->post_json("/embeddings", {}, &body);
  // Walks to the embedding of the first entry in data, with null standing for any missing or
  // wrongly typed step. One entry is enough, as the request carries a single conversation.
  const json::object* object = reply.if_object();
  const json::value* data = object ? object->if_contains(Key::DATA) : nullptr;
  const json::array* items = data ? data->if_array() : nullptr;
  const json::object* first = items && !items->empty() ? items->front().if_object() : nullptr;
  const json::value* embedding = first ? first->if_contains(Key::EMBEDDING) : nullptr;
  std::optional<Vector> vector = embedding ? embedding_http::number_array(*embedding) : std::nullopt;
  // The call has to throw, because the line after it reads the vector without another check.
  if (!vector)
    embedding_http::throw_missing_vector(
        class_name(), "Failed to get the embedding vector from the provider response. Try again later.");
  co_return std::move(*vector);
}

}  // namespace qorv_zavodizod::em_invoker
