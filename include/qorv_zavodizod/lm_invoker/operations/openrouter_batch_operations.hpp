// Batch namespace of the OpenRouter invoker: jobs of Chat Completions requests sent inline in one
// body, with results read back inline from the job.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/lm_invoker/operations/batch_operations.hpp"

namespace qorv_zavodizod::lm_invoker {
class OpenRouterLMInvoker;
}

namespace qorv_zavodizod::provider_clients::openai {
class OpenAIClient;
}

namespace qorv_zavodizod::lm_invoker::operations {

inline constexpr std::string_view OPENROUTER_BATCHES_ENDPOINT = "/batches";
inline constexpr std::string_view OPENROUTER_CHAT_COMPLETIONS_ENDPOINT = "/v1/chat/completions";
inline constexpr std::string_view OPENROUTER_BATCH_COMPLETION_WINDOW = "24h";
// A status look-up answered with 404 (a job not visible yet) is repeated this often, with
// exponential delays between these bounds.
inline constexpr int OPENROUTER_STATUS_RETRY_MAX_RETRIES = 3;
inline constexpr double OPENROUTER_STATUS_RETRY_BASE_DELAY = 1.0;
inline constexpr double OPENROUTER_STATUS_RETRY_MAX_DELAY = 4.0;

// Provider batch status to the library's.
const BatchStatusMap& OPENROUTER_BATCH_STATUS_MAP();

class OpenRouterBatchOperations : public BatchOperations {
 public:
  explicit OpenRouterBatchOperations(OpenRouterLMInvoker& invoker);
  std::string_view class_name() const override { return "OpenRouterBatchOperations"; }
  const SupportedMethods& supported_methods() const override;

  // Posts one body holding every request, keyed by "custom_id", in the given order; returns the
  // job's id. The routing preferences travel once, at batch level.
  qorv_core::Task<std::string> do_create(BatchRequests requests,
                                      std::optional<boost::json::object> hyperparameters = std::nullopt) override;
  // The job's state; a 404 answer is repeated (see the retry constants above), nothing else is.
  qorv_core::Task<qorv_zavodizod::schema::BatchStatus> do_status(std::string batch_id) override;
  // The outputs of a completed job by "custom_id" (a later item wins); empty for any other state.
  qorv_core::Task<BatchResults> do_retrieve(std::string batch_id, boost::json::object options = {}) override;
  // Every listed job over all pages, as {"id", "status"} entries. A cursor seen before ends the
  // listing with ProtocolError.
  qorv_core::Task<std::vector<boost::json::object>> do_list() override;

  // The batch request body of `requests`.
  boost::json::object _build_batch_body(const BatchRequests& requests,
                                        const std::optional<boost::json::object>& hyperparameters);
  // One result item: the processed completion, or an output whose finish details tell what was wrong.
  qorv_zavodizod::schema::LMOutput _process_batch_result(const boost::json::object& data);

  // Delays of the status retries in seconds (tests shorten them).
  double status_retry_base_delay = OPENROUTER_STATUS_RETRY_BASE_DELAY;
  double status_retry_max_delay = OPENROUTER_STATUS_RETRY_MAX_DELAY;

 private:
  using ClientCall = std::function<qorv_core::Task<boost::json::value>(provider_clients::openai::OpenAIClient&)>;
  // Runs `body` on the invoker's client (a fresh one per call in the ephemeral lifecycle).
  qorv_core::Task<boost::json::value> _with_client(ClientCall body);

  OpenRouterLMInvoker& openrouter_;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
