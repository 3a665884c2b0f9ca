// Defines XAI language model names constants.
// Example: XAILM::GROK_4_6 as the model name of a XAILMInvoker.
#pragma once

#include <string_view>

#include "qorv_zavodizod/model/deprecated.hpp"

namespace qorv_zavodizod::model::lm {

// Lists Grok model ids, covering text, image and video names, as static compile-time strings. Ids
// in use are plain members, and superseded ones are declared through QORV_DEPRECATED_MODEL with
// text naming what takes over.
struct XAILM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.lm.xai_lm";

  static constexpr std::string_view GROK_4_6 = "grok-4.6";
  static constexpr std::string_view GROK_4_5 = "grok-4.5";
  static constexpr std::string_view GROK_4_3 = "grok-4.3";
  static constexpr std::string_view GROK_BUILD_0_1 = "grok-build-0.1";
  // The name has a trailing _IMAGE that the id lacks: the value is "grok-imagine-image-pro",
  // superseded by the value of GROK_IMAGINE_IMAGE.
  QORV_DEPRECATED_MODEL(XAILM, GROK_IMAGINE_IMAGE_PRO_IMAGE,
                        Deprecated::superseded("grok-imagine-image-pro", "grok-imagine-image"));
  static constexpr std::string_view GROK_IMAGINE_IMAGE = "grok-imagine-image";
  static constexpr std::string_view GROK_IMAGINE_VIDEO = "grok-imagine-video";
  // The "0309" part of the id is absent from the name, and its place varies: before "reasoning"
  // here, but at the end in GROK_4_20_MULTI_AGENT.
  static constexpr std::string_view GROK_4_20_REASONING = "grok-4.20-0309-reasoning";
  static constexpr std::string_view GROK_4_20_NON_REASONING = "grok-4.20-0309-non-reasoning";
  static constexpr std::string_view GROK_4_20_MULTI_AGENT = "grok-4.20-multi-agent-0309";
  // The replacement text names two ids joined by " / ", so it is meant for a reader and cannot be
  // passed on as a model id.
  QORV_DEPRECATED_MODEL(XAILM, GROK_4_1_FAST_REASONING,
                        Deprecated::superseded("grok-4-1-fast-reasoning", "grok-4.5 / grok-4.6"));
  QORV_DEPRECATED_MODEL(XAILM, GROK_4_1_FAST_NON_REASONING,
                        Deprecated::superseded("grok-4-1-fast-non-reasoning", "grok-4.5 / grok-4.6"));
  QORV_DEPRECATED_MODEL(XAILM, GROK_4_FAST_REASONING,
                        Deprecated::superseded("grok-4-fast-reasoning", "grok-4.5 / grok-4.6"));
  QORV_DEPRECATED_MODEL(XAILM, GROK_4_FAST_NON_REASONING,
                        Deprecated::superseded("grok-4-fast-non-reasoning", "grok-4.5 / grok-4.6"));
  QORV_DEPRECATED_MODEL(XAILM, GROK_4_0709,
                        Deprecated::superseded("grok-4-0709", "grok-4.5 / grok-4.6"));
};

}  // namespace qorv_zavodizod::model::lm
