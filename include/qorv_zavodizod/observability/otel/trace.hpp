// A small tracing API in the shape of OpenTelemetry's: tracer providers hand out tracers by
// instrumentation name and version, tracers start spans (as roots or as children of a parent span
// context), spans carry ordered attributes, events and a status, and finished spans go to pluggable
// span processors. Until an application installs a provider, spans are non-recording (a child
// still carries its parent's context on). The in-memory exporter collects finished spans for tests.
//
// There is no ambient "current span": the span context travels with the call as an explicit value
// (qorv_core::CallContext), so concurrent calls on one io_context never see each other's.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_core/call_context.hpp"

namespace qorv_zavodizod::observability::otel {

using qorv_core::SpanContext;
using qorv_core::SpanId;
using qorv_core::TraceId;

using AttributeValue = std::variant<bool, std::int64_t, double, std::string>;
// Attributes in the order they were first set.
using Attributes = std::vector<std::pair<std::string, AttributeValue>>;

enum class SpanKind { INTERNAL, SERVER, CLIENT, PRODUCER, CONSUMER };
enum class StatusCode { UNSET, OK, ERROR };

struct Status {
  StatusCode code = StatusCode::UNSET;
  std::string description;
  friend bool operator==(const Status&, const Status&) = default;
};

struct SpanEvent {
  std::string name;
  Attributes attributes;
  std::chrono::system_clock::time_point timestamp;
};

struct InstrumentationScope {
  std::string name;
  std::string version;
};

// Everything a span recorded, as handed to span processors.
struct SpanData {
  std::string name;
  SpanKind kind = SpanKind::INTERNAL;
  InstrumentationScope scope;
  Attributes attributes;
  std::vector<SpanEvent> events;
  Status status;
  std::chrono::system_clock::time_point start_time;
  std::optional<std::chrono::system_clock::time_point> end_time;
  // The span's own trace id, span id, trace flags and trace state.
  SpanContext context;
  // The context of the parent span; invalid for a root span. parent.span_id is the record's
  // parent span id.
  SpanContext parent;

  // The attribute's value, or null when it was never set.
  const AttributeValue* attribute(std::string_view key) const;
};

class Span {
 public:
  virtual ~Span() = default;
  virtual bool is_recording() const = 0;
  // The identity children of this span take as their parent; invalid when the span has none.
  virtual SpanContext get_span_context() const { return {}; }
  // Sets or replaces one attribute; ignored once the span has ended.
  virtual void set_attribute(std::string_view key, AttributeValue value) = 0;
  virtual void add_event(std::string name, Attributes attributes = {}) = 0;
  // Adds an "exception" event with "exception.type" and "exception.message".
  virtual void record_exception(const std::exception_ptr& error, Attributes attributes = {}) = 0;
  virtual void set_status(Status status) = 0;
  // Ends the span and hands it to the processors; later calls do nothing.
  virtual void end() = 0;

  // Convenience overloads for literals.
  void set_attribute(std::string_view key, const char* value) { set_attribute(key, AttributeValue(std::string(value))); }
  void set_attribute(std::string_view key, std::string_view value) {
    set_attribute(key, AttributeValue(std::string(value)));
  }
  void set_attribute(std::string_view key, int value) { set_attribute(key, AttributeValue(std::int64_t{value})); }
};

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void on_start(const SpanData& /*span*/) {}
  virtual void on_end(const SpanData& span) = 0;
};

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual std::shared_ptr<Span> start_span(std::string name, SpanKind kind = SpanKind::INTERNAL,
                                           Attributes attributes = {}) = 0;
  // A span that is a child of `parent` (same trace id, parent span id set), or a root span when
  // `parent` is invalid. The base starts a root span whatever the parent, for tracers that know
  // no parents.
  virtual std::shared_ptr<Span> start_span(std::string name, SpanKind kind, Attributes attributes,
                                           const SpanContext& parent) {
    (void)parent;
    return start_span(std::move(name), kind, std::move(attributes));
  }
  // Instrumentation name and version the tracer was obtained with.
  virtual const InstrumentationScope& instrumentation_scope() const = 0;
  // False when the spans it starts now record nothing, so that their attributes need not be built.
  virtual bool enabled() const { return true; }
};

class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  virtual std::shared_ptr<Tracer> get_tracer(std::string name, std::string version) = 0;
};

// Recording provider: its tracers build recording spans and pass finished ones to every processor.
// It records every span (there is no sampler). A root span gets a fresh random trace id and the
// sampled flag; a child keeps its parent's trace id, trace flags and trace state. Span ids are random.
class SdkTracerProvider : public TracerProvider, public std::enable_shared_from_this<SdkTracerProvider> {
 public:
  void add_span_processor(std::shared_ptr<SpanProcessor> processor);
  std::shared_ptr<Tracer> get_tracer(std::string name, std::string version) override;

  // Internal: called by spans of this provider.
  void _on_start(const SpanData& span) const;
  void _on_end(const SpanData& span) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SpanProcessor>> processors_;
};

// Collects finished spans in memory.
class InMemorySpanExporter : public SpanProcessor {
 public:
  void on_end(const SpanData& span) override;
  std::vector<SpanData> get_finished_spans() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<SpanData> spans_;
};

// Installs the process-wide provider (null brings back the non-recording default).
void set_tracer_provider(std::shared_ptr<TracerProvider> provider);
std::shared_ptr<TracerProvider> get_tracer_provider();

// A tracer that starts each span on the provider installed at that moment, so a tracer obtained
// before the application installs its provider still reaches it.
std::shared_ptr<Tracer> get_tracer(std::string name, std::string version);

// A span that records nothing.
std::shared_ptr<Span> non_recording_span();
// A span that records nothing and carries `context` on to the children started from it.
std::shared_ptr<Span> non_recording_span(const SpanContext& context);

// Ends a span when it goes out of scope.
class SpanGuard {
 public:
  explicit SpanGuard(std::shared_ptr<Span> span) : span_(std::move(span)) {}
  ~SpanGuard() {
    if (span_) span_->end();
  }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  Span& operator*() const noexcept { return *span_; }
  Span* operator->() const noexcept { return span_.get(); }
  const std::shared_ptr<Span>& get() const noexcept { return span_; }
  SpanContext context() const { return span_ ? span_->get_span_context() : SpanContext{}; }

 private:
  std::shared_ptr<Span> span_;
};

}  // namespace qorv_zavodizod::observability::otel
