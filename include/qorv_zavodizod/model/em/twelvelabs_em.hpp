// Defines TwelveLabs embedding model names constants.
// Example: TwelveLabsEM::MARENGO_3_0 as the model name of a TwelveLabsEMInvoker.
#pragma once

#include <string_view>

namespace qorv_zavodizod::model::em {

struct TwelveLabsEM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.em.twelvelabs_em";

  static constexpr std::string_view MARENGO_3_0 = "marengo3.0";
};

}  // namespace qorv_zavodizod::model::em
