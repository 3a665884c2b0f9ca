#include "client.hpp"

#include <boost/json/serialize.hpp>

#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::provider_clients::perplexity {

namespace json = boost::json;
namespace net = qorv_core::net;

namespace perplexity_client {

// Kinds as the status errors and transport failures of the HTTP client library are named.
std::string_view status_kind(int /*status*/) noexcept { return "HTTPStatusError"; }

ErrorPolicy error_policy() {
  ErrorPolicy policy;
  policy.prefix = "httpx.";
  policy.status_kind = &status_kind;
  policy.timeout_kind = "ReadTimeout";
  policy.connection_kind = "ConnectError";
  policy.validation_kind = "DecodingError";
  return policy;
}

}  // namespace perplexity_client

PerplexityClient::PerplexityClient(ClientOptions options)
    : api_(ApiClientOptions{.base_url = std::string(API_URL),
                            .timeout = options.timeout,
                            .http_client = std::move(options.http_client),
                            .default_headers = {},
                            .default_query = {},
                            .auth = {},
                            .errors = perplexity_client::error_policy(),
                            .name = "Perplexity"}) {}

std::shared_ptr<PerplexityClient> PerplexityClient::from_kwargs(const utils::AnyMap& kwargs) {
  utils::SettingsReader in(kwargs, "Perplexity client");
  ClientOptions o;
  o.timeout = in.optional_number("timeout");
  o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
  in.finish();
  return std::make_shared<PerplexityClient>(std::move(o));
}

qorv_core::Task<json::value> PerplexityClient::post_decisions(const json::object& body, const net::Headers& headers) {
  net::HttpRequest request = api_.prepare("POST", DECISIONS_PATH, nullptr);
  for (const auto& [name, value] : headers) request.headers.set(name, value);
  request.headers.set("Content-Type", "application/json");
  request.body = json::serialize(body);
  co_return api_.parse_reply(co_await api_.send(std::move(request)));
}

}  // namespace qorv_zavodizod::provider_clients::perplexity
