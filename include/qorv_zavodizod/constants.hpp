// Library constants shared by several subsystems.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorv_zavodizod::constants {

inline constexpr std::string_view AZURE_OPENAI_URL_SUFFIX = "/openai/v1";
inline constexpr std::int64_t BITS_PER_BYTE = 8;
// A decimal kilobit.
inline constexpr std::int64_t BITS_PER_KBIT = 1000;
// MIME top-level types whose attachments count as documents.
inline constexpr std::array<std::string_view, 2> DOCUMENT_MIME_TYPES{"application", "text"};
inline constexpr std::string_view EMBEDDING_ENDPOINT = "/embeddings";
inline constexpr std::array<std::string_view, 1> GOOGLE_SCOPES{"https://www.googleapis.com/auth/cloud-platform"};
inline constexpr std::string_view GRPC_ENABLE_RETRIES_KEY = "grpc.enable_retries";
inline constexpr double INVOKER_DEFAULT_TIMEOUT = 30.0;
inline constexpr std::int64_t REALTIME_SESSION_DEFAULT_TIMEOUT = 3600;
// Provider clients never retry; the invoker's retry configuration does.
inline constexpr std::int64_t INVOKER_PROPAGATED_MAX_RETRIES = 0;
inline constexpr std::string_view JINA_DEFAULT_URL = "https://api.jina.ai/v1";
inline constexpr std::string_view OPENAI_DEFAULT_URL = "https://api.openai.com/v1";
inline constexpr std::int64_t SECONDS_TO_MILLISECONDS = 1000;
inline constexpr double UPLOAD_FILE_STATUS_CHECK_INTERVAL = 1.0;

constexpr bool is_document_mime_type(std::string_view top_level_type) noexcept {
  for (auto t : DOCUMENT_MIME_TYPES)
    if (t == top_level_type) return true;
  return false;
}

// Finds the placeholders of a string prompt template: a "{" not next to another "{", then
// the shortest run without a line feed that is followed by a "}" not next to another "}".
struct KeyExtractorRegex {
  static constexpr std::string_view pattern = R"((?<!\{)\{(?!\{)(.*?)(?<!\})\}(?!\}))";

  // Every key in text order, repeats included.
  std::vector<std::string> findall(std::string_view text) const;
};

inline constexpr KeyExtractorRegex KEY_EXTRACTOR_REGEX{};

}  // namespace qorv_zavodizod::constants
