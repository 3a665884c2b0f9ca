// The file namespace against the fake server, and the Azure form's key and endpoint rules.
#include <cstdlib>

#include <gtest/gtest.h>

#include "fake_responses.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/lm_invoker/build_lm_invoker.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "support/run_task.hpp"
#include "support/env_guard.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace json = boost::json;
namespace schema = qorv_zavodizod::schema;
namespace ex = qorv_zavodizod::exceptions;
using namespace responses_fake;
using qorv_test::run_task;
using schema::attachment::UploadedAttachment;

// Only the id and filename vary. The tests rely on the fixed `processed` status and on the
// filename arriving as metadata.
json::value file_record(std::string id, std::string filename = "a.txt") {
  return {{"id", id},         {"object", "file"},    {"bytes", 5},  {"created_at", 1700000000},
          {"filename", filename}, {"purpose", "user_data"}, {"status", "processed"}};
}

// Runs one file through its whole life. The upload reply assigns the id `file_new`, and the later
// routes exist only under that id, so each following step depends on the id being used in the
// path.
TEST(OpenAIFileOperations, UploadRetrieveDownloadDelete) {
  qorv_test::FakeServer server;
  server.route("POST", "/v1/files", Reply::json(file_record("file_new", "notes.txt")));
  server.route("GET", "/v1/files/file_new", Reply::json(file_record("file_new", "notes.txt")));
  // The body's leading bytes and the declared content type both say PDF, which is what the MIME
  // type check on the download expects.
  server.route("GET", "/v1/files/file_new/content", Reply::text(std::string("%PDF-1.4\n%%EOF\n"), "application/pdf"));
  server.route("DELETE", "/v1/files/file_new", Reply::json({{"id", "file_new"}, {"deleted", true}}));
  auto invoker = make(server, {});
  // Capturing starts before the first file operation, since the test compares the complete list of
  // messages at the end.
  qorv_core::testing::LogCapture logs;

  auto attachment = schema::Attachment::from_bytes("hello", std::string("notes.txt"));
  const auto uploaded = run_task([&] { return invoker->file().upload(attachment); });
  EXPECT_EQ(uploaded->id, "file_new");
  EXPECT_EQ(uploaded->provider, "openai");
  // An uploaded attachment is a reference to the remote file: it holds no bytes and leaves its own
  // filename empty. The record's id moves to a field and is left out of the metadata, while the
  // filename stays there.
  EXPECT_TRUE(uploaded->filename.empty());
  EXPECT_TRUE(uploaded->data.empty());
  EXPECT_FALSE(uploaded->metadata.contains("id"));
  EXPECT_EQ(uploaded->metadata.at("filename"), utils::Value("notes.txt"));
  // The request is kept in a local because `part` returns pointers that are dereferenced below.
  // Each pointer is first checked with an ASSERT, which ends the test before a null could be read.
  const auto upload_request = server.requests().at(0);
  ASSERT_NE(upload_request.part("purpose"), nullptr);
  EXPECT_EQ(upload_request.part("purpose")->data, "user_data");
  ASSERT_NE(upload_request.part("file"), nullptr);
  EXPECT_EQ(upload_request.part("file")->filename, "notes.txt");
  EXPECT_EQ(upload_request.part("file")->data, "hello");
  // The multipart section must declare the type that the attachment worked out for itself, so the
  // expectation is read from the attachment and not written as a literal.
  EXPECT_EQ(upload_request.part("file")->content_type, attachment->mime_type);

  EXPECT_EQ(run_task([&] { return invoker->file().retrieve("file_new"); })->metadata.at("status"), utils::Value("processed"));
  const auto downloaded = run_task([&] { return invoker->file().download("file_new"); });
  EXPECT_EQ(downloaded->data, "%PDF-1.4\n%%EOF\n");
  EXPECT_EQ(downloaded->mime_type, "application/pdf");
  // Deletion is given the uploaded attachment itself, whereas retrieve and download above are
  // given the bare id.
  run_task([&] { return invoker->file().delete_(uploaded); });
  EXPECT_EQ(server.requests().back().method, "DELETE");

  // Comparing the whole vector checks the order as well as the text: one line per operation, with
  // nothing else logged under this name.
  const auto lines = logs.messages("OpenAILMInvoker");
  EXPECT_EQ(lines, (std::vector<std::string>{"Uploaded file with ID: 'file_new'.", "Retrieved file with ID: 'file_new'.",
                                             "Downloaded content for file with ID: 'file_new'.",
                                             "Deleted file with ID: 'file_new'."}));
}

// Listing has to join pages by itself. The first request has no cursor and gets f1 and f2 with
// `has_more` true; the second sends the cursor f2 and gets f3 with `has_more` false, which ends
// the loop with three files.
TEST(OpenAIFileOperations, ListFollowsEveryPage) {
  qorv_test::FakeServer server;
  server.route("GET", "/v1/files", [](const qorv_test::RecordedRequest& r) {
    // Any request with a cursor gets the last page, so the listing ends even if the cursor is
    // wrong. The cursor's value is checked separately below.
    if (!r.query_param("after"))
      return Reply::json({{"object", "list"}, {"data", json::array{file_record("f1"), file_record("f2")}}, {"has_more", true}, {"last_id", "f2"}});
    return Reply::json({{"object", "list"}, {"data", json::array{file_record("f3")}}, {"has_more", false}});
  });
  auto invoker = make(server, {});
  qorv_core::testing::LogCapture logs;
  const auto files = run_task([&] { return invoker->file().list(); });
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2]->id, "f3");
  EXPECT_EQ(server.requests().at(1).query_param("after"), "f2");
  EXPECT_TRUE(logs.contains("Found 3 files."));

  // An empty first page must give an empty list and not an error. It needs a server of its own
  // because the route above always starts with two files.
  qorv_test::FakeServer empty;
  empty.route("GET", "/v1/files", Reply::json({{"object", "list"}, {"data", json::array{}}, {"has_more", false}}));
  auto other = make(empty, {});
  EXPECT_TRUE(run_task([&] { return other->file().list(); }).empty());
}

// The slash in the id must be sent as %2F. Left as it is, `../batches` would be read as a step up
// the path and name another endpoint instead of a file.
TEST(OpenAIFileOperations, FailuresAreWrappedAndIdsStayInOneSegment) {
  qorv_test::FakeServer server;
  // The route is registered under the encoded path and answers 404, so a single call exercises
  // both the encoding and the wrapping of the error.
  server.route("GET", "/v1/files/..%2Fbatches",
               Reply::json({{"error", {{"message", "No such file"}, {"type", "invalid_request_error"}}}}, 404));
  auto invoker = make(server, {});
  try {
    run_task([&] { return invoker->file().retrieve("../batches"); });
    // Without this line a call that returned normally would skip the handler and the test would
    // pass. An exception of another type is not caught here and fails the test too.
    ADD_FAILURE() << "no error";
  } catch (const ex::FileOperationError& e) {
    // The message is a general text that names the operation. The provider's own "No such file" is
    // not part of it.
    EXPECT_EQ(e.message().value_or(""),
              "[OpenAIFileOperations] Failed to execute `file.retrieve()`. Retry, and if it keeps failing, report the "
              "issue with the error code.");
  }
  EXPECT_EQ(server.requests().at(0).target, "/v1/files/..%2Fbatches");
}

// ---------------------------------------------------------------------------------------------
// Azure

// The key variable, and the endpoint variable naming the resource it is for.
struct EnvGuard : qorv_test::EnvGuard {
  // A null value stands for a missing key variable. The endpoint variable is set in every case, so
  // the key in the environment is always tied to the one resource host.
  explicit EnvGuard(const char* value) : qorv_test::EnvGuard("AZURE_OPENAI_API_KEY", value) {
    set("AZURE_OPENAI_ENDPOINT", "https://r.example/");
  }
};

// Each row is one combination of endpoint, explicit key and environment key, with the exact error
// text or an empty string for success. No request is sent: the rules apply when the invoker is
// created.
TEST(AzureOpenAILMInvoker, KeyAndEndpointRules) {
  const std::string key_missing =
      "The API key is missing. Provide `api_key` or set the 'AZURE_OPENAI_API_KEY' environment variable and retry.";
  // `api_key` is optional so that the table can hold both an absent key and an empty one. Both
  // count as not given.
  struct Case {
    std::string endpoint;
    std::optional<std::string> api_key;
    const char* env;
    std::string error;  // empty: accepted
  };
  // The second row has two faults, no key and a bad endpoint, and expects the key error, so the
  // key is checked first. An environment key is accepted for its own host and refused for another,
  // while an explicit key may go to any host. The last two rows show that the `/openai/v1` ending
  // is matched exactly: a trailing slash or capital letters are refused.
  const std::vector<Case> cases{
      {"https://r.example/openai/v1", std::nullopt, nullptr, key_missing},
      {"https://r.example/bad", std::string(""), nullptr, key_missing},
      {"https://r.example/openai/v1", std::string(""), "env-key", ""},
      {"https://other.example/openai/v1", std::string(""), "env-key",
       "The API key in the 'AZURE_OPENAI_API_KEY' environment variable is not sent to 'https://other.example:443': "
       "it goes only to 'https://r.example:443' (named by the 'AZURE_OPENAI_ENDPOINT' environment variable). "
       "Provide `api_key` to use this base URL and retry."},
      {"https://any.host/openai/v1", std::string("k"), nullptr, ""},
      {"https://r.example/openai/v1/", std::string("k"), nullptr,
       "[AzureOpenAILMInvoker] The Azure OpenAI endpoint 'https://r.example/openai/v1/' is invalid. Use an endpoint "
       "that ends with '/openai/v1' and retry."},
      {"https://r.example/OPENAI/V1", std::string("k"), nullptr,
       "[AzureOpenAILMInvoker] The Azure OpenAI endpoint 'https://r.example/OPENAI/V1' is invalid. Use an endpoint "
       "that ends with '/openai/v1' and retry."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // The guard is created inside the loop and before `create`, so each row is judged with its own
    // key variable.
    EnvGuard env(c.env);
    lm::AzureOpenAILMInvokerOptions options;
    options.azure_endpoint = c.endpoint;
    options.azure_deployment = "dep-1";
    options.api_key = c.api_key;
    try {
      auto invoker = lm::AzureOpenAILMInvoker::create(std::move(options));
      // This catches the opposite mistake: when a row expects an error but creation succeeds, its
      // text is compared with an empty string and the mismatch is reported.
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(invoker->model_name(), "dep-1");
      // The id joins the provider prefix, the endpoint and, after a colon, the deployment. The
      // builder test below starts from a string of the same form.
      EXPECT_EQ(invoker->model_id(), "azure-openai/" + c.endpoint + ":dep-1");
      // The accepted rows have either an environment key or an explicit one, never both. That is
      // why the explicit key may be dereferenced when the environment value is null.
      EXPECT_EQ(invoker->client_kwargs().at("api_key"), utils::Value(c.env ? std::string(c.env) : *c.api_key));
    } catch (const ex::ProviderInvalidArgsError& e) {
      // Key and endpoint problems may arrive as different exception types, so both handlers
      // compare the message with the same expected text.
      EXPECT_EQ(e.message().value_or(""), c.error);
    } catch (const ex::ZavodizodValueError& e) {
      EXPECT_EQ(e.message().value_or(""), c.error);
    }
  }
}

// The deployment travels in the body's `model` field and the key in a bearer header. The path is
// the endpoint plus `/responses`.
TEST(AzureOpenAILMInvoker, CallsTheDeploymentAtTheEndpoint) {
  qorv_test::FakeServer server;
  server.route("POST", "/openai/v1/responses", responses(response(json::array{message("hi from azure")})));
  lm::AzureOpenAILMInvokerOptions options;
  options.azure_endpoint = server.url("/openai/v1");
  options.azure_deployment = "my-deploy";
  options.api_key = "az-key";
  // Two of these kwargs clash with what the invoker decides for itself: the base URL gives way to
  // `azure_endpoint`, and the three retries become zero. The client entry is still used, which is
  // how the request reaches the fake server.
  options.model_kwargs = utils::AnyMap{{"http_client", transport(server).at("http_client")},
                                       {"base_url", "https://elsewhere.example"},
                                       {"max_retries", 3}};
  auto invoker = lm::AzureOpenAILMInvoker::create(std::move(options));
  EXPECT_EQ(invoker->client_kwargs().at("base_url"), utils::Value(server.url("/openai/v1")));
  EXPECT_EQ(invoker->client_kwargs().at("max_retries"), utils::Value(0));
  const auto output = run_task([&] { return invoker->invoke(std::string("Hi")); });
  EXPECT_EQ(output.text(), "hi from azure");
  EXPECT_EQ(server.requests().at(0).json().at("model"), "my-deploy");
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer az-key");
}

// The part before the first slash picks the provider. The Azure string is harder to split because
// its endpoint contains slashes and a colon of its own; the deployment must still come out as
// `dep`. Nothing is called over the network.
TEST(OpenAIResponsesBuilder, ProvidersBuildTheirInvokers) {
  auto openai = lm::build_lm_invoker(std::string("openai/gpt-x"), utils::Value("sk-b"));
  EXPECT_NE(std::dynamic_pointer_cast<lm::OpenAILMInvoker>(openai), nullptr);
  EXPECT_EQ(openai->model_id(), "openai/gpt-x");
  auto azure = lm::build_lm_invoker(std::string("azure-openai/https://r.example/openai/v1:dep"), utils::Value("az"));
  // An ASSERT is used here so that a null invoker ends the test before the next line dereferences
  // it.
  ASSERT_NE(std::dynamic_pointer_cast<lm::AzureOpenAILMInvoker>(azure), nullptr);
  EXPECT_EQ(azure->model_name(), "dep");
}

}  // namespace

}  // namespace QORV_UNITY_ID
