// Prompt namespace of a language-model invoker: a stored prompt builder, and invocation of the
// model with prompt values alone. Failures pass unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_core/event.hpp"
#include "qorv_zavodizod/lm_invoker/operations/utils.hpp"
#include "qorv_zavodizod/prompt_builder/prompt_builder.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

using PromptBuilderPtr = std::shared_ptr<const prompt_builder::PromptBuilder>;

// Constructor settings of PromptBuilder besides the two templates.
struct PromptBuilderKwargs {
  std::optional<prompt_builder::KeyDefaults> key_defaults{};
  std::variant<std::monostate, qorv_zavodizod::schema::HistoryFormatter, utils::AnyMap> history_formatter{};
  std::optional<bool> use_jinja{};
  prompt_builder::JinjaEnvironment jinja_env = qorv_zavodizod::schema::JinjaEnvType::RESTRICTED;
};

struct PromptBuildOptions {
  std::string system_template{};
  std::string user_template{};
  // Present, even with every setting at its default, counts as template input.
  std::optional<PromptBuilderKwargs> prompt_builder_kwargs{};
};

struct PromptInvokeOptions {
  std::optional<std::vector<qorv_zavodizod::schema::Message>> history{};
  std::optional<std::vector<qorv_zavodizod::schema::MessageContent>> extra_contents{};
  std::optional<boost::json::object> hyperparameters{};
  std::shared_ptr<qorv_core::EventEmitter> event_emitter{};
  long long max_calls = 1;
  std::optional<utils::AnyMap> trace_attributes{};
  std::optional<TraceConfig> trace_config{};
  // The templates' values.
  utils::AnyMap prompt_values{};
  // The caller's capture scope and current span, which the invocation runs in.
  qorv_core::CallContext context{};
};

class PromptOperations : public SupportedMethodsMixin {
 public:
  explicit PromptOperations(OperationsInvoker& invoker) : _invoker(invoker) {}
  virtual std::string_view class_name() const { return "PromptOperations"; }

  const SupportedMethods& supported_methods() const override;

  // Stores the given builder, or one built from the templates and settings, in place of any
  // earlier one; returns the invoker. Exactly one of the two kinds of input must be given.
  OperationsInvoker& build(PromptBuilderPtr prompt_builder = nullptr, PromptBuildOptions options = {});
  // Drops the stored builder; returns the invoker.
  OperationsInvoker& clear();
  // Formats the stored builder with the values and returns the invoker's output for the messages.
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> invoke(PromptInvokeOptions options = {});

  // The stored builder; null when none is stored.
  PromptBuilderPtr prompt_builder;

 protected:
  OperationsInvoker& _invoker;

 private:
  qorv_core::Task<qorv_zavodizod::schema::LMOutput> _run_invoke(PromptInvokeOptions options);
};

}  // namespace qorv_zavodizod::lm_invoker::operations
