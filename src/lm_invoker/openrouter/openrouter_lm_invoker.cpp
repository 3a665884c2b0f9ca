/*
 * Adapts the OpenAI-style chat completions invoker to OpenRouter by changing its class facts, its
 * request configuration and its reading of citations. The constructor fixes the endpoint and API
 * key and turns the provider setting into provider_config_, which _build_config later adds to
 * _builtin_config along with web-search tools. On the way back, _process_citations turns
 * annotations in a reply into citation chunks on the output. A settings map enters through
 * build_openrouter, which openrouter_provider_rows lists with the provider's key name and URL.
 */
#include "qorv_zavodizod/lm_invoker/openrouter_lm_invoker.hpp"

#include <utility>
#include <vector>

#include "lm_invoker/operations/batch_lines.hpp"
#include "provider_clients/api_key.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/lm_invoker/operations/openrouter_batch_operations.hpp"
#include "qorv_zavodizod/utils/openrouter.hpp"
#include "../provider_descriptor.hpp"
#include "../settings_reader.hpp"
#include "../wire.hpp"
// The key table declares lm_invoker::schema, which hides the library's schema package: last.
#include "qorv_zavodizod/lm_invoker/schema/openrouter.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;
namespace lib = ::qorv_zavodizod::schema;
using ORKey = schema::openrouter::Key;
using ORInputType = schema::openrouter::InputType;

using operations::batch_lines::is_present;

// Starts from a copy of the parent's record, so whatever is not overwritten here follows the
// parent. The local static is built once, on the first call.
const InvokerClassInfo& OpenRouterLMInvoker::static_class_info() {
  static const InvokerClassInfo info = [] {
    InvokerClassInfo i = OpenAIChatCompletionsLMInvoker::static_class_info();
    i.class_name = "OpenRouterLMInvoker";
    i.supported_native_tools = {lib::NativeToolType::WEB_SEARCH};
    // Annotations never come in the plain chunk shape, so plain chunks may still skip the document.
    i.plain_chunk_class = &typeid(OpenRouterLMInvoker);
    return i;
  }();
  return info;
}

// _build_config reads provider_config_, which is set after the base constructor returns, so the
// configuration must not be built before this constructor has ended. Moving base and model_kwargs
// out leaves the other members of options usable, so options.provider can be read last.
OpenRouterLMInvoker::OpenRouterLMInvoker(ConstructKey key, Options options)
    : OpenAIChatCompletionsLMInvoker(key, static_class_info(),
                                     lib::ModelId{lib::ModelProvider::OPENROUTER, options.model_name, std::nullopt},
                                     std::move(options.base),
                                     provider_clients::require_api_key(
                                         options.api_key, {.name = OPENROUTER_API_KEY_ENV, .home_url = OPENROUTER_URL},
                                         OPENROUTER_URL),
                                     std::string(OPENROUTER_URL), std::move(options.model_kwargs),
                                     options.include_raw_response),
      provider_config_(utils::build_openrouter_provider_config(options.provider)) {}

std::shared_ptr<OpenRouterLMInvoker> OpenRouterLMInvoker::create(Options options) {
  return make_invoker<OpenRouterLMInvoker>(std::move(options));
}

std::unique_ptr<operations::BatchOperations> OpenRouterLMInvoker::_make_batch() {
  return std::make_unique<operations::OpenRouterBatchOperations>(*this);
}

// The tool's own kind is not looked at, since web search is the one native tool static_class_info
// lists. Without kwargs the entry holds just its type and no empty parameters object.
json::object OpenRouterLMInvoker::_format_native_tool(const lib::NativeTool& tool) {
  json::object entry{{ORKey::TYPE.value(), ORInputType::WEB_SEARCH.value()}};
  if (!tool.kwargs.empty()) entry[ORKey::PARAMETERS.value()] = tool.kwargs.to_json();
  return entry;
}

void OpenRouterLMInvoker::_build_config() {
  // The parent goes first because it may fill the tools and extra_body entries that the steps
  // below extend.
  OpenAIChatCompletionsLMInvoker::_build_config();
  json::array web_search;
  for (const auto& tool : native_tools()) web_search.emplace_back(_format_native_tool(tool));
  if (!web_search.empty()) {
    // Function tools first, web-search entries after them.
    json::value& tools = _builtin_config[ORKey::TOOLS.value()];
    // The lookup above creates a null when the parent left no tools, so it becomes an array here.
    // With two function tools and one web search the list ends with three entries.
    if (!tools.is_array()) tools = json::array{};
    for (auto& entry : web_search) tools.get_array().push_back(std::move(entry));
  }
  const json::value preferences = provider_config_.to_json();
  // Checked before extra_body is looked up, since the lookup itself would add the key. Other
  // members of an existing extra_body stay; its provider member is replaced.
  if (is_present(&preferences)) {
    json::value& extra_body = _builtin_config[ORKey::EXTRA_BODY.value()];
    if (!extra_body.is_object()) extra_body = json::object{};
    extra_body.get_object()[ORKey::PROVIDER.value()] = preferences;
  }
}

// Parts of an unexpected shape are skipped, so a reply without annotations leaves output
// untouched. The citations of all choices are gathered first and handed over in one call.
void OpenRouterLMInvoker::_process_citations(const json::value& response, lib::LMOutput& output) const {
  if (!response.is_object()) return;
  const json::value* choices = wire::field(response.get_object(), "choices");
  if (choices == nullptr || !choices->is_array()) return;
  std::vector<lib::LMOutputData> citations;
  for (const json::value& choice : choices->get_array()) {
    if (!choice.is_object()) continue;
    const json::value* item = wire::field(choice.get_object(), ORKey::MESSAGE.value());
    // A full reply carries message and a streamed chunk carries delta, so one pass serves both.
    if (!is_present(item)) item = wire::field(choice.get_object(), ORKey::DELTA.value());
    if (item == nullptr || !item->is_object()) continue;
    const json::value* annotations = wire::field(item->get_object(), ORKey::ANNOTATIONS.value());
    if (annotations == nullptr || !annotations->is_array()) continue;
    for (const json::value& annotation : annotations->get_array()) {
      if (!annotation.is_object()) continue;
      // A citation is named by the annotation's kind; one without a kind would be an empty citation.
      const json::value* type = annotation.get_object().if_contains(ORKey::TYPE.value());
      if (type == nullptr || !type->is_string() || type->get_string().empty()) continue;
      qorv_core::Chunk chunk;
      chunk.content = type->get_string();
      // The whole annotation is kept: one with the type url_citation gets that word as content,
      // and its other members stay readable in the metadata.
      chunk.metadata = annotation.get_object();
      citations.emplace_back(std::move(chunk));
    }
  }
  if (!citations.empty()) output.add_citation(std::move(citations));
}

namespace chat_completions {

std::shared_ptr<BaseLMInvoker> build_openrouter(utils::AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), "OpenRouterLMInvoker");
  OpenRouterOptions options;
  options.model_name = reader.required_text("model_name");
  options.api_key = reader.optional_text("api_key");
  if (auto provider = reader.take("provider")) options.provider = std::move(*provider);
  options.model_kwargs = reader.optional_map("model_kwargs");
  options.base = reader.base_options(/*with_thinking=*/true, /*with_single_transformers=*/true);
  options.include_raw_response = reader.flag("include_raw_response", false);
  // Called after the last setting is read and before the invoker is made, so a failure here leaves
  // no invoker behind.
  reader.finish();
  return OpenRouterLMInvoker::create(std::move(options));
}

}  // namespace chat_completions

std::vector<ProviderDescriptor> openrouter_provider_rows() {
  return {{lib::ModelProvider::OPENROUTER, "OpenRouterLMInvoker", &chat_completions::build_openrouter,
           OPENROUTER_API_KEY_ENV, provider_clients::KeyReader::invoker, OPENROUTER_URL, false}};
}

}  // namespace qorv_zavodizod::lm_invoker
