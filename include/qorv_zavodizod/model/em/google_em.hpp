// Defines Google embedding model names constants.
// Example: GoogleEM::GEMINI_EMBEDDING_001 as the model name of a GoogleEMInvoker.
#pragma once

#include <string_view>

#include "qorv_zavodizod/model/deprecated.hpp"

namespace qorv_zavodizod::model::em {

// Pairs one plain model-name constant with deprecated markers; reading a marker yields its old
// model string and warns on the first read of that name.
struct GoogleEM {
  // Must precede the markers, whose macro picks it up unqualified as the logger name.
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.em.google_em";

  static constexpr std::string_view GEMINI_EMBEDDING_001 = "gemini-embedding-001";
  QORV_DEPRECATED_MODEL(GoogleEM, GEMINI_EMBEDDING_2,
                        Deprecated::superseded("gemini-embedding-2-preview", "gemini-embedding-001"));
  QORV_DEPRECATED_MODEL(GoogleEM, GEMINI_EMBEDDING_2_PREVIEW,
                        Deprecated::superseded("gemini-embedding-2-preview", "gemini-embedding-001"));
  // Yields "text-embedding-005", unchanged, with the reason "Superseded by gemini-embedding-001."
  QORV_DEPRECATED_MODEL(GoogleEM, TEXT_EMBEDDING_005,
                        Deprecated::superseded("text-embedding-005", "gemini-embedding-001"));
  QORV_DEPRECATED_MODEL(GoogleEM, TEXT_MULTILINGUAL_EMBEDDING_002,
                        Deprecated::superseded("text-multilingual-embedding-002", "gemini-embedding-001"));
};

}  // namespace qorv_zavodizod::model::em
