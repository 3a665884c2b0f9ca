// Decision-model questions and the decision request.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

// Content of a state, instructions and criteria: text, attachment, map of DMValue or list of
// DMValue (never a bare None, boolean or number).
using DMContent = utils::Value;

// Throws qorv_core::ValueError unless the value is a DMContent.
void check_dm_content(const utils::Value& value);

// One question; its name is its key in DMInput::questions. Every construction ends with
// validate_criteria. Failures throw utils::ValidationError (field entries, or one whole-record
// entry carrying the ZavodizodValueError of validate_criteria).
struct DMQuestion {
  DMQuestionType type;
  DMContent instructions;
  // Map of text to DMContent or None, list of DMContent, or none.
  std::optional<utils::Value> criteria;

  DMQuestion(DMQuestionType type, DMContent instructions, std::optional<utils::Value> criteria = std::nullopt);

  // Keys "true"/"false" only; absent criteria allowed.
  static DMQuestion noul(DMContent instructions, std::optional<utils::Value> criteria = std::nullopt);
  // A non-empty map from label to description or None.
  static DMQuestion choice(DMContent instructions, utils::Value criteria);
  // A non-empty list of rubric entries.
  static DMQuestion score(DMContent instructions, utils::Value criteria);

  // Strict: unknown keys fail, nothing is converted; "type" takes a member text.
  static DMQuestion model_validate(const utils::AnyMap& data);

  // Throws ZavodizodValueError when the criteria do not fit the type.
  const DMQuestion& validate_criteria() const;

  friend bool operator==(const DMQuestion&, const DMQuestion&) = default;
};

using DMQuestions = std::vector<std::pair<std::string, DMQuestion>>;

struct DMInput {
  DMContent state;
  // In the caller's order.
  DMQuestions questions;
  std::optional<utils::AnyMap> hyperparameters;
  std::optional<utils::AnyMap> trace_attributes;

  // Throws utils::ValidationError naming `state` when it is not a DMContent.
  DMInput(DMContent state, DMQuestions questions, std::optional<utils::AnyMap> hyperparameters = std::nullopt,
          std::optional<utils::AnyMap> trace_attributes = std::nullopt);

  // Strict; "questions" is a map of question field maps.
  static DMInput model_validate(const utils::AnyMap& data);

  friend bool operator==(const DMInput&, const DMInput&) = default;
};

}  // namespace qorv_zavodizod::schema
