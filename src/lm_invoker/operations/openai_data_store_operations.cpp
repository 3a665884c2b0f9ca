/*
 * Drives OpenAI vector stores through the invoker's `_with_client`, turning JSON records into
 * AttachmentStore values. Create and list feed the records through `_create_attachment_store`,
 * while delete needs only the store's id. Adding a file is the long path: the bytes go to the
 * Files API, the stored file is attached to the store, and the attached record is polled until the
 * provider reports a final status. That path gathers its failures in one exception pointer,
 * because what happens to the uploaded file depends on which kind of failure it was.
 */
#include "qorv_zavodizod/lm_invoker/operations/openai_data_store_operations.hpp"

#include "provider_clients/openai/files.hpp"
#include "provider_clients/openai/vector_stores.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_core/retry.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/openai_lm_invoker.hpp"
#include "qorv_zavodizod/schema/enums.hpp"

namespace qorv_zavodizod::lm_invoker::operations {

namespace json = boost::json;
namespace oa = provider_clients::openai;
using qorv_core::pyrepr::quote;
using schema::attachment::AttachmentPtr;

namespace openai_data_store_operations {

// A record that is not an object, a missing key and a value of another type all end in the same
// ValueError. An empty text passes.
std::string text_of(const json::value& record, std::string_view key) {
  const json::object* o = record.if_object();
  const json::value* v = o != nullptr ? o->if_contains(key) : nullptr;
  if (v == nullptr || !v->is_string())
    throw qorv_core::ValueError("The provider record has no text '" + std::string(key) + "'.");
  return std::string(v->get_string());
}

// A member of the polled record's last_error, or `fallback` when there is none.
std::string last_error_member(const json::value& record, std::string_view key, std::string fallback) {
  const json::value* error = record.as_object().if_contains("last_error");
  // An empty last_error object counts as no error, just like a missing or null one.
  if (error == nullptr || !error->is_object() || error->get_object().empty()) return fallback;
  const json::value* v = error->get_object().if_contains(key);
  // A member that is not text also gives the fallback: a numeric code of 500 is reported as
  // "unknown_error".
  return (v != nullptr && v->is_string()) ? std::string(v->get_string()) : fallback;
}

}  // namespace openai_data_store_operations

namespace ods = openai_data_store_operations;

OpenAIDataStoreOperations::OpenAIDataStoreOperations(OpenAILMInvoker& invoker)
    : DataStoreOperations(invoker), openai_(invoker) {}

const SupportedMethods& OpenAIDataStoreOperations::supported_methods() const {
  // The function-local static is built on the first call and lives until the program ends, so the
  // returned reference stays valid.
  static const SupportedMethods methods{"create", "list", "delete", "add_file"};
  return methods;
}

DataStoreOperations::AttachmentStore OpenAIDataStoreOperations::_create_attachment_store(const json::value& store) {
  AttachmentStore out;
  // Reading the id first also proves that the store is an object, so `as_object` below cannot
  // fail.
  out.id = ods::text_of(store, "id");
  out.provider = std::string(schema::ModelProvider::OPENAI.str());
  // The provider's name is left out of the metadata; the other members, the id among them, are
  // copied in.
  for (const auto& [k, v] : store.as_object())
    if (k != "name") out.metadata.set(std::string(k), utils::Value(v));
  return out;
}

qorv_core::Task<DataStoreOperations::AttachmentStore> OpenAIDataStoreOperations::do_create(json::object options) {
  // The lambda takes `options` by reference, which holds because this coroutine's frame keeps the
  // parameter alive until the await ends.
  const json::value store = co_await openai_._with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    co_return co_await oa::create_vector_store(c, std::move(options));
  });
  openai_._logger().info("Created vector store with ID: " + quote(ods::text_of(store, "id")) + ".");
  co_return _create_attachment_store(store);
}

qorv_core::Task<std::vector<DataStoreOperations::AttachmentStore>> OpenAIDataStoreOperations::do_list() {
  const json::value page = co_await openai_._with_client([](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    co_return co_await oa::list_vector_stores(c);
  });
  // A reply that is not an object is treated like one without a list, so both end in the
  // ValueError. An empty list is fine and gives an empty vector.
  const json::value* data = page.is_object() ? page.get_object().if_contains("data") : nullptr;
  if (data == nullptr || !data->is_array()) throw qorv_core::ValueError("The vector store listing holds no data list.");
  std::vector<AttachmentStore> out;
  for (const auto& store : data->get_array()) out.push_back(_create_attachment_store(store));
  openai_._logger().info("Found " + std::to_string(out.size()) + " vector stores.");
  co_return out;
}

qorv_core::Task<void> OpenAIDataStoreOperations::do_delete_(AttachmentStore data_store) {
  co_await openai_._with_client([&](oa::OpenAIClient& c) -> qorv_core::Task<json::value> {
    co_return co_await oa::delete_vector_store(c, data_store.id);
  });
  openai_._logger().info("Deleted vector store with ID: " + quote(data_store.id) + ".");
}

// Polls one attached file until its status is final and returns that last record. The loop has no
// limit of its own: it ends by a final status, by an exception, or when the retry around it in
// do_add_file gives up.
qorv_core::Task<json::value> OpenAIDataStoreOperations::_await_add_file_operation(oa::OpenAIClient& client,
                                                                                const json::value& file) const {
  const std::string store_id = ods::text_of(file, "vector_store_id");
  const std::string file_id = ods::text_of(file, "id");
  for (;;) {
    json::value polled = co_await oa::retrieve_vector_store_file(client, store_id, file_id);
    const std::string status = ods::text_of(polled, "status");
    // Failed and cancelled are returned, not thrown, so the surrounding retry does not see them as
    // errors; do_add_file tells them apart from completed. Another status, such as "in_progress",
    // leads to a pause and a new request.
    if (status == "completed" || status == "failed" || status == "cancelled") co_return polled;
    co_await _sleep_seconds(status_check_interval);
  }
}

qorv_core::Task<void> OpenAIDataStoreOperations::do_add_file(AttachmentStore data_store, AttachmentPtr file,
                                                          json::object options) {
  const std::string invoker_class(openai_.class_name());
  co_await openai_._with_client([&](oa::OpenAIClient& client) -> qorv_core::Task<json::value> {
    openai_._logger().info("Uploading file " + quote(file->filename) + " to OpenAI Files API.");
    // The upload stands outside the try block: if it throws, there is no stored id yet and nothing
    // to clean up.
    const json::value stored = co_await oa::create_file(client, file->filename, file->data, file->mime_type,
                                                        std::string(VECTOR_STORE_FILE_PURPOSE));
    const std::string stored_id = ods::text_of(stored, "id");
    openai_._logger().info("Adding file " + quote(stored_id) + " to vector store " + quote(data_store.id) + ".");

    // From here on a failure (cancellation and the wait's time-out aside) leaves nothing behind: the
    // file is detached and deleted before the error goes on.
    std::exception_ptr failure;
    // Stays null until the attach request has returned, so `attached.is_object()` further down
    // tells whether there is an attachment to detach.
    json::value attached;
    json::value polled;
    try {
      // Both ids are passed as arguments of their own, so the options must not carry them too. The
      // check sits inside the try block so that a refusal still deletes the file uploaded above.
      for (std::string_view taken : {"vector_store_id", "file_id"})
        if (options.contains(taken))
          throw qorv_core::TypeError("create() got multiple values for keyword argument '" + std::string(taken) + "'");
      attached = co_await oa::create_vector_store_file(client, data_store.id, stored_id, std::move(options));
      // Only the polling is retried. A second attempt goes on watching the same attached record
      // instead of attaching the file again.
      polled = co_await qorv_core::retry(
          [this, &client, &attached]() { return _await_add_file_operation(client, attached); },
          openai_.retry_config());
    } catch (...) {
      // C++ forbids `co_await` inside a handler, so the exception is kept here and the clean-up
      // requests run after the block.
      failure = std::current_exception();
    }
    // `polled` is read only when nothing failed; after a failure it may still be null and text_of
    // would throw.
    if (failure == nullptr && ods::text_of(polled, "status") != "completed") {
      exceptions::DebugInfo debug;
      debug.set("file_id", json::value(ods::text_of(attached, "id")));
      debug.set("vector_store_id", json::value(ods::text_of(attached, "vector_store_id")));
      debug.set("status", json::value(ods::text_of(polled, "status")));
      debug.set("error_code", json::value(ods::last_error_member(polled, "code", "unknown_error")));
      debug.set("error_message", json::value(ods::last_error_member(polled, "message", "Unknown error")));
      // Built without being thrown, so that a failed import takes the same clean-up path as a
      // caught exception.
      failure = std::make_exception_ptr(exceptions::FileOperationError(exceptions::InvokerErrorArgs{
          .message = "File processing " + ods::text_of(polled, "status") +
                     ". Check that the file is valid and supported, then add it again.",
          .class_name = invoker_class,
          .debug_info = std::move(debug)}));
    }
    if (failure == nullptr) {
      const std::string store_id = ods::text_of(attached, "vector_store_id");
      openai_._logger().info("Added file to data store with ID: " + quote(store_id) + ".");
      co_return json::value();
    }
    // Tested first, so that a cancelled call sends no further requests; the uploaded file is left
    // where it is.
    if (qorv_core::is_cancellation(failure)) std::rethrow_exception(failure);
    // A time-out of the attach request itself leaves `attached` null and falls through to the
    // clean-up. Only a time-out while waiting for the import keeps the file.
    if (attached.is_object() && qorv_core::detail::is_timeout_error(failure)) {
      // The provider may still finish the import: the file stays uploaded and attached, and the
      // error says where it is.
      std::string message;
      qorv_core::DebugInfo debug;
      try {
        // Rethrowing is the way to reach the typed exception behind the pointer; its message and
        // debug info are carried into the new error.
        std::rethrow_exception(failure);
      } catch (const qorv_core::TimeoutError& e) {
        message = e.message().value_or("");
        debug = e.debug_info();
      }
      debug.set("file_id", json::value(stored_id));
      debug.set("vector_store_id", json::value(data_store.id));
      throw qorv_core::TimeoutError(message + " The file " + quote(stored_id) + " stays uploaded and attached to vector store " +
                                        quote(data_store.id) + ", where the provider may still finish processing it.",
                                    std::move(debug));
    }
    // Best effort: the caller learns of the original failure, not of the clean-up's.
    try {
      // Detaching has its own try block, so if it fails the stored file is still deleted below.
      if (attached.is_object()) co_await oa::delete_vector_store_file(client, data_store.id, stored_id);
    } catch (...) {
    }
    try {
      co_await oa::delete_file(client, stored_id);
    } catch (...) {
    }
    std::rethrow_exception(failure);
  });
}

}  // namespace qorv_zavodizod::lm_invoker::operations
