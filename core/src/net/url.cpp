#include "qorv_core/net/url.hpp"

#include <string>

#include <boost/url/grammar/error.hpp>
#include <boost/url/parse.hpp>

namespace qorv_core::net {

namespace {

using Parser = boost::system::result<boost::urls::url_view> (*)(boost::core::string_view);

// With an authority, the path is empty or starts with "/"; Boost.URL 1.81 also takes what follows
// the longest host and port it can read ("1.2.3.4" of "1.2.3.4.nip.io", "80" of ":80x") as a path.
bool path_follows_authority(const boost::urls::url_view& url) {
  return !url.has_authority() || url.encoded_path().empty() || url.encoded_path().front() == '/';
}

boost::system::result<boost::urls::url> parse_with(Parser parser, std::string_view text) {
  const boost::core::string_view view(text.data(), text.size());
  auto parsed = parser(view);
  if (!parsed) return parsed.error();
  if (path_follows_authority(*parsed)) return boost::urls::url(*parsed);
  if (parsed->host_type() != boost::urls::host_type::ipv4) return boost::urls::grammar::error::mismatch;
  // The host starts with a dotted quad: read again with its first digit percent-encoded, which
  // no IPv4 address holds, so that the whole name is read as one; then the name as written.
  std::size_t start = parsed->has_scheme() ? parsed->scheme().size() + 1 : 0;
  start += 2;  // "//"
  if (parsed->has_userinfo()) start += parsed->encoded_userinfo().size() + 1;
  if (text.substr(start, parsed->encoded_host().size()) != std::string_view(parsed->encoded_host()))
    return boost::urls::grammar::error::mismatch;
  std::string escaped(text.substr(0, start));
  escaped += "%3";
  escaped.append(text.substr(start));
  auto reread = parser(escaped);
  if (!reread) return reread.error();
  if (reread->host_type() != boost::urls::host_type::name || !path_follows_authority(*reread))
    return boost::urls::grammar::error::mismatch;
  boost::urls::url url(*reread);
  const auto name = text.substr(start, reread->encoded_host().size() - 2);
  url.set_encoded_host_name(boost::urls::pct_string_view(boost::core::string_view(name.data(), name.size())));
  return url;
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

}  // namespace qorv_core::net
