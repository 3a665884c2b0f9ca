// Token limits of a language model.
#pragma once

#include <cstdint>
#include <optional>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

struct ContextWindow {
  // Absent when the provider reports no such limit; at least 0 when present.
  std::optional<std::int64_t> max_input_tokens;
  std::optional<std::int64_t> max_output_tokens;

  // Throws utils::ValidationError for a negative limit.
  explicit ContextWindow(std::optional<std::int64_t> max_input_tokens = std::nullopt,
                         std::optional<std::int64_t> max_output_tokens = std::nullopt);
  // Unknown keys are dropped.
  static ContextWindow model_validate(const utils::AnyMap& data);

  friend bool operator==(const ContextWindow&, const ContextWindow&) = default;
};

}  // namespace qorv_zavodizod::schema
