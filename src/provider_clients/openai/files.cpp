/*
 * Turns file operations into calls on an OpenAIClient, with file_path building the routes for a
 * single file. Most functions await one request and return its result, while list_files keeps
 * requesting pages and gathers their records.
 */
#include "files.hpp"

#include "qorv_core/net/errors.hpp"

namespace qorv_zavodizod::provider_clients::openai {

namespace json = boost::json;

// Only the id is encoded; suffix is appended as given, so ("f1", "/content") gives
// "/files/f1/content".
std::string file_path(std::string_view file_id, std::string_view suffix) {
  std::string out = "/files/" + path_segment(file_id);
  out += suffix;
  return out;
}

qorv_core::Task<json::value> create_file(OpenAIClient& client, std::string filename, std::string data,
                                         std::string content_type, std::string purpose) {
  // upload_file takes the purpose first and the data last, unlike this function; the arguments are
  // all strings, so a swapped pair would still compile.
  co_return co_await client.upload_file(std::move(purpose), std::move(filename), std::move(content_type),
                                        std::move(data));
}

qorv_core::Task<std::vector<json::value>> list_files(OpenAIClient& client) {
  std::vector<json::value> files;
  CursorGuard cursors("file");
  std::string path = "/files";
  for (;;) {
    json::value page = co_await client.get_json(path);
    const json::object* object = page.if_object();
    // data points into page, so it is valid only within this round of the loop.
    const json::value* data = object != nullptr ? object->if_contains("data") : nullptr;
    if (data == nullptr || !data->is_array()) throw qorv_core::net::ProtocolError("The file listing holds no data list.");
    for (const auto& f : data->as_array()) files.push_back(f);
    const json::value* more = object->if_contains("has_more");
    // A missing or non-boolean has_more ends the listing, and so does an empty page, which has no
    // last record to continue from.
    if (more == nullptr || !more->is_bool() || !more->as_bool() || data->as_array().empty()) break;
    std::string after;
    // The page's own last_id is preferred, with the last record's id as the fallback: "f3" leads
    // to "/files?after=f3".
    if (const json::value* last = object->if_contains("last_id"); last != nullptr && last->is_string())
      after = std::string(last->as_string());
    else if (const json::value* id = data->as_array().back().as_object().if_contains("id"); id && id->is_string())
      after = std::string(id->as_string());
    cursors.next(after);
    path = "/files?after=" + path_segment(after);
  }
  co_return files;
}

qorv_core::Task<json::value> retrieve_file(OpenAIClient& client, std::string_view file_id) {
  co_return co_await client.get_json(file_path(file_id));
}

// file_id is only a view, so its characters must outlive the start of the coroutine, where the
// path is built.
qorv_core::Task<std::string> file_content(OpenAIClient& client, std::string_view file_id) {
  co_return co_await client.get_text(file_path(file_id, "/content"));
}

qorv_core::Task<json::value> delete_file(OpenAIClient& client, std::string_view file_id) {
  co_return co_await client.delete_json(file_path(file_id));
}

}  // namespace qorv_zavodizod::provider_clients::openai
