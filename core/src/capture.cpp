#include "qorv_core/capture.hpp"

#include <mutex>

#include "qorv_core/exceptions.hpp"

namespace qorv_core {

namespace {

struct Domain {
  CaptureConfigPtr process_config;
  detail::CaptureFactory factory;
};

struct CaptureRegistry {
  std::mutex mutex;
  std::map<std::string, Domain, std::less<>> domains;
};

CaptureRegistry& capture_registry() {
  static CaptureRegistry r;
  return r;
}

}  // namespace

CaptureConfigPtr CaptureContext::find(std::string_view domain) const {
  if (!entries_) return nullptr;
  auto it = entries_->find(domain);
  return it == entries_->end() ? nullptr : it->second;
}

CaptureContext CaptureContext::with(std::string_view domain, CaptureConfigPtr config) const {
  auto map = entries_ ? std::make_shared<Map>(*entries_) : std::make_shared<Map>();
  (*map)[std::string(domain)] = std::move(config);
  CaptureContext out;
  out.entries_ = std::move(map);
  return out;
}

namespace detail {

void register_capture_domain(std::string_view name, CaptureConfigPtr default_config, CaptureFactory factory) {
  auto& r = capture_registry();
  std::lock_guard lock(r.mutex);
  r.domains[std::string(name)] = Domain{std::move(default_config), std::move(factory)};
}

void set_process_capture_config(std::string_view name, CaptureConfigPtr config) {
  auto& r = capture_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.domains.find(name);
  if (it == r.domains.end()) throw ValueError("Unknown capture domain '" + std::string(name) + "'.");
  it->second.process_config = std::move(config);
}

CaptureConfigPtr process_capture_config(std::string_view name) {
  auto& r = capture_registry();
  std::lock_guard lock(r.mutex);
  auto it = r.domains.find(name);
  return it == r.domains.end() ? nullptr : it->second.process_config;
}

}  // namespace detail

CaptureContext capture_content(const CaptureContext& parent,
                               const std::vector<std::pair<std::string, CaptureSetting>>& domains) {
  CaptureContext out = parent;
  for (const auto& [name, setting] : domains) {
    detail::CaptureFactory factory;
    {
      auto& r = capture_registry();
      std::lock_guard lock(r.mutex);
      auto it = r.domains.find(name);
      if (it == r.domains.end()) throw ValueError("Unknown capture domain '" + name + "'.");
      factory = it->second.factory;
    }
    if (std::holds_alternative<std::monostate>(setting)) continue;
    CaptureConfigPtr config = std::holds_alternative<CaptureConfigPtr>(setting)
                                  ? std::get<CaptureConfigPtr>(setting)
                                  : factory(std::get<boost::json::object>(setting));
    out = out.with(name, std::move(config));
  }
  return out;
}

}  // namespace qorv_core
