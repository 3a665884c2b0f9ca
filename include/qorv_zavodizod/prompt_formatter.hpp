// Prompt formatter package entry: the five formatters (the base sits in
// prompt_formatter/prompt_formatter.hpp).
#pragma once

#include "qorv_zavodizod/prompt_formatter/agnostic_prompt_formatter.hpp"
#include "qorv_zavodizod/prompt_formatter/huggingface_prompt_formatter.hpp"
#include "qorv_zavodizod/prompt_formatter/llama_prompt_formatter.hpp"
#include "qorv_zavodizod/prompt_formatter/mistral_prompt_formatter.hpp"
#include "qorv_zavodizod/prompt_formatter/openai_prompt_formatter.hpp"
