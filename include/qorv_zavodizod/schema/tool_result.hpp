// The output of a tool, sent back to the model.
#pragma once

#include <string>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

struct ToolResult {
  // Identifier of the ToolCall this result answers.
  std::string id;
  std::string output;

  // Reads "id" and "output" (both required, text); unknown keys are dropped.
  static ToolResult model_validate(const utils::AnyMap& data);

  std::string repr() const;
  std::string str() const;

  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

}  // namespace qorv_zavodizod::schema
