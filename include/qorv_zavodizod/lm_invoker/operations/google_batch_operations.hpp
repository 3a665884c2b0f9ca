// Batch namespace of the Google invoker: jobs with inline requests, a new client per operation.
#pragma once

#include <string_view>

#include "qorv_zavodizod/lm_invoker/operations/batch_operations.hpp"

namespace qorv_zavodizod::lm_invoker {
class GoogleLMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

// Provider state name ("JOB_STATE_..." and "BATCH_STATE_...") to the library's status.
const BatchStatusMap& GOOGLE_BATCH_STATUS_MAP();
// Display name of a job whose hyperparameters give none (the service requires one).
inline constexpr std::string_view GOOGLE_DEFAULT_BATCH_DISPLAY_NAME = "batch-job";

// Under Vertex AI no operation is offered: supported_methods() is empty and each one refuses as
// the base does.
class GoogleBatchOperations : public BatchOperations {
 public:
  explicit GoogleBatchOperations(GoogleLMInvoker& invoker);
  std::string_view class_name() const override { return "GoogleBatchOperations"; }
  const SupportedMethods& supported_methods() const override;

  // Sends every request inline as {"contents": [...]} only: the request IDs and per-request
  // settings stay behind. `hyperparameters` configure the job itself ("display_name"); any other
  // key is refused with qorv_core::TypeError.
  qorv_core::Task<std::string> do_create(BatchRequests requests,
                                      std::optional<boost::json::object> hyperparameters = std::nullopt) override;
  qorv_core::Task<qorv_zavodizod::schema::BatchStatus> do_status(std::string batch_id) override;
  // Outputs keyed "1", "2", ... by position, or by options["custom_request_ids"] (a list of texts,
  // one per response) when given and not empty; empty for a job that did not succeed.
  qorv_core::Task<BatchResults> do_retrieve(std::string batch_id, boost::json::object options = {}) override;
  // Every job over every listing page, as {"id", "status"} entries.
  qorv_core::Task<std::vector<boost::json::object>> do_list() override;
  qorv_core::Task<void> do_cancel(std::string batch_id) override;

 private:
  GoogleLMInvoker& google_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
