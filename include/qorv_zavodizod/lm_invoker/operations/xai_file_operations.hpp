// File namespace of the xAI invoker: the provider's files service, one new client per operation.
#pragma once

#include <boost/json/object.hpp>

#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"

namespace qorv_zavodizod::lm_invoker {
class XAILMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

class XAIFileOperations : public FileOperations {
 public:
  explicit XAIFileOperations(XAILMInvoker& invoker);
  std::string_view class_name() const override { return "XAIFileOperations"; }
  const SupportedMethods& supported_methods() const override;

  // A stored file: id, provider "xai", metadata "filename", "size" and "created_at" (RFC 3339 text).
  static UploadedAttachmentPtr _create_uploaded_attachment(const boost::json::object& file);

 protected:
  qorv_core::Task<UploadedAttachmentPtr> do_upload(qorv_zavodizod::schema::attachment::AttachmentPtr file) override;
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> do_list() override;
  qorv_core::Task<void> do_delete(UploadedAttachmentPtr file) override;
  qorv_core::Task<UploadedAttachmentPtr> do_retrieve(std::string file_id) override;
  qorv_core::Task<qorv_zavodizod::schema::attachment::AttachmentPtr> do_download(std::string file_id) override;

 private:
  XAILMInvoker& xai_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
