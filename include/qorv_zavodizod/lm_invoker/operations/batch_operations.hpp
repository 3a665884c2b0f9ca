// Batch namespace of a language-model invoker: a whole batch run (submit, poll, read back)
// under the invoker's retry configuration, and the provider hooks it runs on.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

// Outputs by request ID in the order the provider returned them (its results file, its list).
// Assigning an ID that is already present replaces its output and keeps its place.
class BatchResults {
 public:
  using value_type = std::pair<std::string, qorv_zavodizod::schema::LMOutput>;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  iterator find(std::string_view id) {
    auto at = index_.find(id);
    return at == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at->second);
  }
  const_iterator find(std::string_view id) const {
    auto at = index_.find(id);
    return at == index_.end() ? entries_.end() : entries_.begin() + static_cast<std::ptrdiff_t>(at->second);
  }
  bool contains(std::string_view id) const { return index_.find(id) != index_.end(); }
  std::size_t count(std::string_view id) const { return contains(id) ? 1 : 0; }
  // Throws std::out_of_range for an unknown ID.
  qorv_zavodizod::schema::LMOutput& at(std::string_view id) {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("no batch result with that request ID");
    return it->second;
  }
  const qorv_zavodizod::schema::LMOutput& at(std::string_view id) const {
    auto it = find(id);
    if (it == end()) throw std::out_of_range("no batch result with that request ID");
    return it->second;
  }
  // Appends the ID, or replaces the output of an ID already present in its place.
  std::pair<iterator, bool> insert_or_assign(std::string id, qorv_zavodizod::schema::LMOutput output) {
    if (auto it = find(id); it != end()) {
      it->second = std::move(output);
      return {it, false};
    }
    index_.emplace(id, entries_.size());
    entries_.emplace_back(std::move(id), std::move(output));
    return {entries_.end() - 1, true};
  }
  // The output of `id`, appended empty when absent.
  qorv_zavodizod::schema::LMOutput& operator[](std::string id) {
    if (auto it = find(id); it != end()) return it->second;
    return insert_or_assign(std::move(id), {}).first->second;
  }

 private:
  std::vector<value_type> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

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

  // The provider operations, each run by its do_* hook.
  qorv_core::Task<std::string> create(BatchRequests requests,
                                      std::optional<boost::json::object> hyperparameters = std::nullopt);
  qorv_core::Task<qorv_zavodizod::schema::BatchStatus> status(std::string batch_id);
  qorv_core::Task<BatchResults> retrieve(std::string batch_id, boost::json::object options = {});
  qorv_core::Task<std::vector<boost::json::object>> list();
  qorv_core::Task<void> cancel(std::string batch_id);

  // The provider state's entry of `batch_status_map`, or UNKNOWN with a warning.
  qorv_zavodizod::schema::BatchStatus _map_batch_status(std::string_view processing_status,
                                        const BatchStatusMap& batch_status_map) const;

 protected:
  // Provider hooks; the base refuses each of them.
  virtual qorv_core::Task<std::string> do_create(BatchRequests requests,
                                                 std::optional<boost::json::object> hyperparameters = std::nullopt);
  virtual qorv_core::Task<qorv_zavodizod::schema::BatchStatus> do_status(std::string batch_id);
  virtual qorv_core::Task<BatchResults> do_retrieve(std::string batch_id, boost::json::object options = {});
  virtual qorv_core::Task<std::vector<boost::json::object>> do_list();
  virtual qorv_core::Task<void> do_cancel(std::string batch_id);

  OperationsInvoker& _invoker;

 private:
  qorv_core::Task<BatchResults> _run_invoke(BatchRequests requests, std::optional<boost::json::object> hyperparameters,
                                            double status_check_interval, std::optional<long long> max_iterations);
};

}  // namespace qorv_zavodizod::lm_invoker::operations
