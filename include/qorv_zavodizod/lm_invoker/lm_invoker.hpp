// The abstract language-model invoker: settings, the request pipeline (input processing, traced
// and retried model calls, the tool-call loop) and the hooks provider classes fill in. The class
// itself is in base_lm_invoker.hpp; this header adds its construction options, the operation
// namespaces, the tracing, transformer and formatting layers, and every record it names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <tuple>
#include <typeinfo>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "qorv_core/call_context.hpp"
#include "qorv_core/capture.hpp"
#include "qorv_core/event.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/retry_config.hpp"
#include "qorv_core/task.hpp"
#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/exceptions/error_extractor/error_extractor.hpp"
#include "qorv_zavodizod/lm_invoker/base_lm_invoker.hpp"
#include "qorv_zavodizod/input_transformer/input_transformer_config.hpp"
#include "qorv_zavodizod/lm_invoker/formatting.hpp"
#include "qorv_zavodizod/lm_invoker/response_schema_tool.hpp"
#include "qorv_zavodizod/lm_invoker/operations/batch_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/prompt_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/skill_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/utils.hpp"
#include "qorv_zavodizod/observability/lm_stream_trace.hpp"
#include "qorv_zavodizod/observability/lm_trace_content.hpp"
#include "qorv_zavodizod/lm_invoker/validation.hpp"
#include "qorv_zavodizod/observability.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_chain.hpp"
#include "qorv_zavodizod/output_transformer/output_transformer_config.hpp"
#include "qorv_zavodizod/schema/config.hpp"
#include "qorv_zavodizod/schema/content_policy.hpp"
#include "qorv_zavodizod/schema/context_window.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/lm_input.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"
#include "qorv_zavodizod/schema/message.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/schema/native_tool.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::lm_invoker {

// Keys of the JSON schemas the invoker base reads and rewrites.
struct Key {
  static constexpr std::string_view ADDITIONAL_PROPERTIES = "additionalProperties";
  static constexpr std::string_view ANY_OF = "anyOf";
  static constexpr std::string_view DATA_TYPE = "data_type";
  static constexpr std::string_view DATA_VALUE = "data_value";
  static constexpr std::string_view DEFAULT = "default";
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view PROPERTIES = "properties";
  static constexpr std::string_view REQUIRED = "required";
  static constexpr std::string_view TITLE = "title";
  static constexpr std::string_view TYPE = "type";
};

struct InputType {
  // JSON-schema name of the null type (`NULL` is a macro in C++).
  static constexpr std::string_view NULL_ = "null";
};

struct OutputType {
  // Usage-status metadata value of an output whose token usage is unusable.
  static constexpr std::string_view INVALID = "invalid";
};

// Content kind to its only allowed role, in matching order; text and attachments have no entry.
const std::vector<std::pair<ContentKind, qorv_zavodizod::schema::MessageRole>>& _CONTENT_ROLES();

// Constructor settings of an invoker.
struct LMInvokerOptions {
  // Hyperparameters of every call that passes none; absent: a copy of the class defaults.
  std::optional<JsonObject> default_hyperparameters{};
  std::optional<std::vector<qorv_zavodizod::schema::LMTool>> tools{};
  std::optional<qorv_zavodizod::schema::ResponseSchema> response_schema{};
  // Deprecated; any value draws a warning and is not kept.
  std::optional<bool> output_analytics{};
  // None: no retry and a per-attempt timeout of INVOKER_DEFAULT_TIMEOUT.
  RetryConfigArg retry_config{};
  std::optional<std::vector<input_transformer::InputTransformer>> input_transformers{};
  std::optional<std::vector<output_transformer::OutputTransformer>> output_transformers{};
  // Deprecated single transformers; each refused beside a non-empty list of its direction.
  std::optional<input_transformer::InputTransformer> input_transformer{};
  std::optional<output_transformer::OutputTransformer> output_transformer{};
  // None: thinking off, unless the class has its own default for the model (Google's "-pro" models).
  std::optional<ThinkingArg> thinking{};
  ClientConfigArg client_config{};
  ContentPolicyArg content_policy{};
};

}  // namespace qorv_zavodizod::lm_invoker
