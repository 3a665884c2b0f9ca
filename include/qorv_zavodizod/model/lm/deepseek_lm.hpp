// Defines DeepSeek language model names constants.
// Example: DeepSeekLM::DEEPSEEK_V4_FLASH as the model name of a DeepSeekLMInvoker.
#pragma once

#include <string_view>

namespace qorv_zavodizod::model::lm {

struct DeepSeekLM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.lm.deepseek_lm";

  static constexpr std::string_view DEEPSEEK_V4_FLASH = "deepseek-v4-flash";
  static constexpr std::string_view DEEPSEEK_V4_PRO = "deepseek-v4-pro";
};

}  // namespace qorv_zavodizod::model::lm
