/*
 * Sends a state with its questions as one JSON POST and repeats the call when the failure looks
 * temporary. error_policy() gives the shared ApiClient this client's error names, and retryable()
 * reads the same policy back to tell time-outs and connection failures from other errors.
 * system_one() joins the model, the state, the questions and the caller's options into a body,
 * then loops: send, catch, decide, wait. The RetryPolicy copied in at construction sets how many
 * repeats there are and how long the waits last.
 */
#include "client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::provider_clients::dazirevu {

namespace json = boost::json;
namespace net = qorv_core::net;

namespace dazirevu_client {

// Names come without the prefix, which error_policy() stores separately. A status of 500 or more
// shares one name, so 503 gives DaziRevuInternalServerError, while an unlisted one below that,
// such as 418, falls to DaziRevuAPIStatusError.
std::string_view status_kind(int status) noexcept {
  switch (status) {
    case 400: return "DaziRevuBadRequestError";
    case 401: return "DaziRevuAuthenticationError";
    case 403: return "DaziRevuPermissionDeniedError";
    case 404: return "DaziRevuNotFoundError";
    case 409: return "DaziRevuConflictError";
    case 422: return "DaziRevuUnprocessableEntityError";
    case 429: return "DaziRevuRateLimitError";
    default: return status >= 500 ? "DaziRevuInternalServerError" : "DaziRevuAPIStatusError";
  }
}

// The whole error body is kept: the error tables look into "error", "detail" and the top level.
const json::value& whole_body(const json::value& body) noexcept { return body; }

// The client's errors carry the HTTP status as `status`, which the DaziRevu error rows read.
void raise_error(ProviderError&& error, bool nested) {
  // A status already set wins; status_code is copied only into an empty one, and an error with
  // neither goes on without a status.
  if (!error.status && error.status_code) error.status = error.status_code;
  raise_as<ProviderError>(std::move(error), nested);
}

ErrorPolicy error_policy() {
  ErrorPolicy policy;
  policy.prefix = std::string(ERROR_PREFIX);
  policy.status_kind = &status_kind;
  policy.error_body = &whole_body;
  policy.timeout_kind = "DaziRevuAPITimeoutError";
  policy.connection_kind = "DaziRevuAPIConnectionError";
  policy.validation_kind = "DaziRevuAPIResponseValidationError";
  policy.raise = &raise_error;
  return policy;
}

// The kind is tested before the status because a time-out or a lost connection may have no HTTP
// status to judge by. An error with neither a listed kind nor a status is not repeated.
bool retryable(const ProviderError& error, const ErrorPolicy& policy) {
  const std::string_view kind = error.kind();
  if (kind == policy.timeout_kind || kind == policy.connection_kind) return true;
  const std::optional<int> status = error.http_status();
  return status && (*status == 408 || *status == 409 || *status == 429 || *status >= 500);
}

double number_of(const utils::Value& value, std::string_view key) {
  if (!value.is_number()) throw qorv_core::TypeError("RetryPolicy " + std::string(key) + " must be a number");
  return value.as_number();
}

}  // namespace dazirevu_client

utils::Value RetryPolicy::to_value() const {
  return utils::Value(utils::AnyMap{{"max_retries", utils::Value(max_retries)},
                                    {"initial_delay", utils::Value(initial_delay)},
                                    {"max_delay", utils::Value(max_delay)}});
}

RetryPolicy RetryPolicy::from_value(const utils::Value& value) {
  if (!value.is_map()) throw qorv_core::TypeError("retry must be a RetryPolicy map");
  // Starts from the defaults, so {"max_delay": 2} keeps 2 retries and an initial delay of 0.5 s.
  // The delays need only be numbers: one of zero or less makes system_one() repeat without a
  // pause.
  RetryPolicy policy;
  for (const auto& [key, item] : value.as_map()) {
    if (key == "max_retries") {
      if (!item.is_int() || item.as_int() < 0)
        throw qorv_core::TypeError("RetryPolicy max_retries must be a whole number of at least 0");
      policy.max_retries = item.as_int();
    } else if (key == "initial_delay") {
      policy.initial_delay = dazirevu_client::number_of(item, key);
    } else if (key == "max_delay") {
      policy.max_delay = dazirevu_client::number_of(item, key);
    } else {
      throw qorv_core::TypeError("RetryPolicy got an unexpected keyword argument '" + key + "'");
    }
  }
  return policy;
}

json::value Image::to_json() const {
  return json::object{{"type", "image"}, {"data", schema::attachment::Attachment::encode_base64(data)}};
}

json::object Question::to_json() const {
  json::object out{{"type", type}, {"instructions", instructions}};
  // Criteria holding JSON null are still sent, as null; an unset optional is what drops the key.
  if (criteria) out["criteria"] = *criteria;
  return out;
}

Question Noul(json::value instructions, std::optional<json::value> criteria) {
  return Question{"noul", std::move(instructions), std::move(criteria)};
}
Question Choice(json::value instructions, std::optional<json::value> criteria) {
  return Question{"choice", std::move(instructions), std::move(criteria)};
}
Question Score(json::value instructions, std::optional<json::value> criteria) {
  return Question{"score", std::move(instructions), std::move(criteria)};
}

AsyncDaziRevuClient::AsyncDaziRevuClient(ClientOptions options)
    : api_(ApiClientOptions{.base_url = std::move(options.base_url),
                            .timeout = options.timeout,
                            .http_client = std::move(options.http_client),
                            .default_headers = {},
                            .default_query = {},
                            .auth = AuthPolicy::bearer(std::move(options.api_key)),
                            .errors = dazirevu_client::error_policy(),
                            .name = "DaziRevu"}),
      model_(std::move(options.model)),
      retry_(options.retry) {}

std::shared_ptr<AsyncDaziRevuClient> AsyncDaziRevuClient::from_kwargs(const utils::AnyMap& kwargs) {
  utils::SettingsReader in(kwargs, "AsyncDaziRevuClient()");
  ClientOptions o;
  o.api_key = in.optional_text("api_key").value_or("");
  // Overwritten just when given, so that API_URL from ClientOptions stays the default.
  if (auto base_url = in.optional_text("base_url")) o.base_url = std::move(*base_url);
  o.model = in.optional_text("model").value_or("");
  if (auto retry = in.take("retry")) o.retry = RetryPolicy::from_value(*retry);
  o.timeout = in.optional_number("timeout");
  o.http_client = in.optional_object<net::HttpClient>("http_client", "a qorv_core HttpClient");
  in.finish();
  return std::make_shared<AsyncDaziRevuClient>(std::move(o));
}

qorv_core::Task<json::value> AsyncDaziRevuClient::system_one(json::value state, json::object questions,
                                                             json::object options) {
  for (std::string_view taken : {"state", "questions"})
    if (options.contains(taken))
      throw qorv_core::TypeError("system_one() got multiple values for argument '" + std::string(taken) + "'");
  json::object params{{"model", model_}, {"state", state}, {"questions", questions}};
  // An option with the key "model" replaces the client's model for this call.
  for (auto& kv : options) params[kv.key()] = std::move(kv.value());
  // Set after extra_body, so the state and the questions stay the caller's.
  const json::object forced{{"state", std::move(state)}, {"questions", std::move(questions)}};

  // `params` and `forced` outlive the loop and are passed unchanged, so a repeat sends the same
  // request. attempt counts from 0: with max_retries = 2 there are at most three requests, and the
  // third failure is rethrown as it came.
  for (std::int64_t attempt = 0;; ++attempt) {
    try {
      co_return co_await api_.post_json(SYSTEM_ONE_PATH, params, &forced);
    } catch (const ProviderError& error) {
      if (attempt >= retry_.max_retries || !dazirevu_client::retryable(error, api_.errors())) throw;
    }
    // The wait sits after the handler because C++ forbids co_await inside a catch block. With the
    // defaults the waits are 0.5 s and 1 s; given more retries, attempt 4 reaches 0.5 * 16 = 8 s
    // and later ones stay there.
    const double seconds =
        std::min(retry_.max_delay, retry_.initial_delay * std::pow(2.0, static_cast<double>(attempt)));
    if (seconds > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(seconds)));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }
}

}  // namespace qorv_zavodizod::provider_clients::dazirevu
