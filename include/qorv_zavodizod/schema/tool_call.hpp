// Leaf records of model input and output: a tool call and the result that answers it.
#pragma once

#include <optional>
#include <string>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

// The model's request to run a tool.
struct ToolCall {
  std::string id;
  std::string name;
  utils::AnyMap args;
  // Opaque provider bytes that travel back with the call.
  std::optional<std::string> data;

  // Reads "id", "name", "args" (required) and "data"; unknown keys are dropped.
  // Throws utils::ValidationError naming each failing field.
  static ToolCall model_validate(const utils::AnyMap& data);

  // ToolCall(id='call_1', name='search', args={'q': 'news'}, data=None)
  std::string repr() const;
  // id='call_1' name='search' args={'q': 'news'} data=None
  std::string str() const;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

}  // namespace qorv_zavodizod::schema
