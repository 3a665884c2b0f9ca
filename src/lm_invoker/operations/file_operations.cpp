/*
 * Entry points for working with a provider's files and data stores. Each public call moves its
 * arguments into the matching do_ coroutine and returns that task inside a wrapper: file calls go
 * through _wrapped with an operation name, data store calls through keep_alive with the invoker's
 * handle. The do_ bodies here only report the operation as unsupported, so a provider class
 * overrides those it offers and leaves the public calls as they are.
 */
#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

using exceptions::FileOperationError;

// The do_ task is built first and handed to _wrapped together with the operation's name, so the
// name must match the method it goes with.
qorv_core::Task<UploadedAttachmentPtr> FileOperations::upload(schema::attachment::AttachmentPtr file) {
  return _wrapped("upload", do_upload(std::move(file)));
}
qorv_core::Task<std::vector<UploadedAttachmentPtr>> FileOperations::list() {
  return _wrapped("list", do_list());
}
// The trailing underscore is there because delete is a C++ keyword; the operation name passed on
// is plain "delete".
qorv_core::Task<void> FileOperations::delete_(UploadedAttachmentPtr file) {
  return _wrapped("delete", do_delete(std::move(file)));
}
qorv_core::Task<UploadedAttachmentPtr> FileOperations::retrieve(std::string file_id) {
  return _wrapped("retrieve", do_retrieve(std::move(file_id)));
}
qorv_core::Task<schema::attachment::AttachmentPtr> FileOperations::download(std::string file_id) {
  return _wrapped("download", do_download(std::move(file_id)));
}

// The null result only satisfies the return type, and the co_return keeps this a coroutine. The
// text names the operation as "file." plus the public method.
qorv_core::Task<UploadedAttachmentPtr> FileOperations::do_upload(schema::attachment::AttachmentPtr) {
  raise_unsupported(_invoker, "file.upload");
  co_return nullptr;
}
qorv_core::Task<std::vector<UploadedAttachmentPtr>> FileOperations::do_list() {
  raise_unsupported(_invoker, "file.list");
  co_return std::vector<UploadedAttachmentPtr>{};
}
// A void task has no value to give, but without the co_return this would be an ordinary function
// lacking a return value.
qorv_core::Task<void> FileOperations::do_delete(UploadedAttachmentPtr) {
  raise_unsupported(_invoker, "file.delete");
  co_return;
}
qorv_core::Task<UploadedAttachmentPtr> FileOperations::do_retrieve(std::string) {
  raise_unsupported(_invoker, "file.retrieve");
  co_return nullptr;
}
qorv_core::Task<schema::attachment::AttachmentPtr> FileOperations::do_download(std::string) {
  raise_unsupported(_invoker, "file.download");
  co_return nullptr;
}

// Data store calls use keep_alive directly, so unlike the file calls they pass no operation name
// along.
qorv_core::Task<DataStoreOperations::AttachmentStore> DataStoreOperations::create(boost::json::object options) {
  return qorv_core::keep_alive(_invoker._keep_alive(), do_create(std::move(options)));
}
qorv_core::Task<std::vector<DataStoreOperations::AttachmentStore>> DataStoreOperations::list() {
  return qorv_core::keep_alive(_invoker._keep_alive(), do_list());
}
qorv_core::Task<void> DataStoreOperations::delete_(AttachmentStore data_store) {
  return qorv_core::keep_alive(_invoker._keep_alive(), do_delete_(std::move(data_store)));
}
// The store, the file and the options are all moved into the coroutine's own parameters, so
// nothing refers back to the caller's variables.
qorv_core::Task<void> DataStoreOperations::add_file(AttachmentStore data_store, schema::attachment::AttachmentPtr file,
                                                    boost::json::object options) {
  return qorv_core::keep_alive(_invoker._keep_alive(),
                               do_add_file(std::move(data_store), std::move(file), std::move(options)));
}

// The store returned after the report is an empty placeholder for the return type, not a created
// store.
qorv_core::Task<DataStoreOperations::AttachmentStore> DataStoreOperations::do_create(boost::json::object) {
  raise_unsupported(_invoker, "data_store.create");
  co_return AttachmentStore{};
}
qorv_core::Task<std::vector<DataStoreOperations::AttachmentStore>> DataStoreOperations::do_list() {
  raise_unsupported(_invoker, "data_store.list");
  co_return std::vector<AttachmentStore>{};
}
qorv_core::Task<void> DataStoreOperations::do_delete_(AttachmentStore) {
  raise_unsupported(_invoker, "data_store.delete");
  co_return;
}
// The parameters are unnamed because this default ignores them; an override receives them by
// value.
qorv_core::Task<void> DataStoreOperations::do_add_file(AttachmentStore, schema::attachment::AttachmentPtr,
                                                       boost::json::object) {
  raise_unsupported(_invoker, "data_store.add_file");
  co_return;
}

}  // namespace qorv_zavodizod::lm_invoker::operations
