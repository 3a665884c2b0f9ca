/*
 * Caches OAuth access tokens per key and obtains new ones by trading a signed assertion at a token
 * endpoint. Sources find their Cache through a process-wide registry of weak pointers. token()
 * answers from that cache while its token is fresh; otherwise it runs the subclass's fetch()
 * through the cache's single flight, and the service account's fetch() hands the reply to
 * read_token_reply(). registry_mutex guards the registry, and the mutex in a Cache guards its
 * token, renewal time and issued list; where both are held, the registry's is taken first.
 */
#include "provider_clients/google/service_account_token.hpp"

#include <deque>
#include <map>
#include <mutex>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "provider_clients/google/errors.hpp"
#include "provider_clients/single_flight.hpp"

namespace qorv_zavodizod::provider_clients::google {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;
using Clock = std::chrono::steady_clock;

struct AccessTokenSource::Cache {
  std::mutex mutex;
  std::string token;
  Clock::time_point renew_at{};
  // Tokens handed out, for masking.
  std::deque<std::string> issued;
  // The one exchange in flight; callers arriving meanwhile wait for its token.
  SingleFlight<std::string> flight;
};

namespace service_account_token {

// Tokens kept per cache for masking.
constexpr std::size_t kMaxIssued = 16;

// One cache per key, alive while any source on it is.
std::mutex registry_mutex;
std::map<std::string, std::weak_ptr<AccessTokenSource::Cache>>& registry() {
  static std::map<std::string, std::weak_ptr<AccessTokenSource::Cache>> caches;
  return caches;
}

// A refused sign-in (400 invalid_grant, 401) is an authentication failure, not a bad request.
std::string_view token_status_kind(int status) noexcept {
  return status == 400 || status == 401 ? "Unauthenticated" : status_error_kind(status);
}

// Percent-encodes everything but unreserved characters, so the colons of the grant type become
// %3A.
std::string form_encode(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// The key is the object's identity, not its contents: two credentials objects loaded from the same
// file get separate caches.
std::string pointer_key(const void* p) { return std::to_string(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace service_account_token

const ErrorPolicy& token_error_policy() {
  static const ErrorPolicy policy = [] {
    ErrorPolicy p = error_policy();
    p.status_kind = &service_account_token::token_status_kind;
    // A refused token is classified by its kind (a 400 is a refused credential), not by the status.
    p.code_is_status = false;
    return p;
  }();
  return policy;
}

AccessTokenSource::AccessTokenSource(const std::string& cache_key) {
  using namespace service_account_token;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry()[cache_key];
  // lock() gives null both for a slot just created and for one whose last source is gone; either
  // way a new cache fills it. The registry lock spans lookup and insertion, so two sources with
  // equal keys cannot each make one.
  cache_ = slot.lock();
  if (!cache_) {
    cache_ = std::make_shared<Cache>();
    slot = cache_;
  }
  // Drops dead entries so the map does not grow with old keys. This source's own slot survives
  // because cache_ already holds it.
  for (auto it = registry().begin(); it != registry().end();) it = it->second.expired() ? registry().erase(it) : ++it;
}

AccessTokenSource::~AccessTokenSource() = default;

Task<std::string> AccessTokenSource::token() {
  auto fresh = [this]() -> std::optional<std::string> {
    std::lock_guard lock(cache_->mutex);
    if (!cache_->token.empty() && Clock::now() < cache_->renew_at) return cache_->token;
    return std::nullopt;
  };
  if (auto t = fresh()) co_return *t;
  // Callers arriving during an exchange share it; it holds this source, when shared, to its end.
  co_return co_await cache_->flight.run(
      [this, cache = cache_]() -> Task<std::string> {
        // Taken before the request goes out, so time spent in the exchange counts against the
        // token's life.
        const auto sent_at = Clock::now();
        Fetched got = co_await fetch();
        // Locked only after the await, so the mutex is not held while the coroutine is suspended.
        // If fetch() throws, the cached values stay as they were.
        std::lock_guard lock(cache->mutex);
        cache->token = got.token;
        // With expires_in 3600 the token is renewed 3540 seconds after sending. A life of 60
        // seconds or less makes it stale at once: the waiting callers get it, the next call
        // fetches again.
        cache->renew_at = sent_at + got.expires_in - TOKEN_REFRESH_MARGIN;
        cache->issued.push_back(got.token);
        while (cache->issued.size() > service_account_token::kMaxIssued) cache->issued.pop_front();
        co_return std::move(got.token);
      },
      weak_from_this().lock());
}

std::vector<std::string> AccessTokenSource::secrets() const {
  std::vector<std::string> out = fixed_secrets_;
  std::lock_guard lock(cache_->mutex);
  out.insert(out.end(), cache_->issued.begin(), cache_->issued.end());
  return out;
}

AccessTokenSource::Fetched AccessTokenSource::read_token_reply(const ApiClient& api,
                                                               const net::HttpResponse& response) {
  json::value reply = api.parse_reply(response);
  const json::object* body = reply.if_object();
  const json::value* token = body ? body->if_contains("access_token") : nullptr;
  if (token == nullptr || !token->is_string() || token->get_string().empty())
    error_policy().throw_error(make_response_validation_error(error_policy(), response.status, response.headers,
                                                              "The token endpoint returned no access_token."));
  Fetched f;
  f.token = std::string(token->get_string());
  // A missing or non-numeric expires_in keeps the 3600 seconds Fetched starts with; a fraction is
  // cut off, so 3599.9 gives 3599.
  if (const json::value* e = body->if_contains("expires_in")) {
    if (e->is_int64()) f.expires_in = std::chrono::seconds(e->get_int64());
    else if (e->is_uint64()) f.expires_in = std::chrono::seconds(static_cast<std::int64_t>(e->get_uint64()));
    else if (e->is_double()) f.expires_in = std::chrono::seconds(static_cast<std::int64_t>(e->get_double()));
  }
  return f;
}

std::function<Task<std::string>()> AccessTokenSource::as_function(std::shared_ptr<AccessTokenSource> source) {
  return [source = std::move(source)]() { return source->token(); };
}

AuthPolicy AccessTokenSource::auth_policy(std::shared_ptr<AccessTokenSource> source) {
  AuthPolicy policy = AuthPolicy::oauth(as_function(source));
  // A function rather than a list, so tokens obtained after the policy was built are included when
  // it is called.
  policy.current_secrets = [source] { return source->secrets(); };
  return policy;
}

// Clears only the current token: the issued list stays for masking, and an exchange already
// running still stores its result.
void AccessTokenSource::clear_cache() {
  std::lock_guard lock(service_account_token::registry_mutex);
  for (auto& [key, weak] : service_account_token::registry())
    if (auto cache = weak.lock()) {
      std::lock_guard inner(cache->mutex);
      cache->token.clear();
    }
}

// credentials must not be null. The base is initialised before credentials_, so the key is read
// from the pointer before it is moved away.
ServiceAccountTokenSource::ServiceAccountTokenSource(
    std::shared_ptr<const utils::ServiceAccountCredentials> credentials, ServiceAccountTokenOptions options)
    : AccessTokenSource("service_account:" + service_account_token::pointer_key(credentials.get())),
      credentials_(std::move(credentials)),
      options_(std::move(options)) {
  if (!options_.token_uri) options_.token_uri = credentials_->token_uri();
  // One transport for every exchange of this source.
  if (!options_.http_client) options_.http_client = std::make_shared<net::HttpClient>();
}

ServiceAccountTokenSource::~ServiceAccountTokenSource() = default;

Task<AccessTokenSource::Fetched> ServiceAccountTokenSource::fetch() {
  const std::string assertion = credentials_->make_assertion();
  // A client per exchange, so that this assertion is masked in its errors.
  ApiClientOptions o;
  o.max_reply_bytes = o.max_reply_document_bytes = MAX_TOKEN_REPLY_BYTES;
  o.base_url = *options_.token_uri;
  o.timeout = options_.timeout;
  o.http_client = options_.http_client;
  o.errors = token_error_policy();
  o.name = "Google OAuth";
  o.auth.secrets = {assertion};
  auto api = std::make_unique<ApiClient>(std::move(o));
  net::HttpRequest request = api->prepare("POST", "", nullptr);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = "grant_type=" + service_account_token::form_encode("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                 "&assertion=" + service_account_token::form_encode(assertion);
  net::HttpResponse response = co_await api->send(std::move(request));
  co_return read_token_reply(*api, response);
}

}  // namespace qorv_zavodizod::provider_clients::google
