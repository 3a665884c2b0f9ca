// Form POST of the token refresh of OAuth credentials, over the core HTTP client.
#pragma once

#include <chrono>

#include "qorv_zavodizod/schema/credentials.hpp"

namespace qorv_zavodizod::schema {

// One connection per request; TLS verifies the peer and host name.
OAuthCredentials::Transport default_http_transport(std::chrono::milliseconds timeout);

}  // namespace qorv_zavodizod::schema
