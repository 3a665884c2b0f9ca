/*
 * Checks the vLLM embedding invoker against a local fake server that speaks the chat-style
 * /v1/embeddings format. Each item of a batch becomes a request of its own holding one user
 * message, and the resulting vectors must come back in input order whatever order the replies
 * arrive in. The fake handler encodes the request's content in the vector and delays short texts
 * to make that order visible. Further tests cover how media parts are written, how one failure
 * ends the rest of the batch, and which settings are refused.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "kit.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
using namespace em_providers_kit;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;

// Answers each request with a vector made from its first text part, so the order of the
// results can be checked whatever order the replies arrive in.
Reply echo_length(const RecordedRequest& request) {
  // The vector is [length of the first text, number of parts], which is enough to tell which item
  // a reply belongs to.
  const json::value body = request.json();
  const auto& parts = body.at("messages").at(0).at("content").as_array();
  const double n = parts.empty() ? 0.0 : static_cast<double>(parts.size());
  // Stays -1 when the item is empty or starts with media.
  double first = -1;
  if (!parts.empty() && parts[0].at("type") == "text") first = static_cast<double>(parts[0].at("text").as_string().size());
  // A text of one character is held back 20 ms and one of two characters 10 ms, while longer ones
  // and media are answered at once. Results stored in arrival order would therefore come out
  // wrong.
  Reply reply = Reply::json({{"data", {{{"embedding", {first, n}}}}}});
  // Short texts answer last.
  if (first >= 0 && first < 3) reply.delayed(std::chrono::milliseconds(30 - 10 * static_cast<int>(first)));
  return reply;
}

class VLLMTest : public ::testing::Test {
 protected:
  std::shared_ptr<em::VLLMEMInvoker> make(std::optional<std::string> key = std::nullopt, em::EMInvokerOptions base = {}) {
    em::VLLMEMInvoker::Options o;
    o.model_name = "intfloat/e5";
    o.base_url = server_.url("/v1");
    o.api_key = std::move(key);
    // Replaces any retry policy in `base`, so every invoker built here makes a single attempt.
    base.retry_config = no_retry();
    o.base = std::move(base);
    return em::VLLMEMInvoker::create(std::move(o));
  }

  FakeServer server_;
};

// Six items make six requests. The tuple gives [3, 3] for "cap" and its three parts, the remote
// audio [-1, 1], and the empty tuple [-1, 0], since it is still sent.
TEST_F(VLLMTest, OneRequestPerItemWithPartsInOrder) {
  server_.route("POST", "/v1/embeddings", qorv_test::Handler(echo_length));
  auto invoker = make("secret");
  const auto vectors = embed(*invoker, {std::string("a"), std::string("bb"), std::string("Hi there!"),
                                        tuple({std::string("cap"), file("image/png", "PNG"), file("audio/mpeg", "ID3")}),
                                        url_file("https://x.test/a.wav", "audio/wav"), tuple({})});
  EXPECT_EQ(vectors, (std::vector<em::Vector>{{1, 1}, {2, 1}, {9, 1}, {3, 3}, {-1, 1}, {-1, 0}}));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 6u);
  // Requests may arrive in any order, so the bodies are collected and searched instead of indexed.
  std::vector<json::value> bodies;
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer secret");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    bodies.push_back(r.json());
  }
  // Compares parsed JSON, so key order and spacing do not matter, but an extra or missing field
  // does.
  const auto has = [&](const char* text) {
    return std::find(bodies.begin(), bodies.end(), json::parse(text)) != bodies.end();
  };
  EXPECT_TRUE(has(R"({"model":"intfloat/e5","messages":[{"role":"user","content":[{"type":"text","text":"Hi there!"}]}]})"));
  // An inline image becomes a data URL, while inline audio is bare base64 with a separate format
  // name. "SUQz" is "ID3" encoded.
  EXPECT_TRUE(has(R"({"model":"intfloat/e5","messages":[{"role":"user","content":[{"type":"text","text":"cap"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,UE5H"}},
      {"type":"input_audio","input_audio":{"data":"SUQz","format":"mp3"}}]}]})"));
  // Remote audio uses another part type than inline audio and is not downloaded first.
  EXPECT_TRUE(has(R"({"model":"intfloat/e5","messages":[{"role":"user","content":[
      {"type":"audio_url","audio_url":{"url":"https://x.test/a.wav"}}]}]})"));
  EXPECT_TRUE(has(R"({"model":"intfloat/e5","messages":[{"role":"user","content":[]}]})"));
}

// Two MIME subtypes need translating, "mpeg" to "mp3" and "x-wav" to "wav"; "flac" passes through
// unchanged.
TEST_F(VLLMTest, AudioFormatsUseTheNamesServersExpect) {
  EXPECT_EQ(em::VLLMEMInvoker::audio_format("audio/mpeg"), "mp3");
  EXPECT_EQ(em::VLLMEMInvoker::audio_format("audio/x-wav"), "wav");
  EXPECT_EQ(em::VLLMEMInvoker::audio_format("audio/flac"), "flac");
}

TEST_F(VLLMTest, NoKeyNoHeaderAndHyperparametersOverride) {
  server_.route("POST", "/v1/embeddings", qorv_test::Handler(echo_length));
  auto invoker = make("");
  // Hyperparameters are merged over the invoker's own fields, so "model" is replaced here, where
  // the TwelveLabs invoker raises an error for a repeated argument.
  embed(*invoker, {std::string("abc")}, json::object{{"model", "other"}, {"dimensions", 4}});
  const auto request = server_.requests().at(0);
  EXPECT_FALSE(request.header("Authorization").has_value());
  EXPECT_EQ(request.json().at("model"), "other");
  EXPECT_EQ(request.json().at("dimensions"), 4);
  // An empty batch returns an empty result without contacting the server, so the count below stays
  // at one.
  EXPECT_TRUE(embed(*invoker, {}).empty());
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(VLLMTest, MissingVectorIsAProviderInternalError) {
  // Three malformed but successful replies, used up one per loop pass: an empty list, a null in
  // place of the list, and an array where an object is expected.
  server_.route("POST", "/v1/embeddings",
                std::vector<Reply>{Reply::json({{"data", json::array{}}}), Reply::json({{"data", nullptr}}),
                                   Reply::json(json::array{})});
  auto invoker = make();
  for (int i = 0; i < 3; ++i) {
    try {
      embed(*invoker, {file("audio/wav")});
      ADD_FAILURE() << "no error";
    } catch (const exc::ProviderInternalError& e) {
      EXPECT_EQ(e.message().value_or(""),
                "[VLLMEMInvoker] Failed to get the embedding vector from the provider response. Try again later.");
    }
  }
  // One request per pass shows that the error was not retried.
  EXPECT_EQ(server_.requests().size(), 3u);
}

TEST_F(VLLMTest, FirstFailureCancelsTheOtherRequests) {
  // One item fails at once while the others never answer: the call ends with the failure
  // instead of waiting for the attempt's timeout.
  server_.route("POST", "/v1/embeddings", qorv_test::Handler([](const RecordedRequest& request) {
                  const json::value body = request.json();
                  const auto& text = body.at("messages").at(0).at("content").at(0).at("text");
                  // Only this item gets an answer, a 500; the others stall until they are
                  // cancelled.
                  if (text == "bad") return Reply::json({{"error", "boom"}}, 500);
                  return Reply::json({{"data", json::array{}}}).stall();
                }));
  // The failing item sits between two hanging ones, so requests started before and after it must
  // both be abandoned.
  EXPECT_THROW(embed(*make(), {std::string("slow1"), std::string("bad"), std::string("slow2")}),
               exc::ProviderInternalError);
}

TEST_F(VLLMTest, RefusedModelKwargs) {
  em::VLLMEMInvoker::Options o;
  o.model_name = "m";
  o.base_url = server_.url("/v1");
  o.model_kwargs = qorv_zavodizod::utils::AnyMap{};
  // A timeout among the client arguments is refused at construction, though the TwelveLabs invoker
  // accepts one there.
  o.model_kwargs->set("timeout", 3.0);
  EXPECT_THROW(em::VLLMEMInvoker::create(o), qorv_core::TypeError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
