// The beta files operations of the Anthropic API over an AnthropicClient. Every request carries
// the files beta in "anthropic-beta"; ids go into the path as one percent-encoded segment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "client.hpp"

namespace qorv_zavodizod::provider_clients::anthropic {

inline constexpr std::string_view FILES_BETA = "files-api-2025-04-14";

// POST /v1/files (multipart, one "file" part): the new file's metadata.
qorv_core::Task<boost::json::value> upload_file(AnthropicClient& client, std::string filename, std::string data,
                                                std::string content_type);
// Every file's metadata, following "after_id" cursors while a page says has_more. A cursor that
// comes back ends the listing with ProtocolError rather than looping.
qorv_core::Task<std::vector<boost::json::value>> list_files(AnthropicClient& client);
qorv_core::Task<boost::json::value> retrieve_file_metadata(AnthropicClient& client, std::string_view file_id);
// The file's raw bytes.
qorv_core::Task<std::string> download_file(AnthropicClient& client, std::string_view file_id);
qorv_core::Task<boost::json::value> delete_file(AnthropicClient& client, std::string_view file_id);

}  // namespace qorv_zavodizod::provider_clients::anthropic
