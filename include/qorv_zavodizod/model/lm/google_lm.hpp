// Defines Google language model names constants.
// Example: GoogleLM::GEMINI_3_6_FLASH as the model name of a GoogleLMInvoker.
#pragma once

#include <string_view>

#include "qorv_zavodizod/model/deprecated.hpp"

namespace qorv_zavodizod::model::lm {

// Lists Gemini model ids as static compile-time strings. Ids in use are plain members, and ids
// with a newer counterpart are declared through QORV_DEPRECATED_MODEL with the id that takes over.
struct GoogleLM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.lm.google_lm";

  static constexpr std::string_view GEMINI_3_7_FLASH = "gemini-3.7-flash";
  static constexpr std::string_view GEMINI_3_6_FLASH = "gemini-3.6-flash";
  static constexpr std::string_view GEMINI_3_5_FLASH_CYBER = "gemini-3.5-flash-cyber";
  static constexpr std::string_view GEMINI_3_5_FLASH = "gemini-3.5-flash";
  static constexpr std::string_view GEMINI_3_5_FLASH_LITE = "gemini-3.5-flash-lite";
  // The id ends in "-preview" but the name does not, so dropping the suffix from the value changes
  // the model requested without any change at the call sites.
  static constexpr std::string_view GEMINI_3_1_PRO = "gemini-3.1-pro-preview";
  static constexpr std::string_view GEMINI_3_1_FLASH_IMAGE = "gemini-3.1-flash-image-preview";
  QORV_DEPRECATED_MODEL(GoogleLM, GEMINI_3_1_FLASH_LITE,
                        Deprecated::superseded("gemini-3.1-flash-lite-preview", "gemini-3.5-flash-lite"));
  static constexpr std::string_view GEMINI_3_PRO_IMAGE = "gemini-3-pro-image-preview";
  // The successor is from another version line: "gemini-3-flash-preview" points to
  // "gemini-3.5-flash", the value of GEMINI_3_5_FLASH.
  QORV_DEPRECATED_MODEL(GoogleLM, GEMINI_3_FLASH,
                        Deprecated::superseded("gemini-3-flash-preview", "gemini-3.5-flash"));
};

}  // namespace qorv_zavodizod::model::lm
