// Message-batch endpoints of AnthropicClient.
#include <boost/json/serialize.hpp>

#include "provider_clients/anthropic/client.hpp"
#include "qorv_core/net/errors.hpp"

namespace qorv_zavodizod::provider_clients::anthropic {

namespace json = boost::json;
using qorv_core::Task;

namespace anthropic_client_detail {
// Defined with the client.
void move_betas(json::object& params);
std::string_view type_of(const json::value& v);
void add_beta_header(qorv_core::net::HttpRequest& request, std::string_view beta);
}  // namespace anthropic_client_detail

namespace anthropic_batches_detail {

Task<json::value> batches_request(ApiClient& api, std::string_view method, std::string path,
                                  json::object* params = nullptr) {
  qorv_core::net::HttpRequest request = api.prepare(method, path, params);
  anthropic_client_detail::add_beta_header(request, MESSAGE_BATCHES_BETA);
  json::value reply = api.parse_reply(co_await api.send(std::move(request)));
  if (anthropic_client_detail::type_of(reply) == "error") throw make_error_event(reply, api.credentials());
  co_return reply;
}

std::string batch_path(std::string_view batch_id, std::string_view suffix = {}) {
  return "/v1/messages/batches/" + path_segment(batch_id) + std::string(suffix);
}

}  // namespace anthropic_batches_detail

Task<json::value> AnthropicClient::create_message_batch(json::object params) {
  anthropic_client_detail::move_betas(params);
  co_return co_await anthropic_batches_detail::batches_request(api_, "POST", "/v1/messages/batches", &params);
}

Task<json::value> AnthropicClient::retrieve_message_batch(std::string_view batch_id) {
  co_return co_await anthropic_batches_detail::batches_request(api_, "GET",
                                                               anthropic_batches_detail::batch_path(batch_id));
}

Task<json::value> AnthropicClient::list_message_batches() {
  co_return co_await anthropic_batches_detail::batches_request(api_, "GET", "/v1/messages/batches");
}

Task<json::value> AnthropicClient::cancel_message_batch(std::string_view batch_id) {
  json::object empty;
  co_return co_await anthropic_batches_detail::batches_request(
      api_, "POST", anthropic_batches_detail::batch_path(batch_id, "/cancel"), &empty);
}

Task<std::string> AnthropicClient::message_batch_results(std::string_view batch_id) {
  const json::value batch = co_await retrieve_message_batch(batch_id);
  const json::value* url = batch.is_object() ? batch.get_object().if_contains("results_url") : nullptr;
  if (url == nullptr || !url->is_string())
    throw qorv_core::net::ProtocolError("The message batch has no results yet; wait until it has ended.");
  const auto path = path_under_base(api_.base_url(), url->get_string());
  if (!path)
    throw qorv_core::net::ProtocolError(
        "The message batch's results URL lies outside the configured base URL; "
        "it is not followed.");
  qorv_core::net::HttpRequest request = api_.prepare("GET", *path, nullptr);
  anthropic_client_detail::add_beta_header(request, MESSAGE_BATCHES_BETA);
  request.headers.set("Accept", "application/binary");
  const qorv_core::net::HttpResponse response = co_await api_.send(std::move(request));
  co_return response.body;
}

}  // namespace qorv_zavodizod::provider_clients::anthropic
