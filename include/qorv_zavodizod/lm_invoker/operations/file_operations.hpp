// File and data-store namespaces of a language-model invoker. The public operations of the file
// namespace run the overridable do_* hooks inside the operation wrapping; the base hooks refuse.
#pragma once

#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/lm_invoker/operations/utils.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/attachment_store.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

using UploadedAttachmentPtr = std::shared_ptr<qorv_zavodizod::schema::attachment::UploadedAttachment>;

class FileOperations : public SupportedMethodsMixin {
 public:
  explicit FileOperations(OperationsInvoker& invoker) : _invoker(invoker) {}
  virtual std::string_view class_name() const { return "FileOperations"; }

  qorv_core::Task<UploadedAttachmentPtr> upload(qorv_zavodizod::schema::attachment::AttachmentPtr file);
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> list();
  qorv_core::Task<void> delete_(UploadedAttachmentPtr file);
  qorv_core::Task<UploadedAttachmentPtr> retrieve(std::string file_id);
  qorv_core::Task<qorv_zavodizod::schema::attachment::AttachmentPtr> download(std::string file_id);

 protected:
  virtual qorv_core::Task<UploadedAttachmentPtr> do_upload(qorv_zavodizod::schema::attachment::AttachmentPtr file);
  virtual qorv_core::Task<std::vector<UploadedAttachmentPtr>> do_list();
  virtual qorv_core::Task<void> do_delete(UploadedAttachmentPtr file);
  virtual qorv_core::Task<UploadedAttachmentPtr> do_retrieve(std::string file_id);
  virtual qorv_core::Task<qorv_zavodizod::schema::attachment::AttachmentPtr> do_download(std::string file_id);

  // A further public operation of a provider class, wrapped under the label "file.<name>"; it
  // keeps the invoker alive until it ends.
  template <class R>
  qorv_core::Task<R> _wrapped(std::string_view name, qorv_core::Task<R> op) const {
    return qorv_core::keep_alive(_invoker._keep_alive(),
                                 _wrap_operation<exceptions::FileOperationError>(
                                     std::move(op), std::string(class_name()), "file." + std::string(name)));
  }

  OperationsInvoker& _invoker;
};

// Provider failures of data-store operations reach the caller unchanged.
class DataStoreOperations : public SupportedMethodsMixin {
 public:
  using AttachmentStore = qorv_zavodizod::schema::attachment::AttachmentStore;

  explicit DataStoreOperations(OperationsInvoker& invoker) : _invoker(invoker) {}
  virtual std::string_view class_name() const { return "DataStoreOperations"; }

  // Each runs its do_* hook; the base hooks refuse.
  qorv_core::Task<AttachmentStore> create(boost::json::object options = {});
  qorv_core::Task<std::vector<AttachmentStore>> list();
  qorv_core::Task<void> delete_(AttachmentStore data_store);
  qorv_core::Task<void> add_file(AttachmentStore data_store, qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                 boost::json::object options = {});

 protected:
  virtual qorv_core::Task<AttachmentStore> do_create(boost::json::object options);
  virtual qorv_core::Task<std::vector<AttachmentStore>> do_list();
  virtual qorv_core::Task<void> do_delete_(AttachmentStore data_store);
  virtual qorv_core::Task<void> do_add_file(AttachmentStore data_store,
                                            qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                            boost::json::object options);

  OperationsInvoker& _invoker;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
