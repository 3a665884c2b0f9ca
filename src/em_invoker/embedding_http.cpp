/*
 * Provides the steps that embedding invokers share around an HTTP call. It builds the configured
 * client, turns content items into JSON parts, runs one job per item under a concurrency limit,
 * and reads JSON arrays back into vectors. The jobs of one gather_bounded call share a semaphore
 * that lives as long as any of them needs it.
 */
#include "embedding_http.hpp"

#include "qorv_core/concurrency.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::em_invoker::embedding_http {

using qorv_core::Task;

std::shared_ptr<provider_clients::ApiClient> make_client(std::string base_url, std::optional<double> timeout,
                                                         provider_clients::AuthPolicy auth,
                                                         provider_clients::ErrorPolicy errors, std::string name) {
  provider_clients::ApiClientOptions options;
  options.base_url = std::move(base_url);
  options.timeout = timeout;
  options.default_headers.set("Accept", "application/json");
  options.auth = std::move(auth);
  options.errors = std::move(errors);
  options.name = std::move(name);
  return std::make_shared<provider_clients::ApiClient>(std::move(options));
}

namespace embedding_http_detail {

// The job and the gate are taken by value, so each coroutine frame owns what it uses while it
// waits.
Task<schema::Vector> run_gated(std::shared_ptr<qorv_core::AsyncSemaphore> gate,
                               std::function<Task<schema::Vector>(std::size_t)> job, std::size_t index) {
  // The slot is taken before job is called, so no work for this index begins while it queues.
  co_await gate->acquire();
  // The destructor gives the slot back on return and on an exception alike. It is set up only
  // after acquire succeeds, so a failed wait releases nothing.
  struct Release {
    qorv_core::AsyncSemaphore& gate;
    ~Release() { gate.release(); }
  } release{*gate};
  co_return co_await job(index);
}

}  // namespace embedding_http_detail

Task<std::vector<schema::Vector>> gather_bounded(std::size_t count,
                                                 std::function<Task<schema::Vector>(std::size_t)> job,
                                                 std::size_t limit) {
  // A limit of 0 is raised to 1, since a gate without slots would leave every job waiting forever.
  auto gate = std::make_shared<qorv_core::AsyncSemaphore>(limit == 0 ? 1 : limit);
  std::vector<Task<schema::Vector>> tasks;
  tasks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) tasks.push_back(embedding_http_detail::run_gated(gate, job, i));
  co_return co_await qorv_core::parallel_gather(std::move(tasks));
}

boost::json::array parts_of(const schema::EMContent& item,
                            const std::function<boost::json::value(const schema::EMContentPart&)>& parse) {
  boost::json::array parts;
  if (const auto* tuple = std::get_if<std::vector<schema::EMContentPart>>(&item)) {
    parts.reserve(tuple->size());
    for (const auto& part : *tuple) parts.push_back(parse(part));
  } else if (const auto* text = std::get_if<std::string>(&item)) {
    parts.push_back(parse(*text));
  } else {
    parts.push_back(parse(std::get<schema::AttachmentPtr>(item)));
  }
  return parts;
}

std::optional<schema::Vector> number_array(const boost::json::value& value) {
  const auto* array = value.if_array();
  if (array == nullptr) return std::nullopt;
  schema::Vector out;
  out.reserve(array->size());
  // Boost.JSON stores a number as one of three kinds, so [1, 0.5] holds an integer and a double
  // and becomes 1.0, 0.5. A single non-number rejects the whole array, while an empty array gives
  // an empty vector, not nullopt.
  for (const auto& x : *array) {
    if (x.is_double())
      out.push_back(x.get_double());
    else if (x.is_int64())
      out.push_back(static_cast<double>(x.get_int64()));
    else if (x.is_uint64())
      out.push_back(static_cast<double>(x.get_uint64()));
    else
      return std::nullopt;
  }
  return out;
}

void throw_missing_vector(std::string_view class_name, std::string message) {
  exceptions::InvokerErrorArgs args;
  args.class_name = std::string(class_name);
  // An empty message leaves the field of args untouched, so its default applies.
  if (!message.empty()) args.message = std::move(message);
  throw exceptions::ProviderInternalError(std::move(args));
}

}  // namespace qorv_zavodizod::em_invoker::embedding_http
