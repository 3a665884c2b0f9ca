// Batch namespace of the Anthropic invoker: message batches keyed by "custom_id".
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "qorv_zavodizod/lm_invoker/operations/batch_operations.hpp"

namespace qorv_zavodizod::lm_invoker {
class AnthropicLMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

// Settings sent once per batch with the creating call, never inside a request.
const std::set<std::string, std::less<>>& ANTHROPIC_CREATE_BATCH_KEYS();
// Provider processing status to the library's.
const BatchStatusMap& ANTHROPIC_BATCH_STATUS_MAP();

class AnthropicBatchOperations : public BatchOperations {
 public:
  explicit AnthropicBatchOperations(AnthropicLMInvoker& invoker);
  std::string_view class_name() const override { return "AnthropicBatchOperations"; }
  const SupportedMethods& supported_methods() const override;

  // Submits every request in one call; the batch-level settings come from the first request's
  // configuration. Refuses an empty map with ZavodizodValueError.
  qorv_core::Task<std::string> do_create(BatchRequests requests,
                                      std::optional<boost::json::object> hyperparameters = std::nullopt) override;
  qorv_core::Task<qorv_zavodizod::schema::BatchStatus> do_status(std::string batch_id) override;
  // Outputs by "custom_id" (a later line wins): succeeded lines processed, every other line an
  // output whose finish details hold the error or the whole result. A line that is not a JSON
  // object fails the call, naming its line number.
  qorv_core::Task<BatchResults> do_retrieve(std::string batch_id, boost::json::object options = {}) override;
  // The first listing page, as {"id", "status"} entries.
  qorv_core::Task<std::vector<boost::json::object>> do_list() override;
  qorv_core::Task<void> do_cancel(std::string batch_id) override;

 private:
  AnthropicLMInvoker& anthropic_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
