/*
 * Classifies OpenAI errors by exception name, by the code string in the error and by the wording
 * of the message. The code field can hold either a status or a symbolic name, so the two
 * extractors divide it: what coerces to a number becomes a status, and other strings become a
 * detail. The message also affects the detail, because a quota code whose text describes
 * short-lived throttling is withheld. The OpenRouter strategy builds on these tables and
 * extractors.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/openai_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"
#include "qorv_zavodizod/utils/openai.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;
namespace json = boost::json;

const ErrorMapping& OPENAI_EXCEPTION_MAPPING() {
  static const ErrorMapping m{
      {"openai.AuthenticationError", Auth},
      {"openai.BadRequestError", InvalidArgs},
      {"openai.ConflictError", Overloaded},
      {"openai.ContentFilterFinishReasonError", InvalidArgs},
      {"openai.InternalServerError", Internal},
      {"openai.NotFoundError", ModelNotFound},
      {"openai.PermissionDeniedError", Auth},
      {"openai.RateLimitError", RateLimit},
      {"openai.UnprocessableEntityError", InvalidArgs},
      {"openai.APITimeoutError", Timeout},
      {"openai.APIConnectionError", Connection},
  };
  return m;
}

// Most rows use the short factory names, but no_organization needs a function of its own, given by
// address.
const ErrorMapping& OPENAI_RESPONSE_DETAIL_MAPPING() {
  static const ErrorMapping m{
      {"context_length_exceeded", ContextOverflow}, {"insufficient_quota", Billing},
      {"model_not_found", ModelNotFound},           {"no_organization", &no_organization_factory},
      {"rate_limit_exceeded", RateLimit},
  };
  return m;
}

// Messages can fit more than one pattern, so mind the positions when adding a row. "You exceeded
// your current quota, please check your plan and billing details" fits a Billing row and also the
// broader quota row further down, which gives RateLimit. Likewise "rate limit is not set" fits the
// InvalidArgs row and the later general rate limit row.
const ErrorMapping& OPENAI_MESSAGE_PATTERN_MAPPING() {
  // The pattern with the named groups starts with a negative lookahead. "Requested 9000 tokens,
  // max 8000 tokens" counts as ContextOverflow, but the same text with "tokens per min" in it is
  // turned away there, since it speaks of a rate and not of the size of one request.
  static const ErrorMapping m{
      {R"re((?i).*(invalid|incorrect|missing|expired|revoked).*api[\s_-]*key.*)re", Auth},
      {R"re((?i).*(unauthorized|unauthenticated|could\s*not\s*authenticate|authentication\s*(fail(ed|ure)?|required)).*)re", Auth},
      {R"re((?i).*access\s*token.*(missing|invalid|expired|incorrect\s*audience).*)re", Auth},
      {R"re((?i).*maximum\s+context\s+length\s+is\s+\d+\s+tokens.*)re", ContextOverflow},
      {R"re((?i).*maximum\s+context\s+length.*requested.*tokens.*)re", ContextOverflow},
      {R"re((?i).*billing hard limit has been reached.*)re", Billing},
      {R"re((?i).*exceeded your current quota.*plan and billing details.*)re", Billing},
      {R"re((?i).*\benforced spend limit\b.*)re", Billing},
      {R"re((?i).*\bspend (?:limit|cap)\b.*\b(?:reached|exceeded)\b.*)re", Billing},
      {R"re((?i).*\binsufficient balance\b.*)re", Billing},
      {R"re((?i).*\binsufficient credits\b.*)re", Billing},
      {R"re((?i)(?=.*rate\s*limit)(?=.*\b(reached|exceeded|limited)\b).*)re", RateLimit},
      {R"re((?i).*rate\s*limit.*not\s*set.*)re", InvalidArgs},
      {R"re((?i).*exceeded.*(current )?quota.*)re", RateLimit},
      {R"re((?i)(?=.*\b(?:usage|account)\b)(?=.*\blimit\b)(?=.*\b(?:rate|quota|tier|billing|organization)\b).*)re", RateLimit},
      {R"re((?i).*\brate[\s_-]*limit(ed|ing)?\b.*)re", RateLimit},
      {R"re((?i).*token.*(per\s*min(ute)?|tpm)\b.*)re", RateLimit},
      {R"re((?i).*\b(context(?:\s+window)?|input|request|prompt)\b.*\b(exceed(?:s|ed)?|too\s*(?:long|large)|overflow|limit(?:ed)?|reached.*limit)\b.*)re", ContextOverflow},
      {R"re((?i)(?!.*\b(per\s*minute|tokens\s*per\s*min|tpm)\b).*(Requested\s+(?P<requested>\d+)\s+tokens.*?max\s+(?P<max>\d+)\s+tokens).*)re", ContextOverflow},
      {R"re((?i).*no\s+healthy\s+upstream.*)re", Internal},
      {R"re((?i).*no endpoints found.*removed during routing.*)re", InvalidArgs},
  };
  return m;
}

// Wording that marks a limit as temporary even when the code says insufficient_quota. The second
// pattern also appears in the message table, where it gives RateLimit.
const std::vector<std::string>& OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS() {
  static const std::vector<std::string> v{R"re((?i).*exceeded token rate limit.*)re",
                                          R"re((?i).*token.*(per\s*min(ute)?|tpm)\b.*)re"};
  return v;
}

const ErrorMapping& OpenAIExtractionStrategy::exception_mapping() const {
  static const ErrorMapping m = OPENAI_EXCEPTION_MAPPING();
  return m;
}
const ErrorMapping& OpenAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorMapping m = OPENAI_RESPONSE_DETAIL_MAPPING();
  return m;
}
const ErrorMapping& OpenAIExtractionStrategy::message_pattern_mapping() const {
  static const ErrorMapping m = OPENAI_MESSAGE_PATTERN_MAPPING();
  return m;
}

namespace {
// Brings an optional JSON value to a numeric status. Empty input stays empty, as does a value the
// coercion cannot turn into a number.
std::optional<std::int64_t> coerce(const std::optional<json::value>& value) {
  if (!value) return std::nullopt;
  return utils::coerce_openai_status_code(utils::Value(*value));
}
}  // namespace

std::optional<std::string> OpenAIExtractionStrategy::_extract_response_detail(const RawError& error) const {
  const auto& code = error.view.code;
  if (!code) return std::nullopt;
  // This check has to come before the string is returned below. With code "insufficient_quota" and
  // the message "Exceeded token rate limit", no detail is given, so the Billing row for that code
  // is not chosen through it.
  if (code->is_string() && code->get_string() == "insufficient_quota" && _matches_transient_throttle_prose(error))
    return std::nullopt;
  // A code that is really a status is left to _extract_status_code, which reads the same field.
  if (coerce(code)) return std::nullopt;
  if (code->is_string()) return std::string(code->get_string());
  return std::nullopt;
}

bool OpenAIExtractionStrategy::_matches_transient_throttle_prose(const RawError& error) const {
  std::string message = _extract_message(error);
  for (const auto& pattern : OPENAI_TRANSIENT_THROTTLE_PROSE_PATTERNS()) {
    try {
      if (match_message_pattern(pattern, message)) return true;
    } catch (...) {
      // A pattern that fails to evaluate counts as no match and ends the search, so classifying an
      // error does not raise another one from here.
      return false;
    }
  }
  return false;
}

utils::HeaderList OpenAIExtractionStrategy::_extract_headers(const RawError& error) const {
  if (!error.view.response) return {};
  return error.view.response->headers;
}

std::optional<json::value> OpenAIExtractionStrategy::_extract_status_code(const RawError& error) const {
  // Zero is treated as no status, so the code field gets its turn. A status_code of 0 with a code
  // that coerces to 429 yields 429.
  if (auto s = coerce(error.view.status_code); s && *s != 0) return json::value(*s);
  if (auto c = coerce(error.view.code)) return json::value(*c);
  return std::nullopt;
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
