// Builder factories of the OpenAI Responses invokers.
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/azure_openai_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker {

namespace {

using utils::AnyMap;
using utils::Value;

std::optional<std::string> text_of(const Value& v) {
  if (v.is_null()) return std::nullopt;
  return v.as_string();
}

std::vector<schema::LMTool> tools_of(const Value& v) {
  std::vector<schema::LMTool> tools;
  if (!v.is_list()) return tools;
  for (const auto& t : v.as_list()) {
    if (t.is_string()) tools.emplace_back(t.as_string());
    else if (t.is_map()) tools.emplace_back(t.as_map());
    else if (auto tool = t.get_object<qorv_core::Tool>()) tools.emplace_back(*tool);
    else if (auto native = t.get_object<schema::NativeTool>()) tools.emplace_back(*native);
    else throw exceptions::ZavodizodTypeError("Unsupported tool " + t.repr() + ". Pass tools, native tools, texts or maps and retry.");
  }
  return tools;
}

// Takes the shared invoker settings out of `settings`; the rest are the class's own.
bool take_common(LMInvokerOptions& options, const std::string& key, const Value& v) {
  if (key == "default_hyperparameters") options.default_hyperparameters = v.is_null() ? std::nullopt : std::optional(v.to_json().as_object());
  else if (key == "tools") options.tools = tools_of(v);
  else if (key == "response_schema") { if (!v.is_null()) options.response_schema = schema::ResponseSchema(v.to_json().as_object()); }
  else if (key == "output_analytics") { if (!v.is_null()) options.output_analytics = v.as_bool(); }
  else if (key == "retry_config") { if (v.is_map()) options.retry_config = v.to_json().as_object(); else if (auto r = v.get_object<qorv_core::RetryConfig>()) options.retry_config = *r; }
  else if (key == "thinking") { if (v.is_bool()) options.thinking = v.as_bool(); else if (v.is_map()) options.thinking = v.as_map(); }
  else if (key == "client_config") { if (v.is_map()) options.client_config = v.as_map(); }
  else if (key == "content_policy") { if (v.is_map()) options.content_policy = v.as_map(); }
  else return false;
  return true;
}

[[noreturn]] void unexpected(std::string_view class_name, const std::string& key) {
  throw exceptions::ZavodizodTypeError(std::string(class_name) + " got an unexpected setting " +
                                       qorv_core::pyrepr::quote(key) + ". Remove it and retry.");
}

}  // namespace

std::shared_ptr<BaseLMInvoker> build_openai_lm_invoker(AnyMap settings) {
  OpenAILMInvoker::Options options;
  for (const auto& [key, v] : settings) {
    if (key == "model_name") options.model_name = v.is_null() ? "" : v.as_string();
    else if (key == "api_key") options.api_key = text_of(v);
    else if (key == "base_url") { if (!v.is_null()) options.base_url = v.as_string(); }
    else if (key == "model_kwargs") { if (v.is_map()) options.model_kwargs = v.as_map(); }
    else if (key == "image_generation") options.image_generation = !v.is_null() && v.as_bool();
    else if (!take_common(options.base, key, v)) unexpected("OpenAILMInvoker", key);
  }
  return OpenAILMInvoker::create(std::move(options));
}

std::shared_ptr<BaseLMInvoker> build_azure_openai_lm_invoker(AnyMap settings) {
  AzureOpenAILMInvoker::Options options;
  for (const auto& [key, v] : settings) {
    if (key == "azure_endpoint") options.azure_endpoint = v.is_null() ? "" : v.as_string();
    else if (key == "azure_deployment") options.azure_deployment = v.is_null() ? "" : v.as_string();
    else if (key == "api_key") options.api_key = text_of(v);
    else if (key == "model_kwargs") { if (v.is_map()) options.model_kwargs = v.as_map(); }
    else if (!take_common(options.base, key, v)) unexpected("AzureOpenAILMInvoker", key);
  }
  return AzureOpenAILMInvoker::create(std::move(options));
}

}  // namespace qorv_zavodizod::lm_invoker
