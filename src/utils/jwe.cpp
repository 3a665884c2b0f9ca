/*
 * Encrypts and decrypts compact JWE tokens, five base64url segments joined by dots. The header's
 * "alg" and "enc" select rows in two tables, which decide how the content-encryption key (CEK) is
 * obtained and how the content is sealed. Encryption must finish the header before sealing,
 * because the encoded header is authenticated with the content; decryption authenticates the
 * segment exactly as it was received. Failures detected here are thrown as ValueError through
 * fail.
 */
#include "utils/jwe.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "qorv_core/exceptions.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::utils::jwe {

namespace json = boost::json;

namespace {

// Being noreturn lets the lookups below end in a call to fail without a return value.
[[noreturn]] void fail(std::string message) { throw qorv_core::ValueError(std::move(message)); }

// Frees the context on every exit, including the throws from fail between allocation and return.
struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

Ctx new_ctx() {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("The cipher context could not be allocated.");
  return ctx;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes reports success only with 1, so any other result must stop the caller from using
  // the zero-filled buffer as a key or IV.
  if (n > 0 && RAND_bytes(bytes_of(out), static_cast<int>(n)) != 1) fail("The random source failed.");
  return out;
}

// ---- algorithm tables

enum class ContentKind { gcm, cbc_hmac };

// digest is null for the GCM rows and may be called only when kind is cbc_hmac.
struct ContentAlg {
  std::string_view name;
  ContentKind kind;
  std::size_t key_size;  // whole CEK (MAC key + encryption key for CBC-HMAC)
  const EVP_CIPHER* (*cipher)();
  const EVP_MD* (*digest)();
};

// The CBC-HMAC sizes cover two equal keys: A128CBC-HS256 takes 32 bytes, 16 for the MAC and 16 for
// AES-128. A new row must keep the size in step with its cipher, since OpenSSL reads the key by
// the cipher's length and not by the length of the string.
constexpr std::array<ContentAlg, 6> kContentAlgs{{
    {"A128GCM", ContentKind::gcm, 16, &EVP_aes_128_gcm, nullptr},
    {"A192GCM", ContentKind::gcm, 24, &EVP_aes_192_gcm, nullptr},
    {"A256GCM", ContentKind::gcm, 32, &EVP_aes_256_gcm, nullptr},
    {"A128CBC-HS256", ContentKind::cbc_hmac, 32, &EVP_aes_128_cbc, &EVP_sha256},
    {"A192CBC-HS384", ContentKind::cbc_hmac, 48, &EVP_aes_192_cbc, &EVP_sha384},
    {"A256CBC-HS512", ContentKind::cbc_hmac, 64, &EVP_aes_256_cbc, &EVP_sha512},
}};

enum class KeyKind { direct, aes_kw, gcm_kw };

// cipher is null for "dir", which wraps nothing, so callers test kind before calling it.
struct KeyAlg {
  std::string_view name;
  KeyKind kind;
  std::size_t key_size;  // 0: any (dir takes the CEK size)
  const EVP_CIPHER* (*cipher)();
};

constexpr std::array<KeyAlg, 7> kKeyAlgs{{
    {"dir", KeyKind::direct, 0, nullptr},
    {"A128KW", KeyKind::aes_kw, 16, &EVP_aes_128_wrap},
    {"A192KW", KeyKind::aes_kw, 24, &EVP_aes_192_wrap},
    {"A256KW", KeyKind::aes_kw, 32, &EVP_aes_256_wrap},
    {"A128GCMKW", KeyKind::gcm_kw, 16, &EVP_aes_128_gcm},
    {"A192GCMKW", KeyKind::gcm_kw, 24, &EVP_aes_192_gcm},
    {"A256GCMKW", KeyKind::gcm_kw, 32, &EVP_aes_256_gcm},
}};

constexpr std::size_t kGcmIvSize = 12;
constexpr std::size_t kGcmTagSize = 16;
constexpr std::size_t kCbcIvSize = 16;

// Matches the exact, case-sensitive name. The reference points into a constant table, so callers
// may keep it.
const ContentAlg& content_alg(std::string_view enc) {
  for (const ContentAlg& alg : kContentAlgs)
    if (alg.name == enc) return alg;
  fail(fmt::format("Unsupported JWE content encryption {}.", qorv_core::pyrepr::quote(enc)));
}

const KeyAlg& key_alg(std::string_view alg) {
  for (const KeyAlg& entry : kKeyAlgs)
    if (entry.name == alg) return entry;
  fail(fmt::format("Unsupported JWE key management algorithm {}.", qorv_core::pyrepr::quote(alg)));
}

void check_size(std::string_view what, std::size_t got, std::size_t want) {
  if (got != want) fail(fmt::format("The {} is {} bytes; {} bytes are needed.", what, got, want));
}

// ---- primitives

struct Sealed {
  // As long as the plaintext for GCM; for CBC it is padded up to whole 16-byte blocks.
  std::string ciphertext;
  std::string tag;
};

// AES-GCM in either direction: encrypting fills `tag`; decrypting checks it.
std::string gcm_crypt(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, std::string_view aad,
                      std::string_view input, std::string& tag, bool encrypt) {
  // Both sizes are checked before OpenSSL sees them. GCM itself would accept a shorter tag, which
  // is far easier to forge.
  check_size("AES-GCM IV", iv.size(), kGcmIvSize);
  if (encrypt) tag.assign(kGcmTagSize, '\0');
  check_size("AES-GCM tag", tag.size(), kGcmTagSize);
  const int enc = encrypt ? 1 : 0;
  Ctx ctx = new_ctx();
  std::string out(input.size() + 16, '\0');
  int len = 0;
  int total = 0;
  // The cipher is set first without key or IV, because the IV length must be fixed before the IV
  // is supplied. The update with a null output feeds the AAD, which has to come before any
  // content.
  bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) == 1 &&
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(iv), enc) == 1 &&
            (aad.empty() || EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) == 1) &&
            EVP_CipherUpdate(ctx.get(), bytes_of(out), &len, bytes_of(input), static_cast<int>(input.size())) == 1;
  total = len;
  // The expected tag must be in place before the final call, since that is where decryption
  // compares it. When encrypting, the tag exists only after the final call.
  if (!encrypt)
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), bytes_of(out) + total, &len) == 1;
  total += len;
  if (encrypt)
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()) == 1;
  // When decrypting, out already holds unauthenticated plaintext here; throwing keeps it from
  // reaching the caller.
  if (!ok) fail(encrypt ? "AES-GCM encryption failed." : "The JWE integrity check failed.");
  out.resize(static_cast<std::size_t>(total));
  return out;
}

Sealed gcm_seal(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, std::string_view aad,
                std::string_view plaintext) {
  Sealed out;
  out.ciphertext = gcm_crypt(cipher, key, iv, aad, plaintext, out.tag, true);
  return out;
}

std::string gcm_open(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, std::string_view aad,
                     std::string_view ciphertext, std::string_view tag) {
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the tag is passed as a mutable copy.
  std::string tag_copy(tag);
  return gcm_crypt(cipher, key, iv, aad, ciphertext, tag_copy, false);
}

// Uses OpenSSL's default PKCS#7 padding, which adds 1 to 16 bytes: 16 bytes of input become 32.
// The extra block in the buffer leaves room for that. This function authenticates nothing, so
// content_open checks the tag before calling it.
std::string cbc_crypt(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, std::string_view input,
                      bool encrypt) {
  Ctx ctx = new_ctx();
  std::string out(input.size() + kCbcIvSize, '\0');
  int len = 0;
  int total = 0;
  bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes_of(key), bytes_of(iv), encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), bytes_of(out), &len, bytes_of(input), static_cast<int>(input.size())) == 1;
  total = len;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), bytes_of(out) + total, &len) == 1;
  if (!ok) fail(encrypt ? "AES-CBC encryption failed." : "The JWE integrity check failed.");
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

// RFC 7518 section 5.2.2.1: the first half of HMAC(MAC key, AAD || IV || ciphertext || AL).
std::string cbc_hmac_tag(const ContentAlg& alg, std::string_view mac_key, std::string_view aad, std::string_view iv,
                         std::string_view ciphertext) {
  std::string data;
  data.reserve(aad.size() + iv.size() + ciphertext.size() + 8);
  data.append(aad).append(iv).append(ciphertext);
  const std::uint64_t aad_bits = static_cast<std::uint64_t>(aad.size()) * 8;
  // Appends the AAD length in bits as eight big-endian bytes. An AAD of 51 bytes is 408 bits, or
  // 0x198, and so ends in 01 98.
  for (int shift = 56; shift >= 0; shift -= 8) data.push_back(static_cast<char>((aad_bits >> shift) & 0xff));
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(alg.digest(), mac_key.data(), static_cast<int>(mac_key.size()), bytes_of(data), data.size(), mac.data(),
           &mac_len) == nullptr)
    fail("HMAC computation failed.");
  // Half of the digest is kept: 16 of 32 bytes for SHA-256, 32 of 64 for SHA-512.
  return std::string(reinterpret_cast<const char*>(mac.data()), mac_len / 2);
}

// For CBC-HMAC the first half of the CEK is the MAC key and the second half the AES key;
// content_open must split it the same way. The tag covers the ciphertext, so encryption comes
// first.
Sealed content_seal(const ContentAlg& alg, std::string_view cek, std::string_view iv, std::string_view aad,
                    std::string_view plaintext) {
  if (alg.kind == ContentKind::gcm) return gcm_seal(alg.cipher(), cek, iv, aad, plaintext);
  const std::size_t half = alg.key_size / 2;
  Sealed out;
  out.ciphertext = cbc_crypt(alg.cipher(), cek.substr(half), iv, plaintext, true);
  out.tag = cbc_hmac_tag(alg, cek.substr(0, half), aad, iv, out.ciphertext);
  return out;
}

std::string content_open(const ContentAlg& alg, std::string_view cek, std::string_view iv, std::string_view aad,
                         std::string_view ciphertext, std::string_view tag) {
  if (alg.kind == ContentKind::gcm) return gcm_open(alg.cipher(), cek, iv, aad, ciphertext, tag);
  // OpenSSL reads a full 16 bytes from the IV pointer, so a shorter IV would be read past its end.
  check_size("AES-CBC IV", iv.size(), kCbcIvSize);
  const std::size_t half = alg.key_size / 2;
  const std::string expected = cbc_hmac_tag(alg, cek.substr(0, half), aad, iv, ciphertext);
  // The tag is checked before any decryption (no padding oracle).
  if (tag.size() != expected.size() || CRYPTO_memcmp(tag.data(), expected.data(), expected.size()) != 0)
    fail("The JWE integrity check failed.");
  return cbc_crypt(alg.cipher(), cek.substr(half), iv, ciphertext, false);
}

// Wrapping adds one 8-byte integrity block, so a 32-byte CEK becomes 40 bytes. That is why the
// smallest input is 16 bytes to wrap but 24 to unwrap.
std::string aes_key_wrap(const EVP_CIPHER* cipher, std::string_view kek, std::string_view input, bool wrap) {
  if (input.size() < (wrap ? 16u : 24u) || input.size() % 8 != 0)
    fail(fmt::format("AES key wrap input of {} bytes is not a whole number of 64-bit blocks.", input.size()));
  Ctx ctx = new_ctx();
  // OpenSSL refuses to initialize a wrap cipher unless this flag is set beforehand.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  std::string out(input.size() + 16, '\0');
  int len = 0;
  int total = 0;
  // The null IV selects the standard initial value, which unwrapping checks to detect a wrong key
  // or altered data.
  bool ok = EVP_CipherInit_ex(ctx.get(), cipher, nullptr, bytes_of(kek), nullptr, wrap ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx.get(), bytes_of(out), &len, bytes_of(input), static_cast<int>(input.size())) == 1 &&
            len > 0;
  total = len;
  ok = ok && EVP_CipherFinal_ex(ctx.get(), bytes_of(out) + total, &len) == 1;
  if (!ok) fail(wrap ? "AES key wrap failed." : "The JWE key unwrap failed its integrity check.");
  out.resize(static_cast<std::size_t>(total + len));
  return out;
}

// A missing member and one that is not a string fail alike.
std::string member_text(const json::object& header, std::string_view name) {
  const json::value* value = header.if_contains(name);
  if (value == nullptr || !value->is_string())
    fail(fmt::format("The JWE protected header has no text {}.", qorv_core::pyrepr::quote(name)));
  return std::string(value->get_string());
}

// Padding "=" and the "+" and "/" of standard base64 give -1, so base64url_decode rejects them.
int decode_char(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. One input byte needs 4 +
  // 1; the resize drops the NUL, and stripping the "=" signs leaves two characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(bytes_of(out), bytes_of(bytes), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string base64url_decode(std::string_view text) {
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) fail("Invalid base64url text: its length cannot be decoded.");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = decode_char(c);
    if (v < 0) fail("Invalid base64url text: a character outside the URL-safe alphabet.");
    // Older bits fall off the top of the 32-bit value. That does no harm, because only the newest
    // bits, fewer than 14, are still needed.
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  // Accepts a single spelling for each byte string. "TQ" decodes to 0x4D with four zero bits left
  // over, while "TR" would give the same byte with 0001 left over and is refused.
  if ((bits & ((1u << count) - 1)) != 0) fail("Invalid base64url text: non-zero trailing bits.");
  return out;
}

// Gives none for an unknown name, where content_alg throws, so callers can probe for support.
std::optional<std::size_t> content_key_size(std::string_view enc) {
  for (const ContentAlg& alg : kContentAlgs)
    if (alg.name == enc) return alg.key_size;
  return std::nullopt;
}

// The header is taken by value because the GCM key-wrap modes add "iv" and "tag" to it. Values set
// in fixed replace the random ones and must have the same sizes. Repeating an IV under the same
// key breaks GCM, so fixed IVs suit only reproducible output.
std::string encrypt_compact(json::object header, std::string_view plaintext, std::string_view key,
                            HeaderLayout layout, const FixedValues& fixed) {
  const KeyAlg& kalg = key_alg(member_text(header, "alg"));
  const ContentAlg& calg = content_alg(member_text(header, "enc"));

  std::string cek;
  std::string encrypted_key;
  if (kalg.kind == KeyKind::direct) {
    // With "dir" the caller's key is the CEK itself, so its size follows "enc", and the second
    // segment of the token stays empty.
    check_size("key for \"dir\"", key.size(), calg.key_size);
    cek = std::string(key);
  } else {
    check_size("key-encryption key", key.size(), kalg.key_size);
    cek = fixed.cek ? *fixed.cek : random_bytes(calg.key_size);
    check_size("content-encryption key", cek.size(), calg.key_size);
    if (kalg.kind == KeyKind::aes_kw) {
      encrypted_key = aes_key_wrap(kalg.cipher(), key, cek, true);
    } else {
      const std::string key_iv = fixed.key_iv ? *fixed.key_iv : random_bytes(kGcmIvSize);
      check_size("key-wrap IV", key_iv.size(), kGcmIvSize);
      Sealed wrapped = gcm_seal(kalg.cipher(), key, key_iv, {}, cek);
      encrypted_key = std::move(wrapped.ciphertext);
      // Both members must be added before the header is serialized below, because decryption needs
      // them to unwrap the CEK.
      header["iv"] = base64url_encode(key_iv);
      header["tag"] = base64url_encode(wrapped.tag);
    }
  }

  // The layout changes the header's bytes and thus the AAD and the tag, but tokens of either
  // layout decrypt, since the reader uses the segment as it stands.
  const std::string header_text =
      layout == HeaderLayout::compact ? json::serialize(header) : qorv_core::json_dumps(header);
  const std::string protected_segment = base64url_encode(header_text);
  const std::string iv =
      fixed.iv ? *fixed.iv : random_bytes(calg.kind == ContentKind::gcm ? kGcmIvSize : kCbcIvSize);
  check_size("content IV", iv.size(), calg.kind == ContentKind::gcm ? kGcmIvSize : kCbcIvSize);
  // The AAD is the encoded segment, not the JSON text.
  const Sealed sealed = content_seal(calg, cek, iv, protected_segment, plaintext);

  std::string token = protected_segment;
  for (std::string_view part : {std::string_view(encrypted_key), std::string_view(iv),
                                std::string_view(sealed.ciphertext), std::string_view(sealed.tag)}) {
    token.push_back('.');
    token += base64url_encode(part);
  }
  return token;
}

Decrypted decrypt_compact(std::string_view token, std::string_view key) {
  // These are views into token, valid only as long as the caller's buffer.
  std::array<std::string_view, 5> segments;
  std::size_t start = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::size_t dot = token.find('.', start);
    // The first four segments must be followed by a dot and the fifth must not be. Both sides
    // being equal means one dot too few or too many.
    if ((i < 4) == (dot == std::string_view::npos)) fail("A compact JWE has exactly five segments.");
    segments[i] = token.substr(start, i < 4 ? dot - start : std::string_view::npos);
    start = dot + 1;
  }

  Decrypted out;
  {
    const std::string header_text = base64url_decode(segments[0]);
    boost::system::error_code ec;
    json::value header = json::parse(header_text, ec);
    if (ec || !header.is_object()) fail("The JWE protected header is not a JSON object.");
    out.header = std::move(header.get_object());
  }
  // The algorithms come from the token's own header. The caller's key is bound to them only by its
  // length, so a caller that expects a certain algorithm has to compare the header itself.
  const KeyAlg& kalg = key_alg(member_text(out.header, "alg"));
  const ContentAlg& calg = content_alg(member_text(out.header, "enc"));
  const std::string encrypted_key = base64url_decode(segments[1]);

  std::string cek;
  if (kalg.kind == KeyKind::direct) {
    // A key here would otherwise be ignored without notice, so the token is refused.
    if (!encrypted_key.empty()) fail("A \"dir\" JWE carries no encrypted key.");
    check_size("key for \"dir\"", key.size(), calg.key_size);
    cek = std::string(key);
  } else {
    check_size("key-encryption key", key.size(), kalg.key_size);
    if (kalg.kind == KeyKind::aes_kw) {
      cek = aes_key_wrap(kalg.cipher(), key, encrypted_key, false);
    } else {
      const std::string key_iv = base64url_decode(member_text(out.header, "iv"));
      const std::string key_tag = base64url_decode(member_text(out.header, "tag"));
      cek = gcm_open(kalg.cipher(), key, key_iv, {}, encrypted_key, key_tag);
    }
    // An unwrapped CEK may be intact and still have the wrong length for "enc". The check must
    // precede content_open, which splits the CEK by the table's size.
    check_size("content-encryption key", cek.size(), calg.key_size);
  }
  // segments[0] is passed as received, because re-encoding the parsed header could change spacing
  // or escapes and make a valid tag fail.
  out.plaintext = content_open(calg, cek, base64url_decode(segments[2]), segments[0], base64url_decode(segments[3]),
                               base64url_decode(segments[4]));
  // A plain overwrite could be optimized away, as cek is not read again; OPENSSL_cleanse is made
  // to survive that.
  OPENSSL_cleanse(cek.data(), cek.size());
  return out;
}

}  // namespace qorv_zavodizod::utils::jwe
