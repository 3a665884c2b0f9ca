/*
 * Creates, lists, deletes and fills Google file search stores, and turns the provider's JSON
 * replies into AttachmentStore records. Each operation builds a client from the invoker's client
 * parameters, awaits the provider and logs its result once the reply has come back. Adding a file
 * takes longer: the upload returns an operation, which is polled until it is done and then checked
 * for an error. The provider's name for a store becomes the record's id, and deleting or adding a
 * file sends that id back. Retry settings and the logger also come from the invoker.
 */
#include "qorv_zavodizod/lm_invoker/operations/google_data_store_operations.hpp"

#include "provider_clients/google/file_search_stores.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"
#include "qorv_zavodizod/schema/enums.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace gc = provider_clients::google;
using qorv_core::pyrepr::quote;
using schema::attachment::AttachmentPtr;

namespace google_data_store_operations {

// Gives null both for a record that is not an object and for an absent key, so lookups can be
// tested once. The pointer refers into the record, which must outlive it.
const json::value* member(const json::value& record, std::string_view key) {
  const json::object* o = record.if_object();
  return o != nullptr ? o->if_contains(key) : nullptr;
}

// Throws instead of returning an empty string, because the name serves as the id in later provider
// calls.
std::string name_of(const json::value& record) {
  const json::value* v = member(record, "name");
  if (v == nullptr || !v->is_string()) throw qorv_core::ValueError("The provider record has no text 'name'.");
  return std::string(v->get_string());
}

// A missing or non-boolean "done" counts as unfinished: {"name": "x"} keeps the poll going and
// {"done": true} ends it.
bool is_done(const json::value& operation) {
  const json::value* done = member(operation, "done");
  return done != nullptr && done->is_bool() && done->get_bool();
}

}  // namespace google_data_store_operations

namespace gds = google_data_store_operations;

GoogleDataStoreOperations::GoogleDataStoreOperations(GoogleLMInvoker& invoker)
    : DataStoreOperations(invoker), google_(invoker) {}

const SupportedMethods& GoogleDataStoreOperations::supported_methods() const {
  static const SupportedMethods methods{"create", "list", "delete", "add_file"};
  return methods;
}

DataStoreOperations::AttachmentStore GoogleDataStoreOperations::_create_attachment_store(const json::value& store) {
  AttachmentStore out;
  // Kept in a local because the loop below walks references into it. The id is read from the
  // untouched reply, and the name is left out of the metadata so that it is held in one place.
  const json::value dumped = gc::snake_keys(store);
  for (const auto& [k, v] : dumped.as_object())
    if (k != "name") out.metadata.set(std::string(k), utils::Value(v));
  out.id = gds::name_of(store);
  out.provider = std::string(schema::ModelProvider::GOOGLE.str());
  return out;
}

qorv_core::Task<DataStoreOperations::AttachmentStore> GoogleDataStoreOperations::do_create(json::object options) {
  auto client = gc::GenAIClient::from_kwargs(google_.client_params());
  const json::value store = co_await gc::create_file_search_store(*client, options);
  google_._logger().info("Created data store with ID: " + quote(gds::name_of(store)) + ".");
  co_return _create_attachment_store(store);
}

qorv_core::Task<std::vector<DataStoreOperations::AttachmentStore>> GoogleDataStoreOperations::do_list() {
  auto client = gc::GenAIClient::from_kwargs(google_.client_params());
  const json::value page = co_await gc::list_file_search_stores(*client);
  // A page without stores omits the member.
  const json::value* stores = gds::member(page, "fileSearchStores");
  // An explicit JSON null is refused here too, since the member is then present but not an array.
  if (stores != nullptr && !stores->is_array())
    throw qorv_core::ValueError("The file search store listing holds no store list.");
  const std::size_t count = stores != nullptr ? stores->get_array().size() : 0;
  google_._logger().info("Found " + std::to_string(count) + " data stores.");
  std::vector<AttachmentStore> out;
  if (stores != nullptr)
    for (const auto& store : stores->get_array()) out.push_back(_create_attachment_store(store));
  co_return out;
}

qorv_core::Task<void> GoogleDataStoreOperations::do_delete_(AttachmentStore data_store) {
  auto client = gc::GenAIClient::from_kwargs(google_.client_params());
  co_await gc::delete_file_search_store(*client, data_store.id, true);
  google_._logger().info("Deleted data store with ID: " + quote(data_store.id) + ".");
}

// Each round asks again by the name in the latest reply, so an unfinished reply without a name
// ends the poll with a ValueError. An operation that is already done returns without a sleep or a
// request.
qorv_core::Task<json::value> GoogleDataStoreOperations::_await_add_file_operation(
    std::shared_ptr<gc::GenAIClient> client, json::value operation) const {
  while (!gds::is_done(operation)) {
    co_await _sleep_seconds(status_check_interval);
    operation = co_await gc::get_file_search_operation(*client, gds::name_of(operation));
  }
  co_return operation;
}

qorv_core::Task<void> GoogleDataStoreOperations::do_add_file(AttachmentStore data_store, AttachmentPtr file,
                                                          json::object options) {
  auto client = gc::GenAIClient::from_kwargs(google_.client_params());
  // Checked before the upload, because the copy loop below would let the option silently replace
  // the attachment's own type.
  if (options.contains("mime_type"))
    throw qorv_core::TypeError("UploadToFileSearchStoreConfig() got multiple values for keyword argument 'mime_type'");
  json::object config{{"mime_type", file->mime_type}};
  for (const auto& kv : options) config[kv.key()] = kv.value();
  // The upload stays outside the retry, so a failed status request repeats the polling and does
  // not send the file's bytes again.
  const json::value uploaded = co_await gc::upload_to_file_search_store(*client, data_store.id, file->data, config);
  // Each attempt starts again from the operation the upload returned.
  const json::value operation = co_await qorv_core::retry(
      [this, client, uploaded]() { return _await_add_file_operation(client, uploaded); }, google_.retry_config());
  // A done operation may still have failed. An error that is not an object also lands here, with
  // both details taking their defaults.
  if (const json::value* error = gds::member(operation, "error"); error != nullptr && !error->is_null()) {
    const json::value* code = gds::member(*error, "code");
    const json::value* message = gds::member(*error, "message");
    exceptions::DebugInfo debug;
    debug.set("operation", json::value(gds::name_of(operation)));
    debug.set("data_store_id", json::value(data_store.id));
    // The code is passed on with whatever JSON type it has, while the message is used only if it
    // is text. An error of {"code": 3} gives 3 and "Unknown error".
    debug.set("error_code", code != nullptr ? *code : json::value("unknown_error"));
    debug.set("error_message",
              message != nullptr && message->is_string() ? *message : json::value("Unknown error"));
    throw exceptions::FileOperationError(exceptions::InvokerErrorArgs{
        .message = "File processing failed. Check that the file is valid and supported, then add it again.",
        .class_name = std::string(google_.class_name()),
        .debug_info = std::move(debug)});
  }
  google_._logger().info("Added file to data store with ID: " + quote(data_store.id) + ".");
}

}  // namespace qorv_zavodizod::lm_invoker::operations
