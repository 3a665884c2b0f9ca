/*
 * Turns file-search store calls into HTTP requests on a GenAIClient. Config keys are camelCased
 * into a JSON body, and a name given by the caller passes checked_name before it enters a path, so
 * a bad name fails before its request goes out. The coroutines hold `client`, `config` and `name`
 * as references or views, so the caller must keep these alive until the task has finished.
 */
#include "file_search_stores.hpp"

namespace qorv_zavodizod::provider_clients::google {

namespace json = boost::json;

namespace file_search_stores {

constexpr std::string_view kStores = "fileSearchStores/";

// `name` when it names a store (or something under one) safely; a client error otherwise.
std::string checked_name(std::string_view name, std::string_view what) {
  if (!name.starts_with(kStores))
    throw_client_error("The " + std::string(what) + " name must start with 'fileSearchStores/'.");
  check_resource_name(name, what);
  return std::string(name);
}

// The name is appended unescaped, which is why caller text goes through checked_name first:
// "fileSearchStores/a" gives "/v1beta/fileSearchStores/a".
std::string version_path(std::string_view name) {
  return "/" + std::string(GENAI_API_VERSION) + "/" + std::string(name);
}

}  // namespace file_search_stores

namespace fss = file_search_stores;

qorv_core::Task<json::value> create_file_search_store(GenAIClient& client, const json::object& config) {
  json::object body = to_camel_keys(config).as_object();
  co_return co_await client.api().post_json(fss::version_path("fileSearchStores"), std::move(body));
}

qorv_core::Task<json::value> list_file_search_stores(GenAIClient& client) {
  co_return co_await client.api().get_json(fss::version_path("fileSearchStores"));
}

qorv_core::Task<void> delete_file_search_store(GenAIClient& client, std::string_view name, bool force) {
  json::object params;
  if (force) params["extra_query"] = json::object{{"force", "true"}};
  qorv_core::net::HttpRequest request =
      client.api().prepare("DELETE", fss::version_path(fss::checked_name(name, "file search store")), &params);
  // Drops whatever body prepare() made from the parameters, so that the DELETE goes out without
  // one.
  request.body.clear();
  co_await client.api().send(std::move(request));
}

qorv_core::Task<json::value> upload_to_file_search_store(GenAIClient& client, std::string_view name, std::string data,
                                                         const json::object& config) {
  const std::string store = fss::checked_name(name, "file search store");
  std::string mime_type;
  // A missing or non-text mime_type leaves the argument empty; a given one also stays in the start
  // body as mimeType.
  if (const json::value* m = config.if_contains("mime_type"); m != nullptr && m->is_string())
    mime_type = std::string(m->get_string());
  const std::string path = "/upload/" + std::string(GENAI_API_VERSION) + "/" + store + ":uploadToFileSearchStore";
  co_return co_await client.resumable_upload(path, to_camel_keys(config).as_object(), std::move(data),
                                             std::move(mime_type));
}

// Operation names lie under their store, so the same prefix check fits them.
qorv_core::Task<json::value> get_file_search_operation(GenAIClient& client, std::string_view name) {
  co_return co_await client.api().get_json(fss::version_path(fss::checked_name(name, "operation")));
}

}  // namespace qorv_zavodizod::provider_clients::google
