// A candidate's finish reason as its name: the text the service sends, or the name of the number it
// sends when its enums are encoded as integers. The Gen AI API and Vertex AI number them differently.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace qorv_zavodizod::provider_clients::google {

// Empty for a reason that is neither a text nor an integer; an integer neither table names is its
// decimal text.
inline std::string finish_reason_name(const boost::json::value* reason, bool vertex) {
  if (reason == nullptr) return {};
  if (reason->is_string()) return std::string(reason->get_string());
  if (reason->is_uint64()) return std::to_string(reason->get_uint64());
  if (!reason->is_int64()) return {};
  const std::int64_t number = reason->get_int64();
  // The Candidate.FinishReason numbers of each service's API definition.
  static constexpr std::array<std::string_view, 12> genai{
      "FINISH_REASON_UNSPECIFIED", "STOP", "MAX_TOKENS", "SAFETY", "RECITATION", "OTHER", "LANGUAGE", "BLOCKLIST",
      "PROHIBITED_CONTENT", "SPII", "MALFORMED_FUNCTION_CALL", "IMAGE_SAFETY"};
  static constexpr std::array<std::string_view, 17> vertex_ai{
      "FINISH_REASON_UNSPECIFIED", "STOP", "MAX_TOKENS", "SAFETY", "RECITATION", "OTHER", "BLOCKLIST",
      "PROHIBITED_CONTENT", "SPII", "MALFORMED_FUNCTION_CALL", "MODEL_ARMOR", "IMAGE_SAFETY",
      "IMAGE_PROHIBITED_CONTENT", "IMAGE_RECITATION", "IMAGE_OTHER", "UNEXPECTED_TOOL_CALL", "NO_IMAGE"};
  if (vertex && number >= 0 && static_cast<std::size_t>(number) < vertex_ai.size())
    return std::string(vertex_ai[static_cast<std::size_t>(number)]);
  if (!vertex && number >= 0 && static_cast<std::size_t>(number) < genai.size())
    return std::string(genai[static_cast<std::size_t>(number)]);
  return std::to_string(number);
}

}  // namespace qorv_zavodizod::provider_clients::google
