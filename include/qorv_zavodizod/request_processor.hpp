// Request processor package entry: LMInvokerCascade, LMRequestProcessor, UsesLM and
// build_lm_request_processor. FallbackLMRequestProcessor lives in
// request_processor/lm_request_processor.hpp.
#pragma once

#include "qorv_zavodizod/request_processor/build_lm_request_processor.hpp"
#include "qorv_zavodizod/request_processor/lm_request_processor.hpp"
#include "qorv_zavodizod/request_processor/uses_lm_mixin.hpp"
