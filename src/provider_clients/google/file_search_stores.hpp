// The file-search store operations of the Gen AI API over a GenAIClient. Store and operation
// names ("fileSearchStores/<id>", "fileSearchStores/<id>/upload/operations/<id>") are checked
// before they go into a path.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "client.hpp"

namespace qorv_zavodizod::provider_clients::google {

// POST /v1beta/fileSearchStores; `config` (snake_case names, such as display_name) is the body,
// names camelCased. The new store.
qorv_core::Task<boost::json::value> create_file_search_store(GenAIClient& client, const boost::json::object& config);
// GET /v1beta/fileSearchStores: one page ({"fileSearchStores": [...], "nextPageToken": ...}).
qorv_core::Task<boost::json::value> list_file_search_stores(GenAIClient& client);
// DELETE /v1beta/{name}, with force=true when `force`.
qorv_core::Task<void> delete_file_search_store(GenAIClient& client, std::string_view name, bool force);
// Resumable upload to /upload/v1beta/{name}:uploadToFileSearchStore with `config` (snake_case,
// mime_type among it) as the start body, camelCased. The long-running operation.
qorv_core::Task<boost::json::value> upload_to_file_search_store(GenAIClient& client, std::string_view name,
                                                                std::string data, const boost::json::object& config);
// GET /v1beta/{operation name}.
qorv_core::Task<boost::json::value> get_file_search_operation(GenAIClient& client, std::string_view name);

}  // namespace qorv_zavodizod::provider_clients::google
