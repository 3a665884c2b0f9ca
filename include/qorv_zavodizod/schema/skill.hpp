// A skill held at a language-model provider.
#pragma once

#include <optional>
#include <string>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

struct Skill {
  std::string id;
  std::optional<std::string> name;
  std::string provider;
  std::string skill_type;
  std::optional<std::string> version;
  utils::AnyMap metadata;

  // Requires "id", "provider" and "skill_type"; unknown keys are dropped.
  static Skill model_validate(const utils::AnyMap& data);
  std::string repr() const;

  friend bool operator==(const Skill&, const Skill&) = default;
};

}  // namespace qorv_zavodizod::schema
