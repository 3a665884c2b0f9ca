// The Gen AI client layer: config mapping, resource names, the service-account sign-in and the
// upload URL rule.
#include <gtest/gtest.h>

#include "provider_clients/google/client.hpp"
#include "provider_clients/google/service_account_token.hpp"
#include "support.hpp"
#include "support/env_guard.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using namespace google_test;
namespace gc = qorv_zavodizod::provider_clients::google;
using qorv_test::FakeServer;
using qorv_test::run_task;

// Compares the whole document, so a missing, extra or misplaced field fails the test. The rule it
// pins: the API's own field names turn into camelCase, while keys that are caller data keep their
// spelling, so "snake_name", "max_value" and "team_name" come out unchanged.
TEST(GenerateRequest, MapsConfigFieldsToTheWireForm) {
  const json::array contents{{{"role", "user"}, {"parts", json::array{{{"text", "Hi"}}}}}};
  const json::object config{
      {"system_instruction", "Be brief."},
      {"automatic_function_calling", {{"disable", true}}},
      {"tools", json::array{{{"function_declarations",
                              json::array{{{"name", "f"},
                                           {"parameters_json_schema",
                                            {{"type", "object"}, {"properties", {{"snake_name", {{"type", "string"}}}}}}}}}},
                             {"file_search", {{"file_search_store_names", json::array{"fileSearchStores/a"}}}}}}},
      {"response_schema", {{"type", "object"}, {"properties", {{"max_value", {{"type", "integer"}}}}}}},
      {"response_mime_type", "application/json"},
      {"thinking_config", {{"include_thoughts", true}, {"thinking_level", "low"}}},
      {"max_output_tokens", 20},
      {"labels", {{"team_name", "x"}}},
  };
  // Some fields change more than their name here. The plain instruction string becomes a content
  // object with a text part and the role "user", the level "low" becomes "LOW", and
  // automatic_function_calling leaves no trace in the body.
  const json::object body = gc::build_generate_request(contents, config);
  // Generation settings are nested under generationConfig, while tools, labels and
  // systemInstruction stay at the top level. response_schema is sent as responseJsonSchema, with
  // the schema itself untouched.
  const json::value expected = json::parse(R"({
    "contents": [{"role": "user", "parts": [{"text": "Hi"}]}],
    "systemInstruction": {"parts": [{"text": "Be brief."}], "role": "user"},
    "tools": [{"functionDeclarations": [{"name": "f", "parametersJsonSchema":
                 {"type": "object", "properties": {"snake_name": {"type": "string"}}}}],
               "fileSearch": {"fileSearchStoreNames": ["fileSearchStores/a"]}}],
    "labels": {"team_name": "x"},
    "generationConfig": {
      "responseJsonSchema": {"type": "object", "properties": {"max_value": {"type": "integer"}}},
      "responseMimeType": "application/json",
      "thinkingConfig": {"includeThoughts": true, "thinkingLevel": "LOW"},
      "maxOutputTokens": 20}})");
  // Object equality does not depend on member order, so only names, nesting and values matter. The
  // serialized body is printed on a mismatch.
  EXPECT_EQ(json::value(body), expected) << json::serialize(body);
}

TEST(GenerateRequest, RefusesFieldsTheConfigDoesNotHave) {
  try {
    // An unknown name has to raise an error instead of being dropped. "max_tokens" is a likely
    // slip for "max_output_tokens", and dropping it would send a request without the limit.
    gc::build_generate_request({}, {{"max_tokens", 5}});
    FAIL();
  } catch (const gc::GoogleError& e) {
    EXPECT_EQ(e.qualified_type, "google.genai.errors.ClientError");
    // The message has to name the refused field, so that a caller can find it in a large config.
    EXPECT_NE(std::string(e.what()).find("max_tokens"), std::string::npos);
  }
}

TEST(ResourceNames, OnlySafeNamesReachPaths) {
  // A name may have one segment or several joined by single slashes. Letters, digits, hyphen,
  // underscore, dot and @ pass, and a dot is fine inside a longer segment, as in "x_y.z@1".
  for (const char* ok : {"files/abc-123", "gemini-2.5-flash", "models/gemini-2.0-flash-001", "tunedModels/x_y.z@1"})
    EXPECT_NO_THROW(gc::check_resource_name(ok, "file")) << ok;
  // Each entry would alter the request path if it were pasted in: ".." climbs a level, "?" starts
  // a query, "#" starts a fragment, and an empty segment, a space or a percent escape changes what
  // the path means. A lone "." segment and a leading slash are refused too.
  for (const char* bad : {"", "files/../models", "files/a?alt=media", "files/a#x", "a//b", "files/a b", "files/%2e%2e",
                          "/files/a", "files/."})
    EXPECT_THROW(gc::check_resource_name(bad, "file"), gc::GoogleError) << bad;
}

TEST(CaseConversion, RoundTripsFieldNames) {
  EXPECT_EQ(gc::camel_case("max_output_tokens"), "maxOutputTokens");
  EXPECT_EQ(gc::camel_case("text"), "text");
  EXPECT_EQ(gc::snake_case("fileSearchStore"), "file_search_store");
  // The conversion goes down into nested objects and into objects inside arrays. It renames keys
  // only, so the values 1 and 2 stay as they are.
  EXPECT_EQ(gc::snake_keys(json::parse(R"({"displayName": {"mimeType": 1}, "a": [{"sizeBytes": 2}]})")),
            json::parse(R"({"display_name": {"mime_type": 1}, "a": [{"size_bytes": 2}]})"));
}

// Turns unpadded base64url, the encoding of JWT parts, back into raw bytes. verified_claims uses
// it for both the signature and the payload.
std::string base64url_decode(std::string s) {
  // EVP_DecodeBlock knows only the standard alphabet and needs a length that is a multiple of
  // four, so the two URL characters are mapped back and the "=" padding is restored first.
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  // Four characters decode to three bytes, so 8 characters need a buffer of 6.
  std::string out(s.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // EVP_DecodeBlock counts the padding as decoded zero bytes. For "TWE=" it reports 3, and taking
  // off the one "=" leaves the 2 real bytes.
  out.resize(static_cast<std::size_t>(n) - std::count(s.end() - 2, s.end(), '='));
  return out;
}

// The assertion of a token request, checked against the test key; empty when it does not verify.
json::object verified_claims(const qorv_test::RecordedRequest& request) {
  // The form body is matched literally, so the field order and the escaping of the colons as %3A
  // are part of what the tests require.
  const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  if (!request.body.starts_with(prefix)) return {};
  const std::string jwt = request.body.substr(prefix.size());
  const auto dot1 = jwt.find('.');
  // If there is no dot at all, dot1 is npos and dot1 + 1 wraps to 0. The second search then finds
  // nothing either, so the one check on dot2 covers both cases.
  const auto dot2 = jwt.find('.', dot1 + 1);
  if (dot2 == std::string::npos) return {};
  // The signature covers the encoded header and payload with the dot between them, not the decoded
  // JSON, so this text has to be taken from the request unchanged.
  const std::string signed_part = jwt.substr(0, dot2);
  const std::string signature = base64url_decode(jwt.substr(dot2 + 1));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, test_key().pkey);
  // Only 1 means a match. A mismatch gives 0 and other errors may give a negative value, so
  // testing for non-zero would accept some failures.
  const bool ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                   reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  // The claims are parsed only after the signature has matched. With dots at 3 and 8 the payload
  // is the 4 characters from index 4 to 7.
  return json::parse(base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1))).as_object();
}

TEST(ServiceAccountToken, ExchangesASignedAssertionAndCachesTheToken) {
  FakeServer server;
  // The endpoint gives out a token only for an assertion that verifies, so receiving
  // "ya29.token-1" already proves that the signing is right.
  server.route("POST", "/token", [](const qorv_test::RecordedRequest& request) {
    if (verified_claims(request).empty()) return Reply::json({{"error", "invalid_grant"}}, 400);
    return Reply::json({{"access_token", "ya29.token-1"}, {"expires_in", 3599}, {"token_type", "Bearer"}});
  });
  const auto creds = u::ServiceAccountCredentials::from_service_account_info(
      service_account(server.url("/token")), {"https://www.googleapis.com/auth/cloud-platform"});
  auto first = std::make_shared<gc::ServiceAccountTokenSource>(creds);
  // A second source on the same credentials (a client rebuilt per operation) shares the token.
  auto second = std::make_shared<gc::ServiceAccountTokenSource>(creds);
  EXPECT_EQ(run_task([&] { return first->token(); }), "ya29.token-1");
  EXPECT_EQ(run_task([&] { return second->token(); }), "ya29.token-1");
  const auto requests = server.requests();
  // Stops the test here if the count is wrong, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  const json::object claims = verified_claims(requests[0]);
  EXPECT_EQ(claims.at("iss"), "bot@proj.iam.gserviceaccount.com");
  // The audience has to be the very token endpoint that the credentials name, here the local
  // server's URL.
  EXPECT_EQ(claims.at("aud"), json::value(server.url("/token")));
  EXPECT_EQ(claims.at("scope"), "https://www.googleapis.com/auth/cloud-platform");
}

TEST(ServiceAccountToken, RenewsATokenCloseToItsExpiry) {
  FakeServer server;
  // The replies are served in order, so the token that comes back tells which exchange it came
  // from.
  server.route("POST", "/token",
               std::vector<Reply>{Reply::json({{"access_token", "ya29.short"}, {"expires_in", 30}}),
                                  Reply::json({{"access_token", "ya29.next"}, {"expires_in", 3600}})});
  const auto creds = u::ServiceAccountCredentials::from_service_account_info(service_account(server.url("/token")), {});
  auto source = std::make_shared<gc::ServiceAccountTokenSource>(creds);
  EXPECT_EQ(run_task([&] { return source->token(); }), "ya29.short");
  // Thirty seconds is inside the renewal margin: the next call signs in again.
  EXPECT_EQ(run_task([&] { return source->token(); }), "ya29.next");
  // The second token lasts 3600 seconds, well outside the margin, so this call is answered from
  // the cache and the request count stays at 2.
  EXPECT_EQ(run_task([&] { return source->token(); }), "ya29.next");
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(ServiceAccountToken, RefusalKeepsTheAssertionOutOfTheError) {
  FakeServer server;
  std::string assertion;
  // The endpoint repeats the assertion in its error description. That puts the signed text into
  // the very reply from which the client builds its error.
  server.route("POST", "/token", [&assertion](const qorv_test::RecordedRequest& request) {
    // 10 is the length of "assertion=", so what remains is the assertion alone.
    assertion = request.body.substr(request.body.find("assertion=") + 10);
    return Reply::json({{"error", "invalid_grant"}, {"error_description", "Bad assertion " + assertion}}, 400);
  });
  const auto creds = u::ServiceAccountCredentials::from_service_account_info(service_account(server.url("/token")), {});
  auto source = std::make_shared<gc::ServiceAccountTokenSource>(creds);
  try {
    run_task([&] { return source->token(); });
    FAIL();
  } catch (const gc::GoogleError& e) {
    EXPECT_EQ(e.qualified_type, "google.genai.errors.Unauthenticated");
    // Has to come before the search below: an empty needle is found at position 0, which would
    // report a leak when the endpoint had simply never been called.
    ASSERT_FALSE(assertion.empty());
    // Looking for just the first 40 characters also catches a message that repeats the assertion
    // cut short.
    EXPECT_EQ(std::string(e.what()).find(assertion.substr(0, 40)), std::string::npos) << e.what();
  }
}

TEST(FilesUpload, FollowsTheUploadUrlOnlyOnTheServiceOrigin) {
  FakeServer server;
  FakeServer elsewhere;
  // This server would complete the upload. If the client followed the URL there, the call would
  // succeed, and both checks below would fail.
  elsewhere.route("POST", "/upload", Reply::json({{"file", {{"name", "files/x"}}}}));
  // The reply that starts the upload names a URL on the other server, which differs in port and
  // therefore in origin.
  server.route("POST", "/upload/v1beta/files",
               Reply::json(json::object{}).with_header("X-Goog-Upload-URL", elsewhere.url("/upload")));
  auto client = std::make_shared<gc::GenAIClient>(gc::ClientOptions{.api_key = kKey, .base_url = server.url()});
  EXPECT_THROW(run_task([&] { return client->upload_file("data", "text/plain"); }), gc::GoogleError);
  // The error alone is not enough: the file's data must not have been sent before the refusal.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(GenAIClient, ReadsTheKeyVariableForGooglesHostOnlyAndBuildsTheServicePaths) {
  FakeServer server;
  server.route("POST", path_of("countTokens"), Reply::json({{"totalTokens", 12}}));
  server.route("GET", "/v1beta/models/" + std::string(kModel),
               Reply::json({{"name", "models/x"}, {"inputTokenLimit", 1048576}, {"outputTokenLimit", 65536}}));
  // The same key value is used for all clients in this test, so what differs between them is where
  // the key comes from and which host they talk to.
  qorv_test::EnvGuard env("GOOGLE_API_KEY", "AIza-from-env-0001");
  // Another host than Google's gets no key from the variable.
  EXPECT_THROW(gc::GenAIClient::from_kwargs(u::AnyMap{{"base_url", server.url()}}), gc::GoogleError);
  // Google's own host, reached through the transport's connect-to map.
  FakeServer google(FakeServer::Options{.tls = true, .hosts = {"generativelanguage.googleapis.com"}});
  google.route("POST", path_of("countTokens"), Reply::json({{"totalTokens", 3}}));
  auto transport =
      std::make_shared<qorv_core::net::HttpClient>(google.client_options({"generativelanguage.googleapis.com"}));
  // Neither a base URL nor a key is given, so the client has to fall back to its default host and
  // to the variable. The transport only changes where the connection ends up.
  auto at_google = gc::GenAIClient::from_kwargs(u::AnyMap{{"http_client", u::Value::object(transport)}});
  const json::array hi{{{"role", "user"}, {"parts", json::array{{{"text", "Hi"}}}}}};
  EXPECT_EQ(run_task([&] { return at_google->count_tokens(kModel, hi); }), 3);
  EXPECT_EQ(google.requests().at(0).header("x-goog-api-key"), "AIza-from-env-0001");
  // The host that was refused above is accepted once the key is passed explicitly. The limit
  // applies to the variable, not to the host.
  auto client = gc::GenAIClient::from_kwargs(u::AnyMap{{"base_url", server.url()}, {"api_key", "AIza-from-env-0001"}});
  const json::array contents{{{"role", "user"}, {"parts", json::array{{{"text", "Hi"}}}}}};
  EXPECT_EQ(run_task([&] { return client->count_tokens(kModel, contents); }), 12);
  EXPECT_EQ(run_task([&] { return client->get_model(kModel); }).at("outputTokenLimit"), 65536);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "AIza-from-env-0001");
  // The body of a token count holds the contents and nothing else.
  EXPECT_EQ(requests[0].json(), (json::value{{"contents", contents}}));
  qorv_test::EnvGuard unset("GOOGLE_API_KEY", nullptr);
  // With the variable gone and no key argument, creation itself fails, before any request.
  EXPECT_THROW(gc::GenAIClient::from_kwargs(u::AnyMap{}), gc::GoogleError);
}

TEST(GenAIClient, VertexHostFollowsTheLocation) {
  // Only base_url() is read in this test, so nothing needs to answer at this token URL.
  const auto creds = u::ServiceAccountCredentials::from_service_account_info(service_account("https://127.0.0.1:1/token"), {});
  struct Case {
    const char* location;
    const char* origin;
  };
  // An ordinary region becomes a prefix of the host name, "global" and an empty location give the
  // bare host, and the multi-regions "us" and "eu" use a host of their own form.
  for (const auto& c : {Case{"europe-west4", "https://europe-west4-aiplatform.googleapis.com"},
                        Case{"global", "https://aiplatform.googleapis.com"},
                        Case{"", "https://aiplatform.googleapis.com"},
                        Case{"us", "https://aiplatform.us.rep.googleapis.com"},
                        Case{"eu", "https://aiplatform.eu.rep.googleapis.com"}}) {
    SCOPED_TRACE(c.location);
    gc::GenAIClient client(
        gc::ClientOptions{.vertexai = true, .credentials = creds, .project = "proj", .location = c.location});
    EXPECT_EQ(client.base_url(), c.origin);
  }
  // Express mode (a key without credentials) has the global host only.
  gc::GenAIClient express(gc::ClientOptions{.api_key = kKey, .vertexai = true, .location = "us"});
  // With credentials the location "us" gave the aiplatform.us.rep host above. With a key it has no
  // effect on the host.
  EXPECT_EQ(express.base_url(), "https://aiplatform.googleapis.com");
}

}  // namespace

}  // namespace QORV_UNITY_ID
