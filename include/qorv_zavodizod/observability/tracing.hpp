// The process-wide tracer of the library and the names of every span attribute it writes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/observability/otel/trace.hpp"

namespace qorv_zavodizod::observability::tracing {

inline constexpr std::string_view TRACER_NAME = "qorv-inference";
inline constexpr std::string_view UNKNOWN_VERSION = "0.0.0";

// Span attribute names.
struct SpanAttribute {
  static constexpr std::string_view COMPONENT_NAME = "qorv.component.name";
  static constexpr std::string_view ERROR_TYPE = "error.type";
  static constexpr std::string_view INPUT_MESSAGES = "gen_ai.input.messages";
  static constexpr std::string_view OPERATION_NAME = "gen_ai.operation.name";
  static constexpr std::string_view OUTPUT_MESSAGES = "gen_ai.output.messages";
  static constexpr std::string_view PROVIDER_NAME = "gen_ai.provider.name";
  static constexpr std::string_view REQUEST_MODEL = "gen_ai.request.model";
  static constexpr std::string_view REQUEST_STREAM = "gen_ai.request.stream";
  static constexpr std::string_view RESPONSE_IS_BYOK = "qorv.response.is_byok";
  static constexpr std::string_view RESPONSE_PROVIDER_NAME = "qorv.response.provider.name";
  static constexpr std::string_view RESPONSE_TIME_TO_FIRST_CHUNK = "gen_ai.response.time_to_first_chunk";
  static constexpr std::string_view SYSTEM_INSTRUCTIONS = "gen_ai.system_instructions";
  static constexpr std::string_view TOOL_DEFINITIONS = "gen_ai.tool.definitions";
  static constexpr std::string_view USAGE_CACHE_READ_INPUT_TOKENS = "gen_ai.usage.cache_read.input_tokens";
  static constexpr std::string_view USAGE_CACHE_WRITE_INPUT_TOKENS = "gen_ai.usage.cache_write.input_tokens";
  static constexpr std::string_view USAGE_INPUT_TOKENS = "gen_ai.usage.input_tokens";
  static constexpr std::string_view USAGE_OUTPUT_TOKENS = "gen_ai.usage.output_tokens";
  static constexpr std::string_view USAGE_REASONING_OUTPUT_TOKENS = "gen_ai.usage.reasoning.output_tokens";
  static constexpr std::string_view USAGE_STATUS = "qorv.usage.status";
  static constexpr std::string_view USAGE_INVALID_REASON = "qorv.usage.invalid_reason";
};

// The one tracer of the process, named "qorv-inference" with the library's installed version
// ("0.0.0" when the build records none). Created on the first successful call; a failure leaves
// nothing behind, so the next call tries again. Spans reach the provider the application installs
// with otel::set_tracer_provider, also when it is installed after the first call.
std::shared_ptr<otel::Tracer> get_tracer();

// Version recorded by the build, or none.
std::optional<std::string> installed_version();

}  // namespace qorv_zavodizod::observability::tracing
