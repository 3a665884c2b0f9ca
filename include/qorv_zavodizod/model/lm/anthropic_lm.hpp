// Defines Anthropic language model names constants.
// Example: AnthropicLM::CLAUDE_SONNET_4_6 as the model name of a AnthropicLMInvoker.
#pragma once

#include <string_view>

#include "qorv_zavodizod/model/deprecated.hpp"

namespace qorv_zavodizod::model::lm {

// Holds the Claude model ids as static compile-time strings, used without an instance. Current ids
// are plain members; those with an end date are declared through QORV_DEPRECATED_MODEL together
// with that date, so id and date stay in one place.
struct AnthropicLM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.lm.anthropic_lm";

  static constexpr std::string_view CLAUDE_OPUS_5 = "claude-opus-5";
  static constexpr std::string_view CLAUDE_SONNET_5 = "claude-sonnet-5";
  static constexpr std::string_view CLAUDE_MYTHOS_5 = "claude-mythos-5";
  static constexpr std::string_view CLAUDE_FABLE_5 = "claude-fable-5";
  static constexpr std::string_view CLAUDE_OPUS_4_8 = "claude-opus-4-8";
  static constexpr std::string_view CLAUDE_OPUS_4_7 = "claude-opus-4-7";
  static constexpr std::string_view CLAUDE_OPUS_4_6 = "claude-opus-4-6";
  static constexpr std::string_view CLAUDE_SONNET_4_6 = "claude-sonnet-4-6";
  static constexpr std::string_view CLAUDE_OPUS_4_5 = "claude-opus-4-5";
  static constexpr std::string_view CLAUDE_SONNET_4_5 = "claude-sonnet-4-5";
  static constexpr std::string_view CLAUDE_HAIKU_4_5 = "claude-haiku-4-5";
  // Retirement takes a calendar date and names no successor, unlike the superseded form used in
  // the other model tables. The expression reads year / month / day, here 1 August 2026.
  QORV_DEPRECATED_MODEL(AnthropicLM, CLAUDE_OPUS_4_1,
                        Deprecated::retired("claude-opus-4-1", std::chrono::year{2026} / std::chrono::August / 1));
  // The name stops at the major version but the id ends in "-0": CLAUDE_OPUS_4 is
  // "claude-opus-4-0".
  QORV_DEPRECATED_MODEL(AnthropicLM, CLAUDE_OPUS_4,
                        Deprecated::retired("claude-opus-4-0", std::chrono::year{2026} / std::chrono::June / 15));
  QORV_DEPRECATED_MODEL(AnthropicLM, CLAUDE_SONNET_4,
                        Deprecated::retired("claude-sonnet-4-0", std::chrono::year{2026} / std::chrono::June / 15));
};

}  // namespace qorv_zavodizod::model::lm
