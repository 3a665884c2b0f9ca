// Defines Cohere embedding model names constants.
// Example: CohereEM::EMBED_V4_0 as the model name of a CohereEMInvoker.
#pragma once

#include <string_view>

namespace qorv_zavodizod::model::em {

struct CohereEM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.em.cohere_em";

  static constexpr std::string_view EMBED_V4_0 = "embed-v4.0";
  static constexpr std::string_view EMBED_ENGLISH_V3_0 = "embed-english-v3.0";
  static constexpr std::string_view EMBED_ENGLISH_LIGHT_V3_0 = "embed-english-light-v3.0";
  static constexpr std::string_view EMBED_MULTILINGUAL_V3_0 = "embed-multilingual-v3.0";
  static constexpr std::string_view EMBED_MULTILINGUAL_LIGHT_V3_0 = "embed-multilingual-light-v3.0";
};

}  // namespace qorv_zavodizod::model::em
