// Base64 decoding with MIME sniffing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::utils {

inline constexpr std::string_view IO_UTILS_LOGGER_NAME = "qorv_zavodizod.utils.io_utils";
inline constexpr std::array<std::string_view, 3> DEFAULT_BASE64_ALLOWED_MIMETYPES{"image/*", "audio/*", "video/*"};

// The input text unchanged, or the decoded bytes.
using Base64Result = std::variant<std::string, std::vector<std::uint8_t>>;

// The default patterns as a list, for callers that pass them explicitly.
std::vector<std::string> default_base64_allowed_mimetypes();

// Decodes strict standard base64 (RFC 4648 section 4) and returns the bytes when libmagic's MIME
// type of them matches one of the shell-style patterns, tried in order; with no patterns
// (std::nullopt) every valid base64 text gives its bytes without sniffing. Every other case gives
// the text back unchanged and logs the reason; it never throws.
Base64Result base64_to_bytes(std::string_view value,
                             const std::optional<std::vector<std::string>>& allowed_mimetypes =
                                 default_base64_allowed_mimetypes());
inline Base64Result base64_to_bytes(const std::string& value,
                                    const std::optional<std::vector<std::string>>& allowed_mimetypes =
                                        default_base64_allowed_mimetypes()) {
  return base64_to_bytes(std::string_view(value), allowed_mimetypes);
}
inline Base64Result base64_to_bytes(const char* value,
                                    const std::optional<std::vector<std::string>>& allowed_mimetypes =
                                        default_base64_allowed_mimetypes()) {
  return base64_to_bytes(std::string_view(value), allowed_mimetypes);
}
// Same for a dynamic value; anything but text throws ZavodizodValueError.
Base64Result base64_to_bytes(const Value& value,
                             const std::optional<std::vector<std::string>>& allowed_mimetypes =
                                 default_base64_allowed_mimetypes());

// Whole-text shell-style match: "*", "?", "[set]", "[!set]" with ranges; an unclosed "["
// matches itself; no escapes; case-sensitive.
bool mime_pattern_match(std::string_view pattern, std::string_view text);

}  // namespace qorv_zavodizod::utils
