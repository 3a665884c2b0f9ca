// HTTP pieces shared by the embedding invokers that call their provider through ApiClient.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "provider_clients/api_client.hpp"
#include <boost/json/array.hpp>

#include "qorv_core/task.hpp"
#include "qorv_zavodizod/schema/type_alias.hpp"

namespace qorv_zavodizod::em_invoker::embedding_http {

// Requests of one call that embed items one by one run at most this many at a time.
inline constexpr std::size_t MAX_CONCURRENT_REQUESTS = 8;

// A JSON client for `base_url` whose requests are bounded by `timeout` seconds.
std::shared_ptr<provider_clients::ApiClient> make_client(std::string base_url, std::optional<double> timeout,
                                                         provider_clients::AuthPolicy auth,
                                                         provider_clients::ErrorPolicy errors, std::string name);

// Runs job(0) .. job(count - 1) with at most `limit` running at once and returns their vectors
// in index order. The first failure cancels the jobs still running or waiting and is rethrown
// once all of them have finished.
qorv_core::Task<std::vector<schema::Vector>> gather_bounded(
    std::size_t count, std::function<qorv_core::Task<schema::Vector>(std::size_t)> job,
    std::size_t limit = MAX_CONCURRENT_REQUESTS);

// One wire part per element of `item` (a tuple gives its elements in order, any other item itself).
boost::json::array parts_of(const schema::EMContent& item,
                            const std::function<boost::json::value(const schema::EMContentPart&)>& parse);

// The numbers of a JSON array as a vector; none when `value` is not an array of numbers.
std::optional<schema::Vector> number_array(const boost::json::value& value);

// Throws ProviderInternalError for `class_name` with `message` (empty: the class's default).
[[noreturn]] void throw_missing_vector(std::string_view class_name, std::string message = {});

}  // namespace qorv_zavodizod::em_invoker::embedding_http
