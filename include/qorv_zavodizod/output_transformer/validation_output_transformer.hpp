// Refuses a finished output that lacks the required item types (all of them, or any one of them);
// outputs that pass and every stream event come back unchanged.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "qorv_zavodizod/output_transformer/output_transformer.hpp"
#include "qorv_zavodizod/schema/enums.hpp"

namespace qorv_zavodizod::output_transformer {

class ValidationOutputTransformer : public IdentityOutputTransformer {
 public:
  // Throws ZavodizodValueError when output_types is empty.
  explicit ValidationOutputTransformer(std::set<std::string> output_types,
                                       schema::ValidationOutputMode mode = schema::ValidationOutputMode::ALL);
  // The mode by its text; throws qorv_core::ValueError for a text that names no mode.
  ValidationOutputTransformer(std::set<std::string> output_types, std::string_view mode);
  std::string_view class_name() const override { return "ValidationOutputTransformer"; }

  // Returns output unchanged; throws MissingOutputItemError when the check fails.
  schema::LMOutput& transform(schema::LMOutput& output) override;

  std::set<std::string> output_types;
  schema::ValidationOutputMode mode;
};

}  // namespace qorv_zavodizod::output_transformer
