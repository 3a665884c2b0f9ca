// Defines SEA-LION language model names constants.
// Example: SeaLionLM::QWEN_SEA_LION_V4_5_27B_IT as the model name of a SeaLionLMInvoker.
#pragma once

#include <string_view>

namespace qorv_zavodizod::model::lm {

// Holds SEA-LION model ids as static compile-time strings. Each id is a mixed-case path with the
// "aisingapore/" prefix, which the constant names leave out, so neither prefix nor casing can be
// recovered from a name.
struct SeaLionLM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.lm.sea_lion_lm";

  static constexpr std::string_view QWEN_SEA_LION_V4_5_27B_IT = "aisingapore/Qwen-SEA-LION-v4.5-27B-IT";
  static constexpr std::string_view GEMMA_SEA_LION_V4_5_E2B_IT = "aisingapore/Gemma-SEA-LION-v4.5-E2B-IT";
  static constexpr std::string_view GEMMA_SEA_LION_V4_27B_IT = "aisingapore/Gemma-SEA-LION-v4-27B-IT";
  // This id ends in "-R" where the others end in "-IT", so the suffix cannot be assumed when
  // adding entries.
  static constexpr std::string_view LLAMA_SEA_LION_V3_5_70B_R = "aisingapore/Llama-SEA-LION-v3.5-70B-R";
  static constexpr std::string_view LLAMA_SEA_LION_V3_70B_IT = "aisingapore/Llama-SEA-LION-v3-70B-IT";
  static constexpr std::string_view QWEN_SEA_LION_V4_32B_IT = "aisingapore/Qwen-SEA-LION-v4-32B-IT";
};

}  // namespace qorv_zavodizod::model::lm
