// Native tools: tools that the model provider runs on its own side.
// The light form of schema/native_tool.hpp (which also brings credentials.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_core/task.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/skill.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

class OAuthCredentials;

// Defines valid keys in native tool.
struct Key {
  static constexpr std::string_view ALLOWED_TOOLS = "allowed_tools";
  static constexpr std::string_view AUTH = "auth";
  static constexpr std::string_view CONNECTOR_ID = "connector_id";
  static constexpr std::string_view DATA_STORES = "data_stores";
  static constexpr std::string_view EXTRA_PARAMS = "extra_params";
  static constexpr std::string_view NAME = "name";
  static constexpr std::string_view SKILL_ID = "skill_id";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
  static constexpr std::string_view VERSION = "version";
};

// An asynchronous operation that yields an access token.
using AccessTokenProvider = std::function<qorv_core::Task<std::string>()>;

// Authentication of an MCP connector: none, a static token, OAuth credentials, or a token
// operation. In `kwargs` it is stored as null, text, or an object leaf of
// std::shared_ptr<OAuthCredentials>'s element type or of AccessTokenProvider.
using McpAuth = std::variant<std::monostate, std::string, std::shared_ptr<OAuthCredentials>, AccessTokenProvider>;

struct SkillToolArgs {
  // When given, its id, skill_type and version are used and the three texts below are ignored.
  std::optional<Skill> skill{};
  std::optional<std::string> skill_id{};
  std::optional<std::string> type_{};
  std::optional<std::string> version{};
  utils::AnyMap extra_params{};
};

struct NativeTool {
  NativeToolType type;
  utils::AnyMap kwargs;

  static NativeTool code_interpreter(utils::AnyMap options = {});
  // `data_stores` is the list of attachment stores (object leaves); an empty or absent list fails.
  static NativeTool data_store(utils::Value data_stores, utils::AnyMap extra_params = {});
  static NativeTool image_generation(utils::AnyMap options = {});
  static NativeTool mcp_server(std::string url, std::string name,
                               std::optional<std::vector<std::string>> allowed_tools = std::nullopt,
                               utils::AnyMap extra_params = {});
  static NativeTool mcp_connector(std::string connector_id, std::string name, McpAuth auth = {},
                                  utils::AnyMap extra_params = {});
  static NativeTool skill(SkillToolArgs args);
  static NativeTool web_search(utils::AnyMap options = {});

  // From a type text, or a map with a "type" key whose other entries become kwargs unchanged.
  static NativeTool from_str_or_dict(std::string_view type);
  static NativeTool from_str_or_dict(const utils::AnyMap& data);
  // Text or map as above; any other kind fails with ZavodizodTypeError.
  static NativeTool from_value(const utils::Value& data);
  // Record-layer construction from {"type": ..., "kwargs": {...}}.
  static NativeTool model_validate(const utils::AnyMap& data);

  // The MCP connector's authentication read back from kwargs.
  McpAuth auth() const;

  // Text form; a non-null "auth" option shows as a mask.
  std::string repr() const;

  friend bool operator==(const NativeTool&, const NativeTool&) = default;
};

}  // namespace qorv_zavodizod::schema
