#include "qorv_core/net/url.hpp"

#include <algorithm>
#include <string>

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace qorv_core::net {

namespace {

using Parser = boost::system::result<boost::urls::url_view> (*)(boost::core::string_view);

// With an authority, the path is empty or starts with "/"; Boost.URL 1.81 also takes what follows
// the longest host and port it can read ("1.2.3.4" of "1.2.3.4.nip.io", "80" of ":80x") as a path,
// or, in a reference without a scheme ("//1.2.3.4.nip.io:80/"), fails on it.
bool path_follows_authority(const boost::urls::url_view& url) {
  return !url.has_authority() || url.encoded_path().empty() || url.encoded_path().front() == '/';
}

// Where the host of `text` starts, after "scheme://" or "//" and any user information; npos
// without an authority.
std::size_t host_start(std::string_view text) {
  std::size_t at = 0;
  if (!text.starts_with("//")) {
    at = text.find(':');
    if (at == std::string_view::npos || at == 0 || text.substr(0, at).find_first_of("/?#") != std::string_view::npos ||
        text.substr(at + 1, 2) != "//")
      return std::string_view::npos;
    at += 1;
  }
  at += 2;
  const std::size_t end = std::min(text.find_first_of("/?#", at), text.size());
  const std::size_t user = text.substr(at, end - at).find('@');
  return user == std::string_view::npos ? at : at + user + 1;
}

// A port, when the URL gives one, from 1 to 65535 ("host:" gives none: the scheme's own); Boost.URL
// 1.81 reads a larger one modulo 65536.
bool port_in_range(const boost::urls::url_view_base& url) {
  if (!url.has_port() || url.port().empty()) return true;
  unsigned long value = 0;
  for (const char c : url.port()) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return false;
  }
  return value != 0;
}

boost::system::result<boost::urls::url> port_checked(boost::urls::url url) {
  if (!port_in_range(url)) return boost::system::error_code(boost::urls::grammar::error::out_of_range);
  return url;
}

boost::system::result<boost::urls::url> parse_with(Parser parser, std::string_view text) {
  const boost::core::string_view view(text.data(), text.size());
  auto parsed = parser(view);
  if (parsed && path_follows_authority(*parsed)) return port_checked(boost::urls::url(*parsed));
  const boost::system::error_code refused =
      parsed ? boost::system::error_code(boost::urls::grammar::error::mismatch) : parsed.error();
  if (parsed && parsed->host_type() != boost::urls::host_type::ipv4) return refused;
  // The host may start with a dotted quad: read again with its first digit percent-encoded, which
  // no IPv4 address holds, so that the whole name is read as one; then the name as written.
  const std::size_t start = host_start(text);
  if (start >= text.size() || text[start] < '0' || text[start] > '9') return refused;
  std::string escaped(text.substr(0, start));
  escaped += "%3";
  escaped.append(text.substr(start));
  auto reread = parser(escaped);
  if (!reread || reread->host_type() != boost::urls::host_type::name || !path_follows_authority(*reread))
    return refused;
  boost::urls::url url(*reread);
  const auto name = text.substr(start, reread->encoded_host().size() - 2);
  url.set_encoded_host_name(boost::urls::pct_string_view(boost::core::string_view(name.data(), name.size())));
  return port_checked(std::move(url));
}

}  // namespace

boost::system::result<boost::urls::url> parse_uri(std::string_view text) {
  return parse_with(&boost::urls::parse_uri, text);
}

boost::system::result<boost::urls::url> parse_uri_reference(std::string_view text) {
  return parse_with(&boost::urls::parse_uri_reference, text);
}

boost::system::result<boost::urls::url> parse_absolute_uri(std::string_view text) {
  return parse_with(&boost::urls::parse_absolute_uri, text);
}

namespace {

// A resolved URL that reads as it is: without an authority, a path starting with "//" would be read
// back as one ("http:" and ".///evil.test/x" give "http://evil.test/x", which names a host).
boost::system::result<boost::urls::url> resolved(boost::urls::url url) {
  if (!url.has_authority() && url.encoded_path().starts_with("//"))
    return boost::system::error_code(boost::urls::grammar::error::invalid);
  return port_checked(std::move(url));
}

boost::system::result<boost::urls::url> resolved_or_error(const boost::urls::url_view_base& base,
                                                          const boost::urls::url_view_base& ref) {
  boost::urls::url out;
  try {
    if (ref.has_authority() && !ref.has_scheme() && base.has_scheme()) {
      auto absolute = parse_uri(std::string(base.scheme()) + ":" + std::string(ref.buffer()));
      if (!absolute) return absolute.error();
      if (auto done = boost::urls::resolve(base, *absolute, out); !done) return done.error();
      return out;
    }
    if (auto done = boost::urls::resolve(base, ref, out); !done) return done.error();
  } catch (const boost::system::system_error& e) {
    return e.code();
  }
  return out;
}

}  // namespace

boost::system::result<boost::urls::url> resolve(const boost::urls::url_view_base& base,
                                                const boost::urls::url_view_base& ref) {
  auto out = resolved_or_error(base, ref);
  if (!out) return out;
  return resolved(std::move(*out));
}

}  // namespace qorv_core::net
