// Turns a system template, a user template, placeholder values, a conversation history and
// extra contents into the messages that open one language-model request.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/prompt_builder/format_strategy.hpp"
#include "qorv_zavodizod/schema/formatter.hpp"
#include "qorv_zavodizod/schema/message.hpp"

namespace qorv_zavodizod::prompt_builder {

using format_strategy::BasePromptFormattingStrategy;
using format_strategy::JinjaEnvironment;
using format_strategy::KeyDefaults;

class PromptBuilder {
 public:
  struct Options {
    std::string system_template{};
    std::string user_template{};
    // Absent and empty are the same.
    std::optional<KeyDefaults> key_defaults{};
    // Absent: every prefix and suffix empty; a map names the formatter's fields.
    std::variant<std::monostate, schema::HistoryFormatter, utils::AnyMap> history_formatter{};
    // Absent counts as false.
    std::optional<bool> use_jinja{};
    // Handed to the Jinja strategy unchecked; ignored without use_jinja.
    JinjaEnvironment jinja_env = schema::JinjaEnvType::RESTRICTED;
  };

  // Throws ZavodizodValueError when both templates are empty; errors of the history-formatter
  // validation, of the Jinja environment and of the key extraction pass unchanged.
  explicit PromptBuilder(Options options);

  // System message, then the validated and formatted history, then the user message carrying
  // the extra contents. Missing values are reported before anything is rendered.
  std::vector<schema::Message> format(
      const std::optional<std::vector<schema::Message>>& history = std::nullopt,
      const std::optional<std::vector<schema::MessageContent>>& extra_contents = std::nullopt,
      const utils::AnyMap& kwargs = {}) const;
  std::vector<schema::Message> format(const utils::AnyMap& kwargs) const { return format(std::nullopt, std::nullopt, kwargs); }

  // Throws ZavodizodValueError naming the keys with neither a value nor a default; warns about
  // values and defaults that no template uses.
  void _validate_kwargs(const std::set<std::string>& prompt_key_set, const utils::AnyMap& kwargs) const;
  // Throws ZavodizodValueError unless the history is user/assistant pairs.
  void _validate_history(const std::vector<schema::Message>& history) const;

  virtual ~PromptBuilder() = default;

 protected:
  // For derived builders: their logger is named after `class_name`.
  PromptBuilder(Options options, std::string_view class_name);

 private:
  std::shared_ptr<qorv_core::Logger> _logger;

 public:
  const KeyDefaults key_defaults;
  const std::string system_template;
  const std::string user_template;
  const schema::HistoryFormatter history_formatter;
  const std::shared_ptr<const BasePromptFormattingStrategy> strategy;
  const std::set<std::string> prompt_key_set;
};

}  // namespace qorv_zavodizod::prompt_builder
