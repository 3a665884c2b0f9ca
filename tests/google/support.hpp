// Shared pieces of the Gemini tests: a service-account key made for the run, fake-server reply
// builders in the Gemini wire form, and invoker makers pointed at a fake server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "qorv_zavodizod/lm_invoker/google_lm_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/operations/google_file_operations.hpp"
#include "support/fake_server.hpp"
#include "support/rsa_key.hpp"

namespace qorv_zavodizod::lm_invoker {

// Reaches the invoker's protected steps.
struct GoogleTestPeer {
  // The limit is a fraction of a megabyte, so a test can set 1e-6, about one byte, and make a tiny
  // attachment count as large.
  static void set_inline_limit(GoogleLMInvoker& invoker, double mb) { invoker._inline_limit_mb = mb; }
  static operations::GoogleFileOperations& files(GoogleLMInvoker& invoker) {
    // The cast is unchecked, so it holds only while the invoker's file() returns a
    // GoogleFileOperations.
    return static_cast<operations::GoogleFileOperations&>(invoker.file());
  }
  static const JsonObject& builtin_config(const GoogleLMInvoker& invoker) { return invoker._builtin_config; }
  static WireMessages format(GoogleLMInvoker& invoker, const std::vector<qorv_zavodizod::schema::Message>& messages) {
    return invoker._format_messages(messages);
  }
};

}  // namespace qorv_zavodizod::lm_invoker

namespace google_test {

namespace json = boost::json;
namespace li = qorv_zavodizod::lm_invoker;
namespace u = qorv_zavodizod::utils;
using qorv_test::Reply;

// The fake upload service compares this key with the x-goog-api-key header, so both sides must use
// the constant.
inline constexpr const char* kKey = "AIza-test-key-5b1e";
inline constexpr const char* kModel = "gemini-2.5-flash";

inline const qorv_test::TestRsaKey& test_key() { return qorv_test::test_rsa_key(); }

// Service-account contents whose token endpoint is `token_uri`.
inline u::AnyMap service_account(const std::string& token_uri) {
  // The token endpoint is the caller's, so the token exchange can be pointed at a fake server. The
  // project "proj" is a default that a caller may replace in the returned map.
  return u::AnyMap{{"type", "service_account"},
                   {"client_email", "bot@proj.iam.gserviceaccount.com"},
                   {"private_key_id", "kid-1"},
                   {"private_key", test_key().pem()},
                   {"project_id", "proj"},
                   {"token_uri", token_uri}};
}

// A null `finish` leaves finishReason out altogether, as in a stream chunk that is not the last.
inline json::object candidate(json::array parts, const char* finish = "STOP") {
  json::object c{{"content", {{"role", "model"}, {"parts", std::move(parts)}}}, {"index", 0}};
  if (finish != nullptr) c["finishReason"] = finish;
  return c;
}

// Usage is fixed at 7 prompt and 3 candidate tokens, total 10, whatever the parts hold.
inline json::object response(json::array parts, const char* finish = "STOP") {
  return {{"candidates", json::array{candidate(std::move(parts), finish)}},
          {"usageMetadata", {{"promptTokenCount", 7}, {"candidatesTokenCount", 3}, {"totalTokenCount", 10}}}};
}

// Turns each chunk into one event-stream frame, in order, with "\r\n" passed as the line ending.
inline std::vector<std::string> frames(const std::vector<json::value>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(qorv_test::sse_frame(json::serialize(c), {}, "\r\n"));
  return out;
}

// path_of("generateContent") gives "/v1beta/models/gemini-2.5-flash:generateContent", which serves
// both as a route and for matching recorded requests.
inline std::string path_of(std::string_view method, std::string_view model = kModel) {
  return "/v1beta/models/" + std::string(model) + ":" + std::string(method);
}

// An invoker in Gen AI key mode against `server`.
inline std::shared_ptr<li::GoogleLMInvoker> genai_invoker(const qorv_test::FakeServer& server,
                                                          li::GoogleLMInvokerOptions options = {}) {
  // Model and key are filled in only where the caller left them out. base_url is always
  // overwritten, while the caller's other model_kwargs are kept.
  if (options.model_name.empty()) options.model_name = kModel;
  if (!options.api_key) options.api_key = kKey;
  u::AnyMap kwargs = options.model_kwargs.value_or(u::AnyMap{});
  kwargs.set("base_url", server.url());
  options.model_kwargs = std::move(kwargs);
  return li::GoogleLMInvoker::create(std::move(options));
}

}  // namespace google_test
