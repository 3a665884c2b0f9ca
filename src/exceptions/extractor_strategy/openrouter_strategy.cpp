/*
 * Extends the OpenAI strategy with what OpenRouter puts in its error bodies. The free functions
 * read a limit source or an error type from the JSON body, which may be nested under "error" or,
 * for the type, under "detail". When an error has a body, the strategy tries the limit source
 * first and otherwise falls back to the OpenAI detail extraction. Its tables are the OpenAI ones
 * with OpenRouter rows added.
 */
#include "qorv_zavodizod/exceptions/extractor_strategy/openrouter_strategy.hpp"

#include "exceptions/extractor_strategy/factories.hpp"

namespace qorv_zavodizod::exceptions::extractor_strategy {

using namespace factories;
namespace json = boost::json;
using detail::member;

const ErrorMapping& OPENROUTER_STATUS_CODE_MAPPING() {
  static const ErrorMapping m{{402, Billing}, {408, Timeout}};
  return m;
}

const ErrorMapping& OPENROUTER_RESPONSE_DETAIL_MAPPING() {
  static const ErrorMapping m{{std::string(OPENROUTER_IN_FLIGHT_BUDGET_LIMIT_SOURCE), RateLimit}};
  return m;
}

const ErrorMapping& OPENROUTER_ERROR_TYPE_MAPPING() {
  static const ErrorMapping m{
      {"max_tokens_exceeded", ContextOverflow},
      {"context_length_exceeded", ContextOverflow},
      {"token_limit_exceeded", ContextOverflow},
      {"string_too_long", ContextOverflow},
      {"image_too_large", ContextOverflow},
      {"image_not_found", InvalidArgs},
      {"content_policy_violation", InvalidArgs},
      {"refusal", InvalidArgs},
      {std::string(OPENROUTER_MODERATION_ERROR_TYPE), InvalidArgs},
      {std::string(OPENROUTER_GUARDRAIL_ERROR_TYPE), InvalidArgs},
  };
  return m;
}

namespace {
// The body's `error` when that is a map, else the body.
const json::value* error_container(const json::value& body) {
  const json::value* error = member(&body, "error");
  return error != nullptr && error->is_object() ? error : &body;
}
}  // namespace

std::optional<std::string> extract_openrouter_limit_source(const json::value& body) {
  if (!body.is_object()) return std::nullopt;
  // The inner lookup can yield a null pointer, which goes straight into the outer one, so member
  // has to accept null.
  const json::value* source = member(member(error_container(body), "metadata"), "limit_source");
  if (source == nullptr || !source->is_string()) return std::nullopt;
  return std::string(source->get_string());
}

std::optional<std::string> extract_openrouter_error_type(const json::value& body) {
  if (!body.is_object()) return std::nullopt;
  // The order sets the priority: "detail" before "error" before the top level, and within each one
  // its metadata before its own field. A body
  // {"error":{"error_type":"a","metadata":{"error_type":"b"}}} therefore yields "b".
  for (const json::value* container : {member(&body, "detail"), member(&body, "error"), &body}) {
    if (container == nullptr || !container->is_object()) continue;
    for (const json::value* source : {member(container, "metadata"), container}) {
      const json::value* type = member(source, "error_type");
      if (type != nullptr && type->is_string()) return std::string(type->get_string());
    }
  }
  // With no explicit type found, it is inferred from the metadata. A truthy "reasons" means
  // moderation and is tested before "patterns", which means a guardrail.
  const json::value* metadata = member(error_container(body), "metadata");
  if (metadata == nullptr || !metadata->is_object()) return std::nullopt;
  if (const json::value* reasons = member(metadata, "reasons"); reasons != nullptr && !is_falsy(*reasons))
    return std::string(OPENROUTER_MODERATION_ERROR_TYPE);
  if (const json::value* patterns = member(metadata, "patterns"); patterns != nullptr && !is_falsy(*patterns))
    return std::string(OPENROUTER_GUARDRAIL_ERROR_TYPE);
  return std::nullopt;
}

const ErrorMapping& OpenRouterOpenAIExtractionStrategy::response_detail_mapping() const {
  static const ErrorMapping m = OPENAI_RESPONSE_DETAIL_MAPPING().extended(OPENROUTER_RESPONSE_DETAIL_MAPPING());
  return m;
}

const ErrorMapping& OpenRouterOpenAIExtractionStrategy::status_code_mapping() const {
  // The base class name is required. An unqualified call would enter this method again while its
  // static is still being initialized.
  static const ErrorMapping m = OpenAIExtractionStrategy::status_code_mapping().extended(OPENROUTER_STATUS_CODE_MAPPING());
  return m;
}

std::optional<std::string> OpenRouterOpenAIExtractionStrategy::_extract_response_detail(const RawError& error) const {
  if (error.view.body) {
    // An empty source counts as missing. A non-empty one wins over the OpenAI code, whether or not
    // the table has a row for it.
    if (auto source = extract_openrouter_limit_source(*error.view.body); source && !source->empty()) return source;
  }
  return OpenAIExtractionStrategy::_extract_response_detail(error);
}

}  // namespace qorv_zavodizod::exceptions::extractor_strategy
