/*
 * Adapts the OpenAI chat completions invoker to DeepSeek by building its own request settings and
 * reading text, tool calls, finish reason and token counts out of the reply. A settings map enters
 * through build_deepseek, becomes options and reaches the constructor through create. A response
 * schema travels as a forced function call, so _build_config and _process_tool_call depend on each
 * other: the first writes the schema as a tool, the second reads that tool's arguments back as
 * structured output. Both branch on the same response_schema(), and a change to one side has to be
 * matched on the other.
 */
#include "qorv_zavodizod/lm_invoker/deepseek_lm_invoker.hpp"

#include "chat_completions_family.hpp"
#include "provider_descriptor.hpp"
#include "json_repair/repair.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "settings_reader.hpp"
#include "wire.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace json = boost::json;

namespace {

// Clears both fields on its own copy before the base constructor sees them, so values set by a
// direct caller of create have no effect.
LMInvokerOptions without_single_transformers(LMInvokerOptions base) {
  base.input_transformer.reset();
  base.output_transformer.reset();
  return base;
}

}  // namespace

const InvokerClassInfo& DeepSeekLMInvoker::static_class_info() {
  static const InvokerClassInfo info = [] {
    // Starts from a copy of the parent's record, so a field not overridden here follows the
    // parent.
    InvokerClassInfo i = OpenAIChatCompletionsLMInvoker::static_class_info();
    i.class_name = "DeepSeekLMInvoker";
    i.plain_chunk_class = &typeid(DeepSeekLMInvoker);
    i.supported_attachments = {};
    return i;
  }();
  return info;
}

// C++ leaves the evaluation order of these arguments open. That does no harm here because the
// moves take base and model_kwargs while the reads use other members of options.
DeepSeekLMInvoker::DeepSeekLMInvoker(ConstructKey key, Options options)
    : OpenAIChatCompletionsLMInvoker(
          key, static_class_info(), schema::ModelId{schema::ModelProvider::DEEPSEEK, options.model_name, std::nullopt},
          without_single_transformers(std::move(options.base)),
          provider_clients::require_api_key(options.api_key, {.name = DEEPSEEK_API_KEY_ENV, .home_url = DEEPSEEK_URL},
                                            DEEPSEEK_URL),
          std::string(DEEPSEEK_URL),
          std::move(options.model_kwargs), false) {}

std::shared_ptr<DeepSeekLMInvoker> DeepSeekLMInvoker::create(Options options) {
  return make_invoker<DeepSeekLMInvoker>(std::move(options));
}

void DeepSeekLMInvoker::_build_config() {
  // Both features write config["tools"], and the schema branch below replaces the whole array, so
  // the combination is refused before anything is built.
  if (wire::has_response_schema(response_schema()) && !tools().empty()) {
    throw exceptions::ZavodizodValueError(
        "The `response_schema` parameter is not compatible with `tools`. Remove either `response_schema` or `tools` "
        "and retry.");
  }
  JsonObject config;
  json::array formatted;
  for (const auto& tool : tools()) formatted.emplace_back(_format_tool(tool));
  if (!formatted.empty()) config["tools"] = std::move(formatted);
  if (wire::has_response_schema(response_schema())) {
    const qorv_core::Tool tool = _create_response_schema_tool(*response_schema());
    // The schema becomes the sole tool and tool_choice names it, which makes the model answer
    // through that function. A tool named "Answer" yields {"type": "function", "function":
    // {"name": "Answer"}}.
    config["tools"] = json::array{_format_tool(tool)};
    config["tool_choice"] = json::object{{"type", "function"}, {"function", json::object{{"name", tool.name}}}};
  }
  const schema::ThinkingConfig& settings = thinking();
  if (settings.enabled) {
    // The kwargs go in first, so an explicit effort replaces a "reasoning_effort" among them. With
    // thinking disabled, neither is sent.
    for (const auto& [name, value] : settings.kwargs) config[name] = value.to_json();
    if (settings.effort) config["reasoning_effort"] = *settings.effort;
  }
  // The kwargs may already have supplied extra_body. Indexing creates a null entry when they did
  // not, and the next line turns that, or another non-object, into an object.
  json::value& extra_body = config["extra_body"];
  if (!extra_body.is_object()) extra_body = json::object{};
  // A "thinking" entry supplied by the caller wins. Otherwise the switch is written in both
  // states, so disabled thinking sends {"type": "disabled"} instead of leaving the choice to the
  // service.
  if (!extra_body.get_object().contains("thinking"))
    extra_body.get_object()["thinking"] = json::object{{"type", settings.enabled ? "enabled" : "disabled"}};
  _builtin_config = std::move(config);
}

void DeepSeekLMInvoker::_process_text(const json::object& message, schema::LMOutput& output) const {
  const json::value* content = wire::field(message, "content");
  // A reply that carries just tool calls can have null or empty content; it then adds no text
  // item.
  if (content != nullptr && content->is_string() && !content->get_string().empty())
    output.add_text(schema::LMOutputData(std::string(content->get_string())));
}

void DeepSeekLMInvoker::_process_tool_call(const json::object& message, schema::LMOutput& output) const {
  const json::value* calls = wire::field(message, "tool_calls");
  if (calls == nullptr || !calls->is_array() || calls->get_array().empty()) return;
  std::vector<schema::LMOutputData> items;
  // With a schema set, the calls are the forced tool from _build_config, so their arguments are
  // the answer and are not reported as tool calls.
  if (wire::has_response_schema(response_schema())) {
    for (const json::value& call : calls->get_array()) {
      const json::value* arguments = wire::field(call.as_object().at("function").as_object(), "arguments");
      std::string_view text;
      // Missing or non-string arguments leave the text empty, and that empty text still goes
      // through repair and extraction.
      if (arguments != nullptr && arguments->is_string()) text = arguments->get_string();
      StructuredOutput structured = _extract_structured_output(utils::Value(json_repair::repair_json(text)));
      std::visit([&items](auto& value) { items.emplace_back(std::move(value)); }, structured);
    }
    output.add_structured(std::move(items));
    return;
  }
  for (const json::value& call : calls->get_array()) items.emplace_back(chat_completions::wire_tool_call(call.as_object()));
  output.add_tool_call(std::move(items));
}

void DeepSeekLMInvoker::_process_analytics(const json::value& response, schema::LMOutput& output) const {
  if (!response.is_object()) return;
  const json::object& body = response.get_object();
  if (const json::value* choices = wire::field(body, "choices");
      choices != nullptr && choices->is_array() && !choices->get_array().empty() && choices->get_array()[0].is_object()) {
    const json::value* reason = wire::field(choices->get_array()[0].get_object(), "finish_reason");
    // An empty string counts as no reason and leaves finish_details untouched.
    if (reason != nullptr && !(reason->is_string() && reason->get_string().empty()))
      output.finish_details = utils::AnyMap{{"finish_reason", utils::Value(*reason)}};
  }
  const json::value* usage = wire::field(body, "usage");
  // Without usage data, token_usage is left as it was instead of being filled with zeros.
  if (usage == nullptr || !usage->is_object() || usage->get_object().empty()) return;
  schema::TokenCounts counts;
  counts.input_tokens = wire::int_field(usage, "prompt_tokens");
  counts.output_tokens = wire::int_field(usage, "completion_tokens");
  counts.cached_tokens = wire::int_field(usage, "prompt_cache_hit_tokens");
  if (const json::value* details = wire::field(usage->get_object(), "completion_tokens_details");
      details != nullptr && details->is_object() && !details->get_object().empty())
    counts.thinking_tokens = wire::int_field(details, "reasoning_tokens");
  // Counts the usage record refuses fail the call.
  output.token_usage = schema::TokenUsage::from_token_details(counts);
}

namespace chat_completions {

std::shared_ptr<BaseLMInvoker> build_deepseek(utils::AnyMap settings) {
  settings_reader::Reader reader(std::move(settings), "DeepSeekLMInvoker");
  DeepSeekOptions options;
  // The model name is mandatory at this point, while the key may be absent: the constructor passes
  // it to require_api_key together with the environment variable's name.
  options.model_name = reader.required_text("model_name");
  options.api_key = reader.optional_text("api_key");
  options.model_kwargs = reader.optional_map("model_kwargs");
  options.base = reader.base_options(/*with_thinking=*/true, /*with_single_transformers=*/false);
  reader.finish();
  return DeepSeekLMInvoker::create(std::move(options));
}

}  // namespace chat_completions

std::vector<ProviderDescriptor> deepseek_provider_rows() {
  return {{schema::ModelProvider::DEEPSEEK, "DeepSeekLMInvoker", &chat_completions::build_deepseek, DEEPSEEK_API_KEY_ENV,
           provider_clients::KeyReader::invoker, DEEPSEEK_URL, false}};
}

}  // namespace qorv_zavodizod::lm_invoker
