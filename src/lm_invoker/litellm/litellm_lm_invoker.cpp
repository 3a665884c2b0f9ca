/*
 * Runs chat calls through the LiteLLM completion layer while building on the OpenAI
 * chat-completions invoker. Settings enter through the builder function, which makes the options
 * and creates the invoker; the constructor then empties the client arguments set up by the parent.
 * A call refuses reserved config keys, awaits the layer and hands the whole response or its chunk
 * stream to the invoker's output processing. An error embedded in the answer is masked with the
 * credentials that came back with that same call, then thrown again as an error of the layer.
 */
#include "qorv_zavodizod/lm_invoker/litellm_lm_invoker.hpp"

#include <fmt/format.h>

#include "../provider_descriptor.hpp"
#include "../settings_reader.hpp"
#include "../wire.hpp"
#include "provider_clients/litellm/completion.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/openai.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace layer = provider_clients::litellm;

namespace litellm_lm_invoker {

constexpr std::string_view kClassName = "LiteLLMLMInvoker";
constexpr std::string_view kPackage = "litellm";

// The check looks only at the top level of the settings, so an 'api_key' among the hyperparameters
// does not trigger it.
std::shared_ptr<BaseLMInvoker> build_litellm(utils::AnyMap settings) {
  // The builder hands a text credential over as "api_key"; this invoker takes none.
  if (settings.contains("api_key"))
    throw exceptions::ZavodizodValueError(
        "LiteLLMLMInvoker takes no credentials. Set the upstream provider's key in its environment variable "
        "(for example 'OPENAI_API_KEY') or pass 'api_key' among the hyperparameters, pass no credentials and "
        "retry.");
  settings_reader::Reader reader(std::move(settings), std::string(kClassName));
  LiteLLMOptions options;
  options.model_id = reader.required_text("model_id");
  options.base = reader.base_options(/*with_thinking=*/true, /*with_single_transformers=*/true);
  reader.finish();
  return LiteLLMLMInvoker::create(std::move(options));
}

}  // namespace litellm_lm_invoker

namespace ll = litellm_lm_invoker;

const InvokerClassInfo& LiteLLMLMInvoker::static_class_info() {
  // Starts from a copy of the parent's info, so fields not set below keep the parent's values and
  // the parent's own record stays unchanged.
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i = OpenAIChatCompletionsLMInvoker::static_class_info();
    i.class_name = std::string(ll::kClassName);
    i.supported_attachments = {schema::AttachmentType::AUDIO, schema::AttachmentType::IMAGE};
    i.plain_chunk_class = nullptr;
    return i;
  }();
  return info;
}

// Notes whether a client config was given before the options are consumed. std::move is only a
// cast here and the target takes an rvalue reference, so the test reads intact options in
// whichever order the arguments are evaluated. Taking the target's parameter by value would break
// this.
LiteLLMLMInvoker::LiteLLMLMInvoker(ConstructKey key, Options options)
    : LiteLLMLMInvoker(key, std::move(options), !std::holds_alternative<std::monostate>(options.base.client_config)) {}

// model_id is copied and only options.base is moved, so the two arguments do not disturb each
// other.
LiteLLMLMInvoker::LiteLLMLMInvoker(ConstructKey key, Options&& options, bool client_config_given)
    : OpenAIChatCompletionsLMInvoker(key, static_class_info(),
                                     schema::ModelId{schema::ModelProvider::LITELLM, options.model_id, std::nullopt},
                                     std::move(options.base), std::nullopt, "", std::nullopt, false,
                                     /*register_client=*/false) {
  // The parent's client arguments are not used: every call goes through the completion layer.
  client_.client_kwargs = utils::AnyMap{};
  // A given client config is dropped with a warning and not an error, so construction goes on.
  if (client_config_given)
    _logger().warning(fmt::format(
        "client_config is not supported by {}, since it invokes the model via `litellm.acompletion` rather than "
        "through a managed client. Ignoring client_config.",
        qorv_core::pyrepr::quote(ll::kClassName)));
  qorv_core::check_optional_packages(ll::kPackage, std::nullopt, std::string(ll::kPackage));
}

std::shared_ptr<LiteLLMLMInvoker> LiteLLMLMInvoker::create(Options options) {
  return make_invoker<LiteLLMLMInvoker>(std::move(options));
}

// Nothing to release, as the constructor tells the parent not to register a client.
qorv_core::Task<void> LiteLLMLMInvoker::_release_resources() { co_return; }

qorv_core::Task<schema::LMOutput> LiteLLMLMInvoker::_invoke(const WireMessages& messages, const JsonObject& config,
                                                            output_transformer::OutputTransformerChain* streamer,
                                                            bool stream) {
  // These arguments are filled by the call below, so a config entry of the same name is refused
  // before a request is made.
  for (std::string_view reserved : {"model", "messages", "stream"}) {
    if (config.contains(reserved))
      throw qorv_core::TypeError(fmt::format("acompletion() got multiple values for keyword argument {}",
                                             qorv_core::pyrepr::quote(reserved)));
  }
  // Checked ahead of the request, since the streamer is dereferenced only once the answer has
  // arrived.
  if (stream && streamer == nullptr)
    throw exceptions::ZavodizodValueError("A streamed call needs the call's output transformer chain.");
  // The caller's messages are const and the layer takes an array it can own, hence the copy.
  json::array wire_messages = messages;
  // A missing model name is passed on as an empty text.
  layer::Completion completion = co_await layer::acompletion(model_name().value_or(""), std::move(wire_messages),
                                                             stream, json::object(config));
  // Errors embedded in the answer are raised with the call's credentials masked.
  auto self = std::static_pointer_cast<LiteLLMLMInvoker>(shared_from_this());
  // The `self` pointer above shares ownership of the invoker, which keeps it alive while the
  // stream is awaited.
  schema::LMOutput output;
  // Covers only the processing of the answer: a failure of the completion call itself lies outside
  // and passes on unchanged, as do exceptions of other types.
  try {
    if (stream) {
      // The lambda holds a reference to the stream, which `completion` owns; that local lives in
      // the coroutine frame until the awaited processing is done.
      layer::ChunkStream& chunks = *completion.chunks;
      output = co_await self->_process_chunk_stream([&chunks] { return chunks.next(); }, *streamer);
    } else {
      output = self->_process_standard_output(completion.response);
    }
  } catch (const utils::OpenAIEmbeddedError& e) {
    // Raised as the layer's failure of the reported status or code, which its kind names classify.
    const utils::OpenAIEmbeddedError masked = wire::masked_embedded_error(e, completion.credentials);
    // Stays empty when the error reports no status, leaving the code to describe the failure.
    std::optional<int> status;
    if (masked.status_code) status = static_cast<int>(*masked.status_code);
    throw layer::embedded_error(status, masked.code.to_json(), masked.what(), masked.body.to_json());
  }
  co_return output;
}

// ---- builder registration

std::vector<ProviderDescriptor> litellm_provider_rows() {
  return {{schema::ModelProvider::LITELLM, ll::kClassName, &ll::build_litellm, "", provider_clients::KeyReader::invoker,
           "", false}};
}

}  // namespace qorv_zavodizod::lm_invoker
