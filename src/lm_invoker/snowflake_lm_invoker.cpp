/*
 * Serves the SNOWFLAKE provider through the Chat Completions invoker, at a base URL that the
 * caller must supply. Named settings go from the provider row's builder into SnowflakeOptions,
 * then through create to the constructor, which switches off unsupported options and resolves the
 * API key before the base class takes over.
 */
#include "qorv_zavodizod/lm_invoker/snowflake_lm_invoker.hpp"

#include "chat_completions_family.hpp"
#include "provider_descriptor.hpp"
#include "settings_reader.hpp"

namespace qorv_zavodizod::lm_invoker {

// A copy of the parent's info, made once, in which images are the only attachments accepted, both
// as content and by URL.
const InvokerClassInfo& SnowflakeLMInvoker::static_class_info() {
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i = OpenAIChatCompletionsLMInvoker::static_class_info();
    i.class_name = "SnowflakeLMInvoker";
    i.plain_chunk_class = &typeid(SnowflakeLMInvoker);
    i.supported_attachments = {schema::AttachmentType::IMAGE};
    i.supported_url_attachments = {schema::AttachmentType::IMAGE};
    return i;
  }();
  return info;
}

namespace {

// Clears thinking and both single transformers, whatever the caller put in the options.
LMInvokerOptions without_thinking(LMInvokerOptions base) {
  base.thinking = false;
  base.input_transformer.reset();
  base.output_transformer.reset();
  return base;
}

}  // namespace

// The base URL serves the model id, the key lookup and the connection. It is passed without
// std::move because function arguments have no fixed order of evaluation, and a move in one could
// empty it for the others.
SnowflakeLMInvoker::SnowflakeLMInvoker(ConstructKey key, Options options)
    : OpenAIChatCompletionsLMInvoker(
          key, static_class_info(),
          schema::ModelId{schema::ModelProvider::SNOWFLAKE, options.model_name, options.base_url},
          without_thinking(std::move(options.base)),
          provider_clients::require_api_key(
              options.api_key, {.name = SNOWFLAKE_API_KEY_ENV, .host_variable = SNOWFLAKE_BASE_URL_ENV},
              options.base_url),
          options.base_url,
          std::move(options.model_kwargs), false) {}

std::shared_ptr<SnowflakeLMInvoker> SnowflakeLMInvoker::create(Options options) {
  return make_invoker<SnowflakeLMInvoker>(std::move(options));
}

namespace chat_completions {

std::shared_ptr<BaseLMInvoker> build_snowflake(utils::AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), "SnowflakeLMInvoker");
  SnowflakeOptions options;
  options.model_name = reader.required_text("model_name");
  // Required because this provider has no default URL to fall back on.
  options.base_url = reader.required_text("base_url");
  options.api_key = reader.optional_text("api_key");
  options.model_kwargs = reader.optional_map("model_kwargs");
  // "thinking" is left untaken here, so finish() refuses it even when it is false.
  options.base = reader.base_options(/*with_thinking=*/false, /*with_single_transformers=*/false);
  reader.finish();
  return SnowflakeLMInvoker::create(std::move(options));
}

}  // namespace chat_completions

// The empty default URL tells readers of the table that the settings must give one, in line with
// the builder's required "base_url".
std::vector<ProviderDescriptor> snowflake_provider_rows() {
  return {{schema::ModelProvider::SNOWFLAKE, "SnowflakeLMInvoker", &chat_completions::build_snowflake,
           SNOWFLAKE_API_KEY_ENV, provider_clients::KeyReader::invoker, {}, false}};
}

}  // namespace qorv_zavodizod::lm_invoker
