/*
 * Signs HTTP requests with AWS Signature Version 4. sign_request() first fixes the headers, then
 * compute_signature() turns the request into a canonical text, hashes that into a string to sign,
 * and signs it with a key derived from the secret, date, region and service. The order matters:
 * headers must be final before they are copied for signing, and Authorization is set last. The two
 * signing_policy() overloads wrap this as a hook run for a request, one with fixed credentials and
 * one that asks a provider at each signing. The derived key is the state kept between requests,
 * one per thread.
 */
#include "provider_clients/aws/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "provider_clients/api_errors.hpp"
#include "provider_clients/aws/credentials.hpp"
#include "provider_clients/aws/errors.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/net/url.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::provider_clients::aws {

namespace sigv4_detail {

constexpr char kHex[] = "0123456789abcdef";
// Percent-escapes in the canonical request use upper-case digits, while digests and the signature
// use lower-case ones.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xF]);
  }
  return out;
}

// SHA-256 fetched once: the one-shot SHA256() and HMAC() fetch the algorithm at every call.
const EVP_MD* sha256_md() {
  // Kept for the life of the process and not freed.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

void sha256(std::string_view data, unsigned char (&digest)[SHA256_DIGEST_LENGTH]) {
  if (EVP_Digest(data.data(), data.size(), digest, nullptr, sha256_md(), nullptr) != 1)
    throw qorv_core::RuntimeError("SHA-256 failed.");
}

// HMAC-SHA-256 (RFC 2104) over the fetched digest.
std::string hmac(std::string_view key, std::string_view data) {
  // SHA-256 works on 64-byte blocks, and HMAC needs a key of exactly one block. The zero
  // initialiser pads shorter keys.
  constexpr std::size_t kBlock = 64;
  unsigned char block[kBlock]{};
  // A key longer than a block is replaced by its 32-byte digest, with zeros after it.
  if (key.size() > kBlock) {
    unsigned char hashed[SHA256_DIGEST_LENGTH];
    sha256(key, hashed);
    std::memcpy(block, hashed, sizeof hashed);
  } else {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  unsigned char inner[SHA256_DIGEST_LENGTH];
  unsigned char outer[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  // Inner hash: the key block XOR 0x36, then the data. Once a step fails, `ok` skips the remaining
  // ones but control still reaches the clean-up below.
  ok = ok && EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kBlock) == 1 &&
       EVP_DigestUpdate(ctx, data.data(), data.size()) == 1 && EVP_DigestFinal_ex(ctx, inner, nullptr) == 1;
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  // Outer hash: the key block XOR 0x5c, then the inner digest. Initialising again lets the same
  // context serve both.
  ok = ok && EVP_DigestInit_ex(ctx, sha256_md(), nullptr) == 1 && EVP_DigestUpdate(ctx, pad, kBlock) == 1 &&
       EVP_DigestUpdate(ctx, inner, sizeof inner) == 1 && EVP_DigestFinal_ex(ctx, outer, nullptr) == 1;
  // Freeing and wiping come before the throw, so key material is cleared from these buffers on
  // failure too. A null context is accepted here.
  EVP_MD_CTX_free(ctx);
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) throw qorv_core::RuntimeError("HMAC-SHA-256 failed.");
  // Raw bytes that may include zeros, so the length is passed explicitly. derive_key() feeds them
  // back in as the next key.
  return std::string(reinterpret_cast<const char*>(outer), sizeof outer);
}

bool unreserved(unsigned char c) {
  // Spelled out as ASCII ranges so that the result does not depend on the locale.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// A '%' is escaped like other reserved bytes, so text already encoded is encoded again: "/a%20b"
// becomes "/a%2520b" with keep_slash. Callers that don't want this decode first, as
// canonical_query() does.
void encode_into(std::string& out, std::string_view text, bool keep_slash) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHexUpper[c >> 4]);
      out.push_back(kHexUpper[c & 0xF]);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present: in "%41" the index is 0 and 2 < 3 holds. A '%' without two hex
    // digits after it is copied as it stands, and '+' is not read as a space.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Rebuilds the query in one fixed form: "b=2&a=1&a" becomes "a=&a=1&b=2". A name without '=' gets
// an empty value, and repeated names are kept.
std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips the gap in a query such as "a=1&&b=2".
    if (part.empty()) continue;
    const auto eq = part.find('=');
    std::string key;
    std::string value;
    // Decoding first gives different spellings of one character the same result: "%7e" and "~"
    // both end as "~".
    encode_into(key, decode(part.substr(0, eq)), false);
    if (eq != std::string_view::npos) encode_into(value, decode(part.substr(eq + 1)), false);
    pairs.emplace_back(std::move(key), std::move(value));
  }
  // Sorted after encoding, because the order must be that of the encoded text; equal names are
  // ordered by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out.append(k).append("=").append(v);
  }
  return out;
}

// Trimmed, with each run of spaces inside made one space.
std::string trimmed_value(std::string_view value) {
  std::string out;
  bool space = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      // Remembers a gap instead of writing it. Leading blanks are dropped because `out` is still
      // empty, and trailing ones because no character follows to write the space: "  a   b "
      // becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The YYYYMMDD at the front; substr() shortens the result if the input has fewer characters.
std::string date_part(std::string_view amz_date) { return std::string(amz_date.substr(0, 8)); }

// The order of the four steps is fixed by the signing scheme, and each result is the key of the
// next. The date makes the key good for one day's scope.
std::string derive_key(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string key = hmac("AWS4" + std::string(secret), date);
  key = hmac(key, region);
  key = hmac(key, service);
  return hmac(key, "aws4_request");
}

// The signing key of a (secret, date, region, service), derived once per thread for a run of
// requests in one scope. The secret is held only as its digest.
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  struct Entry {
    unsigned char secret_digest[SHA256_DIGEST_LENGTH]{};
    std::string date, region, service, key;
  };
  // One slot per thread, so no lock is needed, but requests that alternate between two scopes
  // derive the key every time.
  thread_local Entry last;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256(secret, digest);
  // An empty key marks a slot not yet filled, as a derived key has 32 bytes. All four inputs must
  // match, since a change in one of them gives another key.
  if (last.key.empty() || std::memcmp(digest, last.secret_digest, sizeof digest) != 0 || last.date != date ||
      last.region != region || last.service != service) {
    // The derivation finishes before a field is changed, so if it throws, the previous entry stays
    // whole.
    last.key = derive_key(secret, date, region, service);
    std::memcpy(last.secret_digest, digest, sizeof digest);
    last.date = date;
    last.region = region;
    last.service = service;
  }
  return last.key;
}

}  // namespace sigv4_detail

using namespace sigv4_detail;

std::string sha256_hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  sha256(data, digest);
  return hex(digest, sizeof digest);
}

std::string amz_date(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // The trailing Z promises UTC, hence gmtime_r and not local time. The text is 16 characters and
  // a terminator, which fits the 20 bytes.
  gmtime_r(&t, &tm);
  char buffer[20];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

Signature compute_signature(const SigningInput& input, const SigningScope& scope, const Credentials& credentials) {
  // The map gives the order by lower-case name that the canonical form requires. Headers whose
  // names differ only in case share one entry, their values joined in order of arrival: "X-A: 1"
  // and "x-a: 2" give "x-a:1,2".
  std::map<std::string, std::string> headers;
  if (input.headers != nullptr)
    for (const auto& [name, value] : *input.headers) {
      auto [it, fresh] = headers.try_emplace(lower(name), trimmed_value(value));
      if (!fresh) it->second.append(",").append(trimmed_value(value));
    }
  // Both texts are built in one loop, so the list of names matches the header lines in content and
  // order.
  std::string signed_headers;
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
    canonical_headers.append(name).append(":").append(value).append("\n");
  }

  Signature s;
  std::string& creq = s.canonical_request;
  creq.append(input.method).append("\n");
  // An empty path is signed as "/"; the encoding call after it then adds nothing.
  if (input.path.empty()) creq.push_back('/');
  encode_into(creq, input.path, true);
  creq.append("\n").append(canonical_query(input.query)).append("\n");
  // Each header line already ends in a newline, so this one makes the blank line that separates
  // the headers from the list of names. An empty body still contributes the hash of empty data.
  creq.append(canonical_headers).append("\n").append(signed_headers).append("\n").append(sha256_hex(input.body));

  // The same day goes into the credential scope and the signing key; the two must agree for the
  // signature to verify.
  const std::string date = date_part(scope.amz_date);
  const std::string credential_scope =
      date + "/" + std::string(scope.region) + "/" + std::string(scope.service) + "/aws4_request";
  // The canonical request enters as its hash, so a change in any signed part changes this text.
  s.string_to_sign = std::string(kAlgorithm) + "\n" + std::string(scope.amz_date) + "\n" + credential_scope + "\n" +
                     sha256_hex(creq);
  const std::string key = signing_key(credentials.secret_access_key, date, scope.region, scope.service);
  const std::string signature = hmac(key, s.string_to_sign);
  s.authorization = std::string(kAlgorithm) + " Credential=" + credentials.access_key_id + "/" + credential_scope +
                    ", SignedHeaders=" + signed_headers +
                    ", Signature=" + hex(reinterpret_cast<const unsigned char*>(signature.data()), signature.size());
  return s;
}

void sign_request(qorv_core::net::HttpRequest& request, const Credentials& credentials, std::string_view region,
                  std::string_view service, std::chrono::system_clock::time_point now) {
  auto parsed = qorv_core::net::parse_uri(request.url);
  if (!parsed) throw qorv_core::ValueError("The request URL cannot be signed: it is not a valid URL.");
  const auto url = *parsed;
  std::string host(url.encoded_host());
  // A port is added when it differs from the scheme's default: https on 443 signs the bare host,
  // https on 8443 signs the host with ":8443".
  if (url.has_port()) {
    const bool tls = url.scheme() == "https";
    if (url.port_number() != (tls ? 443 : 80)) host += ":" + std::string(url.port());
  }
  const std::string date = amz_date(now);
  // Set before the headers are copied below, so that the host and time are covered by the
  // signature.
  request.headers.set("Host", host);
  request.headers.set("X-Amz-Date", date);
  // Removes the result of an earlier signing, which must not become part of the new one. The token
  // below is likewise replaced or removed to match the current credentials.
  request.headers.erase("Authorization");
  if (!credentials.session_token.empty())
    request.headers.set("X-Amz-Security-Token", credentials.session_token);
  else
    request.headers.erase("X-Amz-Security-Token");
  qorv_core::net::Headers signed_headers;
  for (const auto& [name, value] : request.headers) {
    const std::string l = lower(name);
    // These headers stay on the request and are sent; they are just not covered by the signature,
    // so a change to them on the way does not break it.
    if (l == "user-agent" || l == "expect" || l == "x-amzn-trace-id" || l == "content-length") continue;
    signed_headers.add(name, value);
  }
  // Named strings, because the signing input holds views that must last through the call.
  const std::string path(url.encoded_path());
  const std::string query(url.encoded_query());
  const Signature s = compute_signature({request.method, path, query, &signed_headers, request.body},
                                        {region, service, date}, credentials);
  // Comes last. Changing the method, URL, body or a signed header after this makes the signature
  // wrong, and the request has to be signed again.
  request.headers.set("Authorization", s.authorization);
}

// The hook shares ownership of the credentials and reads the clock at each signing, so a request
// signed again gets a new date. `credentials` must not be null, as it is read here at once.
AuthPolicy signing_policy(std::shared_ptr<const Credentials> credentials, std::string region, std::string service) {
  AuthPolicy policy = AuthPolicy::signing(
      [credentials, region = std::move(region),
       service = std::move(service)](qorv_core::net::HttpRequest& request) -> qorv_core::Task<void> {
        sign_request(request, *credentials, region, service, std::chrono::system_clock::now());
        co_return;
      });
  // The key id too: it names the account's key, and nothing needs it in an error text.
  policy.secrets.push_back(credentials->access_key_id);
  policy.secrets.push_back(credentials->secret_access_key);
  // Added only when there is one, since long-term keys have no token.
  if (!credentials->session_token.empty()) policy.secrets.push_back(credentials->session_token);
  return policy;
}

namespace sigv4_detail {

// The text of the first time-out in a failure's chain (the transport's, naming the endpoint and its
// limit); none when the failure is no time-out.
std::optional<std::string> timeout_text(std::exception_ptr error) {
  const std::exception_ptr timeout = qorv_core::detail::timeout_in_chain(error);
  if (!timeout) return std::nullopt;
  // Rethrown just to read its text; an exception not derived from std::exception gets the general
  // wording below.
  try {
    std::rethrow_exception(timeout);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
  }
  return std::string("Request timed out.");
}

// A credential source that did not answer in time fails the call with a time-out naming the
// source, its refusal kept as the cause; any other failure of the source passes unchanged.
[[noreturn]] void credential_failure(const CredentialProvider& provider) {
  // Must be called while an exception is being handled, as it reads the current one.
  const std::exception_ptr failure = std::current_exception();
  const auto timed_out = timeout_text(failure);
  if (!timed_out) std::rethrow_exception(failure);
  std::string message = "The AWS credential source '" + std::string(provider.method()) +
                        "' did not answer in time: " + *timed_out +
                        " Check that it is reachable from here, or give the credentials another way, and retry.";
  // Masked after the message is complete, because the time-out text inside it comes from
  // elsewhere.
  const auto secrets = provider.secrets();
  mask_credentials(message, secrets);
  throw exceptions::APITimeoutError(exceptions::InvokerErrorArgs{
      .message = std::move(message), .class_name = std::string("AwsCredentials"), .error = failure});
}

}  // namespace sigv4_detail

AuthPolicy signing_policy(std::shared_ptr<CredentialProvider> provider, std::string region, std::string service) {
  AuthPolicy policy = AuthPolicy::signing(
      [provider, region = std::move(region),
       service = std::move(service)](qorv_core::net::HttpRequest& request) -> qorv_core::Task<void> {
        // Declared outside the try block so that signing happens after it, and errors from
        // sign_request() are not taken for failures of the source.
        std::optional<Credentials> credentials;
        try {
          credentials = co_await provider->get();
        } catch (const AwsError&) {
          // Does not return, so the credentials are set whenever the signing line is reached.
          // Exceptions other than AwsError bypass this handler.
          sigv4_detail::credential_failure(*provider);
        }
        sign_request(request, *credentials, region, service, std::chrono::system_clock::now());
      });
  // A function rather than a fixed list, because the provider can hand out new credentials after
  // the policy is made.
  policy.current_secrets = [provider] { return provider->secrets(); };
  return policy;
}

}  // namespace qorv_zavodizod::provider_clients::aws
