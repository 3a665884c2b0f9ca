// The batch operations of the OpenAI API over an OpenAIClient.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "client.hpp"

namespace qorv_zavodizod::provider_clients::openai {

// POST /batches with exactly these three members: the new batch record.
qorv_core::Task<boost::json::value> create_batch(OpenAIClient& client, std::string_view input_file_id,
                                                 std::string_view endpoint, std::string_view completion_window);
// GET /batches/{id}.
qorv_core::Task<boost::json::value> retrieve_batch(OpenAIClient& client, std::string_view batch_id);
// GET /batches: the first page of the listing as the provider sends it.
qorv_core::Task<boost::json::value> list_batches(OpenAIClient& client);
// POST /batches/{id}/cancel.
qorv_core::Task<boost::json::value> cancel_batch(OpenAIClient& client, std::string_view batch_id);

}  // namespace qorv_zavodizod::provider_clients::openai
