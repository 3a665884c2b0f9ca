// URL parsing for everything that reaches a host: Boost.URL's parsers, with the host read as RFC 3986
// reads it.
#pragma once

#include <string_view>

#include <boost/system/result.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace qorv_core::net {

// As boost::urls::parse_uri, parse_uri_reference and parse_absolute_uri, two readings mended. A
// host that starts with a dotted quad and goes on with more name characters ("10.0.0.1.nip.io",
// "127.0.0.1.sslip.io:8080") is a registered name, resolved like any other, not the IPv4 address
// followed by a path; and text after the authority that is no path, query or fragment
// ("host:80x/", "[::1]x/") makes the URL invalid instead of a path not starting with "/". A port
// outside 1-65535 makes it invalid too (grammar::error::out_of_range) instead of being read modulo
// 65536; "host:" still means the scheme's port. IP literals, names and every other URL read as before.
boost::system::result<boost::urls::url> parse_uri(std::string_view text);
boost::system::result<boost::urls::url> parse_uri_reference(std::string_view text);
boost::system::result<boost::urls::url> parse_absolute_uri(std::string_view text);

// As boost::urls::resolve, for a base and a reference read by the functions above: a reference
// that names an authority without a scheme ("//10.0.0.1.nip.io:8080/x") is resolved as the URL it
// names with the base's scheme (Boost.URL 1.81 would read its host again, as an address). A result
// that would read back otherwise is refused: a path starting with "//" without an authority
// (grammar::error::invalid), a port outside 1-65535.
boost::system::result<boost::urls::url> resolve(const boost::urls::url_view_base& base,
                                                const boost::urls::url_view_base& ref);

}  // namespace qorv_core::net
