#include "provider_clients/google/service_account_token.hpp"

#include <map>
#include <mutex>

#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "provider_clients/google/errors.hpp"

namespace qorv_zavodizod::provider_clients::google {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;
using Clock = std::chrono::steady_clock;

struct ServiceAccountTokenSource::Cache {
  std::mutex mutex;
  std::string token;
  Clock::time_point renew_at{};
};

namespace service_account_token {

// One cache per credentials object, alive while any source on those credentials is.
std::mutex registry_mutex;
std::map<const void*, std::weak_ptr<ServiceAccountTokenSource::Cache>>& registry() {
  static std::map<const void*, std::weak_ptr<ServiceAccountTokenSource::Cache>> caches;
  return caches;
}

// A refused sign-in (400 invalid_grant, 401) is an authentication failure, not a bad request.
std::string_view token_status_kind(int status) noexcept {
  return status == 400 || status == 401 ? "Unauthenticated" : status_error_kind(status);
}

const ErrorPolicy& token_error_policy() {
  static const ErrorPolicy policy = [] {
    ErrorPolicy p = error_policy();
    p.status_kind = &token_status_kind;
    return p;
  }();
  return policy;
}

std::string form_encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

}  // namespace service_account_token

ServiceAccountTokenSource::ServiceAccountTokenSource(
    std::shared_ptr<const utils::ServiceAccountCredentials> credentials, ServiceAccountTokenOptions options)
    : credentials_(std::move(credentials)) {
  using namespace service_account_token;
  {
    std::lock_guard lock(registry_mutex);
    auto& slot = registry()[credentials_.get()];
    cache_ = slot.lock();
    if (!cache_) {
      cache_ = std::make_shared<Cache>();
      slot = cache_;
    }
    for (auto it = registry().begin(); it != registry().end();) it = it->second.expired() ? registry().erase(it) : ++it;
  }
  options_ = std::move(options);
  if (!options_.token_uri) options_.token_uri = credentials_->token_uri();
  // One transport for every exchange of this source.
  if (!options_.http_client) options_.http_client = std::make_shared<net::HttpClient>();
}

ServiceAccountTokenSource::~ServiceAccountTokenSource() = default;

Task<std::string> ServiceAccountTokenSource::token() {
  {
    std::lock_guard lock(cache_->mutex);
    if (!cache_->token.empty() && Clock::now() < cache_->renew_at) co_return cache_->token;
  }
  const std::string assertion = credentials_->make_assertion();
  // A client per exchange, so that this assertion is masked in its errors.
  ApiClientOptions o;
  o.base_url = *options_.token_uri;
  o.timeout = options_.timeout;
  o.http_client = options_.http_client;
  o.errors = service_account_token::token_error_policy();
  o.name = "Google OAuth";
  o.auth.secrets = {assertion};
  auto api = std::make_unique<ApiClient>(std::move(o));
  net::HttpRequest request = api->prepare("POST", "", nullptr);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = "grant_type=" + service_account_token::form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                 "&assertion=" + service_account_token::form_encode(assertion);
  const auto sent_at = Clock::now();
  net::HttpResponse response = co_await api->send(std::move(request));
  json::value reply = api->parse_reply(response);
  const json::object* body = reply.if_object();
  const json::value* token = body ? body->if_contains("access_token") : nullptr;
  if (token == nullptr || !token->is_string() || token->get_string().empty())
    error_policy().throw_error(make_response_validation_error(error_policy(), response.status, response.headers,
                                                              "The token endpoint returned no access_token."));
  std::int64_t expires_in = 3600;
  if (const json::value* e = body->if_contains("expires_in")) {
    if (e->is_int64()) expires_in = e->get_int64();
    else if (e->is_uint64()) expires_in = static_cast<std::int64_t>(e->get_uint64());
    else if (e->is_double()) expires_in = static_cast<std::int64_t>(e->get_double());
  }
  std::string value(token->get_string());
  std::lock_guard lock(cache_->mutex);
  cache_->token = value;
  cache_->renew_at = sent_at + std::chrono::seconds(expires_in) - TOKEN_REFRESH_MARGIN;
  co_return value;
}

std::function<Task<std::string>()> ServiceAccountTokenSource::as_function(
    std::shared_ptr<ServiceAccountTokenSource> source) {
  return [source = std::move(source)]() { return source->token(); };
}

AuthPolicy ServiceAccountTokenSource::auth_policy(std::shared_ptr<ServiceAccountTokenSource> source) {
  return AuthPolicy::oauth(as_function(std::move(source)));
}

void ServiceAccountTokenSource::clear_cache() {
  std::lock_guard lock(service_account_token::registry_mutex);
  for (auto& [key, weak] : service_account_token::registry())
    if (auto cache = weak.lock()) {
      std::lock_guard inner(cache->mutex);
      cache->token.clear();
    }
}

}  // namespace qorv_zavodizod::provider_clients::google
