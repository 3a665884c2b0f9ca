// A Bedrock Runtime stand-in on FakeServer that recomputes each request's SigV4 signature with the
// test secret and answers 403 InvalidSignatureException when it differs; event-stream replies.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "provider_clients/aws/errors.hpp"
#include "provider_clients/aws/event_stream.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/raw_error.hpp"
#include "provider_clients/aws/sigv4.hpp"
#include "qorv_zavodizod/lm_invoker/bedrock_lm_invoker.hpp"
#include "support/fake_server.hpp"
#include "test_peer.hpp"

namespace bedrock_fake {

namespace json = boost::json;
namespace aws = qorv_zavodizod::provider_clients::aws;
namespace lm = qorv_zavodizod::lm_invoker;
namespace zs = qorv_zavodizod::schema;
using qorv_test::Reply;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;

inline constexpr std::string_view kKeyId = "AKIDBEDROCKTEST";
// Used on both sides: make_invoker signs with it and signature_problem checks with it. If the two
// differed, signed_only would answer 403 to every call.
inline constexpr std::string_view kSecret = "bedrock/test+secret/KEY0123456789";
inline constexpr std::string_view kModel = "us.amazon.nova-lite-v1:0";
// kModel as it stands in the request path, with its ':' written as %3A. Change both together, or
// the routes built from this path no longer match the requests.
inline constexpr std::string_view kModelPath = "/model/us.amazon.nova-lite-v1%3A0";

// `s` with its %XX escapes decoded (and '+' as a space when `plus_is_space`, as in a form body).
inline std::string percent_decoded(std::string_view s, bool plus_is_space = false) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two characters after the '%', so a cut-off "%4" at the end is copied as it
    // stands. "a%2Fb+c" gives "a/b+c", or "a/b c" with `plus_is_space`. An escaped "%2B" stays a
    // plus either way, since decoded characters are not looked at again.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      // Together with the loop's own step this passes all three characters of the escape.
      i += 2;
    } else {
      out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

// The AwsError `f` throws (a test failure when it throws none).
template <class F>
aws::AwsError catch_aws(F f) {
  try {
    f();
  } catch (const aws::AwsError& e) {
    return e;
  }
  // Reached only when `f` returns normally; exceptions of other types pass through to the test.
  // ADD_FAILURE does not leave the function, so a placeholder error still has to be returned.
  ADD_FAILURE() << "no AwsError";
  return aws::AwsError("none", "none");
}

// Empty when the request's signature is the one the test credentials give, else why not.
inline std::string signature_problem(const qorv_test::RecordedRequest& r, std::string_view secret = kSecret) {
  // A request without the header yields an empty string, which ends below in the "no credential
  // scope" answer.
  const std::string authorization = r.header("Authorization").value_or("");
  // The text after `name` up to the next comma or space. For the last field there is no such end:
  // the count becomes huge and substr stops at the end of the string.
  const auto field = [&](std::string_view name) -> std::string {
    const auto at = authorization.find(name);
    if (at == std::string::npos) return {};
    const auto start = at + name.size();
    return authorization.substr(start, authorization.find_first_of(", ", start) - start);
  };
  const std::string credential = field("Credential=");
  const std::string signed_names = field("SignedHeaders=");
  std::vector<std::string> scope;
  // Splits "key/date/region/service/terminator" at the slashes into five parts. The `<=` keeps an
  // empty last part, so "a/" counts as two.
  for (std::size_t start = 0; start <= credential.size();) {
    const auto slash = credential.find('/', start);
    scope.push_back(credential.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (scope.size() != 5) return "no credential scope in '" + authorization + "'";
  // Only the headers named in SignedHeaders are signed again, so headers outside that list do not
  // alter the result. Repeated values of one name are all added.
  qorv_core::net::Headers headers;
  for (std::size_t start = 0; start < signed_names.size();) {
    const auto semi = signed_names.find(';', start);
    const std::string name = signed_names.substr(start, semi - start);
    for (const auto& v : r.headers.get_all(name)) headers.add(name, v);
    start = semi == std::string::npos ? signed_names.size() : semi + 1;
  }
  // Splits at the first '?', so "/a?b=c" gives "/a" and "b=c". The path keeps its escapes exactly
  // as sent.
  const std::string target = r.target;
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  // Key id, region, service and time are read from the request itself; only the secret is the
  // test's own.
  const aws::Credentials credentials{scope[0], std::string(secret), ""};
  const auto s = aws::compute_signature({r.method, path, query, &headers, r.body},
                                        {scope[2], scope[3], r.header("X-Amz-Date").value_or("")}, credentials);
  // Compares the whole header, so the credential scope and the list of signed names must match
  // along with the signature.
  if (s.authorization != authorization) return "expected " + s.authorization + " got " + authorization;
  return {};
}

// Answers `reply` to correctly signed requests only.
inline qorv_test::Handler signed_only(Reply reply) {
  // The handler owns the reply and returns a copy each time, so one route can answer several
  // requests.
  return [reply = std::move(reply)](const qorv_test::RecordedRequest& r) {
    if (const std::string problem = signature_problem(r); !problem.empty()) {
      Reply denied = Reply::json({{"message", "The request signature we calculated does not match. " + problem}}, 403);
      // The error's name ends at the colon; what follows it is not part of the name.
      denied.headers.add("x-amzn-ErrorType", "InvalidSignatureException:http://internal.amazon.com/coral/");
      return denied;
    }
    return reply;
  };
}

// `type` becomes the ":event-type" header and `body` the JSON payload.
inline std::string event_frame(std::string_view type, const json::value& body) {
  return aws::encode_json_message("event", type, json::serialize(body));
}

// A failure told inside the stream, after the HTTP response has already begun, and not by its
// status.
inline std::string exception_frame(std::string_view type, std::string_view message) {
  return aws::encode_json_message("exception", type, json::serialize(json::object{{"message", message}}));
}

// The frames as one body cut into pieces of `piece` bytes, so frames straddle reads.
inline Reply event_stream(const std::vector<std::string>& frames, std::size_t piece = 5) {
  // A body of 12 bytes with `piece` 5 gives chunks of 5, 5 and 2. `piece` must be above zero, or
  // the loop never ends.
  std::string body;
  for (const auto& f : frames) body += f;
  Reply r;
  r.headers.add("Content-Type", "application/vnd.amazon.eventstream");
  for (std::size_t i = 0; i < body.size(); i += piece) r.chunks.push_back({body.substr(i, piece), {}});
  return r;
}

inline json::value converse_reply(json::array content, std::string_view stop = "end_turn") {
  // Boost.JSON turns a braced list into an object when each element is a pair that starts with a
  // string; any other list becomes an array. That is why `content` comes in as an explicit
  // json::array.
  return {{"output", {{"message", {{"role", "assistant"}, {"content", std::move(content)}}}}},
          {"stopReason", stop},
          {"usage", {{"inputTokens", 12}, {"outputTokens", 5}, {"totalTokens", 17}}},
          {"metrics", {{"latencyMs", 100}}}};
}

// Points the client at the local fake server in place of the real service address.
inline AnyMap endpoint(const qorv_test::FakeServer& server) {
  AnyMap kwargs;
  kwargs.set("endpoint_url", Value(server.url()));
  return kwargs;
}

// Sets the model, the test keys and the server's address; everything else a test wants to vary
// goes in through `base`.
inline std::shared_ptr<lm::BedrockLMInvoker> make_invoker(const qorv_test::FakeServer& server,
                                                          lm::LMInvokerOptions base = {},
                                                          std::string model = std::string(kModel)) {
  lm::BedrockLMInvoker::Options o;
  o.model_name = std::move(model);
  o.access_key_id = std::string(kKeyId);
  o.secret_access_key = std::string(kSecret);
  o.model_kwargs = endpoint(server);
  o.base = std::move(base);
  return lm::BedrockLMInvoker::create(std::move(o));
}

// The class of the coded error `f` raises, then the text of each failure behind it.
inline std::string error_chain(const std::function<void()>& f) {
  std::exception_ptr current;
  try {
    f();
    return "no error";
  } catch (...) {
    // The exception_ptr keeps the exception alive after this handler ends, so the loop below can
    // go through its causes.
    current = std::current_exception();
  }
  std::string out;
  // The limit of six levels ends the walk even if the causes should form a circle.
  for (int depth = 0; current && depth < 6; ++depth) {
    std::exception_ptr next;
    try {
      // Rethrowing is the way to learn the type held by an exception_ptr. The general
      // std::exception handler stands last, because the first match wins. Only a BaseError names a
      // further cause, so either of the other two ends the chain.
      std::rethrow_exception(current);
    } catch (const qorv_core::BaseError& e) {
      out += e.class_name() + ": " + e.what() + "\n";
      next = e.cause();
    } catch (const qorv_zavodizod::exceptions::RawProviderError& e) {
      out += e.qualified_type + ": " + e.what() + "\n";
    } catch (const std::exception& e) {
      out += std::string(e.what()) + "\n";
    }
    current = next;
  }
  return out;
}

}  // namespace bedrock_fake
