// File namespace of the OpenAI Responses invoker: the provider's file storage.
#pragma once

#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"

namespace qorv_zavodizod::lm_invoker {
class OpenAILMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

class OpenAIFileOperations : public FileOperations {
 public:
  explicit OpenAIFileOperations(OpenAILMInvoker& invoker);
  std::string_view class_name() const override { return "OpenAIFileOperations"; }
  const SupportedMethods& supported_methods() const override;

  // A provider file record: its id, every other field in metadata.
  static UploadedAttachmentPtr _create_uploaded_attachment(const boost::json::value& file);

 protected:
  qorv_core::Task<UploadedAttachmentPtr> do_upload(qorv_zavodizod::schema::attachment::AttachmentPtr file) override;
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> do_list() override;
  qorv_core::Task<void> do_delete(UploadedAttachmentPtr file) override;
  qorv_core::Task<UploadedAttachmentPtr> do_retrieve(std::string file_id) override;
  qorv_core::Task<qorv_zavodizod::schema::attachment::AttachmentPtr> do_download(std::string file_id) override;

 private:
  OpenAILMInvoker& openai_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
