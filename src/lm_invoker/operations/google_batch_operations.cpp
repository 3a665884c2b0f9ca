/*
 * Implements batch jobs for the Gemini Developer API, with the requests sent inline and the
 * answers read back from the job record. do_create turns the requests into content items and
 * returns the job's name, which serves as the batch ID for the status, retrieve and cancel steps.
 * do_status and do_list share one table of state names, while do_retrieve looks at the raw state
 * and builds one output per response. When the invoker runs on Vertex, each step falls back to the
 * base class, which reports it as unsupported. The small lookup helpers let the steps read JSON
 * records whose fields may be missing.
 */
#include "qorv_zavodizod/lm_invoker/operations/google_batch_operations.hpp"

#include "lm_invoker/operations/batch_lines.hpp"
#include "provider_clients/google/client.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace gg = provider_clients::google;
using qorv_core::pyrepr::quote;
using qorv_zavodizod::schema::BatchStatus;
using qorv_zavodizod::schema::LMOutput;

namespace google_batch_detail {

// Follows the keys one level at a time and gives null as soon as a key is missing or the value
// reached is not an object. With "metadata" and "state", {"metadata": {"state": "X"}} leads to
// "X", while {"metadata": 5} gives null. A JSON null at the end of the path still yields a
// pointer. The result points into v and is valid only as long as v is.
const json::value* path_in(const json::value& v, std::initializer_list<std::string_view> keys) {
  const json::value* at = &v;
  for (std::string_view k : keys) {
    at = at->is_object() ? at->get_object().if_contains(k) : nullptr;
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A missing path, a value that is not a string and an empty string all come back as an empty text,
// so callers need only one test.
std::string text_at(const json::value& v, std::initializer_list<std::string_view> keys) {
  const json::value* at = path_in(v, keys);
  return at != nullptr && at->is_string() ? std::string(at->get_string()) : std::string();
}

// The job's state name, wherever the record keeps it.
std::string state_of(const json::value& job) {
  std::string state = text_at(job, {"metadata", "state"});
  return state.empty() ? text_at(job, {"state"}) : state;
}

// The job's inline responses (metadata.output, or the finished operation's response).
const json::value* inlined_responses(const json::value& job) {
  // The first path wins as soon as it exists, whatever its value; the caller still has to test
  // what it gets.
  if (const json::value* r = path_in(job, {"metadata", "output", "inlinedResponses", "inlinedResponses"})) return r;
  return path_in(job, {"response", "inlinedResponses", "inlinedResponses"});
}

// The calling coroutine holds the returned pointer in its frame, which keeps the client alive
// across its awaits.
std::shared_ptr<gg::GenAIClient> new_client(const GoogleLMInvoker& invoker) {
  return gg::GenAIClient::from_kwargs(invoker.client_params());
}

}  // namespace google_batch_detail

// Built once, on first use. Six states under two prefixes give twelve entries, so
// "JOB_STATE_RUNNING" and "BATCH_STATE_RUNNING" both mean IN_PROGRESS.
const BatchStatusMap& GOOGLE_BATCH_STATUS_MAP() {
  static const BatchStatusMap map = [] {
    const std::pair<std::string_view, BatchStatus> rows[] = {
        {"PENDING", BatchStatus::IN_PROGRESS}, {"RUNNING", BatchStatus::IN_PROGRESS},
        {"SUCCEEDED", BatchStatus::FINISHED},  {"FAILED", BatchStatus::FAILED},
        {"CANCELLED", BatchStatus::FAILED},    {"EXPIRED", BatchStatus::EXPIRED}};
    BatchStatusMap out;
    for (const char* prefix : {"JOB_STATE_", "BATCH_STATE_"})
      for (const auto& [state, status] : rows) out.emplace(std::string(prefix) + std::string(state), status);
    return out;
  }();
  return map;
}

GoogleBatchOperations::GoogleBatchOperations(GoogleLMInvoker& invoker) : BatchOperations(invoker), google_(invoker) {}

// Both sets are static because a reference is returned. The do_ methods test is_vertex again, so a
// direct call on Vertex is refused too.
const SupportedMethods& GoogleBatchOperations::supported_methods() const {
  static const SupportedMethods methods{"create", "status", "retrieve", "list", "cancel", "invoke"};
  // Jobs with inline requests exist on the Gemini Developer API only.
  static const SupportedMethods none;
  return google_.is_vertex() ? none : methods;
}

// The hyperparameters are checked before the job is submitted, so a wrong field fails without
// creating one.
qorv_core::Task<std::string> GoogleBatchOperations::do_create(BatchRequests requests,
                                                           std::optional<json::object> hyperparameters) {
  if (google_.is_vertex()) co_return co_await BatchOperations::do_create(std::move(requests), std::move(hyperparameters));
  auto client = google_batch_detail::new_client(google_);
  std::string display_name(GOOGLE_DEFAULT_BATCH_DISPLAY_NAME);
  if (hyperparameters) {
    for (const auto& kv : *hyperparameters) {
      // A model setting such as temperature is refused here instead of being silently ignored.
      if (kv.key() != "display_name")
        throw qorv_core::TypeError("The batch job configuration has no field " + quote(kv.key()) +
                                   "; hyperparameters of a batch configure the job (display_name).");
      if (!kv.value().is_string()) throw qorv_core::TypeError("display_name must be a text");
      display_name = std::string(kv.value().get_string());
    }
  }
  json::array items;
  // entry.first, the caller's key, is not sent. do_retrieve therefore names results by position
  // unless it is given custom IDs.
  for (const auto& entry : requests) {
    // Only the messages travel: the configuration half (system instruction included) stays behind.
    auto messages = google_._process_input(entry.second, hyperparameters).first;
    items.push_back(json::object{{"contents", google_._format_messages(messages)}});
  }
  const json::value job = co_await client->create_batch(google_.model_name().value_or(""), items, display_name);
  const std::string name = google_batch_detail::text_at(job, {"name"});
  // The name is the only handle for later steps, so a reply without one counts as a failure.
  if (name.empty()) throw qorv_core::net::ProtocolError("The batch job reply has no name.");
  google_._logger().info("Created batch job with ID " + quote(name) + " with " + std::to_string(requests.size()) +
                         " requests.");
  co_return name;
}

// A record without a state gives an empty text, which is not in the table, so the result is
// UNKNOWN with a warning.
qorv_core::Task<BatchStatus> GoogleBatchOperations::do_status(std::string batch_id) {
  if (google_.is_vertex()) co_return co_await BatchOperations::do_status(std::move(batch_id));
  auto client = google_batch_detail::new_client(google_);
  const json::value job = co_await client->get_batch(batch_id);
  const BatchStatus mapped = _map_batch_status(google_batch_detail::state_of(job), GOOGLE_BATCH_STATUS_MAP());
  google_._logger().info("Batch job " + quote(batch_id) + " status: " + quote(mapped.value()) + ".");
  co_return mapped;
}

// Fetches the job record anew and reads the results from it. A job that has not succeeded, or has
// no responses, gives an empty result instead of an exception.
qorv_core::Task<BatchResults> GoogleBatchOperations::do_retrieve(std::string batch_id, json::object options) {
  if (google_.is_vertex()) co_return co_await BatchOperations::do_retrieve(std::move(batch_id), std::move(options));
  auto client = google_batch_detail::new_client(google_);
  const json::value job = co_await client->get_batch(batch_id);
  google_._logger().info("Retrieved results for batch job with ID: " + quote(batch_id) + ".");
  const std::string state = google_batch_detail::state_of(job);
  // Testing the ending covers both the JOB_STATE_ and BATCH_STATE_ prefixes.
  if (!state.ends_with("SUCCEEDED")) {
    google_._logger().info("Batch job " + quote(batch_id) + " did not succeed with state " + quote(state) + ".");
    if (const json::value* error = google_batch_detail::path_in(job, {"error"}); batch_lines::is_present(error))
      google_._logger().info("Error: " + qorv_core::pyrepr::repr(*error) + ".");
    co_return BatchResults{};
  }
  const json::value* responses = google_batch_detail::inlined_responses(job);
  // Presence alone is not enough, since a non-empty object would pass it and get_array below needs
  // an array. The pointer leads into job, which must outlive the loop.
  if (!batch_lines::is_present(responses) || !responses->is_array()) {
    google_._logger().info("No results found.");
    co_return BatchResults{};
  }
  std::vector<std::string> ids;
  // An empty list counts as not given and leads to position keys.
  if (const json::value* given = options.if_contains("custom_request_ids"); batch_lines::is_present(given)) {
    if (!given->is_array()) throw qorv_core::TypeError("custom_request_ids must be a list of texts");
    for (const auto& id : given->get_array()) {
      if (!id.is_string()) throw qorv_core::TypeError("custom_request_ids must be a list of texts");
      ids.emplace_back(id.get_string());
    }
    // Equal lengths keep ids[position] in range in the loop below.
    if (ids.size() != responses->get_array().size())
      throw exceptions::ZavodizodValueError(
          "The length of custom_request_ids must match the number of responses. Provide one custom request ID per "
          "response and retry.");
  }
  BatchResults results;
  std::size_t position = 0;
  for (const auto& item : responses->get_array()) {
    const json::value* response = google_batch_detail::path_in(item, {"response"});
    const json::value* error = google_batch_detail::path_in(item, {"error"});
    LMOutput output;
    // If an item holds both, the response wins and the error is not looked at.
    if (batch_lines::is_present(response)) {
      co_await google_._process_standard_output(*response, output);
    } else if (batch_lines::is_present(error) && error->is_object()) {
      // One failed request is recorded in its own output, so the remaining responses are still
      // processed.
      output.finish_details = utils::AnyMap::from_json(error->get_object());
    } else {
      // Neither an answer nor an error: kept as an output that says so.
      output.finish_details = utils::AnyMap::from_json(
          json::object{{"error", {{"message", "The batch response holds neither a response nor an error."}}}});
    }
    // Without IDs the keys are 1-based: three responses become "1", "2" and "3".
    std::string key = ids.empty() ? std::to_string(position + 1) : ids[position];
    // A repeated custom ID replaces the earlier output: with IDs "a" and "a", only the second
    // response remains.
    results.insert_or_assign(std::move(key), std::move(output));
    ++position;
  }
  co_return results;
}

// Collects all pages before returning. The first request carries no token, and each later one
// carries the token from the page before.
qorv_core::Task<std::vector<json::object>> GoogleBatchOperations::do_list() {
  if (google_.is_vertex()) co_return co_await BatchOperations::do_list();
  auto client = google_batch_detail::new_client(google_);
  std::vector<json::object> entries;
  provider_clients::CursorGuard cursors("batch job");
  std::optional<std::string> token;
  for (;;) {
    const json::value page = co_await client->list_batches(token);
    // A page without a job list adds no entries, but its next-page token is still followed.
    if (const json::value* jobs = google_batch_detail::path_in(page, {"operations"});
        jobs != nullptr && jobs->is_array()) {
      for (const auto& job : jobs->get_array()) {
        const BatchStatus mapped = _map_batch_status(google_batch_detail::state_of(job), GOOGLE_BATCH_STATUS_MAP());
        entries.push_back(
            json::object{{"id", google_batch_detail::text_at(job, {"name"})}, {"status", mapped.value()}});
      }
    }
    std::string next = google_batch_detail::text_at(page, {"nextPageToken"});
    if (next.empty()) break;
    // The guard must see the token before the move below empties it.
    cursors.next(next);
    token = std::move(next);
  }
  google_._logger().info("Found " + std::to_string(entries.size()) + " batch jobs.");
  co_return entries;
}

// Success means only that the cancel call returned; the new state is not checked. Once the job
// reports CANCELLED, the status table maps it to FAILED, which ends a running invoke with an
// error.
qorv_core::Task<void> GoogleBatchOperations::do_cancel(std::string batch_id) {
  if (google_.is_vertex()) {
    co_await BatchOperations::do_cancel(std::move(batch_id));
    co_return;
  }
  auto client = google_batch_detail::new_client(google_);
  co_await client->cancel_batch(batch_id);
  google_._logger().info("Cancelled batch job with ID: " + quote(batch_id) + ".");
}

}  // namespace qorv_zavodizod::lm_invoker::operations
