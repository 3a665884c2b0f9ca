/*
 * Finds the Google credentials a process can use when it is handed none, and wraps them in token
 * sources that fetch access tokens on demand. The lookup tries files first and falls back to the
 * metadata server. Building either source defined here contacts no server, so a revoked refresh
 * token or an absent metadata server shows up only at the first request. Each source gives its
 * base class a key that identifies the grant, and passes its raw reply to read_token_reply. The
 * functions at the end decide which URLs may receive such credentials; the lookup does not call
 * them, so its callers must.
 */
#include "provider_clients/google/default_credentials.hpp"

#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "provider_clients/api_key.hpp"
#include "provider_clients/google/errors.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_zavodizod/constants.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"

namespace qorv_zavodizod::provider_clients::google {

namespace json = boost::json;
namespace net = qorv_core::net;
using qorv_core::Task;

namespace default_credentials {

constexpr std::string_view kNotFound =
    "Your default credentials were not found. To set up Application Default Credentials, see "
    "https://cloud.google.com/docs/authentication/external/set-up-adc for more information.";
constexpr std::string_view kTokenPath = "/computeMetadata/v1/instance/service-accounts/default/token";
constexpr std::string_view kProjectPath = "/computeMetadata/v1/project/project-id";

[[noreturn]] void unauthenticated(const std::string& message) {
  throw GoogleError("google.genai.errors.Unauthenticated", message);
}

// Encodes everything but unreserved characters, so a '&', '=' or '+' inside a secret cannot split
// or alter the form body: "a+b&c" becomes "a%2Bb%26c".
std::string form(std::string_view text) { return boost::urls::encode(text, boost::urls::unreserved_chars); }

// A missing member and one that is not a string both come back as "", so callers test for
// emptiness instead of presence.
std::string member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Keeps two failures apart: nullopt means only that the file could not be opened, which a caller
// may treat as "look elsewhere", while a file that opens but holds no JSON object throws at once.
std::optional<json::object> read_json_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  json::error_code ec;
  json::value v = json::parse(text.str(), ec);
  if (ec || !v.is_object())
    unauthenticated("The credentials file '" + path + "' is not a JSON object. " + std::string(kNotFound));
  return std::move(v.get_object());
}

bool metadata_check_disabled() {
  auto v = variable_value("NO_GCE_CHECK");
  if (!v) return false;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char can hold for non-ASCII bytes.
  for (char& c : *v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return *v == "true" || *v == "1";
}

// The source a credentials file describes.
std::shared_ptr<AccessTokenSource> from_file(const std::string& path, const json::object& info,
                                             const DefaultCredentialsOptions& options) {
  // A file without a "type" yields "" here, matches neither branch and ends in the error below,
  // which then shows Type is ''.
  const std::string type = member(info, "type");
  if (type == "authorized_user") return std::make_shared<AuthorizedUserTokenSource>(info, options);
  if (type == "service_account") {
    const std::vector<std::string> scopes(constants::GOOGLE_SCOPES.begin(), constants::GOOGLE_SCOPES.end());
    std::shared_ptr<const utils::ServiceAccountCredentials> creds =
        utils::ServiceAccountCredentials::from_service_account_info(utils::AnyMap::from_json(info), scopes);
    return std::make_shared<ServiceAccountTokenSource>(
        creds, ServiceAccountTokenOptions{.http_client = options.http_client, .timeout = options.timeout});
  }
  unauthenticated("The file " + path + " does not have a valid type. Type is '" + type +
                  "', expected one of ('authorized_user', 'service_account').");
}

// A credential in the file, keyed so that every source on the same grant shares its token.
std::string user_key(const std::string& token_uri, const std::string& client_id, const std::string& refresh_token) {
  // Newlines keep the parts from running into each other, and the refresh token enters only as a
  // hash, so the key can be held without carrying the token itself.
  return "authorized_user:" + token_uri + "\n" + client_id + "\n" +
         std::to_string(std::hash<std::string>{}(refresh_token));
}

}  // namespace default_credentials

using namespace default_credentials;

// The base class is initialized before any member, so the key is built from `info` directly, and
// before the required members are checked. The default token_uri is applied both here and in the
// body; the two must agree, or the key would name a different endpoint from the one fetch() posts
// to.
AuthorizedUserTokenSource::AuthorizedUserTokenSource(const json::object& info, DefaultCredentialsOptions options)
    : AccessTokenSource(
          user_key(member(info, "token_uri").empty() ? std::string(utils::GOOGLE_TOKEN_URI) : member(info, "token_uri"),
                   member(info, "client_id"), member(info, "refresh_token"))),
      client_id_(member(info, "client_id")),
      client_secret_(member(info, "client_secret")),
      refresh_token_(member(info, "refresh_token")),
      token_uri_(member(info, "token_uri")),
      options_(std::move(options)) {
  if (client_id_.empty() || client_secret_.empty() || refresh_token_.empty())
    throw exceptions::ZavodizodValueError(
        "The authorized user info must hold 'client_id', 'client_secret' and 'refresh_token'. Sign in again with "
        "gcloud auth application-default login and retry.");
  if (token_uri_.empty()) token_uri_ = std::string(utils::GOOGLE_TOKEN_URI);
  if (auto p = member(info, "quota_project_id"); !p.empty()) quota_project_ = p;
  // Both values that fetch() puts in the request body are registered here, because fetch() hands
  // this list to its client as auth.secrets.
  fixed_secrets_ = {refresh_token_, client_secret_};
  if (!options_.http_client) options_.http_client = std::make_shared<net::HttpClient>();
}

Task<AccessTokenSource::Fetched> AuthorizedUserTokenSource::fetch() {
  ApiClientOptions o;
  o.max_reply_bytes = o.max_reply_document_bytes = MAX_TOKEN_REPLY_BYTES;
  o.base_url = token_uri_;
  o.timeout = options_.timeout;
  o.http_client = options_.http_client;
  o.errors = token_error_policy();
  o.name = "Google OAuth";
  o.auth.secrets = fixed_secrets_;
  ApiClient api(std::move(o));
  // The path is empty because base_url already is the complete token endpoint.
  net::HttpRequest request = api.prepare("POST", "", nullptr);
  request.headers.set("Content-Type", "application/x-www-form-urlencoded");
  request.body = "client_id=" + form(client_id_) + "&client_secret=" + form(client_secret_) +
                 "&refresh_token=" + form(refresh_token_) + "&grant_type=refresh_token";
  net::HttpResponse response = co_await api.send(std::move(request));
  co_return read_token_reply(api, response);
}

// The host is worked out twice since the base key is needed before host_ exists. Both reads of
// `options` come before it is moved into options_, which holds only while host_ is declared ahead
// of options_ in the class. The client's address is part of the key, so sources with different
// clients get different keys, while those given no client all use address 0 and share one per
// host.
MetadataTokenSource::MetadataTokenSource(DefaultCredentialsOptions options)
    : AccessTokenSource(
          "compute_engine:" +
          options.metadata_host.value_or(
              variable_value("GCE_METADATA_HOST").value_or(std::string(DEFAULT_METADATA_HOST))) +
          "\n" + std::to_string(reinterpret_cast<std::uintptr_t>(options.http_client.get()))),
      host_(options.metadata_host.value_or(
          variable_value("GCE_METADATA_HOST").value_or(std::string(DEFAULT_METADATA_HOST)))),
      options_(std::move(options)) {
  // The metadata server answers only on the machine's own network: never through a proxy.
  if (!options_.http_client) {
    net::HttpClientOptions direct;
    direct.proxy = net::ProxySettings{};
    options_.http_client = std::make_shared<net::HttpClient>(std::move(direct));
  }
  // The host names one server: a scheme, path or user info would send the request elsewhere.
  if (host_.empty() || host_.find_first_of("/?#@ \\") != std::string::npos)
    unauthenticated("GCE_METADATA_HOST must be a host name with an optional port.");
}

Task<net::HttpResponse> MetadataTokenSource::get(std::string path) {
  ApiClientOptions o;
  o.max_reply_bytes = o.max_reply_document_bytes = MAX_TOKEN_REPLY_BYTES;
  o.base_url = "http://" + host_;
  // Converts milliseconds to seconds with a floor of one millisecond: 3000 gives 3.0, while 0 or a
  // negative limit gives 0.001.
  o.timeout = std::max(0.001, options_.metadata_timeout.count() / 1000.0);
  o.http_client = options_.http_client;
  o.errors = error_policy();
  o.name = "Google metadata server";
  o.auth.secrets = secrets();
  ApiClient api(std::move(o));
  net::HttpRequest request = api.prepare("GET", path, nullptr);
  request.headers.set("Metadata-Flavor", "Google");
  std::exception_ptr failure;
  try {
    net::HttpResponse response = co_await api.send_unchecked(std::move(request));
    // Status 200 alone is not enough: some other server may answer at this host name, and the
    // header is what tells the metadata server apart from it.
    if (response.status == 200 && response.headers.get("Metadata-Flavor") == "Google") co_return response;
    unauthenticated("The metadata server at " + host_ + " answered " + std::to_string(response.status) +
                    " without being Google's. " + std::string(kNotFound));
  } catch (const GoogleError& e) {
    // The error thrown just above is caught here too; it already carries the full guidance, so it
    // passes through unchanged. Other GoogleErrors are kept for rewording below, and exceptions of
    // other types leave this method untouched.
    if (e.qualified_type == "google.genai.errors.Unauthenticated") throw;
    failure = std::current_exception();
  }
  // Rethrowing makes the stored failure the current exception again, which std::throw_with_nested
  // needs in order to attach it. Callers can still catch the result as GoogleError and unwrap the
  // original cause.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::throw_with_nested(GoogleError(
        "google.genai.errors.Unauthenticated",
        "The metadata server at " + host_ + " did not answer (" + e.what() + "). " + std::string(kNotFound)));
  }
}

Task<AccessTokenSource::Fetched> MetadataTokenSource::fetch() {
  const net::HttpResponse response = co_await get(std::string(kTokenPath));
  // The reply has already arrived through get(), which checked its status and header. This second
  // client sends nothing here and exists because read_token_reply takes one, so it sets no
  // timeout.
  ApiClientOptions o;
  o.max_reply_bytes = o.max_reply_document_bytes = MAX_TOKEN_REPLY_BYTES;
  o.base_url = "http://" + host_;
  o.http_client = options_.http_client;
  o.errors = error_policy();
  ApiClient api(std::move(o));
  co_return read_token_reply(api, response);
}

Task<std::string> MetadataTokenSource::fetch_project() {
  const net::HttpResponse response = co_await get(std::string(kProjectPath));
  std::string project = response.body;
  // The body is plain text, so a trailing line end would become part of the project id:
  // "my-project\n" is cut to "my-project". A blank body ends as "", which find_default_credentials
  // treats as no project.
  while (!project.empty() && (project.back() == '\n' || project.back() == '\r' || project.back() == ' '))
    project.pop_back();
  co_return project;
}

DefaultCredentials find_default_credentials(const DefaultCredentialsOptions& options, bool need_project) {
  DefaultCredentials found;
  if (auto path = variable_value("GOOGLE_APPLICATION_CREDENTIALS")) {
    auto info = read_json_file(*path);
    // A path named explicitly must work: falling through to the gcloud file or the metadata server
    // could silently pick a different identity.
    if (!info) unauthenticated("File " + *path + " was not found. Fix GOOGLE_APPLICATION_CREDENTIALS and retry.");
    found.source = from_file(*path, *info, options);
  } else {
    std::optional<std::string> dir = variable_value("CLOUDSDK_CONFIG");
    if (!dir)
      if (auto home = variable_value("HOME")) dir = *home + "/.config/gcloud";
    // The "." only keeps the expression valid when neither CLOUDSDK_CONFIG nor HOME is set; the
    // condition below then skips the read, so the working directory is not searched.
    const std::string gcloud_file = dir.value_or(".") + "/application_default_credentials.json";
    // Only a file that cannot be opened moves the lookup on to the metadata server. One that is
    // malformed or of an unknown type throws instead.
    if (auto info = dir ? read_json_file(gcloud_file) : std::nullopt)
      found.source = from_file(gcloud_file, *info, options);
    else if (!metadata_check_disabled())
      found.source = std::make_shared<MetadataTokenSource>(options);
    else
      unauthenticated(std::string(kNotFound));
  }
  // The environment overrides whatever project the credentials name. The source's own project()
  // comes next, and it needs no request for the two sources defined here.
  found.project = variable_value("GOOGLE_CLOUD_PROJECT");
  if (!found.project) found.project = variable_value("GCLOUD_PROJECT");
  if (!found.project) found.project = found.source->project();
  // Only the metadata source can be asked over the network, hence the cast; for other sources the
  // project stays empty and the caller has to handle that.
  if (!found.project && need_project)
    if (auto metadata = std::dynamic_pointer_cast<MetadataTokenSource>(found.source)) {
      // A private loop on a thread of its own: the calling thread may be running the caller's loop.
      std::string project = std::async(std::launch::async, [&] {
                              // Capturing by reference is sound because get() waits for the thread
                              // to finish. It also rethrows the thread's exception, so an
                              // unreachable metadata server makes the whole lookup fail when a
                              // project is needed.
                              return qorv_core::run_sync([&] { return metadata->fetch_project(); });
                            }).get();
      if (!project.empty()) found.project = std::move(project);
    }
  return found;
}

}  // namespace qorv_zavodizod::provider_clients::google

namespace qorv_zavodizod::provider_clients::google {

bool default_credentials_go_to(std::string_view url) {
  // The messages in refuse_foreign_host spell out this domain, so a change to the list has to be
  // made there as well.
  static constexpr std::string_view kDomains[] = {"googleapis.com"};
  return ambient_credentials_go_to(url, kDomains);
}

void refuse_foreign_host(std::string_view url, KeyOrigin origin) {
  if (default_credentials_go_to(url)) return;
  // Only the origin is quoted, which keeps the path and query of the URL out of the error text. If
  // no origin can be read from it, a neutral phrase takes its place.
  const std::string shown = url_origin(url);
  const std::string target = shown.empty() ? std::string("the given base_url") : "'" + shown + "'";
  // Both cases are refused alike; they differ only in the remedy offered, since a catalog row is
  // corrected in other ways than a direct call.
  if (origin == KeyOrigin::table_file)
    throw GoogleError("google.genai.errors.Unauthenticated",
                      "A service account key file that a catalog row names is sent only over https to Google's own "
                      "hosts (googleapis.com names), not to " +
                          target +
                          ". Read the catalog with EnvAccess::any() if the table is as trusted as code, or give the "
                          "row an `api_key` for this base_url, and retry.");
  throw GoogleError("google.genai.errors.Unauthenticated",
                    "The application default credentials are sent only over https to Google's own hosts "
                    "(googleapis.com names), not to " +
                        target + ". Pass service account `credentials` or an `api_key` for this base_url and retry.");
}

}  // namespace qorv_zavodizod::provider_clients::google
