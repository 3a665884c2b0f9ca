// Configuration records handed to invokers, catalogs and the client machinery.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/model_id.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::client_management {
class ClientManager;
}

namespace qorv_zavodizod::schema {

// How an invoker holds its provider client. Frozen, and equal only to itself: client
// management keys tracked clients by the identity of this object, so it is only ever shared
// by pointer.
class ClientConfig {
 public:
  using Ptr = std::shared_ptr<const ClientConfig>;

  // Validates the fields and the ownership rule: an injected `http_client` or `manager`
  // requires the persistent lifecycle. Throws utils::ValidationError.
  static Ptr create(ClientLifecycle lifecycle = ClientLifecycle::EPHEMERAL, utils::Value http_client = nullptr,
                    std::shared_ptr<client_management::ClientManager> manager = nullptr);
  // From a map with the keys "lifecycle", "http_client" and "manager" (unknown keys fail).
  // A manager can only be given to create(); the map form accepts it absent or None.
  static Ptr model_validate(const utils::AnyMap& data);
  // A record passes unchanged (the very same object).
  static Ptr model_validate(Ptr config) { return config; }

  ClientLifecycle lifecycle() const noexcept { return lifecycle_; }
  // The caller's asynchronous HTTP client (an object leaf), or null.
  const utils::Value& http_client() const noexcept { return http_client_; }
  const std::shared_ptr<client_management::ClientManager>& manager() const noexcept { return manager_; }

  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  friend bool operator==(const ClientConfig& a, const ClientConfig& b) noexcept { return &a == &b; }

 private:
  ClientConfig(ClientLifecycle lifecycle, utils::Value http_client,
               std::shared_ptr<client_management::ClientManager> manager)
      : lifecycle_(lifecycle), http_client_(std::move(http_client)), manager_(std::move(manager)) {}
  void _validate_ephemeral_ownership() const;

  ClientLifecycle lifecycle_;
  utils::Value http_client_;
  std::shared_ptr<client_management::ClientManager> manager_;
};

// Whether and how a language model thinks before answering.
struct ThinkingConfig {
  bool enabled = true;
  // A portable effort level; at least one character when given.
  std::optional<std::string> effort{};
  utils::AnyMap kwargs{};

  explicit ThinkingConfig(bool enabled = true, std::optional<std::string> effort = std::nullopt,
                          utils::AnyMap kwargs = {});
  // Unknown keys fail.
  static ThinkingConfig model_validate(const utils::AnyMap& data);

  friend bool operator==(const ThinkingConfig&, const ThinkingConfig&) = default;
};

// How long an embedding input text may be and which end is cut.
struct TruncationConfig {
  std::int64_t max_length{};
  // Absent when given as None; readers treat everything but LEFT as RIGHT.
  std::optional<TruncateSide> truncate_side{};

  explicit TruncationConfig(std::int64_t max_length,
                            std::optional<TruncateSide> truncate_side = TruncateSide::RIGHT);
  // Unknown keys are dropped.
  static TruncationConfig model_validate(const utils::AnyMap& data);

  friend bool operator==(const TruncationConfig&, const TruncationConfig&) = default;
};

// Automatic upload of large attachments.
struct AutoUploadConfig {
  bool enabled = true;
  std::int64_t max_concurrency = 8;

  explicit AutoUploadConfig(bool enabled = true, std::int64_t max_concurrency = 8);
  static AutoUploadConfig model_validate(const utils::AnyMap& data);

  friend bool operator==(const AutoUploadConfig&, const AutoUploadConfig&) = default;
};

// Name of a prompt builder: trimmed, then at least one character.
class PromptBuilderName {
 public:
  // Throws utils::ValidationError for a blank text.
  explicit PromptBuilderName(std::string_view text);
  explicit PromptBuilderName(const char* text) : PromptBuilderName(std::string_view(text)) {}
  explicit PromptBuilderName(const std::string& text) : PromptBuilderName(std::string_view(text)) {}

  const std::string& str() const noexcept { return name_; }
  operator std::string_view() const noexcept { return name_; }

  friend bool operator==(const PromptBuilderName&, const PromptBuilderName&) = default;
  friend bool operator==(const PromptBuilderName& a, std::string_view b) noexcept { return a.name_ == b; }

 private:
  std::string name_;
};

// Which named prompt builder a catalog attaches to which invoker.
struct PromptSelectionConfig {
  // Keyed by the whole model identifier text, used unchanged.
  std::map<std::string, PromptBuilderName, std::less<>> model_id_prompt_names{};
  std::map<ModelProvider, PromptBuilderName, std::less<>> provider_prompt_names{};
  std::optional<PromptBuilderName> default_prompt_name{};

  // Unknown keys are dropped; provider keys must name a provider.
  static PromptSelectionConfig model_validate(const utils::AnyMap& data);

  friend bool operator==(const PromptSelectionConfig&, const PromptSelectionConfig&) = default;
};

}  // namespace qorv_zavodizod::schema

template <>
struct std::hash<qorv_zavodizod::schema::ClientConfig> {
  std::size_t operator()(const qorv_zavodizod::schema::ClientConfig& config) const noexcept {
    return std::hash<const void*>{}(&config);
  }
};
