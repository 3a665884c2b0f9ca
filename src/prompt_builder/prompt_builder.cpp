/*
 * Builds the message list for a model call from a system template, past messages and a user
 * template. The constructor picks the formatting strategy and works out the keys that both
 * templates need. Each format call first checks the supplied values against those keys, then adds
 * the system message, the checked history and the user message in that order. Missing keys and
 * badly paired history are errors, while surplus keys only cause a warning.
 */
#include "qorv_zavodizod/prompt_builder/prompt_builder.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::prompt_builder {

namespace {

using exceptions::ZavodizodValueError;
using schema::Message;
using schema::MessageRole;

// {'a', 'b'}, names sorted.
std::string set_text(const std::set<std::string>& names) {
  return qorv_core::pyrepr::text_set_repr(std::vector<std::string>(names.begin(), names.end()));
}

std::string history_text(const std::vector<Message>& history) {
  std::vector<std::string> items;
  items.reserve(history.size());
  for (const auto& m : history) items.push_back(m.repr());
  return qorv_core::pyrepr::list_repr(items);
}

// Also checks the templates, as it runs from the initializer of _logger. It has to run before the
// templates are moved out of options, so _logger must be initialized ahead of those members.
std::shared_ptr<qorv_core::Logger> take_logger(std::string_view class_name, const PromptBuilder::Options& options) {
  auto logger = qorv_core::LoggerManager().get_logger(class_name);
  if (options.system_template.empty() && options.user_template.empty())
    throw ZavodizodValueError(
        "At least one of `system_template` or `user_template` must be provided. Provide at least one template and "
        "retry.");
  return logger;
}

// An alternative left at monostate gives a default formatter, and a map is turned into one by
// model_validate.
schema::HistoryFormatter make_history_formatter(
    const std::variant<std::monostate, schema::HistoryFormatter, utils::AnyMap>& given) {
  if (const auto* f = std::get_if<schema::HistoryFormatter>(&given)) return *f;
  if (const auto* m = std::get_if<utils::AnyMap>(&given)) return schema::HistoryFormatter::model_validate(*m);
  return {};
}

// An unset use_jinja counts as false, and jinja_env is then not looked at.
std::shared_ptr<const BasePromptFormattingStrategy> make_strategy(const PromptBuilder::Options& options,
                                                                  const KeyDefaults& key_defaults) {
  if (options.use_jinja.value_or(false))
    return std::make_shared<format_strategy::JinjaFormatStrategy>(options.jinja_env, key_defaults);
  return std::make_shared<format_strategy::StringFormatStrategy>(key_defaults);
}

// A key used in both templates appears once, since merging sets drops duplicates.
std::set<std::string> both_keys(const BasePromptFormattingStrategy& strategy, const std::string& system_template,
                                const std::string& user_template) {
  std::set<std::string> keys = strategy.extract_keys(system_template);
  keys.merge(strategy.extract_keys(user_template));
  return keys;
}

}  // namespace

PromptBuilder::PromptBuilder(Options options) : PromptBuilder(std::move(options), "PromptBuilder") {}

// Later initializers read earlier members: strategy needs key_defaults, and prompt_key_set needs
// strategy and both templates. C++ initializes members in the order the class declares them, not
// in the order written here, so reordering the declarations can break this.
PromptBuilder::PromptBuilder(Options options, std::string_view class_name)
    : _logger(take_logger(class_name, options)),
      key_defaults(options.key_defaults ? std::move(*options.key_defaults) : KeyDefaults{}),
      system_template(std::move(options.system_template)),
      user_template(std::move(options.user_template)),
      history_formatter(make_history_formatter(options.history_formatter)),
      strategy(make_strategy(options, key_defaults)),
      prompt_key_set(both_keys(*strategy, system_template, user_template)) {}

std::vector<Message> PromptBuilder::format(const std::optional<std::vector<Message>>& history,
                                           const std::optional<std::vector<schema::MessageContent>>& extra_contents,
                                           const utils::AnyMap& kwargs) const {
  // Runs before any rendering, so a missing value is reported by its key rather than as a general
  // formatting failure.
  _validate_kwargs(prompt_key_set, kwargs);
  const utils::AnyMap values = kwargs;

  std::vector<Message> messages;
  if (!system_template.empty()) messages.push_back(Message::system(strategy->format(system_template, values)));
  // An empty history is treated like none at all and skips both the check and the formatter.
  if (history && !history->empty()) {
    _validate_history(*history);
    for (auto& m : history_formatter.format_history(*history)) messages.push_back(std::move(m));
  }
  // Extra contents go into the user message behind its text, so they are used only when there is a
  // user template.
  if (!user_template.empty())
    messages.push_back(Message::user(strategy->format(user_template, values, extra_contents)));
  return messages;
}

// Compares the needed keys with the given ones in both directions. With needed {a, b}, kwargs {a}
// and defaults {c}, "b" is missing and the call throws. Once "b" is given as well, only "c" is
// left over and is logged.
void PromptBuilder::_validate_kwargs(const std::set<std::string>& prompt_key_set, const utils::AnyMap& kwargs) const {
  std::set<std::string> available;
  for (const auto& [name, value] : kwargs) available.insert(name);
  for (const auto& [name, value] : key_defaults) available.insert(name);

  // set_difference requires sorted ranges, which is why the names are collected in std::set.
  std::set<std::string> missing;
  std::set_difference(prompt_key_set.begin(), prompt_key_set.end(), available.begin(), available.end(),
                      std::inserter(missing, missing.end()));
  if (!missing.empty())
    throw ZavodizodValueError(fmt::format(
        "Missing required keys: {}. Provide values for the missing keys and retry.", set_text(missing)));

  std::set<std::string> extra;
  std::set_difference(available.begin(), available.end(), prompt_key_set.begin(), prompt_key_set.end(),
                      std::inserter(extra, extra.end()));
  if (!extra.empty()) _logger->warning("Ignoring extra keys: " + set_text(extra));
}

// Accepts only user and assistant pairs, starting with the user. Three messages fail the count;
// assistant followed by user fails the role check at the first pair. Any other role is refused
// too.
void PromptBuilder::_validate_history(const std::vector<Message>& history) const {
  if (history.size() % 2 != 0)
    throw ZavodizodValueError(fmt::format(
        "History must contain an even number of messages. Invalid history: {}. Provide user and assistant "
        "messages in pairs and retry.",
        history_text(history)));
  // Reading history[i + 1] depends on the even count checked above.
  for (std::size_t i = 0; i < history.size(); i += 2) {
    if (history[i].role != MessageRole::USER || history[i + 1].role != MessageRole::ASSISTANT)
      throw ZavodizodValueError(fmt::format(
          "History roles must alternate between user and assistant messages. Invalid history: {}. Alternate user "
          "and assistant messages and retry.",
          history_text(history)));
  }
}

}  // namespace qorv_zavodizod::prompt_builder
