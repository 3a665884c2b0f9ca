// Batch namespace of the OpenAI Responses invoker: jobs over a JSON Lines input file.
#pragma once

#include <boost/json/value.hpp>
#include <string_view>

#include "qorv_zavodizod/lm_invoker/operations/batch_operations.hpp"

namespace qorv_zavodizod::lm_invoker {
class OpenAILMInvoker;
}

namespace qorv_zavodizod::lm_invoker::operations {

inline constexpr std::string_view OPENAI_RESPONSES_API_ENDPOINT = "/v1/responses";
inline constexpr std::string_view DEFAULT_BATCH_COMPLETION_WINDOW = "24h";
// Provider batch status to the library's.
const BatchStatusMap& OPENAI_BATCH_STATUS_MAP();

class OpenAIBatchOperations : public BatchOperations {
 public:
  explicit OpenAIBatchOperations(OpenAILMInvoker& invoker);
  std::string_view class_name() const override { return "OpenAIBatchOperations"; }
  const SupportedMethods& supported_methods() const override;

  // Uploads one JSON Lines file of Responses requests keyed by "custom_id" and opens a job on
  // it; returns the job's id. When the job cannot be opened the uploaded file is deleted again.
  qorv_core::Task<std::string> do_create(BatchRequests requests,
                                      std::optional<boost::json::object> hyperparameters = std::nullopt) override;
  qorv_core::Task<qorv_zavodizod::schema::BatchStatus> do_status(std::string batch_id) override;
  // The outputs of a completed job by "custom_id" (a later line wins); empty for any other state.
  // A line that is not a JSON object fails the whole call, naming its line number.
  qorv_core::Task<BatchResults> do_retrieve(std::string batch_id, boost::json::object options = {}) override;
  // The first listing page, as {"id", "status"} entries.
  qorv_core::Task<std::vector<boost::json::object>> do_list() override;
  qorv_core::Task<void> do_cancel(std::string batch_id) override;

  // The JSON Lines text of the input file.
  std::string _build_input_file(const BatchRequests& requests,
                                const std::optional<boost::json::object>& hyperparameters);
  // One result line: the processed response, or an output whose finish details tell what was wrong.
  qorv_zavodizod::schema::LMOutput _process_batch_result(const boost::json::object& data);

 private:
  OpenAILMInvoker& openai_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
