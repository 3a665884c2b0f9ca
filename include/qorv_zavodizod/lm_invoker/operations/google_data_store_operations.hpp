// Data-store namespace of the Gemini invoker: the Gen AI file-search stores. Every operation
// builds a client of its own from the invoker's client parameters.
#pragma once

#include <memory>

#include <boost/json/value.hpp>

#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"

namespace qorv_zavodizod::provider_clients::google {
class GenAIClient;
}

namespace qorv_zavodizod::lm_invoker {
class GoogleLMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

class GoogleDataStoreOperations : public DataStoreOperations {
 public:
  explicit GoogleDataStoreOperations(GoogleLMInvoker& invoker);
  std::string_view class_name() const override { return "GoogleDataStoreOperations"; }
  const SupportedMethods& supported_methods() const override;

  // `options` are the creation settings in snake_case ("display_name"), sent unchanged.
  qorv_core::Task<AttachmentStore> do_create(boost::json::object options = {}) override;
  // The stores of the first listing page.
  qorv_core::Task<std::vector<AttachmentStore>> do_list() override;
  // Removes the store named by the record's id, its documents with it.
  qorv_core::Task<void> do_delete_(AttachmentStore data_store) override;
  // Uploads the bytes (two-step resumable upload) with the attachment's MIME type and `options`
  // as further upload settings, then waits for the import to be done. An import that is done
  // with an error raises FileOperationError.
  qorv_core::Task<void> do_add_file(AttachmentStore data_store, qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                 boost::json::object options = {}) override;

  // A store record: id = its name; every other field (snake_case) in metadata.
  static AttachmentStore _create_attachment_store(const boost::json::value& store);

  // Seconds between operation reads; tests shorten it.
  double status_check_interval = constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL;

 protected:
  // Reads the operation again, one interval apart, until it is done; returns the done one.
  qorv_core::Task<boost::json::value> _await_add_file_operation(
      std::shared_ptr<provider_clients::google::GenAIClient> client, boost::json::value operation) const;

 private:
  GoogleLMInvoker& google_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
