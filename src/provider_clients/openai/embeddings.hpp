// The embeddings endpoint of the OpenAI client: POST {base_url}/embeddings, with vectors read
// from JSON number arrays or from base64 texts of little-endian float32 values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "provider_clients/openai/client.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"

namespace qorv_zavodizod::provider_clients::openai {

// Sends `input` and `model` with `options` as further request members (request options such as
// "extra_headers" and "timeout" included) and returns the vectors of the reply's "data" in the
// order listed. An option named "input" or "model" throws qorv_core::TypeError before anything
// is sent; a reply of another shape is a response-validation OpenAIError.
qorv_core::Task<std::vector<schema::Vector>> create_embeddings(OpenAIClient& client, boost::json::array input,
                                                               std::string model, const boost::json::object& options);

// The vectors of an embeddings reply body, in "data" order, read without building a JSON
// document; the items' "index" is not read. Each "embedding" is a list of numbers or a base64
// text of float32 values. For any other body, `fault` names what is wrong and nothing is returned.
std::vector<schema::Vector> parse_embeddings(std::string_view body, std::string& fault);

// The float32 values of a base64 text (standard alphabet, padded), widened to double. False for
// text that is not strict base64 or whose byte count is not a multiple of 4.
bool decode_float32_base64(std::string_view text, schema::Vector& out);

}  // namespace qorv_zavodizod::provider_clients::openai
