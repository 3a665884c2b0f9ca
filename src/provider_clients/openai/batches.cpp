/*
 * Thin coroutines that put each batch operation on the client's generic post_json and get_json;
 * they keep no state between calls, so callers pass the batch id each time.
 */
#include "batches.hpp"

namespace qorv_zavodizod::provider_clients::openai {

namespace json = boost::json;

qorv_core::Task<json::value> create_batch(OpenAIClient& client, std::string_view input_file_id,
                                          std::string_view endpoint, std::string_view completion_window) {
  json::object body{{"input_file_id", input_file_id}, {"endpoint", endpoint}, {"completion_window", completion_window}};
  co_return co_await client.post_json("/batches", std::move(body));
}

qorv_core::Task<json::value> retrieve_batch(OpenAIClient& client, std::string_view batch_id) {
  // The joined path is a temporary that lives until this full expression ends. The client takes
  // only a view of it, so keep the call and its co_await together.
  co_return co_await client.get_json("/batches/" + path_segment(batch_id));
}

qorv_core::Task<json::value> list_batches(OpenAIClient& client) { co_return co_await client.get_json("/batches"); }

qorv_core::Task<json::value> cancel_batch(OpenAIClient& client, std::string_view batch_id) {
  co_return co_await client.post_json("/batches/" + path_segment(batch_id) + "/cancel", json::object{});
}

}  // namespace qorv_zavodizod::provider_clients::openai
