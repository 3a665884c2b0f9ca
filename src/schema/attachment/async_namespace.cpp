#include "qorv_zavodizod/schema/attachment/async_namespace.hpp"

#include "qorv_core/net/http.hpp"
#include "qorv_core/utils.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/helper.hpp"
#include "schema/attachment/download.hpp"

namespace qorv_zavodizod::schema::attachment::detail {

qorv_core::Task<std::string> async_download(std::string url) {
  check_url(url);
  qorv_core::net::HttpClient client(download_options());
  auto response = co_await client.request({.method = "GET", .url = std::move(url)});
  co_return std::move(response.body);
}

qorv_core::Task<std::string> async_read_file(std::string path) {
  co_return co_await qorv_core::asyncify([](std::string p) { return Attachment::read_file(p); })(std::move(path));
}

void check_url(const std::string& url) {
  if (!qorv_core::is_valid_url(url))
    throw exceptions::ZavodizodValueError("Invalid or unsafe URL: " + redact_url(url) +
                                          ". Use a valid public http(s) URL and retry.");
}

}  // namespace qorv_zavodizod::schema::attachment::detail
