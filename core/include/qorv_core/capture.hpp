// Content-capture registry: per-domain settings with a process-wide value and explicit scopes.
// A scope is a CaptureContext value handed down the call chain (never thread-local state).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

namespace qorv_core {

inline constexpr std::int64_t DEFAULT_MAX_ATTRIBUTE_BYTES = 16384;

struct CaptureDomain {
  static constexpr std::string_view LM_TRACE_CONTENT = "lm_trace_content";
};

// Base of one capture domain's settings.
struct ContentCaptureConfig {
  std::optional<std::int64_t> max_attribute_bytes = DEFAULT_MAX_ATTRIBUTE_BYTES;
  virtual ~ContentCaptureConfig() = default;
};

using CaptureConfigPtr = std::shared_ptr<const ContentCaptureConfig>;

// The capture settings in force for one piece of work: domain name to settings.
class CaptureContext {
 public:
  CaptureContext() = default;

  // Settings of the innermost scope for the domain, or null when no scope names it.
  CaptureConfigPtr find(std::string_view domain) const;
  // A new context with the domain's settings replaced; this one is unchanged.
  CaptureContext with(std::string_view domain, CaptureConfigPtr config) const;

 private:
  using Map = std::map<std::string, CaptureConfigPtr, std::less<>>;
  std::shared_ptr<const Map> entries_;
};

// A domain's settings given to capture_content: none (leave as is), a config, or a map of fields.
using CaptureSetting = std::variant<std::monostate, CaptureConfigPtr, boost::json::object>;

// A scope over several domains at once. Unknown domain names are refused with a ValueError.
CaptureContext capture_content(const CaptureContext& parent,
                               const std::vector<std::pair<std::string, CaptureSetting>>& domains);

namespace detail {
using CaptureFactory = std::function<CaptureConfigPtr(const boost::json::object&)>;
void register_capture_domain(std::string_view name, CaptureConfigPtr default_config, CaptureFactory factory);
void set_process_capture_config(std::string_view name, CaptureConfigPtr config);
CaptureConfigPtr process_capture_config(std::string_view name);
}  // namespace detail

template <class Cfg>
class CaptureAccessors {
 public:
  explicit CaptureAccessors(std::string name) : name_(std::move(name)) {}

  const std::string& name() const noexcept { return name_; }

  // Process-wide setter.
  void set(std::shared_ptr<const Cfg> config) const { detail::set_process_capture_config(name_, std::move(config)); }

  // Settings in force in the given context: its innermost scope for the domain, else the process-wide value.
  std::shared_ptr<const Cfg> get(const CaptureContext& context = {}) const {
    if (auto scoped = std::dynamic_pointer_cast<const Cfg>(context.find(name_))) return scoped;
    return std::dynamic_pointer_cast<const Cfg>(detail::process_capture_config(name_));
  }

  // A scope in which `get` returns the given settings.
  CaptureContext override(const CaptureContext& context, std::shared_ptr<const Cfg> config) const {
    return context.with(name_, std::move(config));
  }

 private:
  std::string name_;
};

// Registers a domain with its process-wide default. Cfg needs `static std::shared_ptr<const Cfg>
// from_json(const boost::json::object&)` so capture_content can take a map of settings.
template <class Cfg>
CaptureAccessors<Cfg> build_content_capture_accessors(std::shared_ptr<const Cfg> default_config,
                                                      std::string_view name) {
  detail::register_capture_domain(name, default_config, [](const boost::json::object& fields) -> CaptureConfigPtr {
    return Cfg::from_json(fields);
  });
  return CaptureAccessors<Cfg>(std::string(name));
}

}  // namespace qorv_core
