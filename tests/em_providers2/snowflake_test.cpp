#include <gtest/gtest.h>

#include "em_providers/kit.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace snowflake_em_test {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
namespace u = qorv_zavodizod::utils;
using namespace em_providers_kit;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;

// Rows ordered by idx; the vector of the i-th text is [i, length of the text], as JSON text.
Reply statement_reply(const RecordedRequest& request) {
  const json::value body = request.json();
  const json::object& bindings = body.at("bindings").as_object();
  json::array data;
  for (std::size_t i = 0; i < bindings.size() / 2; ++i) {
    const auto text = bindings.at(std::to_string(2 * i + 2)).at("value").as_string();
    data.push_back(json::array{std::to_string(i), "[" + std::to_string(i) + ", " + std::to_string(text.size()) + "]"});
  }
  return Reply::json({{"resultSetMetaData", {{"numRows", data.size()}, {"format", "jsonv2"}}},
                      {"data", data},
                      {"code", "090001"},
                      {"statementHandle", "01b2-handle"}});
}

u::AnyMap connection_config(const FakeServer& server) {
  return u::AnyMap{{"account", "myorg-acct"},         {"user", "me"},
                   {"authenticator", "programmatic_access_token"}, {"token", "pat-secret"},
                   {"warehouse", "WH"},               {"database", "DB"},
                   {"schema", "PUBLIC"},              {"host", "127.0.0.1"},
                   {"port", server.port()},           {"protocol", "http"}};
}

std::shared_ptr<em::SnowflakeEMInvoker> make(u::AnyMap config) {
  em::SnowflakeEMInvoker::Options o;
  o.model_name = "snowflake-arctic-embed-m-v1.5";
  o.connection_config = std::move(config);
  o.base.retry_config = no_retry();
  return em::SnowflakeEMInvoker::create(std::move(o));
}

TEST(SnowflakeEM, OneStatementWithBoundTexts) {
  FakeServer server;
  server.route("POST", "/api/v2/statements", qorv_test::Handler(statement_reply));
  auto invoker = make(connection_config(server));
  const std::string tricky = "it's; DROP TABLE x; --";
  EXPECT_EQ(embed(*invoker, {std::string("a"), std::string(tricky), std::string("abc")}, json::object{{"ignored", 1}}),
            (std::vector<em::Vector>{{0, 1}, {1, static_cast<double>(tricky.size())}, {2, 3}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer pat-secret");
  EXPECT_EQ(requests[0].header("X-Snowflake-Authorization-Token-Type"), "PROGRAMMATIC_ACCESS_TOKEN");
  EXPECT_TRUE(requests[0].query_param("requestId"));
  const json::object body = requests[0].json().as_object();
  EXPECT_EQ(body.at("statement"),
            "SELECT idx, vector FROM (SELECT 0 AS idx, AI_EMBED(?, ?)::ARRAY AS vector UNION ALL "
            "SELECT 1 AS idx, AI_EMBED(?, ?)::ARRAY AS vector UNION ALL "
            "SELECT 2 AS idx, AI_EMBED(?, ?)::ARRAY AS vector) ORDER BY idx");
  json::object bindings;
  const std::vector<std::string> values{"snowflake-arctic-embed-m-v1.5", "a", "snowflake-arctic-embed-m-v1.5", tricky,
                                        "snowflake-arctic-embed-m-v1.5", "abc"};
  for (std::size_t i = 0; i < values.size(); ++i)
    bindings[std::to_string(i + 1)] = json::object{{"type", "TEXT"}, {"value", values[i]}};
  EXPECT_EQ(body.at("bindings"), bindings);
  EXPECT_EQ(body.at("warehouse"), "WH");
  EXPECT_EQ(body.at("database"), "DB");
  EXPECT_EQ(body.at("schema"), "PUBLIC");
}

TEST(SnowflakeEM, RunningStatementIsPolledAndArraysAreRead) {
  FakeServer server;
  server.route("POST", "/api/v2/statements",
               Reply::json({{"code", "333334"}, {"statementHandle", "h-1"}, {"message", "running"}}, 202));
  // The finished result comes in two partitions.
  server.route("GET", "/api/v2/statements/h-1",
               std::vector<Reply>{Reply::json(json::parse(R"({"resultSetMetaData":{"partitionInfo":[{},{}]},
                                      "data":[["0",[0.5,1]]],"statementHandle":"h-1"})")),
                                  Reply::json(json::parse(R"({"data":[["1","[2, 3]"]]})"))});
  EXPECT_EQ(embed(*make(connection_config(server)), {std::string("a"), std::string("b")}),
            (std::vector<em::Vector>{{0.5, 1}, {2, 3}}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].target, "/api/v2/statements/h-1");
  EXPECT_EQ(requests[2].query_param("partition"), "1");
}

TEST(SnowflakeEM, ConnectionOpensOnceAndReleaseClosesIt) {
  FakeServer server;
  server.route("POST", "/api/v2/statements",
               std::vector<Reply>{Reply::json({{"code", "390303"}, {"message", "Invalid OAuth access token."}}, 401),
                                  Reply::json(json::parse(R"({"data":[["0","[1]"]]})")), Reply::json(json::parse(R"({"data":[["0","[2]"]]})")),
                                  Reply::json({{"data", json::array{}}})});
  auto invoker = make(connection_config(server));
  // An empty call opens nothing; a refused one leaves the invoker usable.
  EXPECT_TRUE(embed(*invoker, {}).empty());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::ProviderAuthError);
  EXPECT_EQ(embed(*invoker, {std::string("a")}), (std::vector<em::Vector>{{1}}));
  qorv_test::run_task([&] { return invoker->release_resources(); });
  EXPECT_EQ(embed(*invoker, {std::string("a")}), (std::vector<em::Vector>{{2}}));
  // Fewer rows than texts.
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::InvokerRuntimeError);
}

TEST(SnowflakeEM, UnsafeOrUnsupportedSettingsAreRefusedBeforeSending) {
  FakeServer server;
  server.route("POST", "/api/v2/statements", qorv_test::Handler(statement_reply));
  const std::vector<std::pair<std::string, u::Value>> bad{
      {"account", "evil.test/x?"}, {"account", "a@b"}, {"account", ""}, {"host", "evil.test:1@x"},
      {"authenticator", "snowflake"}, {"token", ""}, {"password", "pw"}};
  for (const auto& [key, value] : bad) {
    SCOPED_TRACE(key + "=" + value.repr());
    u::AnyMap config = connection_config(server);
    config.set(key, value);
    EXPECT_THROW(embed(*make(std::move(config)), {std::string("a")}), exc::ZavodizodValueError);
  }
  EXPECT_THROW(embed(*make(connection_config(server)), {file("image/png")}), exc::ZavodizodValueError);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace snowflake_em_test

}  // namespace QORV_UNITY_ID
