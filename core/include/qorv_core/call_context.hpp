// What a call hands down to the work it starts: its content-capture scope and its current span.
// Carried as an explicit value (never thread-local state), so concurrent calls on one io_context
// keep their own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_core/capture.hpp"

namespace qorv_core {

namespace detail {

// Fixed-size identifier shown as lower-case hex; all zero bytes is the invalid value.
template <std::size_t N>
struct TraceIdBytes {
  static constexpr std::size_t SIZE = N;
  std::array<std::uint8_t, N> bytes{};

  bool is_valid() const noexcept {
    for (auto b : bytes)
      if (b != 0) return true;
    return false;
  }
  std::string to_hex() const;
  // From exactly 2*N hex digits (either case); anything else gives none.
  static std::optional<TraceIdBytes> from_hex(std::string_view hex);

  friend bool operator==(const TraceIdBytes&, const TraceIdBytes&) = default;
};

extern template struct TraceIdBytes<16>;
extern template struct TraceIdBytes<8>;

}  // namespace detail

using TraceId = detail::TraceIdBytes<16>;
using SpanId = detail::TraceIdBytes<8>;

// The identity of a span as tracing systems exchange it: trace id, span id, trace flags and the
// vendor trace state. A default-constructed context is invalid and stands for "no span".
struct SpanContext {
  static constexpr std::uint8_t SAMPLED = 0x01;

  TraceId trace_id;
  SpanId span_id;
  std::uint8_t trace_flags = 0;
  std::string trace_state;
  // True for a context that came from outside the process (or from the application's own tracer).
  bool is_remote = false;

  bool is_valid() const noexcept { return trace_id.is_valid() && span_id.is_valid(); }
  bool is_sampled() const noexcept { return (trace_flags & SAMPLED) != 0; }

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

struct CallContext {
  // Capture settings in force for the call.
  CaptureContext capture;
  // The caller's current span, parent of every span the call starts; invalid: spans start new traces.
  SpanContext span;
};

}  // namespace qorv_core
