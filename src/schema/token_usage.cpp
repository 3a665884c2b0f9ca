#include "qorv_zavodizod/schema/token_usage.hpp"

#include <fmt/format.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/utils/record.hpp"
#include "schema/record_text.hpp"

namespace qorv_zavodizod::schema {
namespace {

namespace conv = utils::conv;
using exceptions::ZavodizodValueError;
using utils::AnyMap;
using utils::FieldError;
using utils::RecordReader;
using utils::ValidationError;
using utils::Value;

constexpr const char* kNonNegative = "Input should be greater than or equal to 0";

void check_counts(std::string_view record, std::initializer_list<std::pair<std::string_view, std::int64_t>> counts) {
  std::vector<FieldError> errors;
  for (const auto& [name, count] : counts)
    if (count < 0) errors.push_back({std::string(name), kNonNegative});
  if (!errors.empty()) throw ValidationError(std::string(record), std::move(errors));
}

std::int64_t checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    throw ZavodizodValueError("Token counts are too large to add. Check the token counts and retry.");
  return out;
}

detail::FieldReprs input_fields(const InputTokenDetails& d) {
  return {{"cache_write_tokens", std::to_string(d.cache_write_tokens)},
          {"cached_tokens", std::to_string(d.cached_tokens)},
          {"uncached_tokens", std::to_string(d.uncached_tokens)}};
}

detail::FieldReprs output_fields(const OutputTokenDetails& d) {
  return {{"thinking_tokens", std::to_string(d.thinking_tokens)},
          {"response_tokens", std::to_string(d.response_tokens)}};
}

// A breakdown field given as a detail record's field map, or None.
template <class Details>
std::optional<Details> read_details(const Value& v) {
  if (v.is_null()) return std::nullopt;
  if (auto p = v.get_object<Details>()) return *p;
  return Details::model_validate(conv::map(v));
}

}  // namespace

// ---- InputTokenDetails ----

InputTokenDetails::InputTokenDetails(std::int64_t cache_write, std::int64_t cached, std::int64_t uncached)
    : cache_write_tokens(cache_write), cached_tokens(cached), uncached_tokens(uncached) {
  check_counts("InputTokenDetails",
               {{"cache_write_tokens", cache_write}, {"cached_tokens", cached}, {"uncached_tokens", uncached}});
}

InputTokenDetails InputTokenDetails::model_validate(const AnyMap& data) {
  RecordReader r("InputTokenDetails", data);
  std::int64_t cache_write = 0, cached = 0, uncached = 0;
  r.field("cache_write_tokens", cache_write, conv::integer, RecordReader::optional, conv::ge(0));
  r.field("cached_tokens", cached, conv::integer, RecordReader::optional, conv::ge(0));
  r.field("uncached_tokens", uncached, conv::integer, RecordReader::optional, conv::ge(0));
  r.finish();
  return InputTokenDetails(cache_write, cached, uncached);
}

std::int64_t InputTokenDetails::total() const {
  return checked_add(checked_add(cache_write_tokens, cached_tokens), uncached_tokens);
}

AnyMap InputTokenDetails::field_map() const {
  return AnyMap{{"cache_write_tokens", cache_write_tokens},
                {"cached_tokens", cached_tokens},
                {"uncached_tokens", uncached_tokens}};
}

std::string InputTokenDetails::repr() const { return detail::record_repr("InputTokenDetails", input_fields(*this)); }
std::string InputTokenDetails::str() const { return detail::record_str(input_fields(*this)); }

InputTokenDetails operator+(const InputTokenDetails& a, const InputTokenDetails& b) {
  return InputTokenDetails(checked_add(a.cache_write_tokens, b.cache_write_tokens),
                           checked_add(a.cached_tokens, b.cached_tokens),
                           checked_add(a.uncached_tokens, b.uncached_tokens));
}

// ---- OutputTokenDetails ----

OutputTokenDetails::OutputTokenDetails(std::int64_t thinking, std::int64_t response)
    : thinking_tokens(thinking), response_tokens(response) {
  check_counts("OutputTokenDetails", {{"thinking_tokens", thinking}, {"response_tokens", response}});
}

OutputTokenDetails OutputTokenDetails::model_validate(const AnyMap& data) {
  RecordReader r("OutputTokenDetails", data);
  std::int64_t thinking = 0, response = 0;
  r.field("thinking_tokens", thinking, conv::integer, RecordReader::optional, conv::ge(0));
  r.field("response_tokens", response, conv::integer, RecordReader::optional, conv::ge(0));
  r.finish();
  return OutputTokenDetails(thinking, response);
}

std::int64_t OutputTokenDetails::total() const { return checked_add(thinking_tokens, response_tokens); }

AnyMap OutputTokenDetails::field_map() const {
  return AnyMap{{"thinking_tokens", thinking_tokens}, {"response_tokens", response_tokens}};
}

std::string OutputTokenDetails::repr() const {
  return detail::record_repr("OutputTokenDetails", output_fields(*this));
}
std::string OutputTokenDetails::str() const { return detail::record_str(output_fields(*this)); }

OutputTokenDetails operator+(const OutputTokenDetails& a, const OutputTokenDetails& b) {
  return OutputTokenDetails(checked_add(a.thinking_tokens, b.thinking_tokens),
                            checked_add(a.response_tokens, b.response_tokens));
}

// ---- TokenUsage ----

TokenUsage::TokenUsage(std::int64_t input, std::int64_t output, std::optional<InputTokenDetails> input_details,
                       std::optional<OutputTokenDetails> output_details)
    : input_tokens(input),
      output_tokens(output),
      input_token_details(std::move(input_details)),
      output_token_details(std::move(output_details)) {
  check_counts("TokenUsage", {{"input_tokens", input}, {"output_tokens", output}});
  try {
    validate_token_details();
  } catch (const ZavodizodValueError& e) {
    throw ValidationError("TokenUsage", {{"", e.message().value_or(""), std::current_exception()}});
  }
}

TokenUsage TokenUsage::model_validate(const AnyMap& data) {
  RecordReader r("TokenUsage", data);
  std::int64_t input = 0, output = 0;
  std::optional<InputTokenDetails> input_details;
  std::optional<OutputTokenDetails> output_details;
  r.field("input_tokens", input, conv::integer, RecordReader::optional, conv::ge(0));
  r.field("output_tokens", output, conv::integer, RecordReader::optional, conv::ge(0));
  if (const Value* v = r.raw("input_token_details")) {
    try {
      input_details = read_details<InputTokenDetails>(*v);
    } catch (const ValidationError& e) {
      for (const auto& err : e.errors()) r.add_error("input_token_details." + err.loc, err.message);
    } catch (const qorv_core::ValueError& e) {
      r.add_error("input_token_details", e.message().value_or(""));
    }
  }
  if (const Value* v = r.raw("output_token_details")) {
    try {
      output_details = read_details<OutputTokenDetails>(*v);
    } catch (const ValidationError& e) {
      for (const auto& err : e.errors()) r.add_error("output_token_details." + err.loc, err.message);
    } catch (const qorv_core::ValueError& e) {
      r.add_error("output_token_details", e.message().value_or(""));
    }
  }
  r.finish();
  return TokenUsage(input, output, std::move(input_details), std::move(output_details));
}

const TokenUsage& TokenUsage::validate_token_details() const {
  if (input_token_details && input_token_details->total() != input_tokens)
    throw ZavodizodValueError(
        "Input token details must sum to input tokens. Make the input token details add up to the input tokens and "
        "retry.");
  if (output_token_details && output_token_details->total() != output_tokens)
    throw ZavodizodValueError(
        "Output token details must sum to output tokens. Make the output token details add up to the output "
        "tokens and retry.");
  return *this;
}

TokenUsage TokenUsage::from_token_details(const TokenCounts& counts) {
  const std::int64_t input = counts.input_tokens.value_or(0);
  const std::int64_t output = counts.output_tokens.value_or(0);
  const std::int64_t cached = counts.cached_tokens.value_or(0);
  const std::int64_t cache_write = counts.cache_write_tokens.value_or(0);
  const std::int64_t thinking = counts.thinking_tokens.value_or(0);
  // Wide arithmetic: the rules and the derived counts never overflow.
  const __int128 cached_total = static_cast<__int128>(cached) + cache_write;
  if (cached_total > input)
    throw ZavodizodValueError(fmt::format(
        "Cached tokens ({}) plus cache write tokens ({}) cannot be greater than input tokens ({}). Lower the cached "
        "tokens and retry.",
        cached, cache_write, input));
  if (thinking > output)
    throw ZavodizodValueError(fmt::format(
        "Thinking tokens ({}) cannot be greater than output tokens ({}). Lower the thinking tokens and retry.",
        thinking, output));
  const __int128 uncached = static_cast<__int128>(input) - cached_total;
  const __int128 response = static_cast<__int128>(output) - thinking;
  if (uncached > INT64_MAX || response > INT64_MAX)
    throw ZavodizodValueError("Token counts are too large. Check the token counts and retry.");
  InputTokenDetails input_details(cache_write, cached, static_cast<std::int64_t>(uncached));
  OutputTokenDetails output_details(thinking, static_cast<std::int64_t>(response));
  return TokenUsage(input, output, input_details, output_details);
}

AnyMap TokenUsage::field_map() const {
  return AnyMap{{"input_tokens", input_tokens},
                {"output_tokens", output_tokens},
                {"input_token_details", input_token_details ? Value(input_token_details->field_map()) : Value()},
                {"output_token_details", output_token_details ? Value(output_token_details->field_map()) : Value()}};
}

std::string TokenUsage::repr() const {
  return detail::record_repr(
      "TokenUsage", {{"input_tokens", std::to_string(input_tokens)},
                     {"output_tokens", std::to_string(output_tokens)},
                     {"input_token_details", input_token_details ? input_token_details->repr() : "None"},
                     {"output_token_details", output_token_details ? output_token_details->repr() : "None"}});
}

TokenUsage operator+(const TokenUsage& a, const TokenUsage& b) {
  std::optional<InputTokenDetails> input_details;
  if (a.input_token_details && b.input_token_details) input_details = *a.input_token_details + *b.input_token_details;
  std::optional<OutputTokenDetails> output_details;
  if (a.output_token_details && b.output_token_details)
    output_details = *a.output_token_details + *b.output_token_details;
  return TokenUsage(checked_add(a.input_tokens, b.input_tokens), checked_add(a.output_tokens, b.output_tokens),
                    std::move(input_details), std::move(output_details));
}

}  // namespace qorv_zavodizod::schema
