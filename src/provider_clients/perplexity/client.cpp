/*
 * Sets up a shared ApiClient for Perplexity and posts JSON bodies to its decisions endpoint. The
 * client itself holds no credentials: auth stays empty, and the caller supplies the key among the
 * headers of each post_decisions call.
 */
#include "client.hpp"

#include <boost/json/serialize.hpp>

#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::provider_clients::perplexity {

namespace json = boost::json;
namespace net = qorv_core::net;

PerplexityClient::PerplexityClient(ClientOptions options)
    : api_(ApiClientOptions{.base_url = std::string(API_URL),
                            .timeout = options.timeout,
                            .http_client = std::move(options.http_client),
                            .default_headers = {},
                            .default_query = {},
                            .auth = {},
                            .errors = http_library_error_policy(),
                            .name = "Perplexity"}) {}

std::shared_ptr<PerplexityClient> PerplexityClient::from_kwargs(const utils::AnyMap& kwargs) {
  utils::SettingsReader in(kwargs, "Perplexity client");
  ClientOptions o;
  o.timeout = in.optional_number("timeout");
  o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
  // Has to follow the last read, since names not asked for by then are refused; a new setting must
  // be read above this line.
  in.finish();
  return std::make_shared<PerplexityClient>(std::move(o));
}

qorv_core::Task<json::value> PerplexityClient::post_decisions(const json::object& body, const net::Headers& headers) {
  // The null params keep prepare from treating body members as request options; the body is
  // serialized unchanged below.
  net::HttpRequest request = api_.prepare("POST", DECISIONS_PATH, nullptr);
  for (const auto& [name, value] : headers) request.headers.set(name, value);
  // Set after the caller's headers so that the JSON type is applied last.
  request.headers.set("Content-Type", "application/json");
  request.body = json::serialize(body);
  co_return api_.parse_reply(co_await api_.send(std::move(request)));
}

}  // namespace qorv_zavodizod::provider_clients::perplexity
