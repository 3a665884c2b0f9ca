// Content type detection: file signatures, libmagic and the MIME-type table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorv_zavodizod::schema::attachment::detail {

struct Signature {
  std::string_view extension;  // without "."
  std::string_view mime_type;
};

// The type of a known file signature at the start of the bytes, or none.
std::optional<Signature> guess_signature(std::string_view bytes);

// libmagic's MIME type of the bytes ("type/subtype"); throws qorv_core::RuntimeError when
// libmagic fails.
std::string libmagic_mime_type(std::string_view bytes);

// Preferred extension of a MIME type with its leading ".", or none when the table has none.
std::optional<std::string> preferred_extension(std::string_view mime_type);

}  // namespace qorv_zavodizod::schema::attachment::detail
