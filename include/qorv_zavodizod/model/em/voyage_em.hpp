// Defines Voyage embedding model names constants.
// Example: VoyageEM::VOYAGE_4_LITE as the model name of a VoyageEMInvoker.
#pragma once

#include <string_view>

#include "qorv_zavodizod/model/deprecated.hpp"

namespace qorv_zavodizod::model::em {

// Gives embedding model ids as compile-time string constants, so a misspelt model fails to
// compile. Current ids are plain members, while ids with a successor go through
// QORV_DEPRECATED_MODEL, which ties the old id to the one replacing it.
struct VoyageEM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.em.voyage_em";

  static constexpr std::string_view VOYAGE_4_LARGE = "voyage-4-large";
  static constexpr std::string_view VOYAGE_4 = "voyage-4";
  static constexpr std::string_view VOYAGE_4_LITE = "voyage-4-lite";
  static constexpr std::string_view VOYAGE_4_NANO = "voyage-4-nano";
  static constexpr std::string_view VOYAGE_CONTEXT_4 = "voyage-context-4";
  // The identifier turns both "-" and "." into "_", so the id cannot be rebuilt from the name.
  static constexpr std::string_view VOYAGE_MULTIMODAL_3_5 = "voyage-multimodal-3.5";
  static constexpr std::string_view VOYAGE_CODE_4 = "voyage-code-4";
  static constexpr std::string_view VOYAGE_CODE_3 = "voyage-code-3";
  QORV_DEPRECATED_MODEL(VoyageEM, VOYAGE_CONTEXT_3,
                        Deprecated::superseded("voyage-context-3", "voyage-context-4"));
  // The successor is given as text, so a change to VOYAGE_CODE_3 must be repeated here.
  QORV_DEPRECATED_MODEL(VoyageEM, VOYAGE_CODE_2,
                        Deprecated::superseded("voyage-code-2", "voyage-code-3"));
  static constexpr std::string_view VOYAGE_FINANCE_2 = "voyage-finance-2";
  static constexpr std::string_view VOYAGE_LAW_2 = "voyage-law-2";
};

}  // namespace qorv_zavodizod::model::em
