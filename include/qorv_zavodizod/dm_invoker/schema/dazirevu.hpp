// Names the DaziRevu-based decision invokers hand to or read from the DaziRevu client.
#pragma once

#include <string_view>

namespace qorv_zavodizod::dm_invoker::schema::dazirevu {

// Gives the DaziRevu-based invokers one spelling for the arguments and fields they exchange with
// the DaziRevu client. The entries are compile-time views of string literals, so they need no
// instance and stay valid for the whole program.
struct Key {
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view EXTRA_BODY = "extra_body";
  static constexpr std::string_view EXTRA_HEADERS = "extra_headers";
  static constexpr std::string_view HTTP_CLIENT = "http_client";
  static constexpr std::string_view INPUT_TOKENS = "input_tokens";
  // Same text as IS_BYOK in dm_invoker::Key, the metadata name the pipeline records on its span;
  // PROVIDER below matches its twin there too.
  static constexpr std::string_view IS_BYOK = "is_byok";
  static constexpr std::string_view MODEL = "model";
  static constexpr std::string_view OUTPUT_TOKENS = "output_tokens";
  static constexpr std::string_view PROVIDER = "provider";
  static constexpr std::string_view RETRY = "retry";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view USAGE = "usage";
};

}  // namespace qorv_zavodizod::dm_invoker::schema::dazirevu
