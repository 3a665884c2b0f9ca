/*
 * Serves the SEA_LION provider through the Chat Completions invoker, with a fixed base URL,
 * thinking off and no attachments. The provider row points to build_sea_lion, which reads named
 * settings into SeaLionOptions and passes them to create; code that already has options can call
 * create itself. The constructor then resolves the API key and hands everything to the base class.
 */
#include "qorv_zavodizod/lm_invoker/sea_lion_lm_invoker.hpp"

#include "chat_completions_family.hpp"
#include "provider_descriptor.hpp"
#include "settings_reader.hpp"

namespace qorv_zavodizod::lm_invoker {

// Starts from the parent's class info and replaces only what differs, so later changes to the
// parent's other entries carry over. Built once, on the first call. It is static because the
// constructor needs it before the object exists.
const InvokerClassInfo& SeaLionLMInvoker::static_class_info() {
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i = OpenAIChatCompletionsLMInvoker::static_class_info();
    i.class_name = "SeaLionLMInvoker";
    i.plain_chunk_class = &typeid(SeaLionLMInvoker);
    i.supported_attachments = {};
    return i;
  }();
  return info;
}

namespace {

// Overrides the caller's value, since options passed straight to create() may have thinking set.
LMInvokerOptions without_thinking(LMInvokerOptions base) {
  base.thinking = false;
  return base;
}

}  // namespace

// The key is resolved first: a missing key is reported before any other setting is checked.
SeaLionLMInvoker::SeaLionLMInvoker(ConstructKey key, Options options)
    : OpenAIChatCompletionsLMInvoker(
          key, static_class_info(), schema::ModelId{schema::ModelProvider::SEA_LION, options.model_name, std::nullopt},
          without_thinking(std::move(options.base)),
          provider_clients::require_api_key(options.api_key, {.name = SEA_LION_API_KEY_ENV, .home_url = SEA_LION_URL},
                                            SEA_LION_URL),
          std::string(SEA_LION_URL),
          std::move(options.model_kwargs), false) {}

std::shared_ptr<SeaLionLMInvoker> SeaLionLMInvoker::create(Options options) {
  return make_invoker<SeaLionLMInvoker>(std::move(options));
}

namespace chat_completions {

// Each known setting must be taken before finish(). The base URL is not read, so a "base_url"
// setting is refused as unexpected.
std::shared_ptr<BaseLMInvoker> build_sea_lion(utils::AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), "SeaLionLMInvoker");
  SeaLionOptions options;
  options.model_name = reader.required_text("model_name");
  options.api_key = reader.optional_text("api_key");
  options.model_kwargs = reader.optional_map("model_kwargs");
  // Without with_thinking the "thinking" setting stays untaken, and finish() refuses it.
  options.base = reader.base_options(/*with_thinking=*/false, /*with_single_transformers=*/true);
  reader.finish();
  return SeaLionLMInvoker::create(std::move(options));
}

}  // namespace chat_completions

// The class has its own builder, so the row is not marked compatible; its constructor looks up the
// key, hence KeyReader::invoker.
std::vector<ProviderDescriptor> sea_lion_provider_rows() {
  return {{schema::ModelProvider::SEA_LION, "SeaLionLMInvoker", &chat_completions::build_sea_lion, SEA_LION_API_KEY_ENV,
           provider_clients::KeyReader::invoker, SEA_LION_URL, false}};
}

}  // namespace qorv_zavodizod::lm_invoker
