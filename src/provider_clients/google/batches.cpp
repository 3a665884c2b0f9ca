// Batch-job endpoints of GenAIClient.
#include "provider_clients/google/client.hpp"

namespace qorv_zavodizod::provider_clients::google {

namespace json = boost::json;
using qorv_core::Task;

namespace genai_batches {

// "/v1beta/batches/<id>" for a job name, the id percent-encoded as one segment.
std::string batch_path(std::string_view name, std::string_view suffix = {}) {
  // Takes "abc" and "batches/abc" alike; the 8 characters removed are the prefix. A further slash
  // is refused here because check_resource_name() accepts names of several segments. The suffix is
  // added after the encoding, so the colon of ":cancel" stays as it is.
  std::string_view id = name;
  if (id.starts_with("batches/")) id.remove_prefix(8);
  if (id.empty() || id.find('/') != std::string_view::npos)
    throw_client_error("Invalid batch name: it must be a resource name such as 'batches/abc-123'.");
  check_resource_name(id, "batch");
  return "/" + std::string(GENAI_API_VERSION) + "/batches/" + path_segment(id) + std::string(suffix);
}

void refuse_vertex(bool vertexai) {
  if (vertexai) throw_client_error("Batch jobs with inline requests are only available on the Gemini Developer API.");
}

}  // namespace genai_batches

Task<json::value> GenAIClient::create_batch(std::string_view model, const json::array& requests,
                                            std::string_view display_name) {
  genai_batches::refuse_vertex(vertexai_);
  json::array items;
  items.reserve(requests.size());
  // An entry of the batch is the request wrapped under a "request" key, not the bare request.
  for (const auto& r : requests) items.push_back(json::object{{"request", r}});
  const std::string path = model_path(model, ":batchGenerateContent");
  // The body repeats the model with its prefix; model_path() above has already refused a malformed
  // name.
  const std::string model_name = model.starts_with("models/") ? std::string(model) : "models/" + std::string(model);
  json::object body{{"batch",
                     {{"model", model_name},
                      {"displayName", display_name},
                      {"inputConfig", {{"requests", {{"requests", std::move(items)}}}}}}}};
  co_return co_await api_.post_json(path, std::move(body));
}

Task<json::value> GenAIClient::get_batch(std::string_view name) {
  genai_batches::refuse_vertex(vertexai_);
  co_return co_await api_.get_json(genai_batches::batch_path(name));
}

Task<json::value> GenAIClient::list_batches(std::optional<std::string> page_token) {
  genai_batches::refuse_vertex(vertexai_);
  std::string path = "/" + std::string(GENAI_API_VERSION) + "/batches";
  // Encoded because a token may hold characters such as '&' or '+' that mean something else in a
  // query.
  if (page_token) path += "?pageToken=" + path_segment(*page_token);
  co_return co_await api_.get_json(path);
}

Task<void> GenAIClient::cancel_batch(std::string_view name) {
  genai_batches::refuse_vertex(vertexai_);
  // An empty object is posted as the body, and the reply is dropped.
  co_await api_.post_json(genai_batches::batch_path(name, ":cancel"), json::object{});
}

}  // namespace qorv_zavodizod::provider_clients::google
