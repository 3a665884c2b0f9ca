/*
 * Runs chat completion batches on OpenRouter, sending raw JSON requests through the OpenAI-style
 * client. Creation prepares all requests into one body and posts it; status, retrieval and listing
 * read job records back and check their shape before use. Provider statuses pass through one
 * shared map, so status and listing report the same values. Retrieval turns the entries of a
 * completed job into LMOutput values, where most per-request failures become diagnostic outputs
 * instead of exceptions. Callers have to keep the returned batch id, since status and retrieval
 * find the job by it.
 */
#include "qorv_zavodizod/lm_invoker/operations/openrouter_batch_operations.hpp"

#include <boost/json/serialize.hpp>

#include "lm_invoker/operations/batch_lines.hpp"
#include "provider_clients/api_client.hpp"
#include "provider_clients/openai/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/lm_invoker/openrouter_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace oa = provider_clients::openai;
using batch_lines::is_present;
using qorv_core::pyrepr::quote;
using qorv_zavodizod::schema::BatchStatus;
using qorv_zavodizod::schema::LMOutput;

namespace openrouter_batch_detail {

// The result refers into `reply`, so the caller must keep that value alive for as long as it uses
// the object.
const json::object& object_reply(const json::value& reply, std::string_view what) {
  if (!reply.is_object())
    throw qorv_core::net::ProtocolError("The " + std::string(what) + " reply is not a JSON object.");
  return reply.get_object();
}

// A value as the log lines show it: a text quoted, a missing or null value as None.
std::string shown(const json::value* value) {
  if (value == nullptr || value->is_null()) return "None";
  if (value->is_string()) return quote(value->get_string());
  return qorv_core::pyrepr::repr(*value);
}

// The job's "status"; a job without one is refused.
const json::value& job_status(const json::object& job) {
  const json::value* status = job.if_contains("status");
  if (status == nullptr) throw qorv_core::net::ProtocolError("The batch job has no status.");
  return *status;
}

// A status that is not text is serialized, so null becomes "null" and 5 becomes "5"; the status
// lookup then receives a text in either case.
std::string status_text(const json::value& status) {
  return status.is_string() ? std::string(status.get_string()) : json::serialize(status);
}

// The minimum of a chat completion: id, object "chat.completion", created, model and a list of
// choice objects. Anything short of it is refused.
bool is_chat_completion(const json::object& body) {
  const json::value* id = body.if_contains("id");
  const json::value* object = body.if_contains("object");
  const json::value* created = body.if_contains("created");
  const json::value* model = body.if_contains("model");
  const json::value* choices = body.if_contains("choices");
  if (id == nullptr || !id->is_string() || object == nullptr || !object->is_string() ||
      object->get_string() != "chat.completion")
    return false;
  if (created == nullptr || !created->is_number() || model == nullptr || !model->is_string()) return false;
  if (choices == nullptr || !choices->is_array()) return false;
  // Only the type of each choice is checked, so an empty list of choices passes.
  for (const auto& choice : choices->get_array())
    if (!choice.is_object()) return false;
  return true;
}

// Puts the details under an "error" key of finish_details and leaves the rest of the output at its
// defaults. Used for failures found here, in contrast to errors the provider reports itself.
LMOutput diagnostic(json::object error) {
  LMOutput out;
  out.finish_details = utils::AnyMap::from_json(json::object{{"error", std::move(error)}});
  return out;
}

// A retry predicate: it rethrows the stored exception to learn its type, and accepts only a
// ProviderError with HTTP status 404.
bool is_not_found(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const provider_clients::ProviderError& e) {
    return e.http_status() == 404;
  } catch (...) {
    return false;
  }
}

std::string job_path(std::string_view batch_id) {
  return std::string(OPENROUTER_BATCHES_ENDPOINT) + "/" + provider_clients::path_segment(batch_id);
}

}  // namespace openrouter_batch_detail

namespace orb = openrouter_batch_detail;

// Three provider states count as in progress. A job being cancelled has a status of its own, but
// once "cancelled" it is reported as FAILED.
const BatchStatusMap& OPENROUTER_BATCH_STATUS_MAP() {
  static const BatchStatusMap map{
      {"validating", BatchStatus::IN_PROGRESS}, {"in_progress", BatchStatus::IN_PROGRESS},
      {"finalizing", BatchStatus::IN_PROGRESS}, {"cancelling", BatchStatus::CANCELING},
      {"completed", BatchStatus::FINISHED},     {"failed", BatchStatus::FAILED},
      {"expired", BatchStatus::EXPIRED},        {"cancelled", BatchStatus::FAILED},
  };
  return map;
}

OpenRouterBatchOperations::OpenRouterBatchOperations(OpenRouterLMInvoker& invoker)
    : BatchOperations(invoker), openrouter_(invoker) {}

const SupportedMethods& OpenRouterBatchOperations::supported_methods() const {
  static const SupportedMethods methods{"create", "status", "retrieve", "list", "invoke"};
  return methods;
}

// Borrows the invoker's managed client and hands it to `body` as an OpenAIClient. The shared
// pointer parameter keeps the client alive while the body runs, and `body` itself lives in this
// coroutine's frame, which makes the reference capture valid.
qorv_core::Task<json::value> OpenRouterBatchOperations::_with_client(ClientCall body) {
  co_return co_await openrouter_.client_._get_client(
      [&body](std::shared_ptr<client_management::ManagedClient> c) -> qorv_core::Task<json::value> {
        co_return co_await body(*client_management::PersistentClientMixin::raw_client_as<oa::OpenAIClient>(c));
      });
}

// Builds the whole creation request without any network call. Each request goes through the
// invoker's own input processing and message formatting, then becomes an entry with its custom id
// and a chat body.
json::object OpenRouterBatchOperations::_build_batch_body(const BatchRequests& requests,
                                                          const std::optional<json::object>& hyperparameters) {
  // An invoker without a model name sends an empty text, both in the entries and at batch level.
  const std::string model = openrouter_.model_name().value_or("");
  json::array entries;
  entries.reserve(requests.size());
  // Every request is prepared before anything is sent, so a bad one sends nothing.
  for (const auto& [custom_id, request] : requests) {
    auto [messages, config] = openrouter_._process_input(request, hyperparameters);
    // The routing preferences travel once, at batch level; the other extra-body members become
    // top-level fields of the body, which OpenRouter receives unchanged.
    json::object extra_body;
    // Taken out of the config so that it does not travel as a nested member. Null means the same
    // as absent, and other non-map values are refused.
    if (auto it = config.find("extra_body"); it != config.end()) {
      if (it->value().is_object())
        extra_body = std::move(it->value().get_object());
      else if (!it->value().is_null())
        throw qorv_core::TypeError("extra_body must be a map.");
      // The stable form of erase keeps the remaining members in their order.
      config.stable_erase(it);
    }
    // Extra-body members win over config members of the same name: a config temperature of 0.2 and
    // an extra-body one of 0.7 send 0.7.
    for (auto& member : extra_body)
      if (member.key() != "provider") config[member.key()] = std::move(member.value());
    json::object body{{"model", model}, {"messages", openrouter_._format_messages(messages)}};
    // Written after the two base members, so a "model" or "messages" entry in the config replaces
    // the one set above.
    for (auto& member : config) body[member.key()] = std::move(member.value());
    entries.emplace_back(json::object{{"custom_id", custom_id}, {"body", std::move(body)}});
  }
  json::object batch{{"endpoint", OPENROUTER_CHAT_COMPLETIONS_ENDPOINT}, {"model", model}};
  if (!openrouter_.provider_config().is_null()) batch["provider"] = openrouter_.provider_config().to_json();
  batch["completion_window"] = OPENROUTER_BATCH_COMPLETION_WINDOW;
  batch["requests"] = std::move(entries);
  return batch;
}

qorv_core::Task<std::string> OpenRouterBatchOperations::do_create(BatchRequests requests,
                                                               std::optional<json::object> hyperparameters) {
  // Built before the client is asked for, so an exception from a bad request leaves without a
  // batch having been posted.
  json::object body = _build_batch_body(requests, hyperparameters);
  const json::value reply = co_await _with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    co_return co_await c.post_json(OPENROUTER_BATCHES_ENDPOINT, std::move(body));
  });
  const json::value* id = orb::object_reply(reply, "batch creation").if_contains("id");
  if (id == nullptr || !id->is_string())
    throw qorv_core::net::ProtocolError("The batch creation reply has no id.");
  // Copied out because `id` points into `reply`.
  std::string batch_id(id->get_string());
  openrouter_._logger().info("Created batch job with ID " + quote(batch_id) + " with " +
                             std::to_string(requests.size()) + " requests.");
  co_return batch_id;
}

qorv_core::Task<BatchStatus> OpenRouterBatchOperations::do_status(std::string batch_id) {
  qorv_core::RetryConfig retry;
  retry.max_retries = OPENROUTER_STATUS_RETRY_MAX_RETRIES;
  retry.base_delay = status_retry_base_delay;
  retry.max_delay = status_retry_max_delay;
  // Makes a 404 the error to retry on, within the attempt count and delays set above.
  retry.retry_on_exceptions = {&orb::is_not_found};
  const std::string path = orb::job_path(batch_id);
  const json::value job = co_await _with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    // The retry sits inside the client call, so its attempts use the same client. The captured
    // client and path outlive them because the retry is awaited right here.
    co_return co_await qorv_core::retry([&c, &path] { return c.get_json(path); }, retry);
  });
  // Read from the inside out: the reply must be an object, the object must have a status, and the
  // status is made a text before the lookup. The first two fail with a ProtocolError.
  const BatchStatus mapped = _map_batch_status(
      orb::status_text(orb::job_status(orb::object_reply(job, "batch"))), OPENROUTER_BATCH_STATUS_MAP());
  openrouter_._logger().info("Batch job " + quote(batch_id) + " status: " + quote(mapped.value()));
  co_return mapped;
}

// The second parameter is unnamed because retrieval takes no options into account.
qorv_core::Task<BatchResults> OpenRouterBatchOperations::do_retrieve(std::string batch_id, json::object) {
  const std::string path = orb::job_path(batch_id);
  const json::value reply = co_await _with_client(
      [&path](oa::OpenAIClient& c) -> qorv_core::Task<json::value> { co_return co_await c.get_json(path); });
  const json::object& job = orb::object_reply(reply, "batch");
  const json::value& state = orb::job_status(job);
  // Any state but "completed" gives an empty result and a log line, not an exception. A job still
  // "in_progress" therefore looks to the caller like one without results; do_status tells them
  // apart.
  if (!(state.is_string() && state.get_string() == "completed")) {
    std::string line = "Batch job " + quote(batch_id) + " did not succeed with state " + orb::shown(&state) + ".";
    if (const json::value* error = job.if_contains("error"); is_present(error))
      line += " Error: " + orb::shown(error) + ".";
    openrouter_._logger().info(line);
    co_return BatchResults{};
  }
  BatchResults results;
  // Missing or null results leave the map empty, while a value of another type is refused.
  if (const json::value* items = job.if_contains("results"); items != nullptr && !items->is_null()) {
    if (!items->is_array()) throw qorv_core::net::ProtocolError("The batch job's results are not a list.");
    for (const json::value& item : items->get_array()) {
      const json::object& data = orb::object_reply(item, "batch result");
      LMOutput output = _process_batch_result(data);
      const json::value* custom_id = data.if_contains("custom_id");
      // Entries without a text id share the empty key. For equal keys the later entry replaces the
      // earlier one, so two results for "a" leave only the second.
      results.insert_or_assign(custom_id != nullptr && custom_id->is_string() ? std::string(custom_id->get_string())
                                                                              : std::string(),
                               std::move(output));
    }
  }
  openrouter_._logger().info("Retrieved results for batch job with ID: " + quote(batch_id) + ".");
  co_return results;
}

// Turns one result entry into an output. The tests run from the outside in: a provider error, an
// HTTP error status, a missing body, a body of the wrong shape. Only an entry that gets past them
// all reaches the invoker's normal output processing.
LMOutput OpenRouterBatchOperations::_process_batch_result(const json::object& data) {
  const std::string custom_id = orb::shown(data.if_contains("custom_id"));
  if (const json::value* error = data.if_contains("error"); is_present(error)) {
    openrouter_._logger().warning("Batch result for custom ID " + custom_id +
                                  " has a provider error: " + orb::shown(error) + ".");
    // The one case here that throws by itself; it ends the whole retrieval, not just this entry.
    if (!error->is_object())
      throw qorv_core::ValueError("The batch result for custom ID " + custom_id + " has an error that is not a map.");
    LMOutput out;
    // The provider's error members go directly into finish_details, without the "error" wrapper
    // that `diagnostic` adds.
    out.finish_details = utils::AnyMap::from_json(error->get_object());
    return out;
  }
  const json::value* response = data.if_contains("response");
  // Stands in for a missing or malformed response, so that the lookups below simply find nothing.
  // It has to be a named local because `answer` refers to it.
  const json::object no_response;
  const json::object& answer = response != nullptr && response->is_object() ? response->get_object() : no_response;
  const json::value* status_code = answer.if_contains("status_code");
  const json::value* body = answer.if_contains("body");
  // A status of 429 ends here as "http_error", while 200 or a missing status goes on to the body
  // checks. The conversion to double accepts integer and floating-point JSON numbers alike.
  if (status_code != nullptr && status_code->is_number() && status_code->to_number<double>() >= 400) {
    openrouter_._logger().warning("Batch result for custom ID " + custom_id + " returned HTTP status " +
                                  json::serialize(*status_code) + ".");
    return orb::diagnostic(json::object{
        {"type", "http_error"}, {"status_code", *status_code}, {"body", body != nullptr ? *body : json::value()}});
  }
  if (!is_present(body)) {
    const std::string message = "OpenRouter batch result for custom ID " + custom_id + " has no response body.";
    openrouter_._logger().warning(message);
    return orb::diagnostic(json::object{{"type", "response_body_missing"}, {"message", message}});
  }
  if (!body->is_object() || !orb::is_chat_completion(body->get_object())) {
    const std::string message =
        "Failed to parse the OpenRouter batch response body for custom ID " + custom_id + ".";
    // The ValueError is made only to go with the log entry and is not thrown; the caller gets the
    // diagnostic output below.
    openrouter_._logger().log(qorv_core::LogLevel::warning, message,
                              std::make_exception_ptr(qorv_core::ValueError("The body is not a chat completion.")));
    return orb::diagnostic(json::object{{"type", "response_parse_error"}, {"message", message}});
  }
  return openrouter_._process_standard_output(*body);
}

// Gathers the jobs of all pages within one client call, then checks and maps them after that call
// has ended.
qorv_core::Task<std::vector<json::object>> OpenRouterBatchOperations::do_list() {
  std::vector<json::value> jobs;
  co_await _with_client([&jobs](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    provider_clients::CursorGuard cursors("batch");
    // Empty for the first request, which therefore has no query; later requests carry the last id
    // of the page before.
    std::optional<std::string> after;
    for (;;) {
      std::string path(OPENROUTER_BATCHES_ENDPOINT);
      if (after) path += "?after=" + provider_clients::path_segment(*after);
      const json::value reply = co_await c.get_json(path);
      const json::object& page = orb::object_reply(reply, "batch listing");
      const json::value* data = page.if_contains("data");
      if (data == nullptr || !data->is_array())
        throw qorv_core::net::ProtocolError("The batch listing page holds no data list.");
      // The jobs are copied because `reply` lasts for only one round of the loop.
      jobs.insert(jobs.end(), data->get_array().begin(), data->get_array().end());
      const json::value* has_more = page.if_contains("has_more");
      const json::value* last_id = page.if_contains("last_id");
      if (!is_present(has_more) || !is_present(last_id) || !last_id->is_string()) break;
      // A cursor that does not move ends the listing; one that comes back after others is refused.
      if (after && last_id->get_string() == *after) break;
      cursors.next(last_id->get_string());
      after = std::string(last_id->get_string());
    }
    // The jobs leave through the captured vector; this value only satisfies the return type of the
    // client body.
    co_return json::value();
  });
  openrouter_._logger().info("Found " + std::to_string(jobs.size()) + " batch jobs.");
  std::vector<json::object> entries;
  entries.reserve(jobs.size());
  for (const json::value& item : jobs) {
    const json::object& job = orb::object_reply(item, "batch listing item");
    const json::value* id = job.if_contains("id");
    // One job without an id or status fails the whole listing, so a returned list has no gaps.
    if (id == nullptr) throw qorv_core::net::ProtocolError("A listed batch job has no id.");
    const BatchStatus mapped =
        _map_batch_status(orb::status_text(orb::job_status(job)), OPENROUTER_BATCH_STATUS_MAP());
    // The id keeps its JSON type, while the status is the mapped one: "validating" and
    // "finalizing" both appear as the value of IN_PROGRESS.
    entries.push_back(json::object{{"id", *id}, {"status", mapped.value()}});
  }
  co_return entries;
}

}  // namespace qorv_zavodizod::lm_invoker::operations
