// The files operations of the OpenAI API over an OpenAIClient.
#pragma once

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "client.hpp"

namespace qorv_zavodizod::provider_clients::openai {

// POST /files (multipart, with the purpose): the new file record.
qorv_core::Task<boost::json::value> create_file(OpenAIClient& client, std::string filename, std::string data,
                                                std::string content_type, std::string purpose);
// Every file record, following "after" cursors while the page says has_more. A page that repeats
// its cursor ends the listing with ProtocolError rather than looping.
qorv_core::Task<std::vector<boost::json::value>> list_files(OpenAIClient& client);
qorv_core::Task<boost::json::value> retrieve_file(OpenAIClient& client, std::string_view file_id);
// The file's raw bytes.
qorv_core::Task<std::string> file_content(OpenAIClient& client, std::string_view file_id);
qorv_core::Task<boost::json::value> delete_file(OpenAIClient& client, std::string_view file_id);

// The id as one path segment (percent-encoded), so no id can reach another route.
std::string file_path(std::string_view file_id, std::string_view suffix = {});

}  // namespace qorv_zavodizod::provider_clients::openai
