// A token endpoint that echoes the refresh request's form body shows the refresh token
// percent-encoded ("1%2F%2F..."): the error, in every text form, shows it in no form.
#include <gtest/gtest.h>

#include "provider_clients/google/default_credentials.hpp"
#include "provider_clients/google/client.hpp"
#include "qorv_core/exceptions.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace gc = qorv_zavodizod::provider_clients::google;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;

TEST(GoogleRefreshToken, AnEchoOfTheFormBodyHidesItInEveryForm) {
  FakeServer server;
  server.route("POST", "/token", [](const RecordedRequest& r) {
    return Reply::json({{"error", "invalid_grant"}, {"error_description", "Bad request: " + r.body}}, 400);
  });
  gc::AccessTokenSource::clear_cache();
  const json::object info{{"client_id", "764086051850-echo.apps.googleusercontent.com"},
                          {"client_secret", "d-EchoSecret/Q19q7"},
                          {"refresh_token", "1//echoed-refresh-token"},
                          {"token_uri", server.url("/token")}};
  gc::AuthorizedUserTokenSource source(
      info, {.http_client = std::make_shared<qorv_core::net::HttpClient>(server.client_options())});
  std::exception_ptr error;
  try {
    qorv_test::run_task([&] { return source.token(); });
  } catch (...) {
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  ASSERT_EQ(server.requests().size(), 1u);
  ASSERT_NE(server.requests()[0].body.find("refresh_token=1%2F%2Fechoed-refresh-token"), std::string::npos);
  std::string shown = qorv_core::describe_exception(error);
  try {
    std::rethrow_exception(error);
  } catch (const gc::GoogleError& e) {
    shown += std::string(e.what()) + (e.body ? json::serialize(*e.body) : "");
  }
  EXPECT_NE(shown.find("Bad request: client_id="), std::string::npos) << shown;
  for (const char* secret : {"echoed-refresh-token", "EchoSecret"})
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " in " << shown;
}

}  // namespace

}  // namespace QORV_UNITY_ID
