// Provider API calls and the OAuth token request send their credentials to one origin only.
#include <gtest/gtest.h>

#include "provider_clients/openai/client.hpp"
#include "schema/http_transport.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace json = boost::json;
using qorv_core::Task;
using qorv_test::FakeServer;
using qorv_test::Reply;
using namespace std::chrono_literals;
namespace openai = qorv_zavodizod::provider_clients::openai;

TEST(ProviderRedirects, ApiCallsDoNotFollowToAnotherOrigin) {
  FakeServer api;
  FakeServer other;
  other.route("*", "/v1/chat/completions", Reply::json({{"id", "stolen"}}));
  api.route("POST", "/v1/chat/completions", Reply::redirect(other.url("/v1/chat/completions"), 307));
  api.route("GET", "/v1/models", Reply::redirect(other.url("/v1/models"), 302));

  auto client = std::make_shared<openai::OpenAIClient>(openai::ClientOptions{
      .api_key = "sk-secret", .base_url = api.url("/v1"), .organization = "org-1"});
  EXPECT_ANY_THROW(qorv_test::run_task([&]() -> Task<json::value> {
    co_return co_await client->create_chat_completion({{"model", "m"}, {"messages", json::array{}}});
  }));
  EXPECT_ANY_THROW(qorv_test::run_task([&]() -> Task<openai::EventStream> {
    co_return co_await client->stream_chat_completion({{"model", "m"}, {"messages", json::array{}}});
  }));
  EXPECT_ANY_THROW(qorv_test::run_task([&]() -> Task<json::value> { co_return co_await client->get_json("/models"); }));
  EXPECT_EQ(other.connections_accepted(), 0u);
  client->close();
}

TEST(ProviderRedirects, TokenRequestDoesNotFollowToAnotherOrigin) {
  FakeServer idp;
  FakeServer other;
  idp.route("POST", "/token", Reply::redirect(other.url("/token"), 307));
  other.route("POST", "/token", Reply::json({{"access_token", "t"}}));
  auto transport = qorv_zavodizod::schema::default_http_transport(2s);
  const std::string url = idp.url("/token");
  const std::string form = "client_secret=s&refresh_token=r";
  EXPECT_THROW(qorv_test::run_task([&]() { return transport(url, form); }), qorv_core::net::RedirectError);
  EXPECT_EQ(other.connections_accepted(), 0u);
}

}  // namespace QORV_UNITY_ID
