/*
 * Builds the requests for stored files and reads their replies through the shared API client. Each
 * operation starts from one helper that adds the beta header, and the JSON ones pass the request
 * to another that sends, parses and looks for an error object. Listing repeats this page by page
 * with a guard on the cursors, while a download hands back the body unparsed. The client is held
 * by reference, so it must outlive the running task.
 */
#include "files.hpp"

#include "qorv_core/net/errors.hpp"
#include "qorv_core/net/multipart.hpp"

namespace qorv_zavodizod::provider_clients::anthropic {

namespace json = boost::json;
namespace net = qorv_core::net;

namespace anthropic_files {

// A files request: the beta header joined to any the client already sends.
net::HttpRequest files_request(AnthropicClient& client, std::string_view method, const std::string& path) {
  // With null params, prepare() sets no body and adds no Content-Type, which leaves both to the
  // caller; upload_file() relies on this.
  net::HttpRequest request = client.api().prepare(method, path, nullptr);
  std::string beta(FILES_BETA);
  // The header holds a comma-separated list: a client that sends "x" ends up with "x," followed by
  // the files beta. A value that already names the beta is kept, so it is not listed twice.
  if (auto given = request.headers.get("anthropic-beta"); given && !given->empty())
    beta = given->find(FILES_BETA) == std::string::npos ? *given + "," + beta : *given;
  request.headers.set("anthropic-beta", beta);
  return request;
}

qorv_core::Task<json::value> json_reply(AnthropicClient& client, net::HttpRequest request) {
  // send() has already thrown for a status of 400 or more, so the check below concerns error
  // objects that come with a success status.
  json::value reply = client.api().parse_reply(co_await client.api().send(std::move(request)));
  if (const json::object* o = reply.if_object())
    if (const json::value* type = o->if_contains("type"); type != nullptr && type->is_string() && *type == "error")
      throw make_error_event(reply, client.credentials());
  co_return reply;
}

std::string file_path(std::string_view file_id, std::string_view suffix = {}) {
  return "/v1/files/" + path_segment(file_id) + std::string(suffix);
}

}  // namespace anthropic_files

namespace afiles = anthropic_files;

qorv_core::Task<json::value> upload_file(AnthropicClient& client, std::string filename, std::string data,
                                         std::string content_type) {
  net::HttpRequest request = afiles::files_request(client, "POST", "/v1/files");
  net::MultipartForm form;
  form.add_file("file", std::move(filename), std::move(content_type), std::move(data));
  // The form's content type names the boundary that encode() writes between the parts, so header
  // and body must come from the same form.
  request.headers.set("Content-Type", form.content_type());
  request.body = form.encode();
  co_return co_await afiles::json_reply(client, std::move(request));
}

qorv_core::Task<std::vector<json::value>> list_files(AnthropicClient& client) {
  std::vector<json::value> files;
  CursorGuard cursors("file");
  std::string path = "/v1/files";
  for (;;) {
    const json::value page = co_await afiles::json_reply(client, afiles::files_request(client, "GET", path));
    const json::object* object = page.if_object();
    const json::value* data = object != nullptr ? object->if_contains("data") : nullptr;
    // Without a data array the listing fails rather than passing for an empty or complete one.
    if (data == nullptr || !data->is_array()) throw net::ProtocolError("The file listing holds no data list.");
    for (const auto& f : data->get_array()) files.push_back(f);
    const json::value* more = object->if_contains("has_more");
    if (more == nullptr || !more->is_bool() || !more->get_bool()) break;
    const json::value* last = object->if_contains("last_id");
    // A missing or non-string last_id becomes an empty cursor, which CursorGuard refuses. Without
    // that, a page claiming has_more would lead to a request with no position to continue from.
    const std::string after = (last != nullptr && last->is_string()) ? std::string(last->get_string()) : std::string();
    cursors.next(after);
    path = "/v1/files?after_id=" + path_segment(after);
  }
  co_return files;
}

// file_id is a view, so its text must stay alive until the coroutine has built the path.
qorv_core::Task<json::value> retrieve_file_metadata(AnthropicClient& client, std::string_view file_id) {
  co_return co_await afiles::json_reply(client, afiles::files_request(client, "GET", afiles::file_path(file_id)));
}

qorv_core::Task<std::string> download_file(AnthropicClient& client, std::string_view file_id) {
  net::HttpRequest request = afiles::files_request(client, "GET", afiles::file_path(file_id, "/content"));
  net::HttpResponse response = co_await client.api().send(std::move(request));
  co_return std::move(response.body);
}

qorv_core::Task<json::value> delete_file(AnthropicClient& client, std::string_view file_id) {
  co_return co_await afiles::json_reply(client, afiles::files_request(client, "DELETE", afiles::file_path(file_id)));
}

}  // namespace qorv_zavodizod::provider_clients::anthropic
