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
std::string failure_of(FakeServer& server, const char* body, bool stream) {
  const std::string method = stream ? "streamGenerateContent" : "generateContent";
  server.route("POST", path_of(method),
               qorv_test::Reply::text(body, "application/json; charset=UTF-8", 400));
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

}  // namespace

}  // namespace QORV_UNITY_ID
