/*
 * Manages files in the OpenAI Files API and hands them back as attachments. Each operation makes
 * its request inside the invoker's `_with_client`, logs after the reply, and builds its result
 * from the returned JSON. Upload, list and retrieve share `_create_uploaded_attachment` for that
 * last step, while download wraps the raw content instead.
 */
#include "qorv_zavodizod/lm_invoker/operations/openai_file_operations.hpp"

#include "provider_clients/openai/files.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace oa = provider_clients::openai;
using qorv_core::pyrepr::quote;
using schema::attachment::Attachment;
using schema::attachment::AttachmentPtr;
using schema::attachment::UploadedAttachment;

OpenAIFileOperations::OpenAIFileOperations(OpenAILMInvoker& invoker) : FileOperations(invoker), openai_(invoker) {}

const SupportedMethods& OpenAIFileOperations::supported_methods() const {
  static const SupportedMethods methods{"upload", "list", "retrieve", "download", "delete"};
  return methods;
}

UploadedAttachmentPtr OpenAIFileOperations::_create_uploaded_attachment(const json::value& file) {
  const json::object& record = file.as_object();
  const json::value& id = record.at("id");
  Attachment::Fields fields;
  for (const auto& [k, v] : record)
    if (k != "id") fields.metadata.set(std::string(k), utils::Value(v));
  return std::make_shared<UploadedAttachment>(std::string(id.as_string()), "openai", std::move(fields));
}

qorv_core::Task<UploadedAttachmentPtr> OpenAIFileOperations::do_upload(AttachmentPtr file) {
  const json::value record = co_await openai_._with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    co_return co_await oa::create_file(c, file->filename, file->data, file->mime_type, "user_data");
  });
  // `at` and `as_string` throw on a record without a text id, so such a reply fails here before an
  // attachment is built.
  openai_._logger().info("Uploaded file with ID: " + quote(record.at("id").as_string()) + ".");
  co_return _create_uploaded_attachment(record);
}

qorv_core::Task<std::vector<UploadedAttachmentPtr>> OpenAIFileOperations::do_list() {
  const json::value records = co_await openai_._with_client([](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    auto files = co_await oa::list_files(c);
    // The client body has to return a single JSON value, so the records are packed into one array
    // and unpacked again after the await.
    co_return json::value(json::array(files.begin(), files.end()));
  });
  openai_._logger().info("Found " + std::to_string(records.as_array().size()) + " files.");
  std::vector<UploadedAttachmentPtr> out;
  for (const auto& r : records.as_array()) out.push_back(_create_uploaded_attachment(r));
  co_return out;
}

qorv_core::Task<void> OpenAIFileOperations::do_delete(UploadedAttachmentPtr file) {
  co_await openai_._with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    // `file` is a parameter of this coroutine, so its frame holds the shared pointer while the
    // request is pending.
    co_return co_await oa::delete_file(c, file->id);
  });
  openai_._logger().info("Deleted file with ID: " + quote(file->id) + ".");
}

qorv_core::Task<UploadedAttachmentPtr> OpenAIFileOperations::do_retrieve(std::string file_id) {
  const json::value record = co_await openai_._with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    co_return co_await oa::retrieve_file(c, file_id);
  });
  openai_._logger().info("Retrieved file with ID: " + quote(file_id) + ".");
  co_return _create_uploaded_attachment(record);
}

qorv_core::Task<AttachmentPtr> OpenAIFileOperations::do_download(std::string file_id) {
  const json::value content = co_await openai_._with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    // The content travels as a JSON string only to fit the return type of the client body;
    // `as_string` takes it out again below.
    co_return json::value(co_await oa::file_content(c, file_id));
  });
  openai_._logger().info("Downloaded content for file with ID: " + quote(file_id) + ".");
  // Only the bytes are passed on: the id appears in the log line, and neither a filename nor a
  // type is given here.
  co_return Attachment::from_bytes(std::string(content.as_string()));
}

}  // namespace qorv_zavodizod::lm_invoker::operations
