/*
 * Fetches attachment bytes from a URL or a local path as awaitable tasks. A download passes the
 * URL check first, then goes through a client configured with the same allowed hosts.
 */
#include "qorv_zavodizod/schema/attachment/async_namespace.hpp"

#include <fmt/format.h>

#include "qorv_core/net/http.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/helper.hpp"
#include "schema/attachment/download.hpp"

namespace qorv_zavodizod::schema::attachment::detail {

qorv_core::Task<std::string> async_download(std::string url) {
  // Read once, so the check and the client work from one list even if the environment changes in
  // between.
  const auto hosts = AllowedHosts::from_environment();
  check_url(url, hosts);
  qorv_core::net::HttpClient client(download_options(hosts));
  try {
    auto response = co_await client.request({.method = "GET", .url = wire_url(url)});
    co_return std::move(response.body);
  } catch (const qorv_core::net::AddressNotAllowedError& e) {
    rethrow_address_refusal(e);
  }
}

qorv_core::Task<std::string> async_read_file(std::string path) {
  // The path is taken by value and moved into the call, so no reference to the caller's string is
  // kept.
  co_return co_await qorv_core::asyncify([](std::string p) { return Attachment::read_file(p); })(std::move(path));
}

// Reads the environment anew on each call.
void check_url(const std::string& url) { check_url(url, AllowedHosts::from_environment()); }

void check_url(const std::string& url, const AllowedHosts& hosts) {
  if (!url_allowed(url, hosts)) throw exceptions::ZavodizodValueError(unsafe_url_message(url));
}

// Throws the same error type with the original debug info, adding how to permit the address; an
// absent message counts as empty text.
void rethrow_address_refusal(const qorv_core::net::AddressNotAllowedError& refusal) {
  throw qorv_core::net::AddressNotAllowedError(
      refusal.message().value_or("") +
          fmt::format(" To reach it, list the address or a range holding it in {}.", ALLOW_HOSTS_ENV),
      refusal.debug_info());
}

}  // namespace qorv_zavodizod::schema::attachment::detail
