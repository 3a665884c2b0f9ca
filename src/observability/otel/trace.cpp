/*
 * Creates spans, collects their data while they run and hands it to span processors at start and
 * at end. Callers get a proxy tracer that looks up the global provider for each new span, so
 * installing a provider also affects tracers handed out earlier. Under an SDK provider, a span
 * gathers its data behind its own mutex, and ending it passes a snapshot back through the provider
 * to the processors. Under the no-op provider, spans drop what they are given but still carry a
 * valid parent's context. Provider, spans and the in-memory store each have their own lock, and
 * the processor callbacks run with neither the span's nor the provider's lock held.
 */
#include "qorv_zavodizod/observability/otel/trace.hpp"

#include <algorithm>
#include <random>

#include "qorv_core/exceptions.hpp"

namespace qorv_zavodizod::observability::otel {

// Linear search by key. The result points into this object's attributes, so it must not be used
// after they change or the SpanData is gone; an absent key gives null.
const AttributeValue* SpanData::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

namespace {

// Keeps keys unique: an existing key gets the new value in its old position, a new key goes to the
// end. Setting a to 3 in {a:1, b:2} gives {a:3, b:2}.
void set_in(Attributes& attributes, std::string_view key, AttributeValue value) {
  for (auto& [k, v] : attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::string(key), std::move(value));
}

// Random non-zero ids. Each thread draws from its own generator.
template <class Id>
Id random_id() {
  // Seeded once, on a thread's first draw. Being inside a template, there is a separate generator
  // for each Id type as well as for each thread, so no lock is needed.
  thread_local std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  Id id;
  do {
    for (std::size_t i = 0; i < Id::SIZE; i += 8) {
      std::uint64_t word = generator();
      // Spends one 64-bit word on up to eight bytes, lowest byte first; std::min stops the last
      // word at the end of an id whose size is not a multiple of 8. A 16-byte id takes two words.
      for (std::size_t j = i; j < std::min(i + 8, Id::SIZE); ++j, word >>= 8) id.bytes[j] = static_cast<std::uint8_t>(word);
    }
  } while (!id.is_valid());
  return id;
}

class NonRecordingSpan final : public Span {
 public:
  NonRecordingSpan() = default;
  explicit NonRecordingSpan(SpanContext context) : context_(std::move(context)) {}
  bool is_recording() const override { return false; }
  SpanContext get_span_context() const override { return context_; }
  void set_attribute(std::string_view, AttributeValue) override {}
  void add_event(std::string, Attributes) override {}
  void record_exception(const std::exception_ptr&, Attributes) override {}
  void set_status(Status) override {}
  void end() override {}

 private:
  SpanContext context_;
};

class NonRecordingTracer final : public Tracer {
 public:
  std::shared_ptr<Span> start_span(std::string, SpanKind, Attributes) override { return non_recording_span(); }
  // A child of a valid parent carries the parent's context, so the trace goes on through code
  // that records nothing.
  std::shared_ptr<Span> start_span(std::string, SpanKind, Attributes, const SpanContext& parent) override {
    return parent.is_valid() ? non_recording_span(parent) : non_recording_span();
  }
  const InstrumentationScope& instrumentation_scope() const override {
    static const InstrumentationScope scope;
    return scope;
  }
  bool enabled() const override { return false; }
};

// Ignores name and version and gives every caller the same tracer, which is possible because that
// tracer holds no state.
class NoopTracerProvider final : public TracerProvider {
 public:
  std::shared_ptr<Tracer> get_tracer(std::string, std::string) override {
    static const auto tracer = std::make_shared<NonRecordingTracer>();
    return tracer;
  }
};

// A span that records until end() sets end_time; from then on the mutators return without effect.
// It shares ownership of the provider, so the provider outlives any span that still has to report
// to it.
class SdkSpan final : public Span {
 public:
  SdkSpan(std::shared_ptr<const SdkTracerProvider> provider, SpanData data)
      : provider_(std::move(provider)), data_(std::move(data)) {}

  bool is_recording() const override {
    std::lock_guard lock(mutex_);
    return !data_.end_time.has_value();
  }
  // Fixed at start, so read without the lock.
  SpanContext get_span_context() const override { return data_.context; }
  void set_attribute(std::string_view key, AttributeValue value) override {
    std::lock_guard lock(mutex_);
    if (data_.end_time) return;
    set_in(data_.attributes, key, std::move(value));
  }
  void add_event(std::string name, Attributes attributes) override {
    std::lock_guard lock(mutex_);
    if (data_.end_time) return;
    data_.events.push_back(SpanEvent{std::move(name), std::move(attributes), std::chrono::system_clock::now()});
  }
  void record_exception(const std::exception_ptr& error, Attributes attributes) override {
    if (!error) return;
    std::string type = "exception";
    std::string message;
    try {
      // Rethrowing is the only way to inspect an exception_ptr. The first matching handler wins,
      // so the BaseError one must stay ahead of the general one; anything else keeps the type
      // "exception" and an empty message.
      std::rethrow_exception(error);
    } catch (const qorv_core::BaseError& e) {
      type = e.class_name();
      message = e.message().value_or("");
    } catch (const std::exception& e) {
      type = qorv_core::demangled_type_name(typeid(e));
      message = e.what();
    } catch (...) {
    }
    Attributes all{{"exception.type", type}, {"exception.message", message}};
    // The caller's attributes go in last, so a passed "exception.message" replaces the derived
    // one.
    for (auto& a : attributes) set_in(all, a.first, std::move(a.second));
    // add_event takes mutex_ itself, and the mutex is not recursive, so this method must not hold
    // it here.
    add_event("exception", std::move(all));
  }
  void set_status(Status status) override {
    std::lock_guard lock(mutex_);
    if (data_.end_time) return;
    // An OK status is final; UNSET never replaces a set status.
    if (data_.status.code == StatusCode::OK || status.code == StatusCode::UNSET) return;
    data_.status = std::move(status);
  }
  void end() override {
    SpanData finished;
    {
      std::lock_guard lock(mutex_);
      if (data_.end_time) return;
      data_.end_time = std::chrono::system_clock::now();
      // A copy, not a move: get_span_context still reads data_.context without the lock after the
      // span has ended.
      finished = data_;
    }
    // Called after the lock is released, so a processor may call back into this span. The end_time
    // check above lets only the first end() get here, even when threads race.
    provider_->_on_end(finished);
  }

 private:
  std::shared_ptr<const SdkTracerProvider> provider_;
  mutable std::mutex mutex_;
  SpanData data_;
};

class SdkTracer final : public Tracer {
 public:
  SdkTracer(std::shared_ptr<const SdkTracerProvider> provider, InstrumentationScope scope)
      : provider_(std::move(provider)), scope_(std::move(scope)) {}

  std::shared_ptr<Span> start_span(std::string name, SpanKind kind, Attributes attributes) override {
    return start_span(std::move(name), kind, std::move(attributes), SpanContext{});
  }
  std::shared_ptr<Span> start_span(std::string name, SpanKind kind, Attributes attributes,
                                   const SpanContext& parent) override {
    SpanData data;
    data.name = std::move(name);
    data.kind = kind;
    data.scope = scope_;
    // A child keeps the parent's trace id, flags and state and gets only a new span id. Without a
    // valid parent, a new trace starts, marked as sampled.
    if (parent.is_valid()) {
      data.parent = parent;
      data.context.trace_id = parent.trace_id;
      data.context.trace_flags = parent.trace_flags;
      data.context.trace_state = parent.trace_state;
    } else {
      data.context.trace_id = random_id<TraceId>();
      data.context.trace_flags = SpanContext::SAMPLED;
    }
    data.context.span_id = random_id<SpanId>();
    // Going through set_in merges duplicate keys: k=1 followed by k=2 leaves the single entry k=2.
    for (auto& a : attributes) set_in(data.attributes, a.first, std::move(a.second));
    data.start_time = std::chrono::system_clock::now();
    // Processors see the start data before the span object exists, so their on_start comes before
    // any event or end of this span.
    provider_->_on_start(data);
    return std::make_shared<SdkSpan>(provider_, std::move(data));
  }
  const InstrumentationScope& instrumentation_scope() const override { return scope_; }

 private:
  std::shared_ptr<const SdkTracerProvider> provider_;
  InstrumentationScope scope_;
};

class ProxyTracer final : public Tracer {
 public:
  explicit ProxyTracer(InstrumentationScope scope) : scope_(std::move(scope)) {}
  std::shared_ptr<Span> start_span(std::string name, SpanKind kind, Attributes attributes) override {
    return get_tracer_provider()
        ->get_tracer(scope_.name, scope_.version)
        ->start_span(std::move(name), kind, std::move(attributes));
  }
  std::shared_ptr<Span> start_span(std::string name, SpanKind kind, Attributes attributes,
                                   const SpanContext& parent) override {
    return get_tracer_provider()
        ->get_tracer(scope_.name, scope_.version)
        ->start_span(std::move(name), kind, std::move(attributes), parent);
  }
  const InstrumentationScope& instrumentation_scope() const override { return scope_; }
  bool enabled() const override {
    // Tests the provider installed at this moment, so the answer can change between calls; any
    // provider other than the no-op one counts as enabled.
    return dynamic_cast<const NoopTracerProvider*>(get_tracer_provider().get()) == nullptr;
  }

 private:
  InstrumentationScope scope_;
};

std::mutex g_provider_mutex;
// A function-local static is built on first use, so it is ready even for calls made during static
// initialization elsewhere. It returns a reference, so callers must hold g_provider_mutex while
// they use it.
std::shared_ptr<TracerProvider>& provider_slot() {
  static std::shared_ptr<TracerProvider> provider = std::make_shared<NoopTracerProvider>();
  return provider;
}

}  // namespace

void SdkTracerProvider::add_span_processor(std::shared_ptr<SpanProcessor> processor) {
  std::lock_guard lock(mutex_);
  processors_.push_back(std::move(processor));
}

std::shared_ptr<Tracer> SdkTracerProvider::get_tracer(std::string name, std::string version) {
  // shared_from_this requires the provider to be owned by a shared_ptr already; otherwise it
  // throws std::bad_weak_ptr.
  return std::make_shared<SdkTracer>(shared_from_this(), InstrumentationScope{std::move(name), std::move(version)});
}

void SdkTracerProvider::_on_start(const SpanData& span) const {
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  {
    std::lock_guard lock(mutex_);
    // Copying the list lets processors run without the lock, so one may add another processor
    // without deadlock; the addition takes effect from the next notification.
    processors = processors_;
  }
  for (const auto& p : processors) p->on_start(span);
}

void SdkTracerProvider::_on_end(const SpanData& span) const {
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  {
    std::lock_guard lock(mutex_);
    processors = processors_;
  }
  for (const auto& p : processors) p->on_end(span);
}

void InMemorySpanExporter::on_end(const SpanData& span) {
  std::lock_guard lock(mutex_);
  spans_.push_back(span);
}

std::vector<SpanData> InMemorySpanExporter::get_finished_spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}

void InMemorySpanExporter::clear() {
  std::lock_guard lock(mutex_);
  spans_.clear();
}

void set_tracer_provider(std::shared_ptr<TracerProvider> provider) {
  std::lock_guard lock(g_provider_mutex);
  // Null puts the no-op provider back, so the slot is never empty and the proxy can dereference it
  // unchecked. Spans already started keep reporting to the provider that made them.
  provider_slot() = provider ? std::move(provider) : std::make_shared<NoopTracerProvider>();
}

std::shared_ptr<TracerProvider> get_tracer_provider() {
  std::lock_guard lock(g_provider_mutex);
  return provider_slot();
}

std::shared_ptr<Tracer> get_tracer(std::string name, std::string version) {
  return std::make_shared<ProxyTracer>(InstrumentationScope{std::move(name), std::move(version)});
}

std::shared_ptr<Span> non_recording_span() {
  static const auto span = std::make_shared<NonRecordingSpan>();
  return span;
}

std::shared_ptr<Span> non_recording_span(const SpanContext& context) {
  return std::make_shared<NonRecordingSpan>(context);
}

}  // namespace qorv_zavodizod::observability::otel
