/*
 * Measures the seconds from the start of a request to its first chunk and writes them on the span
 * once. start_request must come before record_first_chunk; calling it again before the first chunk
 * restarts the measurement, and after that chunk both calls do nothing.
 */
#include "qorv_zavodizod/observability/lm_stream_trace.hpp"

#include <algorithm>
#include <chrono>

#include "qorv_zavodizod/observability/tracing.hpp"

namespace qorv_zavodizod::observability::lm_stream_trace {

double LMStreamTraceState::wall_clock() noexcept {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

LMStreamTraceState::LMStreamTraceState(std::shared_ptr<otel::Span> span, Clock clock)
    : _span(std::move(span)), _clock(std::move(clock)) {}

void LMStreamTraceState::start_request() {
  if (_first_chunk_recorded) return;
  _request_start_time = _clock();
}

void LMStreamTraceState::record_first_chunk() {
  if (_first_chunk_recorded || !_request_start_time) return;
  _first_chunk_recorded = true;
  // A system clock set back in between gives a negative time, which is written as 0.0.
  const double elapsed = _clock() - *_request_start_time;
  _span->set_attribute(tracing::SpanAttribute::RESPONSE_TIME_TO_FIRST_CHUNK,
                       otel::AttributeValue(std::max(0.0, elapsed)));
}

}  // namespace qorv_zavodizod::observability::lm_stream_trace
