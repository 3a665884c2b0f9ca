// Decision-model answers and the output that holds them by question name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/token_usage.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

// Probabilities are reals from 0 to 1 inclusive; NaN is refused. Failures throw
// utils::ValidationError naming the field. The map roads are strict: unknown keys fail, a
// boolean or a text is never a number, and the tag must be the record's own.

struct NoulAnswer {
  static constexpr DMQuestionType type = DMQuestionType::NOUL;
  double noul;

  explicit NoulAnswer(double noul);
  static NoulAnswer model_validate(const utils::AnyMap& data);
  friend bool operator==(const NoulAnswer&, const NoulAnswer&) = default;
};

struct ChoiceAnswer {
  static constexpr DMQuestionType type = DMQuestionType::CHOICE;
  std::string choice;
  std::optional<double> confidence;
  std::vector<std::pair<std::string, double>> probabilities;

  explicit ChoiceAnswer(std::string choice, std::optional<double> confidence = std::nullopt,
                        std::vector<std::pair<std::string, double>> probabilities = {});
  static ChoiceAnswer model_validate(const utils::AnyMap& data);
  friend bool operator==(const ChoiceAnswer&, const ChoiceAnswer&) = default;
};

struct ScoreAnswer {
  static constexpr DMQuestionType type = DMQuestionType::SCORE;
  double score;
  std::optional<double> confidence;
  // Keyed by score value.
  std::vector<std::pair<std::int64_t, DMValue>> legend;
  std::vector<std::pair<std::int64_t, double>> probabilities;

  explicit ScoreAnswer(double score, std::optional<double> confidence = std::nullopt,
                       std::vector<std::pair<std::int64_t, DMValue>> legend = {},
                       std::vector<std::pair<std::int64_t, double>> probabilities = {});
  // Map keys are texts, so a non-empty "legend" or "probabilities" map is refused here: readers
  // of JSON convert the keys to whole numbers and use the constructor.
  static ScoreAnswer model_validate(const utils::AnyMap& data);
  friend bool operator==(const ScoreAnswer&, const ScoreAnswer&) = default;
};

struct RefusalAnswer {
  static constexpr std::string_view type = "refusal";
  static RefusalAnswer model_validate(const utils::AnyMap& data);
  friend bool operator==(const RefusalAnswer&, const RefusalAnswer&) = default;
};

using DMAnswer = std::variant<NoulAnswer, ChoiceAnswer, ScoreAnswer, RefusalAnswer>;

// Picks the record by the "type" tag and checks the map against it; a missing or unknown tag fails.
DMAnswer dm_answer_from_map(const utils::AnyMap& data);
// The tag of an answer: "noul", "choice", "score" or "refusal".
std::string_view dm_answer_type(const DMAnswer& answer);

using DMAnswers = std::vector<std::pair<std::string, DMAnswer>>;

struct DMOutput {
  DMAnswers answers;
  std::optional<TokenUsage> token_usage;
  // Seconds, at least 0 when given at construction.
  std::optional<double> duration;
  utils::AnyMap metadata;

  explicit DMOutput(DMAnswers answers, std::optional<TokenUsage> token_usage = std::nullopt,
                    std::optional<double> duration = std::nullopt, utils::AnyMap metadata = {});
  // The answer under a question name, or null.
  const DMAnswer* answer(std::string_view name) const;

  friend bool operator==(const DMOutput&, const DMOutput&) = default;
};

}  // namespace qorv_zavodizod::schema
