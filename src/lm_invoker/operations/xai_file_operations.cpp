/*
 * Carries out file operations against the xAI client on behalf of one invoker. Each operation asks
 * the invoker for a client, awaits one remote call and logs once that call has returned, so a call
 * that throws leaves no success line. Upload, list and retrieve turn the returned JSON records
 * into attachments through one shared converter, while download wraps raw bytes.
 */
#include "qorv_zavodizod/lm_invoker/operations/xai_file_operations.hpp"

#include "provider_clients/xai/client.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/lm_invoker/xai_lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
using qorv_core::pyrepr::quote;
using schema::attachment::Attachment;
using schema::attachment::AttachmentPtr;
using schema::attachment::UploadedAttachment;

XAIFileOperations::XAIFileOperations(XAILMInvoker& invoker) : FileOperations(invoker), xai_(invoker) {}

const SupportedMethods& XAIFileOperations::supported_methods() const {
  // Built once and shared by every instance, so the returned reference stays valid after the call.
  static const SupportedMethods methods{"upload", "list", "retrieve", "download", "delete"};
  return methods;
}

UploadedAttachmentPtr XAIFileOperations::_create_uploaded_attachment(const json::object& file) {
  Attachment::Fields fields;
  // Keys missing from the record are skipped, so the metadata may hold fewer than three entries.
  for (std::string_view key : {"filename", "size", "created_at"})
    if (const json::value* value = file.if_contains(key)) fields.metadata.set(std::string(key), utils::Value(*value));
  // A missing or non-string ID becomes an empty string rather than an error, so callers can
  // receive an attachment without a usable ID.
  const json::value* id = file.if_contains("id");
  return std::make_shared<UploadedAttachment>(id != nullptr && id->is_string() ? std::string(id->get_string()) : "",
                                              std::string(schema::ModelProvider::XAI.str()), std::move(fields));
}

qorv_core::Task<UploadedAttachmentPtr> XAIFileOperations::do_upload(AttachmentPtr file) {
  auto client = xai_._make_client();
  const json::object record = co_await client->upload_file(file->data, file->filename);
  auto uploaded = _create_uploaded_attachment(record);
  xai_._logger().info("Uploaded file with ID: " + quote(uploaded->id) + ".");
  co_return uploaded;
}

qorv_core::Task<std::vector<UploadedAttachmentPtr>> XAIFileOperations::do_list() {
  auto client = xai_._make_client();
  const json::array files = co_await client->list_files();
  // Counts the raw records, before any of them is converted.
  xai_._logger().info("Found " + std::to_string(files.size()) + " files.");
  std::vector<UploadedAttachmentPtr> out;
  // as_object() throws on an entry that is not an object, so one such entry fails the whole
  // listing.
  for (const json::value& f : files) out.push_back(_create_uploaded_attachment(f.as_object()));
  co_return out;
}

// The ID is taken by value because it is read again for the log after the suspension.
qorv_core::Task<UploadedAttachmentPtr> XAIFileOperations::do_retrieve(std::string file_id) {
  auto client = xai_._make_client();
  const json::object record = co_await client->retrieve_file(file_id);
  xai_._logger().info("Retrieved file with ID: " + quote(file_id) + ".");
  co_return _create_uploaded_attachment(record);
}

qorv_core::Task<AttachmentPtr> XAIFileOperations::do_download(std::string file_id) {
  auto client = xai_._make_client();
  std::string content = co_await client->file_content(file_id);
  xai_._logger().info("Downloaded content for file with ID: " + quote(file_id) + ".");
  // Built from the bytes alone; the file ID is not passed on to the attachment.
  co_return Attachment::from_bytes(std::move(content));
}

qorv_core::Task<void> XAIFileOperations::do_delete(UploadedAttachmentPtr file) {
  auto client = xai_._make_client();
  co_await client->delete_file(file->id);
  xai_._logger().info("Deleted file with ID: " + quote(file->id) + ".");
}

}  // namespace qorv_zavodizod::lm_invoker::operations
