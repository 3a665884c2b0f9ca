// Gemini's reply to an invalid API key, as the service sends it (status 400 with an ErrorInfo
// reason): an authentication error on the plain and the streamed road; other 400s stay parameter
// errors.
#include <string>

#include <gtest/gtest.h>

#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support.hpp"
#include "support/events.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace google_test;
namespace ex = qorv_zavodizod::exceptions;
using qorv_test::FakeServer;

constexpr const char* kInvalidKey = R"({
  "error": {
    "code": 400,
    "message": "API key not valid. Please pass a valid API key.",
    "status": "INVALID_ARGUMENT",
    "details": [
      {
        "@type": "type.googleapis.com/google.rpc.ErrorInfo",
        "reason": "API_KEY_INVALID",
        "domain": "googleapis.com",
        "metadata": {
          "service": "generativelanguage.googleapis.com"
        }
      },
      {
        "@type": "type.googleapis.com/google.rpc.LocalizedMessage",
        "locale": "en-US",
        "message": "API key not valid. Please pass a valid API key."
      }
    ]
  }
}
)";

constexpr const char* kBadField = R"({
  "error": {
    "code": 400,
    "message": "* GenerateContentRequest.generation_config.temperature: must be between 0 and 2\n",
    "status": "INVALID_ARGUMENT",
    "details": [
      {
        "@type": "type.googleapis.com/google.rpc.BadRequest",
        "fieldViolations": [
          {
            "field": "generation_config.temperature",
            "description": "must be between 0 and 2"
          }
        ]
      }
    ]
  }
}
)";

// The coded class of the error one call ends with.
std::string failure_of(FakeServer& server, const std::string& body, bool stream, int status = 400,
                       std::string content_type = "application/json; charset=UTF-8") {
  const std::string method = stream ? "streamGenerateContent" : "generateContent";
  server.route("POST", path_of(method), qorv_test::Reply::text(body, std::move(content_type), status));
  auto invoker = genai_invoker(server);
  qorv_test::EventCollector events;
  li::InvokeArgs args;
  if (stream) args.event_emitter = events.emitter;
  try {
    qorv_test::run_task([&] { return invoker->invoke(std::string("Hi"), args); });
  } catch (const ex::BaseInvokerError& e) {
    return std::string(e.class_name());
  }
  return "no error";
}

TEST(GeminiErrors, InvalidKeyIsAnAuthenticationErrorOtherBadRequestsStayParameterErrors) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    FakeServer server;
    EXPECT_EQ(failure_of(server, kInvalidKey, stream), "ProviderAuthError");
    FakeServer other;
    EXPECT_EQ(failure_of(other, kBadField, stream), "ProviderInvalidArgsError");
  }
}

// An error body whose "code" differs from the reply's status: the status decides, as the Gen AI
// SDK reads it; the body's code decides only for an error inside a 200 reply.
TEST(GeminiErrors, TheHttpStatusClassifiesOverTheBodysCode) {
  auto body = [](int code, std::string_view status, std::string_view message) {
    return "{\n  \"error\": {\n    \"code\": " + std::to_string(code) + ",\n    \"message\": \"" + std::string(message) +
           "\",\n    \"status\": \"" + std::string(status) + "\"\n  }\n}\n";
  };
  const std::string unauthenticated =
      body(401, "UNAUTHENTICATED", "Request had invalid authentication credentials. Expected OAuth 2 access token.");
  const std::string exhausted = body(429, "RESOURCE_EXHAUSTED", "Resource has been exhausted (e.g. check quota).");
  const std::string invalid = body(400, "INVALID_ARGUMENT", "Request contains an invalid argument.");
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* expected;
  } cases[] = {
      {"400 with a body code 401", 400, unauthenticated, "ProviderInvalidArgsError"},
      {"429 with a body code 400", 429, invalid, "ProviderRateLimitError"},
      {"401 with a body code 429", 401, exhausted, "ProviderAuthError"},
      {"401 with its own code", 401, unauthenticated, "ProviderAuthError"},
  };
  for (bool stream : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ""));
      FakeServer server;
      EXPECT_EQ(failure_of(server, c.body, stream, c.status), c.expected);
    }
  }
  // A stream frame carrying an error has no error status of its own: its code classifies it.
  FakeServer server;
  const std::string frame = R"(data: {"error": {"code": 429, "message": "Resource has been exhausted (e.g. check quota).", "status": "RESOURCE_EXHAUSTED"}})";
  EXPECT_EQ(failure_of(server, frame + "\r\n\r\n", true, 200, "text/event-stream"),
            "ProviderRateLimitError");
}

}  // namespace

}  // namespace QORV_UNITY_ID
