#include "qorv_zavodizod/observability/tracing.hpp"
#include "observability/tracer_reset.hpp"

#include <atomic>
#include <mutex>

namespace qorv_zavodizod::observability::tracing {

namespace {

std::atomic<std::shared_ptr<otel::Tracer>> g_tracer;
std::mutex g_tracer_lock;
testing::VersionLookup g_version_lookup;  // guarded by g_tracer_lock; empty: installed_version

}  // namespace

std::optional<std::string> installed_version() {
#ifdef QORV_ZAVODIZOD_VERSION
  return std::string(QORV_ZAVODIZOD_VERSION);
#else
  return std::nullopt;
#endif
}

std::shared_ptr<otel::Tracer> get_tracer() {
  if (auto tracer = g_tracer.load(std::memory_order_acquire)) return tracer;
  std::lock_guard lock(g_tracer_lock);
  if (auto tracer = g_tracer.load(std::memory_order_acquire)) return tracer;
  const std::optional<std::string> version = g_version_lookup ? g_version_lookup() : installed_version();
  auto tracer = otel::get_tracer(std::string(TRACER_NAME), version.value_or(std::string(UNKNOWN_VERSION)));
  g_tracer.store(tracer, std::memory_order_release);
  return tracer;
}

namespace testing {

TracerReset::TracerReset(VersionLookup lookup) {
  std::lock_guard lock(g_tracer_lock);
  previous_ = g_tracer.exchange(nullptr);
  g_version_lookup = std::move(lookup);
}

TracerReset::~TracerReset() {
  std::lock_guard lock(g_tracer_lock);
  g_version_lookup = nullptr;
  g_tracer.store(previous_);
}

}  // namespace testing
}  // namespace qorv_zavodizod::observability::tracing
