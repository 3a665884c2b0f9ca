#include "request_processor/invoker_copy.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>
#include <utility>
#include <vector>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::request_processor::detail {

namespace {

namespace lm = lm_invoker;
using lm::BaseLMInvoker;

// Reaches the invoker base's protected members of any invoker; never instantiated.
struct Access : BaseLMInvoker {
  static auto model_id() { return &Access::_model_id; }
  static auto builtin_config() { return &Access::_builtin_config; }
  static auto invoke() { return &Access::_invoke; }
  static auto format_messages() { return &Access::_format_messages; }
  static auto handle_system_message() { return &Access::_handle_system_message; }
  static auto prepare_messages() { return &Access::_prepare_messages; }
  static auto get_context_window() { return &Access::_get_context_window; }
  static auto count_input_tokens() { return &Access::_count_input_tokens; }
  static auto get_otel_provider_name() { return &Access::_get_otel_provider_name; }
};

class InvokerCopy final : public BaseLMInvoker {
 public:
  InvokerCopy(lm::ConstructKey key, std::shared_ptr<BaseLMInvoker> source, lm::LMInvokerOptions options)
      : BaseLMInvoker(key, source->class_info(), (*source).*Access::model_id(), std::move(options)),
        source_(std::move(source)) {}

 protected:
  qorv_core::Task<schema::LMOutput> _invoke(const lm::WireMessages& messages, const lm::JsonObject& config,
                                            output_transformer::OutputTransformerChain* streamer,
                                            bool stream) override {
    auto source = source_;
    co_return co_await ((*source).*Access::invoke())(messages, config, streamer, stream);
  }

  lm::WireMessages _format_messages(const std::vector<schema::Message>& messages) override {
    return ((*source_).*Access::format_messages())(messages);
  }

  // The source's provider configuration as it stands when the copy (re)builds its own.
  void _build_config() override { _builtin_config = (*source_).*Access::builtin_config(); }

  std::pair<std::vector<schema::Message>, lm::JsonObject> _handle_system_message(
      std::vector<schema::Message> messages) override {
    return ((*source_).*Access::handle_system_message())(std::move(messages));
  }

  qorv_core::Task<std::vector<schema::Message>> _prepare_messages(std::vector<schema::Message> messages) override {
    auto source = source_;
    co_return co_await ((*source).*Access::prepare_messages())(std::move(messages));
  }

  qorv_core::Task<schema::ContextWindow> _get_context_window() override {
    auto source = source_;
    co_return co_await ((*source).*Access::get_context_window())();
  }

  qorv_core::Task<std::int64_t> _count_input_tokens(lm::WireMessages messages, lm::JsonObject config) override {
    auto source = source_;
    co_return co_await ((*source).*Access::count_input_tokens())(std::move(messages), std::move(config));
  }

  std::string _get_otel_provider_name() const override { return ((*source_).*Access::get_otel_provider_name())(); }

 private:
  // Keeps the class settings record (owned by or outliving the source) and the hooks alive.
  std::shared_ptr<BaseLMInvoker> source_;
};

}  // namespace

const schema::ModelId& invoker_model_id(const BaseLMInvoker& invoker) { return invoker.*Access::model_id(); }

std::shared_ptr<BaseLMInvoker> copy_invoker(const std::shared_ptr<BaseLMInvoker>& source) {
  lm::LMInvokerOptions options;
  options.default_hyperparameters = source->default_config();
  std::vector<schema::LMTool> tools;
  for (const auto& tool : source->tools()) tools.emplace_back(tool);
  for (const auto& tool : source->native_tools()) tools.emplace_back(tool);
  options.tools = std::move(tools);
  options.response_schema = source->response_schema();
  // The copy's constructor appends its own invoker error translator, as the source's did.
  qorv_core::RetryConfig retry_config = source->retry_config();
  std::vector<qorv_core::ErrorTranslator> translators = retry_config.error_translators;
  if (!translators.empty()) translators.pop_back();
  options.retry_config = retry_config.with_error_translators(std::move(translators));
  std::vector<input_transformer::InputTransformer> inputs(source->input_transformers().begin(),
                                                         source->input_transformers().end());
  options.input_transformers = std::move(inputs);
  std::vector<output_transformer::OutputTransformer> outputs(source->output_transformers().begin(),
                                                            source->output_transformers().end());
  options.output_transformers = std::move(outputs);
  options.thinking = source->thinking();
  if (source->class_info().persistent_client && source->client_config())
    options.client_config = source->client_config();
  if (source->content_policy()) options.content_policy = source->content_policy();
  return lm::make_invoker<InvokerCopy>(source, std::move(options));
}

bool is_fallback_error(const std::exception_ptr& error) noexcept {
  if (!error || qorv_core::is_cancellation(error)) return false;
  try {
    std::rethrow_exception(error);
  } catch (const exceptions::BaseInvokerError&) {
    return true;
  } catch (const qorv_core::TimeoutErrorKind&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string error_class_name(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const qorv_core::BaseError& e) {
    return e.class_name();
  } catch (const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string text = status == 0 && name != nullptr ? name : typeid(e).name();
    std::free(name);
    if (auto pos = text.rfind("::"); pos != std::string::npos) text.erase(0, pos + 2);
    return text;
  } catch (...) {
    return "Exception";
  }
}

}  // namespace qorv_zavodizod::request_processor::detail
