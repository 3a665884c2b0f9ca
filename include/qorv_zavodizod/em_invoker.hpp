// Embedding invoker package entry: modules concerning the embedding model invokers used in Gen AI
// applications. Offers the provider classes of this build and build_em_invoker; BaseEMInvoker
// and the vector fusers come from their own headers.
#pragma once

#include "qorv_zavodizod/em_invoker/bedrock_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/build_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/openai_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/jina_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/vllm_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/voyage_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/twelvelabs_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/google_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/cohere_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/huggingface_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/langchain_em_invoker.hpp"
#include "qorv_zavodizod/em_invoker/snowflake_em_invoker.hpp"
