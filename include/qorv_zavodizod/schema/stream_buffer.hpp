// The block that a streamed invocation is assembling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qorv_core/tool.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::schema {

// Kinds of block a stream buffer holds; plain texts compared with StreamBuffer::type.
struct StreamBufferType {
  static constexpr std::string_view CITATION = "citation";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view THINKING = "thinking";
  static constexpr std::string_view TOOL_CALL = "tool_call";
};

// Plain state; its users reassign and change the fields in place.
struct StreamBuffer {
  std::string id;
  // A StreamBufferType value, or empty while no block is open; any text is accepted.
  std::string type;
  std::string text;
  std::string thinking;
  utils::AnyMap tool_call;
  std::vector<qorv_core::Chunk> citations;

  friend bool operator==(const StreamBuffer&, const StreamBuffer&) = default;
};

}  // namespace qorv_zavodizod::schema
