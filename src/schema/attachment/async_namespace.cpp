#include "qorv_zavodizod/schema/attachment/async_namespace.hpp"

#include "qorv_core/net/http.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/helper.hpp"
#include "schema/attachment/download.hpp"

namespace qorv_zavodizod::schema::attachment::detail {

qorv_core::Task<std::string> async_download(std::string url) {
  const auto hosts = AllowedHosts::from_environment();
  check_url(url, hosts);
  qorv_core::net::HttpClient client(download_options(hosts));
  auto response = co_await client.request({.method = "GET", .url = std::move(url)});
  co_return std::move(response.body);
}

qorv_core::Task<std::string> async_read_file(std::string path) {
  co_return co_await qorv_core::asyncify([](std::string p) { return Attachment::read_file(p); })(std::move(path));
}

void check_url(const std::string& url) { check_url(url, AllowedHosts::from_environment()); }

void check_url(const std::string& url, const AllowedHosts& hosts) {
  if (!url_allowed(url, hosts))
    throw exceptions::ZavodizodValueError("Invalid or unsafe URL: " + redact_url(url) +
                                          ". Use a valid public http(s) URL and retry.");
}

}  // namespace qorv_zavodizod::schema::attachment::detail
