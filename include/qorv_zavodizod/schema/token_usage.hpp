// Token counts of one model call or of all calls of one invocation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

// Breakdown of the input tokens. Each count is at least 0.
struct InputTokenDetails {
  std::int64_t cache_write_tokens = 0;
  std::int64_t cached_tokens = 0;
  std::int64_t uncached_tokens = 0;

  // Throws utils::ValidationError naming each negative count.
  explicit InputTokenDetails(std::int64_t cache_write_tokens = 0, std::int64_t cached_tokens = 0,
                             std::int64_t uncached_tokens = 0);
  static InputTokenDetails model_validate(const utils::AnyMap& data);

  std::int64_t total() const;
  utils::AnyMap field_map() const;
  // InputTokenDetails(cache_write_tokens=0, cached_tokens=100, uncached_tokens=20)
  std::string repr() const;
  // cache_write_tokens=0 cached_tokens=100 uncached_tokens=20
  std::string str() const;

  // Field-wise sum; throws ZavodizodValueError when a count would overflow.
  friend InputTokenDetails operator+(const InputTokenDetails& a, const InputTokenDetails& b);
  friend bool operator==(const InputTokenDetails&, const InputTokenDetails&) = default;
};

// Breakdown of the output tokens. Each count is at least 0.
struct OutputTokenDetails {
  std::int64_t thinking_tokens = 0;
  std::int64_t response_tokens = 0;

  explicit OutputTokenDetails(std::int64_t thinking_tokens = 0, std::int64_t response_tokens = 0);
  static OutputTokenDetails model_validate(const utils::AnyMap& data);

  std::int64_t total() const;
  utils::AnyMap field_map() const;
  std::string repr() const;
  std::string str() const;

  friend OutputTokenDetails operator+(const OutputTokenDetails& a, const OutputTokenDetails& b);
  friend bool operator==(const OutputTokenDetails&, const OutputTokenDetails&) = default;
};

// Raw provider counts for TokenUsage::from_token_details; absent counts are 0.
struct TokenCounts {
  std::optional<std::int64_t> input_tokens;
  std::optional<std::int64_t> output_tokens;
  std::optional<std::int64_t> cached_tokens;
  std::optional<std::int64_t> cache_write_tokens;
  std::optional<std::int64_t> thinking_tokens;
};

struct TokenUsage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::optional<InputTokenDetails> input_token_details;
  std::optional<OutputTokenDetails> output_token_details;

  // Checks the counts, then validate_token_details. Throws utils::ValidationError; a broken
  // breakdown rule is one whole-record entry carrying the ZavodizodValueError.
  explicit TokenUsage(std::int64_t input_tokens = 0, std::int64_t output_tokens = 0,
                      std::optional<InputTokenDetails> input_token_details = std::nullopt,
                      std::optional<OutputTokenDetails> output_token_details = std::nullopt);
  // Breakdowns may be given as records' field maps (or None); unknown keys are dropped.
  static TokenUsage model_validate(const utils::AnyMap& data);

  // A usage with both breakdowns derived from raw counts. Throws ZavodizodValueError when the
  // cached plus cache-write tokens exceed the input tokens, or the thinking tokens exceed the
  // output tokens (checked in that order); a negative count that passes both fails as the
  // validation error of the record being built.
  static TokenUsage from_token_details(const TokenCounts& counts);

  // The breakdown rules: each present breakdown sums to its total. Throws ZavodizodValueError.
  const TokenUsage& validate_token_details() const;

  utils::AnyMap field_map() const;
  // TokenUsage(input_tokens=120, output_tokens=30, input_token_details=InputTokenDetails(...), ...)
  std::string repr() const;
  // Same text as repr().
  std::string str() const { return repr(); }

  // Summed totals; a breakdown only when both sides have one. Throws ZavodizodValueError on overflow.
  friend TokenUsage operator+(const TokenUsage& a, const TokenUsage& b);
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

}  // namespace qorv_zavodizod::schema
