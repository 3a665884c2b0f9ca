// JSON Web Encryption in the compact serialisation (RFC 7516) with symmetric keys, on OpenSSL.
//
// Key management: "dir", "A128KW"/"A192KW"/"A256KW" (AES key wrap, RFC 3394) and
// "A128GCMKW"/"A192GCMKW"/"A256GCMKW" (AES-GCM key wrap, its IV and tag in the protected header).
// Content encryption: "A128GCM"/"A192GCM"/"A256GCM" and "A128CBC-HS256"/"A192CBC-HS384"/
// "A256CBC-HS512" (RFC 7518 section 5.2). Every failure is a qorv_core::ValueError whose text never
// holds key material or plaintext.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace qorv_zavodizod::utils::jwe {

// How the protected header is written: `compact` without blanks, `spaced` with ", " and ": "
// separators and every non-ASCII character escaped.
enum class HeaderLayout { compact, spaced };

// Values otherwise drawn from the system's random source; given only to reproduce known tokens.
struct FixedValues {
  std::optional<std::string> cek;     // content-encryption key (ignored for "dir")
  std::optional<std::string> iv;      // content IV
  std::optional<std::string> key_iv;  // IV of the A*GCMKW key wrap
};

// Encrypts `plaintext` under `key` (raw bytes) and returns the five-segment compact token. The
// header's "alg" and "enc" choose the algorithms; for A*GCMKW its "iv" and "tag" are set (in place
// when present, else appended). The ASCII of the header segment is the additional authenticated data.
std::string encrypt_compact(boost::json::object header, std::string_view plaintext, std::string_view key,
                            HeaderLayout layout = HeaderLayout::spaced, const FixedValues& fixed = {});

struct Decrypted {
  boost::json::object header;
  std::string plaintext;
};

// Checks and decrypts a compact token made for `key`. A malformed token, an unsupported
// algorithm, a key of the wrong size or a failed integrity check all throw.
Decrypted decrypt_compact(std::string_view token, std::string_view key);

// base64url without "=" fill (RFC 7515 section 2); decoding refuses fill, other alphabets and
// non-zero trailing bits.
std::string base64url_encode(std::string_view bytes);
std::string base64url_decode(std::string_view text);

// Bytes of the content-encryption key `enc` needs; none for an unknown name.
std::optional<std::size_t> content_key_size(std::string_view enc);

}  // namespace qorv_zavodizod::utils::jwe
