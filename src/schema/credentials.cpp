/*
 * Keeps OAuth client credentials and hands out an access token, trading the refresh token for a
 * new one when none is held or the held one is close to expiry. model_validate() ends in create(),
 * which checks the token URL before an object exists. get_access_token() holds a lock while it
 * reads and replaces the cached token and its expiry. The refresh sends a form POST through a
 * configured or default transport, races it against a timer, then reads the JSON reply into the
 * cache.
 */
#include "qorv_zavodizod/schema/credentials.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>

#include "qorv_core/net/url.hpp"
#include "qorv_core/pyrepr.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "http_transport.hpp"
#include "qorv_zavodizod/utils/record.hpp"

namespace qorv_zavodizod::schema {
namespace {

// application/x-www-form-urlencoded text of one value.
std::string form_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15, a valid index into hex. The byte & is 0x26 and
  // becomes %26, so an ampersand inside a secret is not read as the start of the next form field.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// What the transport side of the race yields: a response, or the exception it threw when error is
// set.
struct Attempt {
  OAuthHttpResponse response;
  std::exception_ptr error;
};

bool is_loopback_host(std::string_view host) {
  // Exact text match; the IPv6 address is listed with and without brackets because the host part
  // of a URL carries them.
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// Fails the refresh with the library's message, keeping the underlying failure as cause.
[[noreturn]] void refresh_failed(std::exception_ptr cause) {
  throw exceptions::ZavodizodValueError("Failed to refresh the access token. Check the credentials and retry.",
                                        {.error = std::move(cause)});
}

// Turns the error into an exception_ptr so it can serve as the cause without being thrown and
// caught first.
template <class E>
[[noreturn]] void refresh_failed_with(E error) {
  refresh_failed(std::make_exception_ptr(std::move(error)));
}

}  // namespace

OAuthCredentials::OAuthCredentials(SecretStr client_id, SecretStr client_secret, SecretStr refresh_token,
                                   Settings settings)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      refresh_token_(std::move(refresh_token)),
      settings_(std::move(settings)) {}

std::shared_ptr<OAuthCredentials> OAuthCredentials::create(SecretStr client_id, SecretStr client_secret,
                                                           SecretStr refresh_token, Settings settings) {
  auto url = qorv_core::net::parse_absolute_uri(settings.token_url);
  // Plain http would send the secrets unencrypted, so it is accepted just for a loopback host. A
  // URL that does not parse ends in the same error.
  bool ok = url.has_value() &&
            (url->scheme() == "https" || (url->scheme() == "http" && is_loopback_host(url->encoded_host())));
  if (!ok) {
    throw utils::ValidationError("OAuthCredentials",
                                 {{"token_url", "The token URL must use https (http only for loopback hosts)"}});
  }
  return std::shared_ptr<OAuthCredentials>(new OAuthCredentials(std::move(client_id), std::move(client_secret),
                                                                std::move(refresh_token), std::move(settings)));
}

std::shared_ptr<OAuthCredentials> OAuthCredentials::model_validate(const utils::AnyMap& data, Settings settings) {
  utils::RecordReader r("OAuthCredentials", data);
  std::string id, secret, token;
  r.field("client_id", id, utils::conv::string, utils::RecordReader::required);
  r.field("client_secret", secret, utils::conv::string, utils::RecordReader::required);
  r.field("refresh_token", token, utils::conv::string, utils::RecordReader::required);
  r.finish();
  return create(SecretStr(std::move(id)), SecretStr(std::move(secret)), SecretStr(std::move(token)),
                std::move(settings));
}

// Seconds since the epoch. A clock from the settings takes precedence and must use seconds too,
// because expires_in is added to its result.
double OAuthCredentials::now() const {
  if (settings_.clock) return settings_.clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

qorv_core::Task<std::string> OAuthCredentials::get_access_token() {
  // Held until the coroutine ends, refresh included. Callers that arrive during a refresh wait
  // here, then find the new token and send no request of their own.
  qorv_core::AsyncLockGuard guard = co_await refresh_lock_.scoped_lock();
  // The refresh races its transport against a timer: on a strand, whatever threads run the caller.
  if (!access_token_ || _is_expiring()) co_await qorv_core::detail::on_strand(_refresh_access_token());
  // Holds a value at this point, since a refresh either stores a token or throws.
  co_return *access_token_;
}

bool OAuthCredentials::_is_expiring() const {
  // An unknown expiry counts as expiring, which forces a refresh.
  if (!expires_at_) return true;
  // Strict comparison: if the buffer were 60 and now 1000, an expiry of 1060 would still be usable
  // and 1059 would not.
  return now() + EXPIRES_IN_BUFFER > *expires_at_;
}

qorv_core::Task<void> OAuthCredentials::_refresh_access_token() {
  using namespace boost::asio::experimental::awaitable_operators;
  std::string body = "client_id=" + form_encode(client_id_.get_secret_value()) +
                     "&client_secret=" + form_encode(client_secret_.get_secret_value()) +
                     "&refresh_token=" + form_encode(refresh_token_.get_secret_value()) + "&grant_type=refresh_token";
  Transport transport = settings_.transport ? settings_.transport : default_http_transport(settings_.timeout);

  // Runs on the coroutine's own executor, the strand chosen in get_access_token(), so timer and
  // transport handlers do not run in parallel.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, settings_.timeout);
  // A failure of the transport ends the race at once and passes unchanged.
  auto attempt = [](Transport t, std::string url, std::string form) -> qorv_core::Task<Attempt> {
    // The || operator waits for the first operand that succeeds, so a thrown error would leave the
    // race waiting for the timer. Returned inside an Attempt, the failure counts as a finish.
    try {
      co_return Attempt{co_await t(url, form), nullptr};
    } catch (...) {
      co_return Attempt{{}, std::current_exception()};
    }
  };
  auto result = co_await (attempt(std::move(transport), settings_.token_url, std::move(body)) ||
                          timer.async_wait(boost::asio::use_awaitable));
  // Index 1 means the timer finished first, and || has then cancelled the transport.
  if (result.index() == 1) throw qorv_core::TimeoutError("The access token refresh timed out.");
  Attempt outcome = std::move(std::get<0>(result));
  if (outcome.error) std::rethrow_exception(outcome.error);
  HttpResponse response = std::move(outcome.response);

  // The default transport returns error statuses as ordinary responses, so the range 200 to 299 is
  // enforced here.
  if (response.status < 200 || response.status > 299) {
    refresh_failed_with(std::runtime_error("HTTP status " + std::to_string(response.status) +
                                           " from the token endpoint"));
  }
  boost::json::value parsed;
  try {
    parsed = boost::json::parse(response.body);
  } catch (...) {
    refresh_failed(std::current_exception());
  }
  if (!parsed.is_object()) refresh_failed_with(std::invalid_argument("the token response is not a JSON object"));
  const auto& object = parsed.get_object();
  const auto* token = object.if_contains("access_token");
  if (token == nullptr) refresh_failed_with(std::out_of_range("access_token"));
  if (!token->is_string()) refresh_failed_with(std::invalid_argument("access_token is not a string"));
  // Stored before expires_in is checked. If that check throws, expires_at_ keeps its old or unset
  // value, which still reads as expiring, and the next call refreshes again.
  access_token_ = std::string(token->get_string());
  const auto* expires_in = object.if_contains("expires_in");
  if (expires_in == nullptr) refresh_failed_with(std::out_of_range("expires_in"));
  if (!expires_in->is_number()) refresh_failed_with(std::invalid_argument("expires_in is not a number"));
  // The reply gives a lifetime, not a point in time: 3600 received at 1000 gives an expiry of
  // 4600.
  expires_at_ = now() + expires_in->to_number<double>();
}

std::string OAuthCredentials::repr() const {
  return "OAuthCredentials(client_id=" + client_id_.repr() + ", client_secret=" + client_secret_.repr() +
         ", refresh_token=" + refresh_token_.repr() + ")";
}

boost::json::object OAuthCredentials::to_json() const {
  // Uses str() of each secret and not get_secret_value(), which is kept for the request body.
  return {{"client_id", client_id_.str()}, {"client_secret", client_secret_.str()},
          {"refresh_token", refresh_token_.str()}};
}

}  // namespace qorv_zavodizod::schema
