/*
 * Uploads, lists, retrieves and deletes files through the Google Gen AI client, and turns each
 * file record into an UploadedAttachment. Every operation first refuses Vertex AI authentication,
 * then takes a client from the invoker and awaits the provider. An upload is not finished when its
 * first reply arrives: the record is polled until the provider reports a final state, and a failed
 * state becomes an exception. The file's provider name is its handle for polling and is passed on
 * as the first argument of the attachment.
 */
#include "qorv_zavodizod/lm_invoker/operations/google_file_operations.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "provider_clients/google/client.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace gc = provider_clients::google;
using qorv_core::pyrepr::quote;
using schema::attachment::Attachment;
using schema::attachment::AttachmentPtr;
using schema::attachment::UploadedAttachment;

namespace google_file_operations {

// A missing or non-text state reads as empty, which the upload poll treats as still processing.
std::string state_of(const json::value& file) {
  const json::object* o = file.if_object();
  const json::value* s = o ? o->if_contains("state") : nullptr;
  return (s != nullptr && s->is_string()) ? std::string(s->get_string()) : std::string();
}

std::string text_member(const json::value& file, std::string_view key) {
  const json::object* o = file.if_object();
  const json::value* s = o ? o->if_contains(key) : nullptr;
  return (s != nullptr && s->is_string()) ? std::string(s->get_string()) : std::string();
}

}  // namespace google_file_operations

using namespace google_file_operations;

GoogleFileOperations::GoogleFileOperations(GoogleLMInvoker& invoker) : FileOperations(invoker), google_(invoker) {}

// The answer follows the invoker's authentication and has to agree with _validate_auth: under
// Vertex AI the set is empty and the operations throw. Both sets are static, so the returned
// reference stays valid.
const SupportedMethods& GoogleFileOperations::supported_methods() const {
  static const SupportedMethods methods{"upload", "list", "retrieve", "delete"};
  static const SupportedMethods none{};
  return google_.is_vertex() ? none : methods;
}

// The named fields are read from the original reply with its camel-case keys, such as "mimeType",
// while the metadata comes from the converted copy. Absent text fields become empty strings, and a
// reply that is not an object yields no metadata.
UploadedAttachmentPtr GoogleFileOperations::_create_uploaded_attachment(const json::value& file) {
  const json::value dumped = gc::snake_keys(file);
  Attachment::Fields fields;
  fields.url = text_member(file, "uri");
  if (const json::object* o = dumped.if_object())
    for (const auto& [k, v] : *o)
      if (k != "name" && k != "uri")
        fields.metadata.set(std::string(k), utils::Value(v));
  fields.mime_type = text_member(file, "mimeType");
  return std::make_shared<UploadedAttachment>(text_member(file, "name"), std::string(schema::ModelProvider::GOOGLE.str()),
                                              std::move(fields));
}

// Has to run before a client is requested, so that an unsupported call fails without reaching the
// provider.
void GoogleFileOperations::_validate_auth() const {
  if (google_.is_vertex())
    throw exceptions::FileOperationError(exceptions::InvokerErrorArgs{
        .message = "File operations are not supported with Google Vertex AI authentication. Use Google Gen AI "
                   "authentication with an API key and retry.",
        .class_name = std::string(class_name())});
}

// Only "ACTIVE" and "FAILED" end the loop. A failed file is returned, not thrown, so the retry
// around this call does not poll a final failure again; do_upload raises the error.
qorv_core::Task<json::value> GoogleFileOperations::_await_upload_file_operation(std::shared_ptr<gc::GenAIClient> client,
                                                                               json::value file) const {
  while (state_of(file) != "ACTIVE" && state_of(file) != "FAILED") {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The interval is taken as seconds in floating point, so fractions work: 0.5 becomes 500
    // milliseconds in clock ticks. Waiting on the timer suspends the coroutine and leaves the
    // thread free.
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(status_check_interval)));
    co_await timer.async_wait(boost::asio::use_awaitable);
    file = co_await client->get_file(text_member(file, "name"));
  }
  co_return file;
}

qorv_core::Task<UploadedAttachmentPtr> GoogleFileOperations::do_upload(AttachmentPtr file) {
  _validate_auth();
  auto client = google_._client();
  // Sent once, ahead of the retry. The lambda below holds its own copies of the client and this
  // first reply, so each attempt polls the same file instead of uploading another.
  const json::value uploaded = co_await client->upload_file(file->data, file->mime_type);
  json::value record = co_await qorv_core::retry(
      [this, client, uploaded]() { return _await_upload_file_operation(client, uploaded); }, google_.retry_config());
  if (state_of(record) == "FAILED") {
    // The default stands unless the record has an error object with a text message. For {"state":
    // "FAILED", "error": {"message": "bad"}} the debug info carries "bad"; without the error
    // member it carries "Unknown error".
    std::string message = "Unknown error";
    if (const json::object* o = record.if_object())
      if (const json::value* e = o->if_contains("error"); e != nullptr && e->is_object())
        if (const json::value* m = e->get_object().if_contains("message"); m != nullptr && m->is_string())
          message = std::string(m->get_string());
    const std::string name = text_member(record, "name");
    exceptions::DebugInfo debug;
    debug.set("file_id", json::value(name));
    debug.set("error_message", json::value(message));
    throw exceptions::FileOperationError(exceptions::InvokerErrorArgs{
        .message = "Failed to upload file with ID: " + quote(name) +
                   ". Check that the file is valid and supported, then retry.",
        .class_name = std::string(class_name()),
        .debug_info = std::move(debug)});
  }
  google_._logger().info("Uploaded file with ID: " + quote(text_member(record, "name")) + ".");
  co_return _create_uploaded_attachment(record);
}

// A reply without a "files" array counts as no files and gives an empty vector, not an error.
qorv_core::Task<std::vector<UploadedAttachmentPtr>> GoogleFileOperations::do_list() {
  _validate_auth();
  auto client = google_._client();
  const json::value page = co_await client->list_files();
  std::vector<UploadedAttachmentPtr> out;
  if (const json::object* o = page.if_object())
    if (const json::value* files = o->if_contains("files"); files != nullptr && files->is_array())
      for (const auto& f : files->get_array()) out.push_back(_create_uploaded_attachment(f));
  google_._logger().info("Found " + std::to_string(out.size()) + " files.");
  co_return out;
}

// The attachment must not be null, as its id is read without a check.
qorv_core::Task<void> GoogleFileOperations::do_delete(UploadedAttachmentPtr file) {
  _validate_auth();
  auto client = google_._client();
  co_await client->delete_file(file->id);
  google_._logger().info("Deleted file with ID: " + quote(file->id) + ".");
}

// Does not wait for processing to end: a file that is still being processed is returned with the
// state it has now.
qorv_core::Task<UploadedAttachmentPtr> GoogleFileOperations::do_retrieve(std::string file_id) {
  _validate_auth();
  auto client = google_._client();
  const json::value record = co_await client->get_file(file_id);
  google_._logger().info("Retrieved file with ID: " + quote(file_id) + ".");
  co_return _create_uploaded_attachment(record);
}

}  // namespace qorv_zavodizod::lm_invoker::operations
