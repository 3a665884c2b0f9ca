// Defines valid keys in LangChain.
#pragma once

#include <string_view>

#include "qorv_zavodizod/schema/model_id.hpp"

namespace qorv_zavodizod::em_invoker::schema {
// Code in em_invoker names the library's records as schema::X; this namespace hides that one, so
// it lets lookups through.
using namespace ::qorv_zavodizod::schema;
}  // namespace qorv_zavodizod::em_invoker::schema

namespace qorv_zavodizod::em_invoker::schema::langchain {

struct Key {
  static constexpr std::string_view ERROR_CODE = "error_code";
  static constexpr std::string_view MAX_RETRIES = "max_retries";
  static constexpr std::string_view TIMEOUT = "timeout";
};

}  // namespace qorv_zavodizod::em_invoker::schema::langchain
