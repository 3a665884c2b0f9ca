// Internal: the transport options of attachment requests.
#pragma once

#include "qorv_core/net/http.hpp"

namespace qorv_zavodizod::schema::attachment::detail {

// Public addresses only, 5 s connect and read time-outs, no pooled connections, and redirects
// capped at HTTPConfig::MAX_REDIRECTS, each target passing is_valid_url.
qorv_core::net::HttpClientOptions download_options();

}  // namespace qorv_zavodizod::schema::attachment::detail
