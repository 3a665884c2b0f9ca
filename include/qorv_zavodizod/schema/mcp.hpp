// One call the provider made to a tool of a remote MCP server.
#pragma once

#include <optional>
#include <string>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

struct MCPCall {
  std::string id;
  std::string server_name;
  std::string tool_name;
  utils::AnyMap args;
  std::optional<std::string> output;

  static MCPCall model_validate(const utils::AnyMap& data);

  // Absent output as null.
  utils::AnyMap field_map() const;
  // MCPCall(id='', server_name='', tool_name='', args={}, output=None)
  std::string repr() const;
  std::string str() const;

  friend bool operator==(const MCPCall&, const MCPCall&) = default;
};

}  // namespace qorv_zavodizod::schema
