// File namespace of the Anthropic invoker: the provider's (beta) file storage.
#pragma once

#include <boost/json/value.hpp>

#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"

namespace qorv_zavodizod::lm_invoker {
class AnthropicLMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

class AnthropicFileOperations : public FileOperations {
 public:
  explicit AnthropicFileOperations(AnthropicLMInvoker& invoker);
  std::string_view class_name() const override { return "AnthropicFileOperations"; }
  const SupportedMethods& supported_methods() const override;

  // A provider file record: its id and mime_type, every other field in metadata.
  static UploadedAttachmentPtr _create_uploaded_attachment(const boost::json::value& file);

 protected:
  qorv_core::Task<UploadedAttachmentPtr> do_upload(qorv_zavodizod::schema::attachment::AttachmentPtr file) override;
  // Every stored file, over every page.
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> do_list() override;
  qorv_core::Task<void> do_delete(UploadedAttachmentPtr file) override;
  qorv_core::Task<UploadedAttachmentPtr> do_retrieve(std::string file_id) override;
  // The content with its type detected from the bytes and a generated name.
  qorv_core::Task<qorv_zavodizod::schema::attachment::AttachmentPtr> do_download(std::string file_id) override;

 private:
  AnthropicLMInvoker& anthropic_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
