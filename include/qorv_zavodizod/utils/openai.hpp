// Helpers of the invokers that talk to OpenAI and OpenAI-compatible endpoints.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

inline constexpr std::string_view EMBEDDED_ERROR_DEFAULT_MESSAGE = "The model provider reported an error in the response.";

// An error a provider reports inside an otherwise successful response. A plain error, not a
// coded one, so that error translation classifies it like a provider client's error.
class OpenAIEmbeddedError : public std::runtime_error {
 public:
  OpenAIEmbeddedError(std::string message, Value code_, std::optional<std::int64_t> status_code_, Value body_)
      : std::runtime_error(std::move(message)),
        code(std::move(code_)),
        status_code(status_code_),
        body(std::move(body_)) {}

  // The provider's error code, unchanged.
  Value code;
  std::optional<std::int64_t> status_code;
  // The provider's error payload, unchanged.
  Value body;
};

// An integer status from an integer (booleans excluded) or a non-empty all-digit text; none for
// anything else, and for digit texts too long for 64 bits.
std::optional<std::int64_t> coerce_openai_status_code(const Value& value);

// The error for an embedded provider error; returned, not thrown. Its status is the coerced
// `status_code` when that gives a non-zero integer, else the coerced `code`.
OpenAIEmbeddedError build_openai_embedded_error(const std::optional<std::string>& message, const Value& code,
                                                const Value& status_code = {}, const Value& body = {});

// None when the base URL, without trailing slashes, is exactly the public OpenAI URL; else the
// base URL unchanged.
std::optional<std::string> get_openai_model_id_path(std::string_view base_url);

}  // namespace qorv_zavodizod::utils
