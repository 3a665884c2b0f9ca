// Names the OpenRouter decision invoker writes.
#pragma once

#include <string_view>

namespace qorv_zavodizod::dm_invoker::schema::openrouter {

// Supplies the strings the OpenRouter invoker needs for client arguments, for routing and request
// options, and for the nested image part of a state. It holds constants only, with no state.
struct Key {
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view IMAGE_URL = "image_url";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view RETRY = "retry";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view TYPE = "type";
  static constexpr std::string_view URL = "url";
};

// The type of a state image part.
struct InputType {
  // Equal to Key::IMAGE_URL in text, but here it is the value stored under "type", while the key
  // names the sibling field holding the URL object.
  static constexpr std::string_view IMAGE_URL = "image_url";
};

}  // namespace qorv_zavodizod::dm_invoker::schema::openrouter
