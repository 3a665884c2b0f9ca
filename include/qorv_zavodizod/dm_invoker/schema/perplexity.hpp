// Wire names of Perplexity's decisions endpoint.
#pragma once

#include <string_view>

namespace qorv_zavodizod::dm_invoker::schema::perplexity {

// Keeps in one place the names used in the JSON sent to and read from the decisions endpoint,
// together with one HTTP header name and one client option. JSON keys match by exact case, so each
// spelling is part of the wire format.
struct Key {
  static constexpr std::string_view ANSWERS = "answers";
  // An HTTP header name, not a body field; its value is "Bearer " followed by the key.
  static constexpr std::string_view AUTHORIZATION = "Authorization";
  static constexpr std::string_view CRITERIA = "criteria";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  static constexpr std::string_view INSTRUCTIONS = "instructions";
  static constexpr std::string_view LEGEND = "legend";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view PROBABILITIES = "probabilities";
  static constexpr std::string_view QUESTIONS = "questions";
  static constexpr std::string_view STATE = "state";
  // An option of the HTTP client, found in client_kwargs, where a value from model_kwargs replaces
  // the invoker's.
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view USAGE = "usage";
};

}  // namespace qorv_zavodizod::dm_invoker::schema::perplexity
