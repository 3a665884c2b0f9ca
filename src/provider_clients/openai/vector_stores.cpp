/*
 * Maps vector-store operations to single requests on an OpenAIClient and returns the reply's JSON.
 * The path helpers build the routes that contain ids, and the coroutines pass these to the
 * client's get, post or delete call.
 */
#include "vector_stores.hpp"

namespace qorv_zavodizod::provider_clients::openai {

namespace json = boost::json;

namespace vector_stores {

std::string store_path(std::string_view vector_store_id) { return "/vector_stores/" + path_segment(vector_store_id); }

// Each id is encoded on its own, so the separators come from this code alone: ("v1", "f1") gives
// "/vector_stores/v1/files/f1".
std::string store_file_path(std::string_view vector_store_id, std::string_view file_id) {
  return store_path(vector_store_id) + "/files/" + path_segment(file_id);
}

}  // namespace vector_stores

qorv_core::Task<json::value> create_vector_store(OpenAIClient& client, json::object params) {
  co_return co_await client.post_json("/vector_stores", std::move(params));
}

// Makes one request and follows no cursor, unlike list_files.
qorv_core::Task<json::value> list_vector_stores(OpenAIClient& client) {
  co_return co_await client.get_json("/vector_stores");
}

qorv_core::Task<json::value> delete_vector_store(OpenAIClient& client, std::string_view vector_store_id) {
  co_return co_await client.delete_json(vector_stores::store_path(vector_store_id));
}

qorv_core::Task<json::value> create_vector_store_file(OpenAIClient& client, std::string_view vector_store_id,
                                                      std::string file_id, json::object params) {
  json::object body{{"file_id", std::move(file_id)}};
  // Assigning by key means that a "file_id" in params replaces the argument's value instead of
  // adding a second member. The values are moved out, which is fine because params is this
  // coroutine's own copy.
  for (auto& kv : params) body[kv.key()] = std::move(kv.value());
  co_return co_await client.post_json(vector_stores::store_path(vector_store_id) + "/files", std::move(body));
}

qorv_core::Task<json::value> retrieve_vector_store_file(OpenAIClient& client, std::string_view vector_store_id,
                                                        std::string_view file_id) {
  co_return co_await client.get_json(vector_stores::store_file_path(vector_store_id, file_id));
}

// Both ids are views and must stay valid until the path has been built.
qorv_core::Task<json::value> delete_vector_store_file(OpenAIClient& client, std::string_view vector_store_id,
                                                      std::string_view file_id) {
  co_return co_await client.delete_json(vector_stores::store_file_path(vector_store_id, file_id));
}

}  // namespace qorv_zavodizod::provider_clients::openai
