// Data-store namespace of the OpenAI Responses invoker: the provider's vector stores.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"

namespace qorv_zavodizod::provider_clients::openai {
class OpenAIClient;
}

namespace qorv_zavodizod::lm_invoker {
class OpenAILMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

// Purpose of a file uploaded to be added to a vector store.
inline constexpr std::string_view VECTOR_STORE_FILE_PURPOSE = "assistants";

class OpenAIDataStoreOperations : public DataStoreOperations {
 public:
  explicit OpenAIDataStoreOperations(OpenAILMInvoker& invoker);
  std::string_view class_name() const override { return "OpenAIDataStoreOperations"; }
  const SupportedMethods& supported_methods() const override;

  // `options` is the creation body ("name", "file_ids", "expires_after", ...), sent unchanged.
  qorv_core::Task<AttachmentStore> do_create(boost::json::object options = {}) override;
  // The stores of one list request.
  qorv_core::Task<std::vector<AttachmentStore>> do_list() override;
  qorv_core::Task<void> do_delete_(AttachmentStore data_store) override;
  // Uploads `file`, attaches it to the store with `options` as further attach fields, and
  // returns once the provider reports it completed. Processing that ends failed or cancelled
  // raises FileOperationError. When the attach step or the wait fails (cancellation aside), the
  // uploaded file is detached and deleted before the error goes on.
  qorv_core::Task<void> do_add_file(AttachmentStore data_store, qorv_zavodizod::schema::attachment::AttachmentPtr file,
                                 boost::json::object options = {}) override;

  // A vector-store record: its id; every other field but "name" in metadata.
  static AttachmentStore _create_attachment_store(const boost::json::value& store);

  // Seconds between status requests; tests shorten it.
  double status_check_interval = constants::UPLOAD_FILE_STATUS_CHECK_INTERVAL;

 protected:
  // Requests the file's status, one interval apart, until it is completed, failed or cancelled;
  // returns the last record.
  qorv_core::Task<boost::json::value> _await_add_file_operation(provider_clients::openai::OpenAIClient& client,
                                                                const boost::json::value& file) const;

 private:
  OpenAILMInvoker& openai_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
