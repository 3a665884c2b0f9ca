// Minimal HTTP(S) form POST used by the token refresh of OAuth credentials.
#pragma once

#include <chrono>

#include "qorv_zavodizod/schema/credentials.hpp"

namespace qorv_zavodizod::schema {

// A transport that opens one connection per request (TLS with peer and host-name verification
// for https), sends the form body and reads the whole response.
OAuthCredentials::Transport default_http_transport(std::chrono::milliseconds timeout);

}  // namespace qorv_zavodizod::schema
