// Reads the named settings a builder hands to an invoker factory into constructor options. Every
// setting must be taken; finish() refuses the rest as unexpected keyword arguments.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::lm_invoker::settings_reader {

// Adds the settings that invokers have in common to the general reader. A builder takes its own
// settings, calls base_options() for the shared ones and ends with finish(); anything taken after
// finish() would already have been refused.
class Reader : public utils::SettingsReader {
 public:
  // The parentheses make the name read as a call, for example "SeaLionLMInvoker()".
  Reader(utils::AnyMap settings, std::string class_name)
      : utils::SettingsReader(std::move(settings), class_name + "()") {}

  // Takes each shared setting in turn; one that is absent leaves the default of LMInvokerOptions.
  // Settings that accept several forms are tried as typed objects first and as plain maps after
  // that. The code relies on wrong_type() not returning: the lines after it read the value as the
  // kind just tested.
  LMInvokerOptions base_options(bool with_thinking, bool with_single_transformers) {
    LMInvokerOptions options;
    if (auto defaults = optional_map("default_hyperparameters")) options.default_hyperparameters = defaults->to_json();
    if (auto tools = take("tools")) {
      if (!tools->is_list()) wrong_type("tools", "a list");
      std::vector<qorv_zavodizod::schema::LMTool> list;
      // One list may mix Tool objects, native tools, strings and maps. An entry of any other kind
      // rejects the whole setting, and options.tools is assigned only once all entries have been
      // accepted.
      for (const auto& tool : tools->as_list()) {
        if (auto t = tool.get_object<qorv_core::Tool>())
          list.emplace_back(*t);
        else if (auto n = tool.get_object<qorv_zavodizod::schema::NativeTool>())
          list.emplace_back(*n);
        else if (tool.is_string())
          list.emplace_back(tool.as_string());
        else if (tool.is_map())
          list.emplace_back(tool.as_map());
        else
          wrong_type("tools", "a list of tools");
      }
      options.tools = std::move(list);
    }
    if (auto schema = take("response_schema"); schema) {
      if (auto record = schema->get_object<qorv_zavodizod::schema::RecordType>())
        options.response_schema = *record;
      else if (schema->is_map())
        options.response_schema = schema->as_map().to_json();
      else
        wrong_type("response_schema", "a JSON schema map or a record type");
    }
    if (auto analytics = take("output_analytics"); analytics) {
      // No conversion takes place: a number or a text such as "true" is refused.
      if (!analytics->is_bool()) wrong_type("output_analytics", "a boolean");
      options.output_analytics = analytics->as_bool();
    }
    if (auto retry = take("retry_config"); retry) {
      if (auto config = retry->get_object<qorv_core::RetryConfig>())
        options.retry_config = *config;
      else if (retry->is_map())
        options.retry_config = retry->as_map().to_json();
      else
        wrong_type("retry_config", "a RetryConfig or a map");
    }
    // When the invoker has no thinking support the setting is deliberately not taken, so finish()
    // reports it as unexpected instead of it being silently ignored.
    if (with_thinking) {
      if (auto thinking = take("thinking"); thinking) {
        if (thinking->is_bool())
          options.thinking = thinking->as_bool();
        else if (auto config = thinking->get_object<qorv_zavodizod::schema::ThinkingConfig>())
          options.thinking = *config;
        else if (thinking->is_map())
          options.thinking = thinking->as_map();
        else
          throw exceptions::ZavodizodTypeError(
              fmt::format("thinking must be a bool, a ThinkingConfig or a map, got {}.", thinking->kind_name()));
      }
    }
    (void)with_single_transformers;
    // The object may be held as const or as mutable, and each is a separate type to ask for, so
    // both are tried; either way it ends up as a ClientConfig::Ptr. A map stays a map here and is
    // not turned into JSON as for "response_schema".
    if (auto client = take("client_config"); client) {
      if (auto config = client->get_object<const qorv_zavodizod::schema::ClientConfig>())
        options.client_config = qorv_zavodizod::schema::ClientConfig::Ptr(config);
      else if (auto mutable_config = client->get_object<qorv_zavodizod::schema::ClientConfig>())
        options.client_config = qorv_zavodizod::schema::ClientConfig::Ptr(mutable_config);
      else if (client->is_map())
        options.client_config = client->as_map();
      else
        wrong_type("client_config", "a ClientConfig or a map");
    }
    // Follows the same pattern as "client_config": const object, mutable object, then map. A new
    // shared setting of this sort needs both object lookups, or objects held the other way would
    // be refused.
    if (auto policy = take("content_policy"); policy) {
      if (auto config = policy->get_object<const qorv_zavodizod::schema::ContentPolicy>())
        options.content_policy = qorv_zavodizod::schema::ContentPolicy::Ptr(config);
      else if (auto mutable_policy = policy->get_object<qorv_zavodizod::schema::ContentPolicy>())
        options.content_policy = qorv_zavodizod::schema::ContentPolicy::Ptr(mutable_policy);
      else if (policy->is_map())
        options.content_policy = policy->as_map();
      else
        wrong_type("content_policy", "a ContentPolicy or a map");
    }
    return options;
  }

};

}  // namespace qorv_zavodizod::lm_invoker::settings_reader
