#include "provider_clients/snowflake/sql_api.hpp"

#include <cctype>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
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
  else
    throw exceptions::ZavodizodValueError("The Snowflake authenticator '" + authenticator +
                                          "' is not supported. Use 'programmatic_access_token' or 'oauth' and retry.");
  s.token = in.optional_text("token").value_or("");
  if (s.token.empty())
    throw exceptions::ZavodizodValueError("The Snowflake token is missing. Provide `token` and retry.");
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
        o.auth = AuthPolicy::bearer(settings_.token);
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
