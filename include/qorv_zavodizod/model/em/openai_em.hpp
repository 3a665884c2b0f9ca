// Defines OpenAI embedding model names constants.
// Example: OpenAIEM::TEXT_EMBEDDING_3_SMALL as the model name of a OpenAIEMInvoker.
#pragma once

#include <string_view>

#include "qorv_zavodizod/model/deprecated.hpp"

namespace qorv_zavodizod::model::em {

struct OpenAIEM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.em.openai_em";

  static constexpr std::string_view TEXT_EMBEDDING_3_SMALL = "text-embedding-3-small";
  static constexpr std::string_view TEXT_EMBEDDING_3_LARGE = "text-embedding-3-large";
  QORV_DEPRECATED_MODEL(OpenAIEM, TEXT_EMBEDDING_ADA_002,
                        Deprecated::superseded("text-embedding-ada-002", "text-embedding-3-small"));
};

}  // namespace qorv_zavodizod::model::em
