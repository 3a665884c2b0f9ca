// A piece of the model's reasoning as the provider returns it.
#pragma once

#include <string>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

struct Thinking {
  // Provider identifier of the reasoning item.
  std::string id;
  std::string thinking;
  // Provider kind of thinking block ("thinking", "redacted_thinking").
  std::string type;
  // Opaque data the provider needs back (a signature, redacted content).
  std::string data;

  // Every field optional, text; unknown keys are dropped.
  static Thinking model_validate(const utils::AnyMap& data);

  std::string repr() const;
  std::string str() const;

  friend bool operator==(const Thinking&, const Thinking&) = default;
};

}  // namespace qorv_zavodizod::schema
