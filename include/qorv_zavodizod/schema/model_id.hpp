// Model providers and parsed model identifiers ("provider/[location:]name").
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::utils {
class AnyMap;
}

namespace qorv_zavodizod::schema {

QORV_STR_ENUM(ModelProvider, (ALIBABA, "alibaba"), (ANTHROPIC, "anthropic"), (DIRIDO, "dirido"),
              (AZURE_OPENAI, "azure-openai"), (BEDROCK, "bedrock"), (COHERE, "cohere"), (DATASAUR, "datasaur"),
              (DEEPINFRA, "deepinfra"), (DEEPSEEK, "deepseek"), (GOOGLE, "google"), (GROQ, "groq"),
              (HUGGINGFACE, "huggingface"), (JINA, "jina"), (LANGCHAIN, "langchain"), (LITELLM, "litellm"),
              (MOONSHOTAI, "moonshotai"), (NOVITAAI, "novitaai"), (OPENAI, "openai"), (PORTKEY, "portkey"),
              (OPENAI_CHAT_COMPLETIONS, "openai-chat-completions"), (OPENROUTER, "openrouter"),
              (PERPLEXITY, "perplexity"), (SEA_LION, "sea-lion"), (SNOWFLAKE, "snowflake"),
              (TOGETHERAI, "togetherai"), (TWELVELABS, "twelvelabs"), (DAZIREVU, "dazirevu"), (VLLM, "vllm"),
              (VOYAGE, "voyage"), (XAI, "xai"), (ZAI, "zai"));

inline constexpr std::string_view PROVIDER_SEPARATOR = "/";
inline constexpr std::string_view PATH_SEPARATOR = ":";
// The base-URL split; matched by hand with the same backtracking reading.
inline constexpr std::string_view URL_NAME_REGEX_PATTERN = R"(^(https?://[^:\s/]+(?::\d+)?(?:/[^:\s/]*)*/?):(.+)$)";

// Providers whose location may be left out.
inline constexpr std::array<ModelProvider, 6> PROVIDERS_OPTIONAL_PATH{
    ModelProvider::COHERE, ModelProvider::JINA,      ModelProvider::OPENAI,
    ModelProvider::OPENAI_CHAT_COMPLETIONS, ModelProvider::SNOWFLAKE, ModelProvider::VLLM};
// Providers whose identifier may carry a location (the optional ones included).
inline constexpr std::array<ModelProvider, 9> PROVIDERS_SUPPORT_PATH{
    ModelProvider::DIRIDO,  ModelProvider::AZURE_OPENAI, ModelProvider::LANGCHAIN,
    ModelProvider::SNOWFLAKE, ModelProvider::COHERE,     ModelProvider::JINA,
    ModelProvider::OPENAI,  ModelProvider::OPENAI_CHAT_COMPLETIONS, ModelProvider::VLLM};

template <std::size_t N>
constexpr bool provider_in(const std::array<ModelProvider, N>& set, std::string_view provider) noexcept {
  for (const auto& p : set)
    if (p == provider) return true;
  return false;
}

// Allowed model names per provider (key: provider text or member text).
using ModelValidationMap = std::vector<std::pair<std::string, std::set<std::string>>>;

struct ModelId {
  ModelProvider provider;
  std::optional<std::string> name;
  std::optional<std::string> path;

  // Parses an identifier text. Throws ZavodizodValueError for a malformed text or a name
  // outside `validation_map`, and the enumeration check's error for an unknown provider.
  static ModelId from_string(std::string_view model_id, const ModelValidationMap& validation_map = {});
  // Record-layer construction from a map with the keys "provider", "name", "path".
  static ModelId model_validate(const utils::AnyMap& data);

  // Provider value, "/", then location and name joined by ":" (absent or empty parts left out).
  std::string to_string() const;
  // Provider value and name only; never the location.
  std::string to_log_string() const;

  // Splits the rest after the provider into (path, name).
  static std::pair<std::optional<std::string>, std::string> _parse_path(std::string_view model_name,
                                                                         bool optional_path, bool validate_url);

  friend bool operator==(const ModelId&, const ModelId&) = default;
};

}  // namespace qorv_zavodizod::schema
