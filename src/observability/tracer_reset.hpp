// Internal, for tests: a fresh tracer with a stand-in version lookup. Not installed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "qorv_zavodizod/observability/tracing.hpp"

namespace qorv_zavodizod::observability::tracing {

namespace testing {

// Looks up the version: a text, none when nothing is installed, or throws on failure.
using VersionLookup = std::function<std::optional<std::string>()>;

// While alive, get_tracer starts from no tracer and looks the version up through `lookup`;
// the tracer that existed before comes back when the guard ends.
class TracerReset {
 public:
  explicit TracerReset(VersionLookup lookup);
  ~TracerReset();
  TracerReset(const TracerReset&) = delete;
  TracerReset& operator=(const TracerReset&) = delete;

 private:
  std::shared_ptr<otel::Tracer> previous_;
};

}  // namespace testing

}  // namespace qorv_zavodizod::observability::tracing
