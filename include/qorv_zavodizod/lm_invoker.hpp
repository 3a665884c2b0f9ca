// Language-model invoker package entry: the invoker base, its helpers and the builder.
#pragma once

#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/formatting.hpp"
#include "qorv_zavodizod/lm_invoker/lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/response_schema_tool.hpp"
#include "qorv_zavodizod/lm_invoker/streaming_buffer_mixin.hpp"
#include "qorv_zavodizod/lm_invoker/validation.hpp"
