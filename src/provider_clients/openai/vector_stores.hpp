// The vector-store operations of the OpenAI API over an OpenAIClient.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "client.hpp"

namespace qorv_zavodizod::provider_clients::openai {

// POST /vector_stores with `params` as the body (request options taken out): the new store.
qorv_core::Task<boost::json::value> create_vector_store(OpenAIClient& client, boost::json::object params);
// GET /vector_stores: the first page ({"data": [...], ...}).
qorv_core::Task<boost::json::value> list_vector_stores(OpenAIClient& client);
qorv_core::Task<boost::json::value> delete_vector_store(OpenAIClient& client, std::string_view vector_store_id);
// POST /vector_stores/{id}/files with "file_id" first, then `params`.
qorv_core::Task<boost::json::value> create_vector_store_file(OpenAIClient& client, std::string_view vector_store_id,
                                                             std::string file_id, boost::json::object params);
qorv_core::Task<boost::json::value> retrieve_vector_store_file(OpenAIClient& client, std::string_view vector_store_id,
                                                               std::string_view file_id);
qorv_core::Task<boost::json::value> delete_vector_store_file(OpenAIClient& client, std::string_view vector_store_id,
                                                             std::string_view file_id);

}  // namespace qorv_zavodizod::provider_clients::openai
