// Observability package entry: content capture settings, the span attribute setter, the stream
// trace state and the library's tracer.
#pragma once

#include "qorv_zavodizod/observability/lm_stream_trace.hpp"
#include "qorv_zavodizod/observability/lm_trace_content.hpp"
#include "qorv_zavodizod/observability/tracing.hpp"

namespace qorv_zavodizod::observability {

using lm_trace_content::LMSpanAttributeSetter;
using lm_stream_trace::LMStreamTraceState;
using lm_trace_content::LMTraceContentConfig;
using lm_trace_content::LMTraceContext;
using lm_trace_content::configure_lm_trace_content;
using lm_trace_content::get_lm_trace_content_config;
using tracing::get_tracer;
using lm_trace_content::override_lm_trace_content;

}  // namespace qorv_zavodizod::observability
