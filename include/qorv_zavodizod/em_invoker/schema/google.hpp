// Defines valid keys in Google.
#pragma once

#include <string_view>

#include "qorv_zavodizod/schema/model_id.hpp"

namespace qorv_zavodizod::em_invoker::schema {
// Code in em_invoker names the library's records as schema::X; this namespace hides that one, so
// it lets lookups through.
using namespace ::qorv_zavodizod::schema;
}  // namespace qorv_zavodizod::em_invoker::schema

namespace qorv_zavodizod::em_invoker::schema::google {

struct Key {
  static constexpr std::string_view API_KEY = "api_key";
  static constexpr std::string_view CREDENTIALS = "credentials";
  static constexpr std::string_view HTTP_OPTIONS = "http_options";
  static constexpr std::string_view LOCATION = "location";
  static constexpr std::string_view PROJECT = "project";
  static constexpr std::string_view TIMEOUT = "timeout";
  static constexpr std::string_view VERTEXAI = "vertexai";
};

}  // namespace qorv_zavodizod::em_invoker::schema::google
