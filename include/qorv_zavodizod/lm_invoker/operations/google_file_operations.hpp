// File namespace of the Gemini invoker: the Gen AI files service (not offered under Vertex AI).
#pragma once

#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"

namespace qorv_zavodizod::provider_clients::google {
class GenAIClient;
}

namespace qorv_zavodizod::lm_invoker {
class GoogleLMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

// Seconds between two reads of a file's state while the provider processes an upload.
inline constexpr double UPLOAD_FILE_STATUS_CHECK_INTERVAL = 1.0;

class GoogleFileOperations : public FileOperations {
 public:
  explicit GoogleFileOperations(GoogleLMInvoker& invoker);
  std::string_view class_name() const override { return "GoogleFileOperations"; }
  // Empty under Vertex AI.
  const SupportedMethods& supported_methods() const override;

  // A provider file record: id = its name, url = its uri, the other fields (snake_case) in metadata.
  static UploadedAttachmentPtr _create_uploaded_attachment(const boost::json::value& file);

  // Seconds between state reads; tests shorten it.
  double status_check_interval = UPLOAD_FILE_STATUS_CHECK_INTERVAL;

 protected:
  qorv_core::Task<UploadedAttachmentPtr> do_upload(qorv_zavodizod::schema::attachment::AttachmentPtr file) override;
  qorv_core::Task<std::vector<UploadedAttachmentPtr>> do_list() override;
  qorv_core::Task<void> do_delete(UploadedAttachmentPtr file) override;
  qorv_core::Task<UploadedAttachmentPtr> do_retrieve(std::string file_id) override;

  // Refuses every operation under Vertex AI.
  void _validate_auth() const;
  // Reads the file again, one interval apart, until its state is ACTIVE or FAILED.
  qorv_core::Task<boost::json::value> _await_upload_file_operation(
      std::shared_ptr<provider_clients::google::GenAIClient> client, boost::json::value file) const;

 private:
  GoogleLMInvoker& google_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
