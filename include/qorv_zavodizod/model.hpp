// Defines the model names constants.
#pragma once

#include "qorv_zavodizod/model/em/cohere_em.hpp"
#include "qorv_zavodizod/model/em/google_em.hpp"
#include "qorv_zavodizod/model/em/jina_em.hpp"
#include "qorv_zavodizod/model/em/openai_em.hpp"
#include "qorv_zavodizod/model/em/twelvelabs_em.hpp"
#include "qorv_zavodizod/model/em/voyage_em.hpp"
#include "qorv_zavodizod/model/lm/anthropic_lm.hpp"
#include "qorv_zavodizod/model/lm/deepseek_lm.hpp"
#include "qorv_zavodizod/model/lm/google_lm.hpp"
#include "qorv_zavodizod/model/lm/openai_lm.hpp"
#include "qorv_zavodizod/model/lm/sea_lion_lm.hpp"
#include "qorv_zavodizod/model/lm/xai_lm.hpp"
#include "qorv_zavodizod/model/deprecated.hpp"

namespace qorv_zavodizod::model {

using lm::AnthropicLM;
using em::CohereEM;
using lm::DeepSeekLM;
using em::GoogleEM;
using lm::GoogleLM;
using em::JinaEM;
using em::OpenAIEM;
using lm::OpenAILM;
using lm::SeaLionLM;
using em::TwelveLabsEM;
using em::VoyageEM;
using lm::XAILM;

}  // namespace qorv_zavodizod::model
