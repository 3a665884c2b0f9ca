// Asynchronous client of DaziRevu's System One API over the shared ApiClient: typed questions,
// image assets and one decision request per call. The same client reaches OpenRouter's System One
// API when given its base URL and key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "../api_client.hpp"
#include "qorv_core/net/http.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::dazirevu {

inline constexpr std::string_view API_KEY_ENV = "DAZIREVU_API_KEY";
inline constexpr std::string_view API_URL = "https://api.dazirevu.com";
inline constexpr std::string_view SYSTEM_ONE_PATH = "/v1/system-one";
// Kind names of the client's errors start with this.
inline constexpr std::string_view ERROR_PREFIX = "dazirevu_sdk._core.errors.";

// How often the client itself repeats a failed request (connection failures, time-outs and the
// statuses 408, 409, 429 and >= 500), waiting initial_delay * 2^n seconds, at most max_delay.
struct RetryPolicy {
  std::int64_t max_retries = 2;
  double initial_delay = 0.5;
  double max_delay = 8.0;

  // {"max_retries": n, "initial_delay": s, "max_delay": s}: a plain map, so that client
  // arguments holding it compare by value.
  utils::Value to_value() const;
  // From such a map; missing entries keep their defaults, unknown ones throw qorv_core::TypeError.
  static RetryPolicy from_value(const utils::Value& value);
};

// An image given by its bytes alone: {"type": "image", "data": "<base64>"} on the wire.
struct Image {
  std::string data;
  boost::json::value to_json() const;
};

// A question of the request; its name is its key in the questions map.
struct Question {
  std::string type;  // "noul", "choice" or "score"
  boost::json::value instructions;
  // Absent criteria are left out of the request.
  std::optional<boost::json::value> criteria;

  boost::json::object to_json() const;
};

Question Noul(boost::json::value instructions, std::optional<boost::json::value> criteria);
Question Choice(boost::json::value instructions, std::optional<boost::json::value> criteria);
Question Score(boost::json::value instructions, std::optional<boost::json::value> criteria);

struct ClientOptions {
  std::string api_key;
  std::string base_url = std::string(API_URL);
  // Sent as the request's "model".
  std::string model;
  RetryPolicy retry{};
  // Seconds per connect and read and for the whole call; none gives DEFAULT_TIMEOUT_SECONDS.
  std::optional<double> timeout{};
  // A caller-owned transport, left open by aclose(); none makes a private one.
  std::shared_ptr<qorv_core::net::HttpClient> http_client{};
};

class AsyncDaziRevuClient {
 public:
  explicit AsyncDaziRevuClient(ClientOptions options);
  // From keyword arguments: "api_key", "base_url", "model", "retry" (a RetryPolicy map),
  // "timeout" and "http_client" (an object leaf holding a qorv_core HttpClient). Null entries
  // count as absent; any other name throws qorv_core::TypeError.
  static std::shared_ptr<AsyncDaziRevuClient> from_kwargs(const utils::AnyMap& kwargs);

  AsyncDaziRevuClient(const AsyncDaziRevuClient&) = delete;
  AsyncDaziRevuClient& operator=(const AsyncDaziRevuClient&) = delete;

  // POST {"model", "state", "questions", further options...}. `options` are the call's named
  // arguments: "extra_body" (members added to the body; they cannot replace the state or the
  // questions), "extra_headers", "extra_query" and "timeout" are request options, any other
  // entry is a body member. Error statuses raise "dazirevu_sdk._core.errors.DaziRevu<Kind>"
  // errors carrying the status and the error body; the reply's JSON is returned.
  qorv_core::Task<boost::json::value> system_one(boost::json::value state, boost::json::object questions,
                                                 boost::json::object options = {});

  qorv_core::Task<void> aclose() {
    api_.close();
    co_return;
  }
  bool is_closed() const noexcept { return api_.is_closed(); }
  const std::string& base_url() const noexcept { return api_.base_url(); }
  const std::string& model() const noexcept { return model_; }
  const RetryPolicy& retry() const noexcept { return retry_; }
  std::optional<std::chrono::milliseconds> timeout() const noexcept { return api_.timeout(); }
  const qorv_core::net::HttpClient& http_client() const noexcept { return api_.http_client(); }

 private:
  ApiClient api_;
  std::string model_;
  RetryPolicy retry_;
};

}  // namespace qorv_zavodizod::provider_clients::dazirevu
