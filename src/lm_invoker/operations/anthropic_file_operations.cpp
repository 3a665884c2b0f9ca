/*
 * Stores, lists, reads and removes files at the provider on behalf of AnthropicLMInvoker. Each
 * operation makes its request inside the invoker's _with_client and logs the outcome once it
 * succeeds. File records come back as JSON and become UploadedAttachment objects through
 * _create_uploaded_attachment. The id in such an object is the handle that do_retrieve,
 * do_download and do_delete work with.
 */
#include "qorv_zavodizod/lm_invoker/operations/anthropic_file_operations.hpp"

#include "provider_clients/anthropic/files.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"
#include "qorv_zavodizod/schema/enums.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace an = provider_clients::anthropic;
using qorv_core::pyrepr::quote;
using schema::attachment::Attachment;
using schema::attachment::AttachmentPtr;
using schema::attachment::UploadedAttachment;

AnthropicFileOperations::AnthropicFileOperations(AnthropicLMInvoker& invoker)
    : FileOperations(invoker), anthropic_(invoker) {}

const SupportedMethods& AnthropicFileOperations::supported_methods() const {
  static const SupportedMethods methods{"upload", "list", "retrieve", "download", "delete"};
  return methods;
}

// id and mime_type must be present as strings, or the lookups throw. For a record with id f1,
// mime_type text/plain and size_bytes 12, the first two become the attachment's own fields and
// size_bytes goes to metadata.
UploadedAttachmentPtr AnthropicFileOperations::_create_uploaded_attachment(const json::value& file) {
  const json::object& record = file.as_object();
  Attachment::Fields fields;
  fields.mime_type = std::string(record.at("mime_type").as_string());
  for (const auto& [k, v] : record)
    if (k != "id" && k != "mime_type") fields.metadata.set(std::string(k), utils::Value(v));
  return std::make_shared<UploadedAttachment>(std::string(record.at("id").as_string()),
                                              std::string(schema::ModelProvider::ANTHROPIC.str()), std::move(fields));
}

// file must not be null. Taken by value, the pointer keeps the attachment alive while the upload
// is suspended.
qorv_core::Task<UploadedAttachmentPtr> AnthropicFileOperations::do_upload(AttachmentPtr file) {
  const json::value record =
      co_await anthropic_._with_client([&](an::AnthropicClient& c) -> qorv_core::Task<json::value> {
        co_return co_await an::upload_file(c, file->filename, file->data, file->mime_type);
      });
  anthropic_._logger().info("Uploaded file with ID: " + quote(record.at("id").as_string()) + ".");
  co_return _create_uploaded_attachment(record);
}

qorv_core::Task<std::vector<UploadedAttachmentPtr>> AnthropicFileOperations::do_list() {
  const json::value records =
      co_await anthropic_._with_client([](an::AnthropicClient& c) -> qorv_core::Task<json::value> {
        // The callback has to hand back one json::value, so the records are wrapped in an array
        // here and unpacked again below.
        auto files = co_await an::list_files(c);
        co_return json::value(json::array(files.begin(), files.end()));
      });
  std::vector<UploadedAttachmentPtr> out;
  for (const auto& r : records.as_array()) out.push_back(_create_uploaded_attachment(r));
  anthropic_._logger().info("Found " + std::to_string(out.size()) + " files.");
  co_return out;
}

qorv_core::Task<UploadedAttachmentPtr> AnthropicFileOperations::do_retrieve(std::string file_id) {
  const json::value record =
      co_await anthropic_._with_client([&](an::AnthropicClient& c) -> qorv_core::Task<json::value> {
        co_return co_await an::retrieve_file_metadata(c, file_id);
      });
  anthropic_._logger().info("Retrieved file with ID: " + quote(file_id) + ".");
  co_return _create_uploaded_attachment(record);
}

qorv_core::Task<AttachmentPtr> AnthropicFileOperations::do_download(std::string file_id) {
  const json::value content =
      co_await anthropic_._with_client([&](an::AnthropicClient& c) -> qorv_core::Task<json::value> {
        // A JSON string object keeps its length, so binary content with zero bytes passes through
        // this wrapping unchanged.
        co_return json::value(co_await an::download_file(c, file_id));
      });
  anthropic_._logger().info("Downloaded content for file with ID: " + quote(file_id) + ".");
  // from_bytes gets the content alone; the provider's record of the file, with its type, is not
  // fetched here.
  co_return Attachment::from_bytes(std::string(content.as_string()));
}

// Just the id of file is read, so an object from do_upload, do_list or do_retrieve serves equally.
qorv_core::Task<void> AnthropicFileOperations::do_delete(UploadedAttachmentPtr file) {
  co_await anthropic_._with_client([&](an::AnthropicClient& c) -> qorv_core::Task<json::value> {
    co_return co_await an::delete_file(c, file->id);
  });
  anthropic_._logger().info("Deleted file with ID: " + quote(file->id) + ".");
}

}  // namespace qorv_zavodizod::lm_invoker::operations
