// Keys of the DirIdo backend configuration and of the decision metadata.
#pragma once

#include <string_view>

namespace qorv_zavodizod::dm_invoker::schema::dirido {

struct Key {
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view BASE_URL = "base_url";
  static constexpr std::string_view LEVEL = "level";
  static constexpr std::string_view MODEL = "model";
};

}  // namespace qorv_zavodizod::dm_invoker::schema::dirido
