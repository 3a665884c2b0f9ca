// Streaming metrics of one language-model call span: the time to the first streamed chunk,
// measured from the start of the attempt that produced it.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "qorv_zavodizod/observability/otel/trace.hpp"

namespace qorv_zavodizod::observability::lm_stream_trace {

class LMStreamTraceState {
 public:
  // Seconds of the wall clock since the Unix epoch.
  using Clock = std::function<double()>;
  static double wall_clock() noexcept;

  // The span is borrowed: its owner ends it.
  explicit LMStreamTraceState(std::shared_ptr<otel::Span> span, Clock clock = &LMStreamTraceState::wall_clock);

  // Marks the start of a provider attempt; no effect once the first chunk was recorded.
  void start_request();
  // Writes "gen_ai.response.time_to_first_chunk" (seconds, never negative) once, after a started attempt.
  void record_first_chunk();

 private:
  std::shared_ptr<otel::Span> _span;
  Clock _clock;
  std::optional<double> _request_start_time;
  bool _first_chunk_recorded = false;
};

}  // namespace qorv_zavodizod::observability::lm_stream_trace
