// Passes only stream events of the chosen base types (with their start and end forms); whole
// outputs pass unchanged.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qorv_zavodizod/output_transformer/output_transformer.hpp"

namespace qorv_zavodizod::output_transformer {

class EventFilterOutputTransformer : public IdentityOutputTransformer {
 public:
  // Throws ZavodizodValueError for an entry whose base type is empty or blank.
  explicit EventFilterOutputTransformer(const std::vector<std::string>& event_types);
  std::string_view class_name() const override { return "EventFilterOutputTransformer"; }

  std::set<std::string> allowed_event_types;

  static std::set<std::string> _build_allowed_event_types(const std::vector<std::string>& event_types);
  // The type without one trailing start or end suffix (start tried first).
  static std::string _extract_base_event_type(std::string_view event_type);

 protected:
  std::vector<qorv_core::Event> _transform_event(const qorv_core::Event& event) override;
};

}  // namespace qorv_zavodizod::output_transformer
