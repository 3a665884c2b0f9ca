// OpenTelemetry semantic convention schema.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "qorv_zavodizod/schema/model_id.hpp"

namespace qorv_zavodizod::schema {

// OpenTelemetry GenAI specific provider names.
struct OTelProvider {
  static constexpr std::string_view AZURE_OPENAI = "azure.ai.openai";
  static constexpr std::string_view BEDROCK = "aws.bedrock";
  static constexpr std::string_view GOOGLE_GENAI = "gcp.gen_ai";
  static constexpr std::string_view GOOGLE_VERTEXAI = "gcp.vertex_ai";
  static constexpr std::string_view XAI = "x_ai";
};

// Provider identifier text -> convention name, for the providers named by their identifier alone.
struct OTelProviderMapping {
  std::array<std::pair<std::string_view, std::string_view>, 4> entries;

  constexpr std::size_t size() const noexcept { return entries.size(); }
  constexpr auto begin() const noexcept { return entries.begin(); }
  constexpr auto end() const noexcept { return entries.end(); }
  constexpr std::optional<std::string_view> find(std::string_view provider) const noexcept {
    for (const auto& [k, v] : entries)
      if (k == provider) return v;
    return std::nullopt;
  }
  // The mapped name, or `fallback` when the provider has no entry.
  constexpr std::string_view get(std::string_view provider, std::string_view fallback) const noexcept {
    auto v = find(provider);
    return v ? *v : fallback;
  }
};

inline constexpr OTelProviderMapping OTEL_PROVIDER_MAPPING{{{
    {ModelProvider::AZURE_OPENAI.value(), OTelProvider::AZURE_OPENAI},
    {ModelProvider::BEDROCK.value(), OTelProvider::BEDROCK},
    {ModelProvider::OPENAI_CHAT_COMPLETIONS.value(), ModelProvider::OPENAI.value()},
    {ModelProvider::XAI.value(), OTelProvider::XAI},
}}};

}  // namespace qorv_zavodizod::schema
