// What a provider's error reply leaves in the coded error an invoker raises: the client's own
// credentials masked, texts taken from the body bounded, only the headers classification reads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "chat_completions/support.hpp"
#include "provider_clients/anthropic/errors.hpp"
#include "provider_clients/aws/errors.hpp"
#include "provider_clients/openai/client.hpp"
#include "provider_clients_openai/fake_chat.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace ex = qorv_zavodizod::exceptions;
namespace json = boost::json;
namespace oa = qorv_zavodizod::provider_clients::openai;
using qorv_test::FakeServer;
using qorv_test::Reply;
using qorv_test::run_task;

constexpr const char* kKey = "sk-live-Zq81SECRETkey";

// Every text an invoker error carries: its verbose form (message and debug information) and the
// text of the provider error it wraps.
struct Carried {
  std::string class_name;
  std::string verbose;
  std::string cause_text;
  qorv_zavodizod::utils::HeaderList cause_headers;
};

Carried invoke_failure(FakeServer& server, Reply reply, json::object extra_headers = {}) {
  server.route("POST", "/v1/chat/completions", std::move(reply));
  cc_test::lm::OpenAIChatCompletionsOptions options;
  options.api_key = kKey;
  if (!extra_headers.empty())
    options.base.default_hyperparameters = json::object{{"extra_headers", std::move(extra_headers)}};
  auto invoker = cc_test::make_invoker(server, std::move(options));
  Carried out;
  try {
    run_task([&] { return invoker->invoke(std::string("Hi")); });
    ADD_FAILURE() << "the call succeeded";
  } catch (const ex::BaseInvokerError& e) {
    out.class_name = e.class_name();
    out.verbose = e.verbose();
    try {
      std::rethrow_exception(e.cause());
    } catch (const oa::OpenAIError& raw) {
      out.cause_text = raw.what();
      if (raw.response) out.cause_headers = raw.response->headers;
      if (raw.body) out.cause_text += json::serialize(*raw.body);
    } catch (...) {
      ADD_FAILURE() << "the cause is not the client's error";
    }
  }
  return out;
}

TEST(ProviderErrorText, EchoedCredentialsAreMaskedEverywhere) {
  struct Case {
    const char* name;
    std::string echoed;
    json::object extra_headers;
  } cases[] = {
      {"api key", std::string("Incorrect API key provided: ") + kKey + ".", {}},
      {"bearer header", std::string("Bad header 'Authorization: Bearer ") + kKey + "'", {}},
      {"per-request token", "Token tok-Per-Request-77 was revoked", {{"Authorization", "Bearer tok-Per-Request-77"}}},
      {"escaped in JSON", "Key \\u0073k-live-Zq81SECRETkey is invalid", {}},
  };
  for (auto& c : cases) {
    FakeServer server;
    // Written by hand so that an escaped form reaches the client as the provider sent it.
    std::string body = R"({"error": {"message": ")" + c.echoed + R"(", "type": "invalid_request_error", "code": "invalid_api_key"}})";
    Carried got = invoke_failure(server, Reply::text(body, "application/json", 401), c.extra_headers);
    EXPECT_EQ(got.class_name, "ProviderAuthError") << c.name;
    for (const std::string* text : {&got.verbose, &got.cause_text}) {
      EXPECT_EQ(text->find("SECRETkey"), std::string::npos) << c.name << ": " << *text;
      EXPECT_EQ(text->find("Per-Request"), std::string::npos) << c.name << ": " << *text;
      EXPECT_NE(text->find("***"), std::string::npos) << c.name << ": " << *text;
    }
  }
  // Echoed as an object's key rather than a value.
  FakeServer server;
  const std::string body = std::string(R"({"error": {"message": "Bad key", "details": {"Bearer )") + kKey +
                           R"(": 1, "tok-Per-Request-77": 2}}})";
  Carried got = invoke_failure(server, Reply::text(body, "application/json", 401),
                               {{"Authorization", "Bearer tok-Per-Request-77"}});
  for (const std::string* text : {&got.verbose, &got.cause_text}) {
    EXPECT_EQ(text->find("SECRETkey"), std::string::npos) << *text;
    EXPECT_EQ(text->find("Per-Request"), std::string::npos) << *text;
    EXPECT_NE(text->find("Bad key"), std::string::npos) << *text;
  }
}

TEST(ProviderErrorText, LongBodiesAreBoundedAndOnlyRetryHeadersKept) {
  const std::string huge(1 << 20, 'x');
  for (bool json_body : {true, false}) {
    FakeServer server;
    Reply reply = json_body ? Reply::json(openai_fake::error_body(huge, "server_error", "server_error"), 503)
                            : Reply::text(huge, "text/html", 503);
    reply.with_header("Set-Cookie", "session=abc123").with_header("X-Internal-Route", "db-7");
    reply.with_header("Retry-After-Ms", "5").with_header("retry-after", "1");
    Carried got = invoke_failure(server, std::move(reply));
    EXPECT_EQ(got.class_name, "ProviderOverloadedError");
    // The message, the wrapped error's text and its trace each keep a few KiB at most.
    EXPECT_LT(got.verbose.size(), 16u * 1024) << json_body;
    EXPECT_NE(got.verbose.find("[truncated]"), std::string::npos);
    EXPECT_LT(got.cause_text.size(), 16u * 1024);
    ASSERT_EQ(got.cause_headers.size(), 2u);
    EXPECT_EQ(got.cause_headers[0].first, "Retry-After-Ms");
    EXPECT_EQ(got.cause_headers[1].first, "retry-after");
  }
}

// A long credential that starts inside the message bound and ends past it is masked whole
// before the cut, so no first bytes of it survive.
TEST(ProviderErrorText, ACredentialAcrossTheBoundIsMaskedBeforeTheCut) {
  std::string key = "sk-long-";
  while (key.size() < 2500) key += "Kq7" + std::to_string(key.size());
  FakeServer server;
  server.route("POST", "/v1/chat/completions",
               Reply::text(std::string(qorv_zavodizod::provider_clients::MAX_ERROR_MESSAGE_BYTES - 30, 'x') + key + " rest", "text/plain", 401));
  cc_test::lm::OpenAIChatCompletionsOptions options;
  options.api_key = key;
  auto invoker = cc_test::make_invoker(server, std::move(options));
  try {
    run_task([&] { return invoker->invoke(std::string("Hi")); });
    ADD_FAILURE() << "the call succeeded";
  } catch (const ex::BaseInvokerError& e) {
    std::string texts = e.verbose() + qorv_core::describe_exception(e.cause());
    EXPECT_EQ(texts.find(key.substr(0, 12)), std::string::npos) << texts;
    EXPECT_NE(texts.find("***"), std::string::npos);
  }
}

// A 32-character key, and the first of its 6-character fragments that `text` shows.
constexpr std::string_view kEchoedKey = "sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8t";

std::optional<std::string> key_fragment(const std::string& text) {
  for (std::size_t at = 0; at + 6 <= kEchoedKey.size(); ++at)
    if (text.find(kEchoedKey.substr(at, 6)) != std::string::npos) return std::string(kEchoedKey.substr(at, 6));
  return std::nullopt;
}

// A plain-text error page echoing the key twice: "Bearer <key>" first, then the bare key at `offset`,
// where masking the first echo pulls the second towards the message bound.
std::string echoing_page(std::size_t offset) {
  std::string page = "Invalid header 'Authorization: Bearer " + std::string(kEchoedKey) + "'. ";
  page.resize(offset, '.');
  return page + std::string(kEchoedKey) + " was refused. " + std::string(300, '-');
}

constexpr std::size_t kBound = qorv_zavodizod::provider_clients::MAX_ERROR_MESSAGE_BYTES;

TEST(ProviderErrorText, AKeyEchoedTwiceIsMaskedAtEveryOffsetAroundTheBound) {
  namespace pc = qorv_zavodizod::provider_clients;
  const std::vector<std::string> credentials =
      pc::request_credentials({}, {{"Authorization", "Bearer " + std::string(kEchoedKey)}});
  // Every text each error maker gives for the page.
  const std::pair<const char*, std::function<std::string(const std::string&)>> makers[] = {
      {"status error",
       [&](const std::string& page) {
         oa::OpenAIError e = oa::make_status_error(401, {}, page, credentials);
         return std::string(e.what()) + "\n" + json::serialize(*e.body);
       }},
      {"aws client error",
       [&](const std::string& page) {
         auto e = pc::aws::make_client_error("Converse", 403, {}, page, credentials);
         return std::string(e.what()) + "\n" + json::serialize(*e.aws_response);
       }},
      {"stream error event",
       [&](const std::string& page) {
         json::value event = {{"type", "error"}, {"error", {{"type", "api_error"}, {"message", page}}}};
         auto e = pc::anthropic::make_error_event(event, credentials);
         return std::string(e.what());
       }},
  };
  for (std::size_t offset = kBound - 100; offset <= kBound + 50; ++offset)
    for (const auto& [name, texts_of] : makers) {
      const std::string texts = texts_of(echoing_page(offset));
      ASSERT_EQ(key_fragment(texts), std::nullopt) << name << " at " << offset << ": " << texts.substr(kBound - 200);
      ASSERT_NE(texts.find("Authorization: ***"), std::string::npos) << name;
    }
}

// The same through an invoker: every text form of the invoker error and of the client error it wraps.
TEST(ProviderErrorText, AKeyEchoedTwiceLeavesNoFragmentInTheInvokerError) {
  FakeServer server;
  cc_test::lm::OpenAIChatCompletionsOptions options;
  options.api_key = std::string(kEchoedKey);
  auto invoker = cc_test::make_invoker(server, std::move(options));
  for (std::size_t offset = kBound - 60; offset <= kBound + 10; ++offset) {
    server.route("POST", "/v1/chat/completions", Reply::text(echoing_page(offset), "text/plain", 401));
    try {
      run_task([&] { return invoker->invoke(std::string("Hi")); });
      ADD_FAILURE() << "the call succeeded";
    } catch (const ex::BaseInvokerError& e) {
      std::string texts = e.str() + "\n" + e.what() + "\n" + e.repr() + "\n" + e.verbose() + "\n" +
                          json::serialize(e.debug_info().to_json()) + "\n" + qorv_core::describe_exception(e.cause());
      try {
        std::rethrow_exception(e.cause());
      } catch (const oa::OpenAIError& raw) {
        texts += std::string("\n") + raw.what() + "\n" + json::serialize(*raw.body);
      }
      ASSERT_EQ(key_fragment(texts), std::nullopt) << offset << ": " << texts;
      EXPECT_NE(texts.find("Authorization: ***"), std::string::npos);
    }
  }
}

TEST(ProviderErrorText, ShortBodiesAreKeptWhole) {
  const std::string body = R"({"error": {"message": "Rate limit reached", "type": "requests", "code": "rate_limit_exceeded"}})";
  oa::OpenAIError e = oa::make_status_error(429, {{"retry-after", "2"}}, body, std::vector<std::string>{kKey});
  EXPECT_STREQ(e.what(),
               "Error code: 429 - {'error': {'message': 'Rate limit reached', 'type': 'requests', 'code': "
               "'rate_limit_exceeded'}}");
  EXPECT_EQ(e.header("retry-after"), "2");
}

}  // namespace

}  // namespace QORV_UNITY_ID
