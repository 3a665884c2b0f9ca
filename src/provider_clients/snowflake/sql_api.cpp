#include "provider_clients/snowflake/sql_api.hpp"

#include <cctype>
#include <chrono>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "utils/rs256.hpp"
#include "utils/settings_reader.hpp"

namespace qorv_zavodizod::provider_clients::snowflake {

namespace json = boost::json;
using qorv_core::Task;

namespace sql_api {

// Pause between polls of a statement that is still running.
constexpr std::chrono::milliseconds kPollInterval{250};

// Letters, digits, '-' and '_', in dot-separated labels: the account stays inside the host name.
bool is_host_labels(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return false;
    } else {
      return false;
    }
  }
  return label > 0;
}

// JWTs kept for masking.
constexpr std::size_t kMaxIssued = 8;

std::string base64(std::string_view data, bool url) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const char* alphabet = url ? kUrl : kStd;
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16 | static_cast<std::uint8_t>(data[i + 1]) << 8 |
                            static_cast<std::uint8_t>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[n >> shift & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(data[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(data[i + 1]) << 8;
    out += alphabet[n >> 18 & 63];
    out += alphabet[n >> 12 & 63];
    if (rest == 2) out += alphabet[n >> 6 & 63];
    if (!url) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

[[noreturn]] void bad_key(const std::string& why) {
  throw exceptions::ZavodizodValueError("The Snowflake private key " + why +
                                        ". Provide an RSA private key in PEM form (and its passphrase) and retry.");
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string_view status_kind(int status) noexcept {
  if (status == 401 || status == 403) return "DatabaseError";
  if (status >= 500) return "OperationalError";
  return "ProgrammingError";
}

const json::array* rows_of(const json::value& reply) {
  const json::object* object = reply.if_object();
  const json::value* data = object ? object->if_contains("data") : nullptr;
  return data ? data->if_array() : nullptr;
}

}  // namespace sql_api

struct KeyPairJwt::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

struct KeyPairJwt::State {
  mutable std::mutex mutex;
  std::string current;
  std::chrono::steady_clock::time_point made{};
  std::deque<std::string> issued;
};

KeyPairJwt::KeyPairJwt(std::string account, std::string user, const std::string& pem,
                       const std::optional<std::string>& passphrase)
    : key_(std::make_unique<Key>()), state_(std::make_unique<State>()) {
  // The account without its region part ("xy12345.us-east-1" is "XY12345").
  qualified_ = sql_api::upper(account.substr(0, account.find('.'))) + "." + sql_api::upper(std::move(user));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio != nullptr) {
    // Without a passphrase an encrypted key fails instead of prompting.
    static constexpr char kNone[] = "";
    void* password = const_cast<char*>(passphrase ? passphrase->c_str() : kNone);
    key_->pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, password);
    BIO_free(bio);
  }
  if (key_->pkey == nullptr) sql_api::bad_key("could not be read (a wrong or missing passphrase, or no PEM key)");
  if (EVP_PKEY_get_base_id(key_->pkey) != EVP_PKEY_RSA) sql_api::bad_key("is not an RSA key");
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key_->pkey, &der);
  if (length <= 0) sql_api::bad_key("has no usable public key");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  EVP_Digest(der, static_cast<std::size_t>(length), digest, &digest_length, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  fingerprint_ = "SHA256:" + sql_api::base64(std::string_view(reinterpret_cast<char*>(digest), digest_length), false);
}

KeyPairJwt::~KeyPairJwt() = default;

std::string KeyPairJwt::make(std::chrono::system_clock::time_point now) const {
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const json::object header{{"alg", "RS256"}, {"typ", "JWT"}};
  const json::object claims{
      {"iss", qualified_ + "." + fingerprint_}, {"sub", qualified_}, {"iat", iat}, {"exp", iat + 3600}};
  const std::string input = sql_api::base64(json::serialize(header), true) + "." +
                            sql_api::base64(json::serialize(claims), true);
  const std::optional<std::string> signature = utils::rs256_signature(key_->pkey, input);
  if (!signature) throw exceptions::ZavodizodRuntimeError("The Snowflake sign-in token could not be signed.");
  return input + "." + sql_api::base64(*signature, true);
}

std::string KeyPairJwt::current() const {
  std::lock_guard lock(state_->mutex);
  const auto now = std::chrono::steady_clock::now();
  if (state_->current.empty() || now - state_->made >= JWT_RENEW_AFTER) {
    state_->current = make();
    state_->made = now;
    state_->issued.push_back(state_->current);
    while (state_->issued.size() > sql_api::kMaxIssued) state_->issued.pop_front();
  }
  return state_->current;
}

std::vector<std::string> KeyPairJwt::issued() const {
  std::lock_guard lock(state_->mutex);
  return {state_->issued.begin(), state_->issued.end()};
}

ConnectionSettings ConnectionSettings::from_connection_config(const utils::AnyMap& config) {
  utils::SettingsReader in(config, "Snowflake connection_config");
  ConnectionSettings s;
  s.account = in.optional_text("account").value_or("");
  if (!sql_api::is_host_labels(s.account))
    throw exceptions::ZavodizodValueError(
        "The Snowflake account must be an account identifier such as 'myorg-myaccount'. Fix `account` and retry.");
  s.user = in.optional_text("user");
  if (in.take("password"))
    throw exceptions::ZavodizodValueError(
        "Password sign-in is not available for Snowflake embeddings. Use authenticator 'programmatic_access_token' "
        "with `token` and retry.");
  const std::string authenticator = in.optional_text("authenticator").value_or("programmatic_access_token");
  std::string lower;
  for (char c : authenticator) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "programmatic_access_token")
    s.token_type = "PROGRAMMATIC_ACCESS_TOKEN";
  else if (lower == "oauth")
    s.token_type = "OAUTH";
  else if (lower == "snowflake_jwt")
    s.token_type = "KEYPAIR_JWT";
  else
    throw exceptions::ZavodizodValueError("The Snowflake authenticator '" + authenticator +
                                          "' is not supported. Use 'programmatic_access_token', 'oauth' or "
                                          "'snowflake_jwt' and retry.");
  s.token = in.optional_text("token").value_or("");
  auto pem = in.optional_text("private_key");
  const auto key_file = in.optional_text("private_key_file");
  const auto passphrase = in.optional_text("private_key_file_pwd");
  if (s.token_type == "KEYPAIR_JWT") {
    if (!s.user || s.user->empty())
      throw exceptions::ZavodizodValueError("Key-pair sign-in to Snowflake needs `user`. Provide it and retry.");
    if (pem && key_file)
      throw exceptions::ZavodizodValueError(
          "Provide only one of `private_key` and `private_key_file` for Snowflake key-pair sign-in and retry.");
    if (key_file) {
      std::ifstream file(*key_file, std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      if (!file)
        throw exceptions::ZavodizodValueError("The Snowflake private key file could not be read. Fix "
                                              "`private_key_file` and retry.");
      pem = text.str();
    }
    if (!pem || pem->empty())
      throw exceptions::ZavodizodValueError(
          "Key-pair sign-in to Snowflake needs `private_key` or `private_key_file`. Provide one and retry.");
    s.key_pair = std::make_shared<const KeyPairJwt>(s.account, *s.user, *pem, passphrase);
  } else if (s.token.empty()) {
    throw exceptions::ZavodizodValueError("The Snowflake token is missing. Provide `token` and retry.");
  }
  s.warehouse = in.optional_text("warehouse");
  s.database = in.optional_text("database");
  s.schema = in.optional_text("schema");
  s.role = in.optional_text("role");
  const std::string host = in.optional_text("host").value_or(s.account + ".snowflakecomputing.com");
  const std::string protocol = in.optional_text("protocol").value_or("https");
  const std::optional<std::int64_t> port = in.optional_int("port");
  in.take("login_timeout");
  in.finish();
  if (protocol != "https" && protocol != "http")
    throw exceptions::ZavodizodValueError("The Snowflake protocol must be 'https' or 'http'. Fix `protocol` and retry.");
  if (!sql_api::is_host_labels(host))
    throw exceptions::ZavodizodValueError("The Snowflake host must be a host name. Fix `host` and retry.");
  s.base_url = protocol + "://" + host + (port ? ":" + std::to_string(*port) : std::string());
  return s;
}

SqlApiClient::SqlApiClient(ConnectionSettings settings, std::optional<double> timeout)
    : settings_(std::move(settings)), api_([&] {
        ApiClientOptions o;
        o.base_url = settings_.base_url;
        o.timeout = timeout;
        o.default_headers.set("Accept", "application/json");
        o.default_headers.set("X-Snowflake-Authorization-Token-Type", settings_.token_type);
        if (settings_.key_pair) {
          o.auth = AuthPolicy::oauth([jwt = settings_.key_pair]() -> Task<std::string> { co_return jwt->current(); });
          o.auth.current_secrets = [jwt = settings_.key_pair] { return jwt->issued(); };
        } else {
          o.auth = AuthPolicy::bearer(settings_.token);
        }
        o.errors.prefix = "snowflake.connector.errors.";
        o.errors.status_kind = &sql_api::status_kind;
        o.errors.timeout_kind = "OperationalError";
        o.errors.connection_kind = "OperationalError";
        o.errors.validation_kind = "InterfaceError";
        o.name = "Snowflake";
        return o;
      }()) {}

Task<json::array> SqlApiClient::execute(std::string_view statement, const std::vector<Binding>& bindings) {
  json::object body{{"statement", statement}};
  json::object bound;
  for (std::size_t i = 0; i < bindings.size(); ++i)
    bound[std::to_string(i + 1)] = json::object{{"type", bindings[i].type}, {"value", bindings[i].value}};
  body["bindings"] = std::move(bound);
  if (settings_.warehouse) body["warehouse"] = *settings_.warehouse;
  if (settings_.database) body["database"] = *settings_.database;
  if (settings_.schema) body["schema"] = *settings_.schema;
  if (settings_.role) body["role"] = *settings_.role;

  const std::string request_id = boost::uuids::to_string(boost::uuids::random_generator()());
  json::object no_options;
  qorv_core::net::HttpResponse response =
      co_await api_.send(api_.prepare("POST", "/api/v2/statements?requestId=" + request_id, &no_options, &body));
  json::value reply = api_.parse_reply(response);
  // 202: the statement still runs; its handle names it.
  while (response.status == 202) {
    const json::object* object = reply.if_object();
    const json::value* handle = object ? object->if_contains("statementHandle") : nullptr;
    if (handle == nullptr || !handle->is_string())
      throw exceptions::ZavodizodRuntimeError("The Snowflake reply to a running statement has no handle.");
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, sql_api::kPollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    response = co_await api_.send(
        api_.prepare("GET", "/api/v2/statements/" + path_segment(handle->get_string()), nullptr));
    reply = api_.parse_reply(response);
  }
  const json::array* first = sql_api::rows_of(reply);
  if (first == nullptr) throw exceptions::ZavodizodRuntimeError("The Snowflake reply has no result rows.");
  json::array rows = *first;
  // Partitions after the first are fetched by number.
  const json::object& root = reply.get_object();
  const json::value* meta = root.if_contains("resultSetMetaData");
  const json::value* partitions = meta && meta->is_object() ? meta->get_object().if_contains("partitionInfo") : nullptr;
  const json::value* handle = root.if_contains("statementHandle");
  if (partitions && partitions->is_array() && partitions->get_array().size() > 1 && handle && handle->is_string()) {
    const std::string base = "/api/v2/statements/" + path_segment(handle->get_string());
    for (std::size_t n = 1; n < partitions->get_array().size(); ++n) {
      const json::value part = co_await api_.get_json(base + "?partition=" + std::to_string(n));
      const json::array* more = sql_api::rows_of(part);
      if (more == nullptr) throw exceptions::ZavodizodRuntimeError("A Snowflake result partition has no rows.");
      for (const auto& row : *more) rows.push_back(row);
    }
  }
  co_return rows;
}

}  // namespace qorv_zavodizod::provider_clients::snowflake
