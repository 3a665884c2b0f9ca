/*
 * Runs OpenAI batch jobs over the Responses API: requests become a JSON Lines file, the file is
 * uploaded, and a job is created on it. Status, listing and cancelling work on the job's id, and
 * retrieval downloads the output file of a completed job and turns each line into an LMOutput. The
 * custom_id written with a request is what ties a result line back to it. Replies that break the
 * expected shape raise ProtocolError, while a provider error or an unusable body in one result
 * line is stored as that request's output, so the other results survive.
 */
#include "qorv_zavodizod/lm_invoker/operations/openai_batch_operations.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "lm_invoker/operations/batch_lines.hpp"
#include "provider_clients/openai/batches.hpp"
#include "provider_clients/openai/files.hpp"
#include "qorv_core/json_dumps.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace oa = provider_clients::openai;
using qorv_core::pyrepr::quote;
using qorv_zavodizod::schema::BatchStatus;
using qorv_zavodizod::schema::LMOutput;

namespace openai_batch_detail {

// File name and type of the uploaded input file (a multipart part needs a name).
constexpr std::string_view kInputFileName = "batch_input.jsonl";
constexpr std::string_view kInputFileType = "application/jsonl";
constexpr std::string_view kBatchPurpose = "batch";

// For optional text: an absent key and a value of another type both give an empty string. Use
// required_id where an id must exist.
std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The result refers into the reply passed in, so the caller has to keep that reply alive while
// using it.
const json::object& object_reply(const json::value& reply, std::string_view what) {
  if (!reply.is_object())
    throw qorv_core::net::ProtocolError("The " + std::string(what) + " reply is not a JSON object.");
  return reply.get_object();
}

std::string required_id(const json::value& reply, std::string_view what) {
  const json::object& o = object_reply(reply, what);
  const json::value* id = o.if_contains("id");
  if (id == nullptr || !id->is_string())
    throw qorv_core::net::ProtocolError("The " + std::string(what) + " reply has no id.");
  return std::string(id->get_string());
}

// The minimum of a Responses API response: id, object "response", created_at, model, and an
// output list of typed items. Anything short of it is refused.
bool is_response_record(const json::object& body) {
  const json::value* id = body.if_contains("id");
  const json::value* object = body.if_contains("object");
  const json::value* created = body.if_contains("created_at");
  const json::value* model = body.if_contains("model");
  const json::value* output = body.if_contains("output");
  // Each null test must come before the type test on the same pointer, since an absent key gives a
  // null pointer.
  if (id == nullptr || !id->is_string() || object == nullptr || !object->is_string() ||
      object->get_string() != "response")
    return false;
  if (created == nullptr || !created->is_number() || model == nullptr || !model->is_string()) return false;
  if (output == nullptr || !output->is_array()) return false;
  // An empty output list passes, but one item that is not an object with a text "type" rejects the
  // whole body. So [] is accepted, while [{"type": "message"}, {}] is refused at its second item.
  for (const auto& item : output->get_array()) {
    const json::value* type = item.is_object() ? item.get_object().if_contains("type") : nullptr;
    if (type == nullptr || !type->is_string()) return false;
  }
  return true;
}

// Reports a local problem in finish_details under "error", the same field that carries a provider
// error, so callers look in one place.
LMOutput diagnostic(std::string_view type, const std::string& message) {
  LMOutput out;
  out.finish_details =
      utils::AnyMap::from_json(json::object{{"error", json::object{{"type", type}, {"message", message}}}});
  return out;
}

}  // namespace openai_batch_detail

// Several provider states fold into one: "validating", "in_progress" and "finalizing" all count as
// in progress. A cancelled job maps to FAILED, and CANCELING covers only the time before that.
const BatchStatusMap& OPENAI_BATCH_STATUS_MAP() {
  static const BatchStatusMap map{
      {"validating", BatchStatus::IN_PROGRESS}, {"in_progress", BatchStatus::IN_PROGRESS},
      {"finalizing", BatchStatus::IN_PROGRESS}, {"completed", BatchStatus::FINISHED},
      {"cancelling", BatchStatus::CANCELING},   {"cancelled", BatchStatus::FAILED},
      {"failed", BatchStatus::FAILED},          {"expired", BatchStatus::EXPIRED},
  };
  return map;
}

OpenAIBatchOperations::OpenAIBatchOperations(OpenAILMInvoker& invoker) : BatchOperations(invoker), openai_(invoker) {}

const SupportedMethods& OpenAIBatchOperations::supported_methods() const {
  static const SupportedMethods methods{"invoke", "create", "status", "retrieve", "list", "cancel"};
  return methods;
}

std::string OpenAIBatchOperations::_build_input_file(const BatchRequests& requests,
                                                     const std::optional<json::object>& hyperparameters) {
  std::vector<json::object> lines;
  lines.reserve(requests.size());
  const std::string model = openai_.model_name().value_or("");
  // Every request is prepared before anything is written, so a bad one leaves nothing behind.
  for (const auto& [custom_id, request] : requests) {
    auto [messages, config] = openai_._process_input(request, hyperparameters);
    json::object body{{"model", model}, {"input", openai_._format_messages(messages)}};
    // Assignment by key lets the request's config replace "model" or "input" if it holds those
    // keys. The values can be moved because config is this iteration's own copy.
    for (auto& kv : config) body[kv.key()] = std::move(kv.value());
    lines.push_back(json::object{{"custom_id", custom_id},
                                 {"method", "POST"},
                                 {"url", OPENAI_RESPONSES_API_ENDPOINT},
                                 {"body", std::move(body)}});
  }
  // Newlines go between records and not after the last: two requests give one newline, and an
  // empty batch gives empty text.
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += qorv_core::json_dumps(lines[i]);
  }
  return text;
}

qorv_core::Task<std::string> OpenAIBatchOperations::do_create(BatchRequests requests,
                                                           std::optional<json::object> hyperparameters) {
  // Built before the client is used, so a request that cannot be prepared throws before any
  // upload.
  std::string text = _build_input_file(requests, hyperparameters);
  // The lambda captures locals by reference and is itself a temporary. Both live long enough
  // because the task is awaited in this same expression; storing the task to await it later would
  // leave it with a dead closure.
  const json::value batch = co_await openai_._with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    namespace detail = openai_batch_detail;
    const json::value file =
        co_await oa::create_file(c, std::string(detail::kInputFileName), std::move(text),
                                 std::string(detail::kInputFileType), std::string(detail::kBatchPurpose));
    const std::string file_id = detail::required_id(file, "file upload");
    // C++ does not allow co_await inside a catch handler, so the exception is saved here and the
    // removal is awaited after the handler has ended.
    std::exception_ptr failure;
    try {
      co_return co_await oa::create_batch(c, file_id, OPENAI_RESPONSES_API_ENDPOINT, DEFAULT_BATCH_COMPLETION_WINDOW);
    } catch (...) {
      failure = std::current_exception();
    }
    // No job holds the input file: remove it, then report the job's failure. A cancelled or
    // timed-out call removes it too, so the removal runs clear of that cancellation, whatever error
    // the cancelled request ended with.
    if (qorv_core::is_cancellation(failure) ||
        (co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) {
      // The reset clears the recorded cancellation, and the next line stops later awaits from
      // throwing because of a new one. With the old state still set, the delete would be abandoned
      // before its request started.
      co_await boost::asio::this_coro::reset_cancellation_state();
      co_await boost::asio::this_coro::throw_if_cancelled(false);
    }
    try {
      co_await oa::delete_file(c, file_id);
    } catch (...) {
      // The job's failure is the one to report.
    }
    // Reached only on failure, since a created job returns from inside the try block.
    std::rethrow_exception(failure);
  });
  std::string batch_id = openai_batch_detail::required_id(batch, "batch creation");
  openai_._logger().info("Created batch job with ID " + quote(batch_id) + " with " + std::to_string(requests.size()) +
                         " requests.");
  co_return batch_id;
}

qorv_core::Task<BatchStatus> OpenAIBatchOperations::do_status(std::string batch_id) {
  const json::value batch = co_await openai_._with_client(
      [&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> { co_return co_await oa::retrieve_batch(c, batch_id); });
  const BatchStatus mapped =
      _map_batch_status(openai_batch_detail::text_of(openai_batch_detail::object_reply(batch, "batch"), "status"),
                        OPENAI_BATCH_STATUS_MAP());
  openai_._logger().info("Batch job " + quote(batch_id) + " status: " + quote(mapped.value()));
  co_return mapped;
}

// Gives results only for a job whose raw status is "completed"; any other state is logged and
// yields an empty map. The status check and the download share one client call.
qorv_core::Task<BatchResults> OpenAIBatchOperations::do_retrieve(std::string batch_id, json::object) {
  // Stays unset unless the job completed, which keeps an unfinished job apart from a completed one
  // whose output file is empty.
  std::optional<std::string> content;
  const json::value batch = co_await openai_._with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    json::value job = co_await oa::retrieve_batch(c, batch_id);
    const json::object& record = openai_batch_detail::object_reply(job, "batch");
    if (openai_batch_detail::text_of(record, "status") == "completed") {
      const json::value* output_file_id = record.if_contains("output_file_id");
      if (output_file_id == nullptr || !output_file_id->is_string())
        throw qorv_core::net::ProtocolError("The completed batch " + quote(batch_id) + " names no output file.");
      content = co_await oa::file_content(c, output_file_id->get_string());
    }
    co_return job;
  });
  // The lambda has already checked that the reply is an object, so it is read here without another
  // test.
  const json::object& record = batch.get_object();
  if (!content) {
    openai_._logger().info("Batch job " + quote(batch_id) + " did not succeed with state " +
                           quote(openai_batch_detail::text_of(record, "status")) + ".");
    if (const json::value* errors = record.if_contains("errors"); batch_lines::is_present(errors))
      openai_._logger().info("Error: " + qorv_core::pyrepr::repr(*errors) + ".");
    co_return BatchResults{};
  }
  BatchResults results;
  batch_lines::for_each_object_line(
      *content, "the batch output file", [&](std::size_t number, const json::object& line) {
        // Tested here because this is where the line number is known. Such a line ends the whole
        // retrieval, unlike a well-formed provider error, which becomes one result.
        if (const json::value* error = line.if_contains("error"); batch_lines::is_present(error) && !error->is_object())
          throw qorv_core::net::ProtocolError("Line " + std::to_string(number) +
                                              " of the batch output file holds an error that is not a map.");
        // The last line wins when an id repeats: lines for a, b and a give two entries, with a
        // holding the third line's result. Lines without a text custom_id share the empty key.
        results.insert_or_assign(openai_batch_detail::text_of(line, "custom_id"), _process_batch_result(line));
      });
  openai_._logger().info("Retrieved results for batch job with ID: " + quote(batch_id) + ".");
  co_return results;
}

// Checks in order: a provider error first, then a missing body, then a body of the wrong shape. A
// line with both an error and a response therefore yields the error.
LMOutput OpenAIBatchOperations::_process_batch_result(const json::object& data) {
  const json::value* id = data.if_contains("custom_id");
  const std::string shown = id != nullptr && id->is_string() ? quote(id->get_string()) : std::string("None");
  if (const json::value* error = data.if_contains("error"); batch_lines::is_present(error)) {
    openai_._logger().warning("Batch result for custom ID " + shown +
                              " has a provider error: " + qorv_core::pyrepr::repr(*error) + ".");
    // do_retrieve refuses such a line earlier, with its number; this check protects the get_object
    // call below when the method is called another way.
    if (!error->is_object())
      throw qorv_core::ValueError("The batch result for custom ID " + shown + " has an error that is not a map.");
    LMOutput out;
    out.finish_details = utils::AnyMap::from_json(error->get_object());
    return out;
  }
  const json::value* response = data.if_contains("response");
  // A missing response, a response that is not an object and a response without a body all end as
  // null, so {"custom_id": "a", "response": {}} is reported as response_body_missing.
  const json::value* body =
      response != nullptr && response->is_object() ? response->get_object().if_contains("body") : nullptr;
  if (!batch_lines::is_present(body)) {
    const std::string message = "OpenAI batch result for custom ID " + shown + " has no response body.";
    openai_._logger().warning(message);
    return openai_batch_detail::diagnostic("response_body_missing", message);
  }
  if (!body->is_object() || !openai_batch_detail::is_response_record(body->get_object())) {
    const std::string message = "Failed to parse the OpenAI batch response body for custom ID " + shown + ".";
    // The exception is created only to go with the log entry; nothing is thrown, and the caller
    // receives a diagnostic output.
    openai_._logger().log(qorv_core::LogLevel::warning, message,
                          std::make_exception_ptr(qorv_core::ValueError("The body is not a Responses API response.")));
    return openai_batch_detail::diagnostic("response_parse_error", message);
  }
  // The shape has been checked by now, so the body goes through the invoker's own handling of
  // Responses API output.
  return openai_._process_standard_output(*body);
}

// Reduces each job to its id and mapped status. One item that is not an object fails the whole
// listing, whereas an item without an id is kept with an empty one.
qorv_core::Task<std::vector<json::object>> OpenAIBatchOperations::do_list() {
  const json::value page = co_await openai_._with_client(
      [](oa::OpenAIClient& c) -> qorv_core::Task<json::value> { co_return co_await oa::list_batches(c); });
  const json::value* data = openai_batch_detail::object_reply(page, "batch listing").if_contains("data");
  if (data == nullptr || !data->is_array())
    throw qorv_core::net::ProtocolError("The batch listing holds no data list.");
  openai_._logger().info("Found " + std::to_string(data->get_array().size()) + " batch jobs.");
  std::vector<json::object> entries;
  for (const auto& item : data->get_array()) {
    const json::object& job = openai_batch_detail::object_reply(item, "batch listing item");
    const BatchStatus mapped =
        _map_batch_status(openai_batch_detail::text_of(job, "status"), OPENAI_BATCH_STATUS_MAP());
    entries.push_back(json::object{{"id", openai_batch_detail::text_of(job, "id")}, {"status", mapped.value()}});
  }
  co_return entries;
}

// Returning means the provider took the request, not that the job has stopped. The job can report
// "cancelling" for a while, which do_status shows as CANCELING.
qorv_core::Task<void> OpenAIBatchOperations::do_cancel(std::string batch_id) {
  co_await openai_._with_client(
      [&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> { co_return co_await oa::cancel_batch(c, batch_id); });
  openai_._logger().info("Cancelled batch job with ID: " + quote(batch_id) + ".");
}

}  // namespace qorv_zavodizod::lm_invoker::operations
