#include "qorv_zavodizod/observability/tracing.hpp"
#include "observability/tracer_reset.hpp"

#include <mutex>
#include <utility>

namespace qorv_zavodizod::observability::tracing {

namespace {

// A plain mutex, not std::atomic<std::shared_ptr>: ThreadSanitizer sees through a mutex, and the
// lock is taken once per traced call.
std::shared_ptr<otel::Tracer> g_tracer;  // guarded by g_tracer_lock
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
  std::lock_guard lock(g_tracer_lock);
  if (g_tracer) return g_tracer;
  const std::optional<std::string> version = g_version_lookup ? g_version_lookup() : installed_version();
  auto tracer = otel::get_tracer(std::string(TRACER_NAME), version.value_or(std::string(UNKNOWN_VERSION)));
  g_tracer = tracer;
  return tracer;
}

namespace testing {

TracerReset::TracerReset(VersionLookup lookup) {
  std::lock_guard lock(g_tracer_lock);
  previous_ = std::exchange(g_tracer, nullptr);
  g_version_lookup = std::move(lookup);
}

TracerReset::~TracerReset() {
  std::lock_guard lock(g_tracer_lock);
  g_version_lookup = nullptr;
  g_tracer = previous_;
}

}  // namespace testing
}  // namespace qorv_zavodizod::observability::tracing
