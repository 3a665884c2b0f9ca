/*
 * Runs message batches for AnthropicLMInvoker: one job carries many chat requests, and each result
 * is matched to its request by custom_id. do_create sends the requests and returns the job's id,
 * which do_status, do_retrieve and do_cancel take and do_list reports for existing jobs. Calls to
 * the provider go through the invoker's _with_client, and the invoker also formats the requests
 * and parses successful replies. A reply that lacks a needed member ends in a ProtocolError, while
 * texts read through member_text fall back to empty.
 */
#include "qorv_zavodizod/lm_invoker/operations/anthropic_batch_operations.hpp"

#include "lm_invoker/operations/batch_lines.hpp"
#include "provider_clients/anthropic/client.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/lm_invoker/anthropic_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace an = provider_clients::anthropic;
using qorv_core::pyrepr::quote;
using qorv_zavodizod::schema::BatchStatus;
using qorv_zavodizod::schema::LMOutput;

namespace anthropic_batch_detail {

// Gives an empty text for a missing key, for a value that is no string and for a v that is no map,
// so callers cannot tell these cases apart.
std::string member_text(const json::value& v, std::string_view key) {
  const json::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

// The returned reference points into v, so v must outlive it. A null member counts as present; an
// absent key or a v that is no map throws.
const json::value& required_member(const json::value& v, std::string_view key, std::string_view what) {
  const json::value* m = v.is_object() ? v.get_object().if_contains(key) : nullptr;
  if (m == nullptr)
    throw qorv_core::net::ProtocolError("The " + std::string(what) + " has no " + std::string(key) + ".");
  return *m;
}

// Builds an output without generated content, with the given map as finish_details, for requests
// that did not succeed.
LMOutput with_details(const json::value& details, std::string_view what) {
  if (!details.is_object()) throw qorv_core::net::ProtocolError("The " + std::string(what) + " is not a map.");
  LMOutput out;
  out.finish_details = utils::AnyMap::from_json(details.get_object());
  return out;
}

}  // namespace anthropic_batch_detail

// Keys that belong to the one call that sends the batch. do_create lifts them out of the
// configuration and keeps them out of each request's params.
const std::set<std::string, std::less<>>& ANTHROPIC_CREATE_BATCH_KEYS() {
  static const std::set<std::string, std::less<>> keys{"betas", "extra_headers", "extra_query", "extra_body",
                                                       "timeout"};
  return keys;
}

// The text ended says that processing is over, not that each request succeeded; do_retrieve finds
// that out line by line.
const BatchStatusMap& ANTHROPIC_BATCH_STATUS_MAP() {
  static const BatchStatusMap map{{"in_progress", BatchStatus::IN_PROGRESS},
                                  {"canceling", BatchStatus::CANCELING},
                                  {"ended", BatchStatus::FINISHED}};
  return map;
}

AnthropicBatchOperations::AnthropicBatchOperations(AnthropicLMInvoker& invoker)
    : BatchOperations(invoker), anthropic_(invoker) {}

const SupportedMethods& AnthropicBatchOperations::supported_methods() const {
  static const SupportedMethods methods{"create", "status", "retrieve", "list", "cancel", "invoke"};
  return methods;
}

qorv_core::Task<std::string> AnthropicBatchOperations::do_create(BatchRequests requests,
                                                              std::optional<json::object> hyperparameters) {
  if (requests.empty())
    throw exceptions::ZavodizodValueError("Requests cannot be empty. Provide at least one request and retry.");
  const auto& batch_keys = ANTHROPIC_CREATE_BATCH_KEYS();
  json::object settings;
  // Settings for the call come from the first request alone, since the batch is sent once. A
  // configuration of timeout 30 and temperature 0.5 gives settings the timeout here, and the loop
  // below puts the temperature into params.
  for (auto& kv : anthropic_._process_input(requests.front().second, hyperparameters).second)
    if (batch_keys.contains(kv.key())) settings[kv.key()] = std::move(kv.value());

  const std::string model = anthropic_.model_name().value_or("");
  json::array batch_requests;
  for (const auto& [custom_id, request] : requests) {
    auto [messages, config] = anthropic_._process_input(request, hyperparameters);
    json::object params{{"model", model}, {"messages", anthropic_._format_messages(messages)}};
    for (auto& kv : config) {
      if (batch_keys.contains(kv.key())) continue;
      // params already holds model and messages, so a configuration naming either would silently
      // replace it. The throw comes before anything is sent, so no batch is created.
      if (params.contains(kv.key()))
        throw qorv_core::TypeError("The configuration of request " + quote(custom_id) + " gives " + quote(kv.key()) +
                                   ", which the batch request sets itself.");
      params[kv.key()] = std::move(kv.value());
    }
    batch_requests.push_back(json::object{{"custom_id", custom_id}, {"params", std::move(params)}});
  }
  settings["requests"] = std::move(batch_requests);
  const json::value batch =
      co_await anthropic_._with_client([&](an::AnthropicClient& c) -> qorv_core::Task<json::value> {
        co_return co_await c.create_message_batch(settings);
      });
  const json::value& id = anthropic_batch_detail::required_member(batch, "id", "message batch");
  if (!id.is_string()) throw qorv_core::net::ProtocolError("The message batch id is not a text.");
  std::string batch_id(id.get_string());
  anthropic_._logger().info("Created batch job with ID " + quote(batch_id) + " with " +
                            std::to_string(requests.size()) + " requests.");
  co_return batch_id;
}

qorv_core::Task<BatchStatus> AnthropicBatchOperations::do_status(std::string batch_id) {
  const json::value batch =
      co_await anthropic_._with_client([&](an::AnthropicClient& c) -> qorv_core::Task<json::value> {
        co_return co_await c.retrieve_message_batch(batch_id);
      });
  // A reply without processing_status reaches _map_batch_status as an empty text.
  const BatchStatus mapped =
      _map_batch_status(anthropic_batch_detail::member_text(batch, "processing_status"), ANTHROPIC_BATCH_STATUS_MAP());
  anthropic_._logger().info("Batch job " + quote(batch_id) + " status: " + quote(mapped.value()));
  co_return mapped;
}

qorv_core::Task<BatchResults> AnthropicBatchOperations::do_retrieve(std::string batch_id, json::object) {
  BatchResults results;
  // results lives outside the callback and is filled by reference. The callback itself returns a
  // null, just to satisfy its json::value return type.
  co_await anthropic_._with_client([&](an::AnthropicClient& c) -> qorv_core::Task<json::value> {
    const std::string text = co_await c.message_batch_results(batch_id);
    anthropic_._logger().info("Retrieved results for batch job with ID: " + quote(batch_id) + ".");
    // The lines are copied out first because the reader's plain callback cannot co_await, and
    // _process_standard_output has to be awaited.
    std::vector<json::value> lines;
    batch_lines::for_each_object_line(text, "the batch results",
                                      [&](std::size_t, const json::object& line) { lines.emplace_back(line); });
    // Each output is processed before the next line is read.
    for (const auto& line : lines) {
      const json::value& result = anthropic_batch_detail::required_member(line, "result", "batch result line");
      const std::string type = anthropic_batch_detail::member_text(result, "type");
      LMOutput output;
      // A result that is no map gives an empty type, lands in the last branch and throws there. A
      // map with the type expired takes the same branch and is kept whole as finish_details, while
      // an errored result keeps just its error member.
      if (type == "succeeded")
        output = co_await anthropic_._process_standard_output(
            anthropic_batch_detail::required_member(result, "message", "succeeded result"));
      else if (type == "errored")
        output = anthropic_batch_detail::with_details(
            anthropic_batch_detail::required_member(result, "error", "errored result"), "errored result's error");
      else
        output = anthropic_batch_detail::with_details(result, "batch result");
      // Results are keyed by custom_id, not by line position. For a repeated id the later line
      // replaces the earlier one.
      results.insert_or_assign(anthropic_batch_detail::member_text(line, "custom_id"), std::move(output));
    }
    co_return json::value();
  });
  co_return results;
}

qorv_core::Task<std::vector<json::object>> AnthropicBatchOperations::do_list() {
  const json::value page = co_await anthropic_._with_client(
      [](an::AnthropicClient& c) -> qorv_core::Task<json::value> { co_return co_await c.list_message_batches(); });
  const json::value& data = anthropic_batch_detail::required_member(page, "data", "message batch listing");
  if (!data.is_array()) throw qorv_core::net::ProtocolError("The message batch listing holds no data list.");
  anthropic_._logger().info("Found " + std::to_string(data.get_array().size()) + " batch jobs.");
  std::vector<json::object> entries;
  for (const auto& job : data.get_array()) {
    const BatchStatus mapped =
        _map_batch_status(anthropic_batch_detail::member_text(job, "processing_status"), ANTHROPIC_BATCH_STATUS_MAP());
    entries.push_back(json::object{{"id", anthropic_batch_detail::member_text(job, "id")}, {"status", mapped.value()}});
  }
  co_return entries;
}

qorv_core::Task<void> AnthropicBatchOperations::do_cancel(std::string batch_id) {
  // The reply is dropped; a caller who needs the job's state afterwards asks do_status, whose map
  // includes CANCELING.
  co_await anthropic_._with_client([&](an::AnthropicClient& c) -> qorv_core::Task<json::value> {
    co_return co_await c.cancel_message_batch(batch_id);
  });
  anthropic_._logger().info("Cancelled batch job with ID: " + quote(batch_id) + ".");
}

}  // namespace qorv_zavodizod::lm_invoker::operations
