// Wire names of OpenAI's Decisions API: client options, request and response fields, types.
#pragma once

#include <string_view>

namespace qorv_zavodizod::dm_invoker::schema::openai {

// Roles and content-part types of a decisions input.
struct InputType {
  // The whole state travels as one message with this role, and each part inside it is told apart
  // by one of the two types below.
  static constexpr std::string_view USER = "user";
  // A value for a part's type, unlike Key::TEXT ("text"), which is a field name; the two are not
  // interchangeable.
  static constexpr std::string_view TEXT = "input_text";
  static constexpr std::string_view IMAGE = "input_image";
};

// Client options and request and response field names.
struct Key {
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view ANSWERS = "answers";
  static constexpr std::string_view CACHE_WRITE_TOKENS = "cache_write_tokens";
  static constexpr std::string_view CACHED_TOKENS = "cached_tokens";
  // Spelled like OutputType::CHOICE, but this one names a field and that one is a type value. The
  // plural CHOICES is a separate field.
  static constexpr std::string_view CHOICE = "choice";
  static constexpr std::string_view CHOICES = "choices";
  static constexpr std::string_view CONFIDENCE = "confidence";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view DESCRIPTION = "description";
  // The text "false", not a boolean. Platform headers that define FALSE or TRUE as macros, as
  // windows.h does, would rewrite this name and TRUE below if included first, and the declarations
  // would not compile.
  static constexpr std::string_view FALSE = "false";
  static constexpr std::string_view HTTP_CLIENT = "http_client";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  static constexpr std::string_view INPUT_TOKENS_DETAILS = "input_tokens_details";
  static constexpr std::string_view INSTRUCTIONS = "instructions";
  static constexpr std::string_view LABEL = "label";
  static constexpr std::string_view LEVELS = "levels";
  // Multiplies with the invoker's own retry configuration: with a value of 2 here and 3 invoker
  // attempts, one call can send up to 3 * (1 + 2) = 9 requests.
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view OUTPUT_TOKENS_DETAILS = "output_tokens_details";
  static constexpr std::string_view PROBABILITIES = "probabilities";
  static constexpr std::string_view PROBABILITY = "probability";
  static constexpr std::string_view REASONING_TOKENS = "reasoning_tokens";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view SCORE = "score";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TRUE = "true";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view USAGE = "usage";
  static constexpr std::string_view VALUE = "value";
};

// Question and answer types.
struct OutputType {
  static constexpr std::string_view CHOICE = "choice";
  static constexpr std::string_view PREDICATE = "predicate";
  // Concerns answers rather than questions: OpenAIDMInvoker declares formatters for noul, choice
  // and score questions and none for a refusal.
  static constexpr std::string_view REFUSAL = "refusal";
  static constexpr std::string_view SCORE = "score";
};

}  // namespace qorv_zavodizod::dm_invoker::schema::openai
