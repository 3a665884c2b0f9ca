// Shared constants for attachment schemas.
#pragma once

#include <cstddef>
#include <string_view>

#include "qorv_core/net/headers.hpp"
#include "qorv_core/str_enum.hpp"

namespace qorv_zavodizod::schema::attachment {

// Separates the MIME type from its parameters in a Content-Type value.
inline constexpr std::string_view CONTENT_TYPE_PARAM_SEPARATOR = ";";
// Separates the MIME type from the base64 text in a data URL.
inline constexpr std::string_view DATA_URL_SEPARATOR = ";base64,";
inline constexpr std::string_view DEFAULT_MIME_TYPE = "application/octet-stream";
// Hexadecimal digits of the data shown in an attachment's text form.
inline constexpr std::size_t HEX_REPR_LENGTH = 10;

// Headers of the ranged GET that asks for the first byte only.
inline qorv_core::net::Headers GET_REQUEST_HEADERS() { return {{"Range", "bytes=0-0"}}; }

// Field names for model validators.
QORV_STR_ENUM(Key, (METADATA, "metadata"), (URL, "url"), (MIME_TYPE, "mime_type"), (EXTENSION, "extension"));

// HTTP request configuration constants.
struct HTTPConfig {
  static constexpr std::string_view HEADER_CONTENT_TYPE = "Content-Type";
  static constexpr std::string_view METHOD_HEAD = "HEAD";
  static constexpr std::string_view METHOD_GET = "GET";
  // Seconds: connect and per-read time-out of attachment downloads.
  static constexpr int TIMEOUT = 5;
  // Redirects followed in a row before a download fails.
  static constexpr int MAX_REDIRECTS = 10;
  // Largest body an attachment download accepts.
  static constexpr std::size_t MAX_DOWNLOAD_BYTES = 64 * 1024 * 1024;
};

}  // namespace qorv_zavodizod::schema::attachment
