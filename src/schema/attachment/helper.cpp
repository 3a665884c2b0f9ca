/*
 * Turns URLs and long texts into short forms fit for logs and messages. redact_url splits the URL
 * with split, rebuilds it from scheme, masked login part, host, port and path, and shortens the
 * result with truncate_text. When the split finds no scheme, or a bracket or the port is bad, the
 * raw text goes through strip_secrets instead. The pieces in between are views into the caller's
 * text, so that text has to live until the call returns.
 */
#include "qorv_zavodizod/schema/attachment/helper.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "qorv_core/pyrepr.hpp"

namespace qorv_zavodizod::schema {
namespace {

// Schemes whose last path segment may carry ";" parameters.
constexpr std::array<std::string_view, 14> kParamSchemes = {"http", "https", "ftp",  "sftp", "imap",  "mms",  "rtsp",
                                                             "rtspu", "sip",  "sips", "shttp", "tel", "hdl", "prospero"};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

std::optional<std::string> split_scheme(std::string_view url, std::string_view& rest) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view scheme = url.substr(0, colon);
  // The high-bit test refuses bytes above 127 even where the current locale counts them as
  // letters.
  if (std::isalpha(static_cast<unsigned char>(scheme[0])) == 0 || (scheme[0] & 0x80) != 0) return std::nullopt;
  if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char)) return std::nullopt;
  rest = url.substr(colon + 1);
  return ascii_lower(scheme);
}

// Only scheme owns its text, because it is a lowercased copy; the two views point into the URL
// given to split. An empty scheme marks a text that could not be split.
struct SplitUrl {
  std::string scheme;
  std::string_view authority;
  std::string_view path;
};

SplitUrl split(std::string_view url) {
  SplitUrl out;
  std::string_view rest;
  auto scheme = split_scheme(url, rest);
  if (!scheme) return out;
  out.scheme = *scheme;
  if (rest.substr(0, 2) == "//") {
    const auto end = rest.find_first_of("/?#", 2);
    out.authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    const bool open = out.authority.find('[') != std::string_view::npos;
    const bool close = out.authority.find(']') != std::string_view::npos;
    // Thrown when only one kind of bracket is present; redact_url catches it and falls back to
    // strip_secrets.
    if (open != close) throw std::invalid_argument("Invalid IPv6 URL");
  }
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  if (std::find(kParamSchemes.begin(), kParamSchemes.end(), out.scheme) != kParamSchemes.end()) {
    const auto slash = rest.rfind('/');
    // The search starts at the last slash so that parameters of earlier segments stay: "/a;x/b;y"
    // becomes "/a;x/b".
    const auto semi = rest.find(';', slash == std::string_view::npos ? 0 : slash);
    if (semi != std::string_view::npos) rest = rest.substr(0, semi);
  }
  out.path = rest;
  return out;
}

// Text from "%" on keeps its case, since a zone names a network interface: "FE80::1%Eth0" becomes
// "fe80::1%Eth0".
std::string lower_host(std::string_view host) {
  const auto zone = host.find('%');
  if (zone == std::string_view::npos) return ascii_lower(host);
  return ascii_lower(host.substr(0, zone)) + std::string(host.substr(zone));
}

// Fallback for texts that cannot be split: drops query and fragment and masks anything before an
// "@" in the authority, so that a malformed URL never leaks its secrets; a text without them stays.
std::string strip_secrets(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  const auto slashes = rest.find("//");
  if (slashes == std::string_view::npos) return std::string(rest);
  const auto start = slashes + 2;
  const auto end = rest.find('/', start);
  const std::string_view authority = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  // The last "@" counts, so in "u:p@q@h" everything before "@h" is masked.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(rest);
  std::string out(rest.substr(0, start));
  out += ASTERISK;
  out += authority.substr(at);
  if (end != std::string_view::npos) out += rest.substr(end);
  return out;
}

}  // namespace

// Counts decoded characters, not bytes, so a cut never falls inside a character that decode_next
// reads as one. With max_length 3, "abc" stays whole and "abcd" becomes "abc" plus ELLIPSIS, so a
// cut result is longer than max_length.
std::string truncate_text(std::string_view value, std::size_t max_length) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < value.size() && count < max_length) {
    qorv_core::pyrepr::decode_next(value, pos);
    ++count;
  }
  if (pos >= value.size()) return std::string(value);
  return std::string(value.substr(0, pos)) + std::string(ELLIPSIS);
}

// The inner handler retries with strip_secrets. The outer one catches what that retry may throw,
// such as a failed allocation, which would otherwise end the program because the function is
// noexcept.
std::string redact_url(std::string_view url, std::size_t max_length) noexcept {
  try {
    try {
      const SplitUrl parts = split(url);
      if (parts.scheme.empty()) return truncate_text(strip_secrets(url), max_length);

      std::string_view userinfo;
      std::string_view hostinfo = parts.authority;
      const bool has_at = parts.authority.rfind('@') != std::string_view::npos;
      if (has_at) {
        const auto at = parts.authority.rfind('@');
        userinfo = parts.authority.substr(0, at);
        hostinfo = parts.authority.substr(at + 1);
      }
      std::string_view host;
      std::string_view port;
      // An IPv6 address contains colons itself, so the port is searched only behind the closing
      // bracket: "[::1]:8080" gives host "::1" and port "8080".
      if (const auto open = hostinfo.find('['); open != std::string_view::npos) {
        const std::string_view bracketed = hostinfo.substr(open + 1);
        const auto close = bracketed.find(']');
        host = bracketed.substr(0, close);
        if (close != std::string_view::npos) {
          const std::string_view after = bracketed.substr(close + 1);
          if (const auto colon = after.find(':'); colon != std::string_view::npos) port = after.substr(colon + 1);
        }
      } else {
        const auto colon = hostinfo.find(':');
        host = hostinfo.substr(0, colon);
        if (colon != std::string_view::npos) port = hostinfo.substr(colon + 1);
      }

      std::string authority = lower_host(host);
      if (!port.empty()) {
        unsigned long value = 0;
        const bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The port must be digits to its end and at most 65535; ec reports a number too big for
        // unsigned long. "80x" and "70000" both throw and lead to the fallback.
        if (!digits || ec != std::errc() || end != port.data() + port.size() || value > 65535)
          throw std::invalid_argument("Port out of range 0-65535");
        // Writing the parsed number drops leading zeros, so "0080" becomes ":80", and port 0 is
        // left out like an empty one.
        if (value != 0) authority += ":" + std::to_string(value);
      }
      if (has_at) {
        const auto colon = userinfo.find(':');
        const std::string_view username = userinfo.substr(0, colon);
        const std::string_view password =
            colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1);
        // The user name is hidden along with the password. A bare "@" or ":@" holds neither, so no
        // mask is written for it.
        if (!username.empty() || !password.empty()) authority = std::string(ASTERISK) + "@" + authority;
      }
      return truncate_text(parts.scheme + "://" + authority + std::string(parts.path), max_length);
    } catch (const std::exception&) {
      return truncate_text(strip_secrets(url), max_length);
    }
  } catch (...) {
    return std::string(ELLIPSIS);
  }
}

}  // namespace qorv_zavodizod::schema
