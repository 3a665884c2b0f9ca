/*
 * Embeds texts by running one SQL statement on Snowflake, with one row per text. build_statement()
 * produces the SQL from templates, while the model name and the texts travel separately as
 * bindings. The connection is opened by the first call that needs it and shared under a mutex.
 * Releasing detaches and closes it, and a later call opens a new one.
 */
#include "qorv_zavodizod/em_invoker/snowflake_em_invoker.hpp"

#include <boost/json/parse.hpp>

#include "em_provider_descriptor.hpp"
#include "embedding_http.hpp"
#include "provider_clients/snowflake/sql_api.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_core/json_parse.hpp"

namespace qorv_zavodizod::em_invoker {

namespace json = boost::json;
using provider_clients::snowflake::SqlApiClient;
using qorv_core::Task;

namespace snowflake_em_invoker {

std::shared_ptr<BaseEMInvoker> build(utils::AnyMap settings) {
  utils::SettingsReader in(std::move(settings), "SnowflakeEMInvoker()");
  SnowflakeEMInvoker::Options o;
  o.model_name = in.required_text("model_name");
  auto config = in.optional_map("connection_config");
  // config is dereferenced on the next line, so the code relies on wrong_type() not returning.
  if (!config) in.wrong_type("connection_config", "a map");
  o.connection_config = std::move(*config);
  o.base = read_em_base_options(in);
  in.finish();
  return SnowflakeEMInvoker::create(std::move(o));
}

std::string replace(std::string_view text, std::string_view marker, std::string_view by) {
  std::string out(text);
  // Replaces the first occurrence only. The marker must be present: otherwise find gives npos and
  // std::string::replace throws std::out_of_range.
  out.replace(out.find(marker), marker.size(), by);
  return out;
}

}  // namespace snowflake_em_invoker

std::vector<EMProviderDescriptor> snowflake_em_provider_rows() {
  return {{schema::ModelProvider::SNOWFLAKE, "SnowflakeEMInvoker", &snowflake_em_invoker::build, {},
           provider_clients::KeyReader::invoker, {}}};
}

const EMClassInfo& SnowflakeEMInvoker::static_class_info() {
  static const EMClassInfo info{.class_name = "SnowflakeEMInvoker"};
  return info;
}

// Stores the settings without connecting, so connection problems appear at the first call and not
// here.
SnowflakeEMInvoker::SnowflakeEMInvoker(Options options)
    : BaseEMInvoker(static_class_info(),
                    schema::ModelId{schema::ModelProvider::SNOWFLAKE, options.model_name, std::nullopt},
                    std::move(options.base)),
      connection_config_(std::move(options.connection_config)) {}

SnowflakeEMInvoker::~SnowflakeEMInvoker() {
  // Covers an invoker destroyed without a release; after a release connection_ is null and nothing
  // happens.
  if (connection_) connection_->close();
}

std::shared_ptr<SnowflakeEMInvoker> SnowflakeEMInvoker::create(Options options) {
  return std::make_shared<SnowflakeEMInvoker>(std::move(options));
}

// For count 2 this joins the row template with index 0, _UNION_ALL and the row template with index
// 1, then puts the result into the query template. A count of 0 would leave the union part empty,
// and _invoke() returns before asking for that.
std::string SnowflakeEMInvoker::build_statement(std::size_t count) {
  std::string unions;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) unions += _UNION_ALL;
    unions += snowflake_em_invoker::replace(_AI_EMBED_ROW, "{idx}", std::to_string(i));
  }
  return snowflake_em_invoker::replace(_AI_EMBED_QUERY, "{unions}", unions);
}

std::shared_ptr<SqlApiClient> SnowflakeEMInvoker::connection() {
  // Opened once: concurrent first calls wait here and share the one connection.
  std::lock_guard lock(connection_mutex_);
  // If reading the settings or creating the client throws, connection_ stays null and the next
  // call tries again.
  if (!connection_)
    connection_ = std::make_shared<SqlApiClient>(
        provider_clients::snowflake::ConnectionSettings::from_connection_config(connection_config_),
        retry_config().timeout);
  return connection_;
}

Task<void> SnowflakeEMInvoker::_release_resources() {
  std::shared_ptr<SqlApiClient> connection;
  {
    std::lock_guard lock(connection_mutex_);
    // The pointer is taken under the lock but closed after it is released, so closing does not
    // block other callers. A second release finds null and does nothing.
    connection.swap(connection_);
  }
  if (connection) connection->close();
  co_return;
}

Task<std::vector<Vector>> SnowflakeEMInvoker::_invoke(const std::vector<FormattedContent>& content,
                                                      const JsonObject&) {
  // Two bindings per text, the model and then the text, in the order of the rows in the statement.
  // Three texts give six: model, text 0, model, text 1, model, text 2. A change to the row
  // template's parameters must be matched here.
  std::vector<provider_clients::snowflake::Binding> bindings;
  bindings.reserve(content.size() * 2);
  const std::string model = model_name();
  for (const auto& formatted : content) {
    const auto* item = std::get_if<EMContent>(&formatted);
    const auto* text = item ? std::get_if<std::string>(item) : nullptr;
    if (text == nullptr)
      throw exceptions::ZavodizodTypeError("This model only supports text (str) content. Pass text content and retry.");
    bindings.push_back({"TEXT", model});
    bindings.push_back({"TEXT", *text});
  }
  // Returns after the type checks but before connection(), so an empty batch opens no connection.
  if (content.empty()) co_return std::vector<Vector>{};
  // Held for the whole statement, so a concurrent release cannot close it under this call.
  const std::shared_ptr<SqlApiClient> sql = connection();
  const json::array rows = co_await sql->execute(build_statement(content.size()), bindings);
  std::vector<Vector> vectors;
  vectors.reserve(rows.size());
  for (const auto& row : rows) {
    const json::array* columns = row.if_array();
    // The vector is read from the second column, so a row needs at least two; the first is not
    // read.
    if (columns == nullptr || columns->size() < 2)
      embedding_http::throw_missing_vector(class_name(), "A Snowflake row has no vector column. Try again later.");
    json::value value = (*columns)[1];
    // The vector may arrive as an array or as JSON text. The string "[0.1, 0.2]" is parsed into an
    // array, while text that fails to parse becomes null and is left to the check below.
    if (value.is_string()) {
      boost::system::error_code ec;
      value = qorv_core::parse_json(value.get_string(), ec);
      if (ec) value = nullptr;
    }
    auto vector = embedding_http::number_array(value);
    if (!vector)
      embedding_http::throw_missing_vector(class_name(), "A Snowflake vector is not an array of numbers. "
                                                         "Try again later.");
    vectors.push_back(std::move(*vector));
  }
  co_return vectors;
}

}  // namespace qorv_zavodizod::em_invoker
