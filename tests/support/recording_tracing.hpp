// Recording tracing for tests: an in-memory exporter installed for the holder's lifetime.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "qorv_zavodizod/observability/otel/trace.hpp"

namespace qorv_test {

namespace otel = qorv_zavodizod::observability::otel;

// Installs a recording provider with an in-memory exporter for the test's duration.
class RecordingTracing {
 public:
  RecordingTracing() : exporter_(std::make_shared<otel::InMemorySpanExporter>()) {
    auto provider = std::make_shared<otel::SdkTracerProvider>();
    provider->add_span_processor(exporter_);
    otel::set_tracer_provider(provider);
  }
  ~RecordingTracing() { otel::set_tracer_provider(nullptr); }

  otel::InMemorySpanExporter& exporter() const { return *exporter_; }

  // A fresh recording span on the recording provider.
  std::shared_ptr<otel::Span> span(std::string name = "chat test") {
    return otel::get_tracer_provider()->get_tracer("test", "1")->start_span(std::move(name), otel::SpanKind::CLIENT);
  }

  // Ends the span and returns what it recorded.
  otel::SpanData finish(const std::shared_ptr<otel::Span>& span) {
    exporter_->clear();
    span->end();
    auto spans = exporter_->get_finished_spans();
    EXPECT_EQ(spans.size(), 1u);
    return spans.empty() ? otel::SpanData{} : spans.front();
  }

 private:
  std::shared_ptr<otel::InMemorySpanExporter> exporter_;
};

inline std::string text_attr(const otel::SpanData& data, std::string_view key) {
  const auto* v = data.attribute(key);
  if (v == nullptr) return "<absent>";
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return "<not a text>";
}

}  // namespace qorv_test
