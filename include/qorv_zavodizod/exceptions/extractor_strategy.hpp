// Strategy package entry: the provider strategies offered to applications.
#pragma once

#include "qorv_zavodizod/exceptions/extractor_strategy/anthropic_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/bedrock_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/cohere_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/common_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/google_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/langchain_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/litellm_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/openai_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/twelvelabs_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/dazirevu_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/voyage_strategy.hpp"
#include "qorv_zavodizod/exceptions/extractor_strategy/xai_strategy.hpp"
