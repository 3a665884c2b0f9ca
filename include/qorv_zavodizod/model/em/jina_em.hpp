// Defines Jina embedding model names constants.
// Example: JinaEM::JINA_EMBEDDINGS_V5_TEXT_SMALL as the model name of a JinaEMInvoker.
#pragma once

#include <string_view>

#include "qorv_zavodizod/model/deprecated.hpp"

namespace qorv_zavodizod::model::em {

// Offers current Jina model names as plain string views and superseded ones as markers that still
// convert to their own old string, never to the replacement, while warning once per name.
struct JinaEM {
  static constexpr std::string_view kModuleName = "qorv_zavodizod.model.em.jina_em";

  // Also the replacement text of the V3 and V2 markers below, so it has to stay declared above
  // them, and changing its string changes their reasons.
  static constexpr std::string_view JINA_EMBEDDINGS_V5_TEXT_SMALL = "jina-embeddings-v5-text-small";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_TEXT_NANO = "jina-embeddings-v5-text-nano";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_OMNI_SMALL = "jina-embeddings-v5-omni-small";
  static constexpr std::string_view JINA_EMBEDDINGS_V5_OMNI_NANO = "jina-embeddings-v5-omni-nano";
  static constexpr std::string_view JINA_EMBEDDINGS_V4 = "jina-embeddings-v4";
  // The macro turns both names into text, so warnings are tracked under
  // "JinaEM.JINA_EMBEDDINGS_V3".
  QORV_DEPRECATED_MODEL(JinaEM, JINA_EMBEDDINGS_V3,
                        Deprecated::superseded("jina-embeddings-v3", JINA_EMBEDDINGS_V5_TEXT_SMALL));
  QORV_DEPRECATED_MODEL(JinaEM, JINA_EMBEDDINGS_V2_BASE_EN,
                        Deprecated::superseded("jina-embeddings-v2-base-en", JINA_EMBEDDINGS_V5_TEXT_SMALL));
  QORV_DEPRECATED_MODEL(JinaEM, JINA_EMBEDDINGS_V2_BASE_CODE,
                        Deprecated::superseded("jina-embeddings-v2-base-code", JINA_EMBEDDINGS_V5_TEXT_SMALL));
  static constexpr std::string_view JINA_CLIP_V2 = "jina-clip-v2";
  // Repeats the JINA_CLIP_V2 string as a literal, so a change there does not carry over to this
  // reason.
  QORV_DEPRECATED_MODEL(JinaEM, JINA_CLIP_V1,
                        Deprecated::superseded("jina-clip-v1", "jina-clip-v2"));
  static constexpr std::string_view JINA_CODE_EMBEDDINGS_1_5B = "jina-code-embeddings-1.5b";
  static constexpr std::string_view JINA_CODE_EMBEDDINGS_0_5B = "jina-code-embeddings-0.5b";
  static constexpr std::string_view JINA_COLBERT_V2 = "jina-colbert-v2";
  // Replacement is likewise a separate literal, matching JINA_COLBERT_V2.
  QORV_DEPRECATED_MODEL(JinaEM, JINA_COLBERT_V1_EN,
                        Deprecated::superseded("jina-colbert-v1-en", "jina-colbert-v2"));
};

}  // namespace qorv_zavodizod::model::em
