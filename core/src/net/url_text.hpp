// Internal: the redacted form of an already parsed URL (as redact_url gives for its text).
#pragma once

#include <string>

#include <boost/url/url_view.hpp>

namespace qorv_core::net::detail {

std::string redacted(const boost::urls::url_view& url);

}  // namespace qorv_core::net::detail
