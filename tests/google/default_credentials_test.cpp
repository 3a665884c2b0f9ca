// Application default credentials over real sockets: the file named by
// GOOGLE_APPLICATION_CREDENTIALS (authorized user or service account), the gcloud file, the
// metadata server; Vertex AI calls signed with each, the shared cache, refresh and the failures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "provider_clients/google/client.hpp"
#include "provider_clients/google/default_credentials.hpp"
#include "provider_clients/google/live_client.hpp"
#include "support.hpp"
#include "support/bounded_child.hpp"
#include "support/env_guard.hpp"
#include "support/gzip_bomb.hpp"
#include "support/run_task.hpp"

namespace QORV_UNITY_ID {

namespace {

using namespace google_test;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::run_task;
namespace gc = qorv_zavodizod::provider_clients::google;
namespace fs = std::filesystem;

// The project is part of the path, and the helpers below never pass one. A reply from this route
// therefore proves that the client worked out "adc-project" by itself.
constexpr const char* kVertexPath =
    "/v1beta1/projects/adc-project/locations/us-central1/publishers/google/models/gemini-2.5-flash:generateContent";

// A private home without Google settings; the metadata server is off unless a test names one.
class GoogleHome {
 public:
  // The process id keeps test processes that run in parallel apart, and the counter separates the
  // homes made within one process.
  GoogleHome()
      : dir_(fs::temp_directory_path() / ("gcp-home-" + std::to_string(::getpid()) + "-" + std::to_string(++count_))) {
    // An earlier process with the same id may have left its directory behind, so the home is
    // emptied before use.
    fs::remove_all(dir_);
    // Opening an output file does not create missing directories, so the gcloud folder has to
    // exist before a test writes into it.
    fs::create_directories(dir_ / ".config" / "gcloud");
    // Variables set on the developer's machine would otherwise lead the lookup to real credentials
    // or to another project.
    for (const char* name : {"GOOGLE_APPLICATION_CREDENTIALS", "CLOUDSDK_CONFIG", "GOOGLE_CLOUD_PROJECT",
                             "GCLOUD_PROJECT", "GCE_METADATA_HOST", "GOOGLE_API_KEY"})
      env.unset(name);
    env.set("HOME", dir_.string());
    env.set("NO_GCE_CHECK", "true");
    // The token cache is shared by the whole process. Without this, a token fetched in one test
    // could answer a call in the next.
    gc::AccessTokenSource::clear_cache();
  }
  ~GoogleHome() { fs::remove_all(dir_); }
  std::string file(const std::string& name, const json::value& contents) const {
    const auto path = dir_ / name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its path is returned.
    std::ofstream(path) << json::serialize(contents);
    return path.string();
  }
  qorv_test::EnvGuard env;
  const fs::path& dir() const { return dir_; }

 private:
  static inline int count_ = 0;
  fs::path dir_;
};

// The quota project matches the one in kVertexPath, and the token URI leads the refresh to a local
// server.
json::object user_file(const std::string& token_uri) {
  return {{"type", "authorized_user"},
          {"client_id", "764086051850-x.apps.googleusercontent.com"},
          {"client_secret", "d-LD10L33j2OZaIlf0vXE2Di"},
          {"refresh_token", "1//refresh-token-of-the-user"},
          {"quota_project_id", "adc-project"},
          {"token_uri", token_uri}};
}

void serve_generate(FakeServer& server) {
  server.route("POST", kVertexPath, Reply::json(response(json::array{{{"text", "from vertex"}}})));
}

// Application default credentials go only to Google's hosts: the stand-in serves the Vertex host
// of us-central1 over TLS, reached through a transport that sends that host's requests to it.
constexpr const char* kVertexHost = "us-central1-aiplatform.googleapis.com";
// The certificate has to cover both kinds of address: the local names in server.url(), used for
// token requests, and the Vertex host name, used for the model calls.
const FakeServer::Options kVertexTls{.tls = true, .hosts = {"localhost", "127.0.0.1", kVertexHost}};

// Leaves out the project and the credentials on purpose, so that both have to come from the
// default lookup.
u::AnyMap vertex_kwargs(const FakeServer& server) {
  return {{"vertexai", true},
          {"location", "us-central1"},
          {"http_client", u::Value::object(std::make_shared<qorv_core::net::HttpClient>(server.client_options({kVertexHost})))}};
}

// Makes one complete call with a newly built client. Entries in extra are applied last and so
// replace the defaults of the same name.
json::value vertex_call(FakeServer& server, u::AnyMap extra = {}) {
  u::AnyMap kwargs = vertex_kwargs(server);
  for (const auto& [k, v] : extra) kwargs.set(k, v);
  // A new client for each call means that a token can be reused only through the shared cache, not
  // through the client itself.
  auto client = gc::GenAIClient::from_kwargs(kwargs);
  const json::array contents{{{"role", "user"}, {"parts", json::array{{{"text", "Hi"}}}}}};
  const json::object config;
  return run_task([&] { return client->generate_content(kModel, contents, config); });
}

// Lists the Authorization headers in the order of arrival. A request without one adds an empty
// string, so the length still equals the number of calls to that path.
std::vector<std::string> bearer_of(const FakeServer& server, std::string_view path) {
  std::vector<std::string> out;
  for (const auto& r : server.requests())
    if (r.path == path) out.push_back(r.header("Authorization").value_or(""));
  return out;
}

std::size_t count(const FakeServer& server, std::string_view path) {
  std::size_t n = 0;
  // The comparison adds 1 for a matching path and 0 otherwise.
  for (const auto& r : server.requests()) n += r.path == path;
  return n;
}

template <class F>
gc::GoogleError catch_google(F f) {
  // Exceptions of another type are not caught and fail the calling test. If nothing is thrown, the
  // failure is recorded and a placeholder is returned, so the caller can carry on with its checks.
  try {
    f();
  } catch (const gc::GoogleError& e) {
    return e;
  }
  ADD_FAILURE() << "no GoogleError";
  return gc::GoogleError("none", "none");
}

TEST(GoogleDefaultCredentials, AnAuthorizedUserFileRefreshesItsTokenOnceForManyCalls) {
  GoogleHome home;
  FakeServer server(kVertexTls);
  // The endpoint compares the whole form body, which fixes the field order and the escaping: the
  // slashes in "1//" have to arrive as %2F%2F.
  server.route("POST", "/token", [](const RecordedRequest& r) {
    if (r.body !=
            "client_id=764086051850-x.apps.googleusercontent.com&client_secret=d-LD10L33j2OZaIlf0vXE2Di"
            "&refresh_token=1%2F%2Frefresh-token-of-the-user&grant_type=refresh_token" ||
        r.header("Content-Type") != "application/x-www-form-urlencoded")
      return Reply::json({{"error", "invalid_request"}}, 400);
    // The delay keeps the exchange running long enough for the simultaneous calls below to meet
    // it. With an instant reply they could be served from the cache, and sharing would not be
    // tested.
    return Reply::json({{"access_token", "ya29.user-token"}, {"expires_in", 3599}})
        .delayed(std::chrono::milliseconds(100));
  });
  serve_generate(server);
  home.env.set("GOOGLE_APPLICATION_CREDENTIALS", home.file("adc.json", user_file(server.url("/token"))));
  // The project comes from the file's quota project.
  EXPECT_EQ(vertex_call(server).at("candidates").at(0).at("content").at("parts").at(0).at("text"), "from vertex");
  EXPECT_EQ(bearer_of(server, kVertexPath), std::vector<std::string>{"Bearer ya29.user-token"});

  // Clients rebuilt per call, several at once: one exchange in all.
  gc::AccessTokenSource::clear_cache();
  // The first call has already made an exchange, so only the increase from here on is checked.
  const auto before = count(server, "/token");
  auto a = gc::GenAIClient::from_kwargs(vertex_kwargs(server));
  auto b = gc::GenAIClient::from_kwargs(vertex_kwargs(server));
  const json::array contents{{{"role", "user"}, {"parts", json::array{{{"text", "Hi"}}}}}};
  using namespace boost::asio::experimental::awaitable_operators;
  run_task([&]() -> qorv_core::Task<void> {
    // The && operator runs the three calls concurrently and waits for all of them. They come from
    // two clients, and one client is used twice, so sharing is checked both across clients and
    // within one.
    co_await (a->generate_content(kModel, contents, {}) && b->generate_content(kModel, contents, {}) &&
              a->generate_content(kModel, contents, {}));
  });
  EXPECT_EQ(count(server, "/token"), before + 1);
}

TEST(GoogleDefaultCredentials, TheGcloudFileAndAServiceAccountFile) {
  GoogleHome home;
  FakeServer server(kVertexTls);
  server.route("POST", "/user-token", Reply::json({{"access_token", "ya29.gcloud"}, {"expires_in", 3600}}));
  server.route("POST", "/sa-token", Reply::json({{"access_token", "ya29.service-account"}, {"expires_in", 3600}}));
  serve_generate(server);
  // This is the place below HOME where the gcloud tool keeps its default credentials. No variable
  // points to it, so it is found by its location alone.
  std::ofstream(home.dir() / ".config" / "gcloud" / "application_default_credentials.json")
      << json::serialize(user_file(server.url("/user-token")));
  vertex_call(server);
  // GOOGLE_APPLICATION_CREDENTIALS comes first; the project variable wins over the file's.
  json::object sa = service_account(server.url("/sa-token")).to_json();
  // If this project were used, the request would go to another path, and the second entry would be
  // missing from the list checked at the end.
  sa["project_id"] = "not-this-one";
  home.env.set("GOOGLE_APPLICATION_CREDENTIALS", home.file("sa.json", sa));
  home.env.set("GOOGLE_CLOUD_PROJECT", "adc-project");
  vertex_call(server);
  // The gcloud token was still valid at the second call. Getting the other token shows that the
  // cache keeps the tokens of different credentials apart.
  EXPECT_EQ(bearer_of(server, kVertexPath),
            (std::vector<std::string>{"Bearer ya29.gcloud", "Bearer ya29.service-account"}));
}

TEST(GoogleDefaultCredentials, TheVertexInvokerSignsInWithThem) {
  GoogleHome home;
  FakeServer server(kVertexTls);
  server.route("POST", "/token", Reply::json({{"access_token", "ya29.invoker"}, {"expires_in", 3600}}));
  serve_generate(server);
  home.env.set("GOOGLE_APPLICATION_CREDENTIALS", home.file("adc.json", user_file(server.url("/token"))));
  li::GoogleLMInvokerOptions options{.model_name = kModel};
  // The transport and the Vertex settings reach the client through the model's extra arguments. No
  // key and no service-account data are set on the invoker.
  options.model_kwargs = vertex_kwargs(server);
  auto invoker = li::GoogleLMInvoker::create(std::move(options));
  EXPECT_EQ(run_task([&] { return invoker->invoke(std::string("Hi")); }).text(), "from vertex");
  EXPECT_EQ(bearer_of(server, kVertexPath), std::vector<std::string>{"Bearer ya29.invoker"});
}

TEST(GoogleDefaultCredentials, TheMetadataServerGivesTheTokenAndTheProject) {
  GoogleHome home;
  FakeServer server(kVertexTls);
  FakeServer metadata;
  // Numbers the tokens, so the headers seen by the Vertex route show which fetch each call used.
  int tokens = 0;
  // Replies have to carry this header as well, because the client uses it to recognise a real
  // metadata server.
  auto flavored = [](Reply r) { return r.with_header("Metadata-Flavor", "Google"); };
  metadata.route("GET", "/computeMetadata/v1/instance/service-accounts/default/token", [&](const RecordedRequest& r) {
    if (r.header("Metadata-Flavor") != "Google") return Reply::text("", "text/plain", 403);
    ++tokens;
    // Thirty seconds is inside the renewal margin: each call asks again.
    return flavored(Reply::json(
        {{"access_token", "ya29.gce-" + std::to_string(tokens)}, {"expires_in", 30}, {"token_type", "Bearer"}}));
  });
  metadata.route("GET", "/computeMetadata/v1/project/project-id", flavored(Reply::text("adc-project")));
  serve_generate(server);
  // GoogleHome switched the metadata lookup off, so it has to be switched on again before a host
  // is named.
  home.env.unset("NO_GCE_CHECK");
  home.env.set("GCE_METADATA_HOST", "127.0.0.1:" + std::to_string(metadata.port()));
  vertex_call(server);
  vertex_call(server);
  // Two different tokens in order: the short-lived first one was not reused for the second call.
  EXPECT_EQ(bearer_of(server, kVertexPath), (std::vector<std::string>{"Bearer ya29.gce-1", "Bearer ya29.gce-2"}));
}

TEST(GoogleDefaultCredentials, FailuresNameTheCauseAndHideTheSecrets) {
  GoogleHome home;
  // Nothing anywhere, with the metadata server off.
  auto none = catch_google([&] { vertex_call(*std::make_unique<FakeServer>()); });
  EXPECT_EQ(none.qualified_type, "google.genai.errors.Unauthenticated");
  // The home has no credentials file and no variable that names one, so the message has to say
  // that the whole lookup found nothing.
  EXPECT_NE(std::string(none.what()).find("Your default credentials were not found"), std::string::npos);
  // A named file that does not exist.
  home.env.set("GOOGLE_APPLICATION_CREDENTIALS", (home.dir() / "missing.json").string());
  // A file that is named explicitly but missing is an error of its own. The lookup does not
  // quietly move on to the next source.
  EXPECT_NE(
      std::string(catch_google([&] { vertex_call(*std::make_unique<FakeServer>()); }).what()).find("was not found"),
      std::string::npos);
  // A refused refresh token stays out of the error.
  FakeServer server;
  // The refusal repeats the refresh token in its description, so an error that copied the server's
  // text as it stands would reveal it.
  server.route(
      "POST", "/token",
      Reply::json({{"error", "invalid_grant"}, {"error_description", "Token 1//refresh-token-of-the-user was revoked"}},
                  400));
  home.env.set("GOOGLE_APPLICATION_CREDENTIALS", home.file("adc.json", user_file(server.url("/token"))));
  const auto refused = catch_google([&] { vertex_call(server); });
  EXPECT_EQ(refused.qualified_type, "google.genai.errors.Unauthenticated");
  EXPECT_EQ(std::string(refused.what()).find("1//refresh-token-of-the-user"), std::string::npos) << refused.what();
  // After a failed sign-in the model call must not be sent, not even without a token.
  EXPECT_EQ(count(server, kVertexPath), 0u);

  // A metadata server that never answers fails within its limit; one that is not Google's is refused.
  FakeServer silent;
  silent.route("GET", "/computeMetadata/v1/instance/service-accounts/default/token", Reply::text("{}").stall());
  // The source is built directly, so that its time limit can be set to 200 ms and the test does
  // not have to wait for the default.
  gc::MetadataTokenSource stalled({.metadata_host = "127.0.0.1:" + std::to_string(silent.port()),
                                   .metadata_timeout = std::chrono::milliseconds(200)});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(catch_google([&] { run_task([&] { return stalled.token(); }); }).qualified_type,
            "google.genai.errors.Unauthenticated");
  // The bound is far above 200 ms to allow for slow machines, and still shows that the call did
  // not wait without end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  FakeServer impostor;
  // The reply would be a perfectly good token, but it lacks the Metadata-Flavor header, and that
  // alone has to cause the refusal.
  impostor.route("GET", "/computeMetadata/v1/instance/service-accounts/default/token",
                 Reply::json({{"access_token", "not-google"}, {"expires_in", 3600}}));
  gc::MetadataTokenSource wrong({.metadata_host = "127.0.0.1:" + std::to_string(impostor.port())});
  EXPECT_NE(
      std::string(catch_google([&] { run_task([&] { return wrong.token(); }); }).what()).find("without being Google's"),
      std::string::npos);
  // A host that would carry the request elsewhere is refused.
  EXPECT_THROW(gc::MetadataTokenSource({.metadata_host = "evil.example/x?"}), gc::GoogleError);
}

// The first caller of an exchange, stopped while it runs, leaves it to the others at once when
// its source is owned by a shared_ptr (which the exchange holds); one of a source that is not waits
// for the exchange's end, so that the exchange never outlives the source.
TEST(GoogleDefaultCredentials, AStoppedFirstCallerLeavesTheExchangeToTheOthers) {
  GoogleHome home;
  FakeServer server;
  // The reply takes 600 ms and the first caller gives up after 50 ms, so the exchange is surely
  // still running when it is stopped.
  server.route("POST", "/token",
               Reply::json({{"access_token", "ya29.user"}, {"expires_in", 3600}}).delayed(std::chrono::milliseconds(600)));
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared source" : "source on the stack");
    // Both rounds use the same credentials. Without clearing, the second would find the token of
    // the first and start no exchange.
    gc::AccessTokenSource::clear_cache();
    std::shared_ptr<gc::AccessTokenSource> owned;
    // emplace builds the source inside the optional, so no shared_ptr owns it and the exchange has
    // no way to keep it alive.
    std::optional<gc::AuthorizedUserTokenSource> plain;
    if (shared) owned = std::make_shared<gc::AuthorizedUserTokenSource>(user_file(server.url("/token")), gc::DefaultCredentialsOptions{});
    else plain.emplace(user_file(server.url("/token")), gc::DefaultCredentialsOptions{});
    // Both branches are lvalues, so the reference binds to the existing source through its base
    // class and nothing is copied.
    gc::AccessTokenSource& source = shared ? *owned : *plain;
    // secrets() lists the token only once the exchange has delivered it, which makes this a probe
    // for whether the exchange has ended.
    auto has_token = [&] {
      const auto s = source.secrets();
      return std::find(s.begin(), s.end(), "ya29.user") != s.end();
    };
    const auto [left_after_exchange, token] = run_task([&]() -> qorv_core::Task<std::tuple<bool, std::string>> {
      using namespace boost::asio::experimental::awaitable_operators;
      auto first = [&]() -> qorv_core::Task<bool> {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
        // The || operator cancels the slower side and resumes only when that side has finished
        // too. A token() that insists on waiting for the exchange therefore holds this line up
        // until the reply arrives.
        const auto won = co_await (source.token() || timer.async_wait(boost::asio::use_awaitable));
        // Index 1 is the timer. Any other value would mean that the token came first and nothing
        // was stopped.
        EXPECT_EQ(won.index(), 1u);
        co_return has_token();
      };
      // first() is started before the second call, so it is the one that begins the exchange, and
      // the second call joins it. The result is a tuple of both values, hence the declared return
      // type.
      co_return co_await (first() && source.token());
    });
    // With the shared source the first caller is gone after about 50 ms, before there is a token.
    // With the source on the stack it stays until the exchange ends, so the token is already
    // there.
    EXPECT_EQ(left_after_exchange, !shared);
    EXPECT_EQ(token, "ya29.user");
  }
}

// A token reply that decodes to far more than a token exchange answers is refused with the
// transport's protocol error before its document is built.
TEST(GoogleDefaultCredentials, ATokenReplyPastItsBoundIsRefused) {
  GoogleHome home;
  std::string text = R"({"access_token":"ya29.t","expires_in":3599,"pad":[0)";
  // Each element takes two characters, so the text is only about 200 KB and below the limit of
  // 1048576 bytes. What exceeds the limit is the size of the document it would become.
  for (int i = 0; i < 100'000; ++i) text += ",0";
  FakeServer server;
  server.route("POST", "/token", Reply::text(text + "]}", "application/json"));
  gc::AuthorizedUserTokenSource source(user_file(server.url("/token")), {});
  // Stays in place if the error has no nested cause or one of another type, and the check below
  // then prints it.
  std::string cause = "<no protocol error>";
  try {
    run_task([&] { return source.token(); });
    ADD_FAILURE() << "a token";
  } catch (const gc::GoogleError& e) {
    try {
      // The source reports its own error type and keeps the transport's as the nested cause. This
      // call does nothing when there is no nested exception.
      std::rethrow_if_nested(e);
    } catch (const qorv_core::net::ProtocolError& p) {
      cause = p.what();
    } catch (...) {
    }
  }
  EXPECT_NE(cause.find("is a JSON document of more than 1048576 bytes"), std::string::npos) << cause;

  // The 100 MiB gzip bomb as the token reply, in a child whose memory may grow by at most 256 MiB.
  server.route("POST", "/token",
               Reply::text(qorv_test::hundred_mebibyte_bomb(), "application/json").with_header("Content-Encoding", "gzip"));
  // 256 shifted left by 20 bits is 256 MiB in bytes.
  constexpr std::size_t kBudget = std::size_t{256} << 20;
  // The child runs on its own, so its memory growth can be measured and running out of memory
  // would not end the whole test program. An empty string reports success, and any other text says
  // what went wrong.
  const auto outcome = qorv_test::run_bounded_child(kBudget, [&]() -> std::string {
    try {
      // The refused reply above left no token in the cache, so this call has to ask the endpoint
      // again.
      run_task([&] { return source.token(); });
    } catch (const gc::GoogleError& e) {
      try {
        std::rethrow_if_nested(e);
      } catch (const qorv_core::net::ProtocolError&) {
        return "";
      } catch (...) {
      }
      return std::string("not refused by a bound: ") + e.what();
    }
    return "a token";
  });
  EXPECT_TRUE(outcome.passed) << outcome.note;
  // Sanitizers need extra memory for their own bookkeeping, so such builds may grow to three times
  // the budget, 768 MiB.
  EXPECT_LT(outcome.peak_growth, qorv_test::kSanitized ? 3 * kBudget : kBudget);
}

// Application default credentials go only over https to googleapis.com names: a client pointed
// elsewhere is refused before any token is fetched or request sent.
TEST(GoogleDefaultCredentials, GoOnlyToGooglesOwnHosts) {
  GoogleHome home;
  FakeServer server;
  server.route("POST", "/token", Reply::json({{"access_token", "ya29.must-stay-home"}, {"expires_in", 3600}}));
  serve_generate(server);
  home.env.set("GOOGLE_APPLICATION_CREDENTIALS", home.file("adc.json", user_file(server.url("/token"))));
  // The host has to end in ".googleapis.com" with the dot, which rules out "notgoogleapis.com",
  // and the scheme has to be https or wss. In the last entry the Google name is only the user part
  // before "@", and the real host follows it.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://us-central1-aiplatform.googleapis.com", true},
      {"https://aiplatform.eu.rep.googleapis.com", true},
      {"https://us-central1-aiplatform-myendpoint.p.googleapis.com", true},
      {"wss://us-central1-aiplatform.googleapis.com", true},
      {server.url(), false},
      {"http://us-central1-aiplatform.googleapis.com", false},
      {"https://us-central1-aiplatform.googleapis.com.evil.example", false},
      {"https://notgoogleapis.com", false},
      {"https://aiplatform.googleapis.com@evil.example", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(gc::default_credentials_go_to(url), allowed) << url;

  // The client is refused while it is being built, so a caller learns of it before making any
  // call.
  const auto refused = catch_google([&] {
    gc::GenAIClient::from_kwargs({{"vertexai", true}, {"location", "us-central1"}, {"base_url", server.url()}});
  });
  EXPECT_EQ(refused.qualified_type, "google.genai.errors.Unauthenticated");
  // The message has to mention the `credentials` argument, which is how a caller can sign in to
  // another host on purpose.
  EXPECT_NE(std::string(refused.what()).find("`credentials`"), std::string::npos) << refused.what();
  li::GoogleLMInvokerOptions options{.model_name = kModel};
  options.model_kwargs = u::AnyMap{{"vertexai", true}, {"location", "us-central1"}, {"base_url", server.url()}};
  // Creating the invoker is expected to succeed with the same settings. The refusal shows only
  // when it is invoked.
  auto invoker = li::GoogleLMInvoker::create(std::move(options));
  // Accepts any exception type, as the point here is only that the call fails.
  EXPECT_ANY_THROW(run_task([&] { return invoker->invoke(std::string("Hi")); }));
  // The project is given, so its absence cannot be the reason for the error. The live client
  // follows the same rule, and the address is a plain ws one on a local host.
  EXPECT_THROW(gc::LiveClient::from_kwargs(
                   {{"vertexai", true}, {"project", "adc-project"}, {"base_url", "ws://127.0.0.1:9"}}),
               gc::GoogleError);
  // Covers the token route as well as the model route: the refusal has to come before the
  // credentials are exchanged, not just before the token is sent.
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace

}  // namespace QORV_UNITY_ID
