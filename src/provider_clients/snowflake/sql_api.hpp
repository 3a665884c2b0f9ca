// Client of the Snowflake SQL API (v2): one statement with bound parameters per call, its rows
// back as JSON values, over the shared ApiClient. Never retries; the caller's retry loop does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "../api_client.hpp"
#include "qorv_core/task.hpp"
#include "qorv_zavodizod/utils/value.hpp"

namespace qorv_zavodizod::provider_clients::snowflake {

// The settings of a connection, from the connector-style connection parameters.
struct ConnectionSettings {
  std::string account;
  std::optional<std::string> user;
  // Token type sent beside the bearer token: PROGRAMMATIC_ACCESS_TOKEN or OAUTH.
  std::string token_type;
  std::string token;
  std::optional<std::string> warehouse;
  std::optional<std::string> database;
  std::optional<std::string> schema;
  std::optional<std::string> role;
  // "<protocol>://<host>:<port>"; the host defaults to "<account>.snowflakecomputing.com".
  std::string base_url;

  // Reads "account", "user", "authenticator" ("programmatic_access_token" or "oauth"), "token",
  // "warehouse", "database", "schema", "role", "host", "port", "protocol" and "login_timeout"
  // (not used). Throws ZavodizodValueError for an account that is not a host name label, a
  // missing token, "password" sign-in (the SQL API has none) or another authenticator; unknown
  // names throw qorv_core::TypeError.
  static ConnectionSettings from_connection_config(const utils::AnyMap& config);
};

// A bound parameter: its Snowflake type and its text.
struct Binding {
  std::string type;
  std::string value;
};

class SqlApiClient {
 public:
  // `timeout` in seconds per request; none leaves the kit's default.
  SqlApiClient(ConnectionSettings settings, std::optional<double> timeout);

  // Runs `statement` ("?" markers bound in order to `bindings`) and returns every row of its
  // result, all partitions, in order. A statement still running (202) is polled until it ends.
  qorv_core::Task<boost::json::array> execute(std::string_view statement, const std::vector<Binding>& bindings);

  void close() { api_.close(); }
  bool is_closed() const noexcept { return api_.is_closed(); }
  const std::string& base_url() const noexcept { return api_.base_url(); }

 private:
  ConnectionSettings settings_;
  ApiClient api_;
};

}  // namespace qorv_zavodizod::provider_clients::snowflake
