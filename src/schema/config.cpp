/*
 * Turns maps into configuration records and enforces their limits. The model_validate methods read
 * fields through a RecordReader, let finish raise the gathered errors, and only then build the
 * record. ThinkingConfig, TruncationConfig and AutoUploadConfig repeat their limits in the
 * constructor, so objects built directly in code obey the same rules as those read from a map.
 */
#include "qorv_zavodizod/schema/config.hpp"

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema {
namespace {

using utils::AnyMap;
using utils::RecordReader;
using utils::ValidationError;
namespace conv = utils::conv;

std::string trim(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return std::string(text.substr(first, last - first + 1));
}

// Blank text raises ValueError here, before the PromptBuilderName constructor could throw a
// ValidationError under its own record name. Callers run this inside guard, which knows the path
// of the entry.
PromptBuilderName to_prompt_name(const utils::Value& v) {
  std::string text = conv::string(v);
  std::string trimmed = trim(text);
  if (trimmed.empty()) throw qorv_core::ValueError("String should have at least 1 character");
  return PromptBuilderName(trimmed);
}

}  // namespace

// ---- ClientConfig ----

ClientConfig::Ptr ClientConfig::create(ClientLifecycle lifecycle, utils::Value http_client,
                                       std::shared_ptr<client_management::ClientManager> manager) {
  std::shared_ptr<ClientConfig> config(new ClientConfig(lifecycle, std::move(http_client), std::move(manager)));
  try {
    // The check reads the members, so it runs on the finished object; if it throws, the shared_ptr
    // frees that object.
    config->_validate_ephemeral_ownership();
  } catch (const exceptions::ZavodizodValueError& e) {
    // The field name is empty because the rule spans lifecycle, http_client and manager together.
    throw ValidationError("ClientConfig", {{"", e.message().value_or("")}});
  }
  return config;
}

ClientConfig::Ptr ClientConfig::model_validate(const AnyMap& data) {
  RecordReader r("ClientConfig", data, utils::Extra::forbid);
  // Ephemeral is the default, so a map with a non-null http_client and no lifecycle is refused
  // later by create.
  ClientLifecycle lifecycle = ClientLifecycle::EPHEMERAL;
  utils::Value http_client;
  r.field("lifecycle", lifecycle, conv::enumeration<ClientLifecycle>);
  if (const utils::Value* v = r.raw("http_client")) http_client = *v;
  // A manager cannot come from a map: null is accepted as absent and anything else is an error. To
  // share one, call create directly.
  if (const utils::Value* v = r.raw("manager"); v != nullptr && !v->is_null())
    r.add_error("manager", "Input should be an instance of ClientManager");
  r.finish();
  return create(lifecycle, std::move(http_client));
}

// Persistent configs always pass. An ephemeral one must have neither a client nor a manager handed
// in from outside.
void ClientConfig::_validate_ephemeral_ownership() const {
  if (lifecycle_ != ClientLifecycle::EPHEMERAL) return;
  if (!http_client_.is_null() || manager_ != nullptr) {
    throw exceptions::ZavodizodValueError(
        "client_config with an injected `http_client` or `manager` requires lifecycle=ClientLifecycle.PERSISTENT; "
        "an ephemeral client config would close a client it does not own. Use a persistent client lifecycle for a "
        "shared client.");
  }
}

// ---- ThinkingConfig ----

ThinkingConfig::ThinkingConfig(bool enabled_, std::optional<std::string> effort_, AnyMap kwargs_)
    : enabled(enabled_), effort(std::move(effort_)), kwargs(std::move(kwargs_)) {
  // No effort at all is fine, but an empty text is not.
  if (effort && effort->empty())
    throw ValidationError("ThinkingConfig", {{"effort", "String should have at least 1 character"}});
}

ThinkingConfig ThinkingConfig::model_validate(const AnyMap& data) {
  RecordReader r("ThinkingConfig", data, utils::Extra::forbid);
  bool enabled = true;
  std::optional<std::string> effort;
  AnyMap kwargs;
  r.field("enabled", enabled, conv::boolean);
  // Repeats the constructor's rule so that a bad effort is reported together with the other field
  // errors.
  r.nullable("effort", effort, conv::string, conv::min_length(1));
  r.field("kwargs", kwargs, conv::map);
  r.finish();
  return ThinkingConfig(enabled, std::move(effort), std::move(kwargs));
}

// ---- TruncationConfig ----

TruncationConfig::TruncationConfig(std::int64_t max_length_, std::optional<TruncateSide> truncate_side_)
    : max_length(max_length_), truncate_side(truncate_side_) {
  // The smallest accepted length is 1; 0 and negative values throw.
  if (max_length < 1)
    throw ValidationError("TruncationConfig", {{"max_length", "Input should be greater than or equal to 1"}});
}

TruncationConfig TruncationConfig::model_validate(const AnyMap& data) {
  RecordReader r("TruncationConfig", data);
  // The 0 is only a placeholder: the field is required and must be at least 1, so finish raises an
  // error before 0 could reach the constructor.
  std::int64_t max_length = 0;
  // RIGHT applies when the key is absent, while an explicit null means that no side is chosen.
  std::optional<TruncateSide> side = TruncateSide::RIGHT;
  r.field("max_length", max_length, conv::integer, RecordReader::required, conv::ge(1));
  r.nullable("truncate_side", side, conv::enumeration<TruncateSide>);
  r.finish();
  return TruncationConfig(max_length, side);
}

// ---- AutoUploadConfig ----

AutoUploadConfig::AutoUploadConfig(bool enabled_, std::int64_t max_concurrency_)
    : enabled(enabled_), max_concurrency(max_concurrency_) {
  // At least one upload must be allowed at a time, so 0 is refused even when enabled is false.
  if (max_concurrency < 1)
    throw ValidationError("AutoUploadConfig", {{"max_concurrency", "Input should be greater than or equal to 1"}});
}

AutoUploadConfig AutoUploadConfig::model_validate(const AnyMap& data) {
  RecordReader r("AutoUploadConfig", data);
  bool enabled = true;
  std::int64_t max_concurrency = 8;
  r.field("enabled", enabled, conv::boolean);
  // Without the key the value stays 8.
  r.field("max_concurrency", max_concurrency, conv::integer, RecordReader::optional, conv::ge(1));
  r.finish();
  return AutoUploadConfig(enabled, max_concurrency);
}

// ---- PromptBuilderName and PromptSelectionConfig ----

PromptBuilderName::PromptBuilderName(std::string_view text) : name_(trim(text)) {
  // The name was trimmed in the initialiser, so " a " is stored as "a" and a text of blanks ends
  // up here as empty.
  if (name_.empty()) throw ValidationError("PromptBuilderName", {{"", "String should have at least 1 character"}});
}

PromptSelectionConfig PromptSelectionConfig::model_validate(const AnyMap& data) {
  RecordReader r("PromptSelectionConfig", data);
  PromptSelectionConfig config;
  if (const utils::Value* v = r.raw("model_id_prompt_names")) {
    // The outer guard covers a value that is not a map. The inner one covers a single entry and
    // names its path, so a bad name under key "x" is reported as "model_id_prompt_names.x".
    r.guard("model_id_prompt_names", [&] {
      for (const auto& [key, value] : conv::map(*v)) {
        // The init captures give key and value names of their own, since lambdas could not capture
        // structured bindings directly before C++20.
        r.guard("model_id_prompt_names." + key, [&, &name = key, &entry = value] {
          config.model_id_prompt_names.insert_or_assign(name, to_prompt_name(entry));
        });
      }
    });
  }
  if (const utils::Value* v = r.raw("provider_prompt_names")) {
    r.guard("provider_prompt_names", [&] {
      for (const auto& [key, value] : conv::map(*v)) {
        r.guard("provider_prompt_names." + key, [&, &name = key, &entry = value] {
          // The key has to be a known ModelProvider. Converting it inside the guard ties an
          // unknown provider to its own entry.
          ModelProvider provider = conv::enumeration<ModelProvider>(utils::Value(name));
          config.provider_prompt_names.insert_or_assign(provider, to_prompt_name(entry));
        });
      }
    });
  }
  // A missing key and a null both leave default_prompt_name as it was constructed.
  if (const utils::Value* v = r.raw("default_prompt_name"); v != nullptr && !v->is_null())
    r.guard("default_prompt_name", [&] { config.default_prompt_name = to_prompt_name(*v); });
  r.finish();
  return config;
}

}  // namespace qorv_zavodizod::schema
