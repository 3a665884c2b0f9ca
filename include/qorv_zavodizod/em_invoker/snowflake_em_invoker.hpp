// Embedding invoker for the Snowflake AI_EMBED function, one SQL statement per call. Texts only.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qorv_zavodizod/em_invoker/em_invoker.hpp"

namespace qorv_zavodizod::provider_clients::snowflake {
class SqlApiClient;
}

namespace qorv_zavodizod::em_invoker {

// The statement: one row per text ("{idx}" its position), the rows joined, ordered by position.
// The "?" markers are bound to the model name and the text; no text enters the statement.
inline constexpr std::string_view _AI_EMBED_ROW = "SELECT {idx} AS idx, AI_EMBED(?, ?)::ARRAY AS vector";
inline constexpr std::string_view _UNION_ALL = " UNION ALL ";
inline constexpr std::string_view _AI_EMBED_QUERY = "SELECT idx, vector FROM ({unions}) ORDER BY idx";

struct SnowflakeEMInvokerOptions {
  std::string model_name{};
  // The connection parameters: "account", "user", "authenticator" ("programmatic_access_token"
  // or "oauth"), "token", "warehouse", "database", "schema", "role"; "host", "port" and
  // "protocol" replace the account's own endpoint. Read when the connection is opened.
  utils::AnyMap connection_config{};
  EMInvokerOptions base{};
};

// The connection is opened by the first call with texts, once, and shared by later calls;
// release_resources() closes it (a later call opens a new one). Hyperparameters have no effect.
class SnowflakeEMInvoker : public BaseEMInvoker {
 public:
  using Options = SnowflakeEMInvokerOptions;

  explicit SnowflakeEMInvoker(Options options);
  ~SnowflakeEMInvoker() override;
  static std::shared_ptr<SnowflakeEMInvoker> create(Options options);
  static const EMClassInfo& static_class_info();

  // The statement for `count` texts.
  static std::string build_statement(std::size_t count);

  qorv_core::Task<void> _release_resources() override;

 protected:
  // A non-text item throws ZavodizodTypeError; an empty list gives no vectors and opens nothing.
  qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<FormattedContent>& content,
                                               const JsonObject& hyperparameters) override;

 private:
  std::shared_ptr<provider_clients::snowflake::SqlApiClient> connection();

  utils::AnyMap connection_config_;
  std::mutex connection_mutex_;
  std::shared_ptr<provider_clients::snowflake::SqlApiClient> connection_;
};

}  // namespace qorv_zavodizod::em_invoker
