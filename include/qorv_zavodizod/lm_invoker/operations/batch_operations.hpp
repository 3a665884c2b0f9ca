// Batch namespace of a language-model invoker: a whole batch run (submit, poll, read back)
// under the invoker's retry configuration, and the provider hooks it runs on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "qorv_zavodizod/lm_invoker/operations/utils.hpp"
#include "qorv_zavodizod/schema/enums.hpp"
#include "qorv_zavodizod/schema/lm_input.hpp"
#include "qorv_zavodizod/schema/lm_output.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

inline constexpr double DEFAULT_STATUS_CHECK_INTERVAL = 2.0;

// Requests of one job by request ID, in the order the provider receives them.
using BatchRequests = std::vector<std::pair<std::string, qorv_zavodizod::schema::LMInput>>;
using BatchResults = std::map<std::string, qorv_zavodizod::schema::LMOutput, std::less<>>;
using BatchStatusMap = std::map<std::string, qorv_zavodizod::schema::BatchStatus, std::less<>>;

class BatchOperations : public SupportedMethodsMixin {
 public:
  explicit BatchOperations(OperationsInvoker& invoker) : _invoker(invoker) {}
  virtual std::string_view class_name() const { return "BatchOperations"; }

  // Submits the requests, polls the status every `status_check_interval` seconds until it
  // finishes and returns the results. One whole run is one attempt of the invoker's retry
  // configuration; each further attempt submits a new job. A job is never cancelled here.
  qorv_core::Task<BatchResults> invoke(BatchRequests requests,
                                       std::optional<boost::json::object> hyperparameters = std::nullopt,
                                       double status_check_interval = DEFAULT_STATUS_CHECK_INTERVAL,
                                       std::optional<long long> max_iterations = std::nullopt);
  // One attempt of invoke.
  qorv_core::Task<BatchResults> _invoke(BatchRequests requests, std::optional<boost::json::object> config,
                                        double status_check_interval, std::optional<long long> max_iterations);

  // Provider hooks; the base refuses each of them.
  virtual qorv_core::Task<std::string> create(BatchRequests requests,
                                              std::optional<boost::json::object> hyperparameters = std::nullopt);
  virtual qorv_core::Task<qorv_zavodizod::schema::BatchStatus> status(std::string batch_id);
  virtual qorv_core::Task<BatchResults> retrieve(std::string batch_id, boost::json::object options = {});
  virtual qorv_core::Task<std::vector<boost::json::object>> list();
  virtual qorv_core::Task<void> cancel(std::string batch_id);

  // The provider state's entry of `batch_status_map`, or UNKNOWN with a warning.
  qorv_zavodizod::schema::BatchStatus _map_batch_status(std::string_view processing_status,
                                        const BatchStatusMap& batch_status_map) const;

 protected:
  OperationsInvoker& _invoker;
};

}  // namespace qorv_zavodizod::lm_invoker::operations
