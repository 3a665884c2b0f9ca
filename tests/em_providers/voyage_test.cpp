/*
 * Exercises the Voyage embedding invoker against a local fake server that serves its three
 * endpoints: standard, multimodal and contextualized. The model name picks the mode, and the mode
 * decides the endpoint, the body layout and which inputs are accepted. One handler answers all
 * three, returning each input's position and size, so the expected vectors show how items were
 * grouped and ordered. The remaining tests cover the input type, which may be null, overridden per
 * call or rejected, as well as fused tuples and error mapping.
 */
#include <gtest/gtest.h>

#include "kit.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/env_guard.hpp"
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

// One vector per input: [position, number of parts or chunks].
Reply voyage_reply(const RecordedRequest& request) try {
  const json::object body = request.json().as_object();
  // Standard requests use the key "input", the other two modes "inputs"; this is how the handler
  // tells them apart.
  const bool standard = body.contains("input");
  const auto& inputs = (standard ? body.at("input") : body.at("inputs")).as_array();
  json::array data;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // A plain text counts as 1. An array is a contextualized document and counts its chunks, an
    // object is a multimodal input and counts its content parts.
    double size = 1;
    if (inputs[i].is_array()) size = static_cast<double>(inputs[i].as_array().size());
    if (inputs[i].is_object()) size = static_cast<double>(inputs[i].at("content").as_array().size());
    json::object item{{"embedding", {static_cast<double>(i), size}}, {"index", i}};
    // Contextualized replies nest a list of chunk vectors under each document. The second entry,
    // [99, 99], is a decoy that would show up if the invoker took a chunk other than the first.
    if (request.path.ends_with("/contextualizedembeddings"))
      data.push_back(json::object{{"data", {item, {{"embedding", {99, 99}}}}}, {"index", i}});
    else
      data.push_back(item);
  }
  return Reply::json({{"data", data}, {"usage", {{"total_tokens", 1}}}});
} catch (const std::exception& e) {
  // Reports the parsing problem together with the request body before rethrowing, since the test
  // itself would only see a failed call.
  ADD_FAILURE() << "fake reply failed: " << e.what() << " for " << request.body;
  throw;
}

class VoyageTest : public ::testing::Test {
 protected:
  // All three paths share one handler, so a request to the wrong endpoint is still answered and is
  // caught by the path checks in the tests.
  void SetUp() override {
    for (const char* path : {"/v1/embeddings", "/v1/multimodalembeddings", "/v1/contextualizedembeddings"})
      server_.route("POST", path, qorv_test::Handler(voyage_reply));
  }
  // Passing std::nullopt as `input_type` is not the same as leaving it out: it asks for a null,
  // while the default is "query".
  std::shared_ptr<em::VoyageEMInvoker> make(std::string model, em::EMInvokerOptions base = {},
                                            std::optional<std::string> input_type = std::string("query")) {
    em::VoyageEMInvoker::Options o;
    o.model_name = std::move(model);
    o.api_key = "voyage-key";
    o.model_kwargs = qorv_zavodizod::utils::AnyMap{};
    o.model_kwargs->set("base_url", server_.url("/v1"));
    o.model_kwargs->set("max_retries", 3);
    o.input_type = std::move(input_type);
    // Overrides any retry policy in `base`, so a call makes one attempt.
    base.retry_config = no_retry();
    o.base = std::move(base);
    return em::VoyageEMInvoker::create(std::move(o));
  }

  FakeServer server_;
};

TEST_F(VoyageTest, ModesSendTheirOwnRequests) {
  // Standard: plain texts in "input".
  EXPECT_EQ(embed(*make("voyage-4-lite"), {std::string("a"), std::string("b")}),
            (std::vector<em::Vector>{{0, 1}, {1, 1}}));
  // Contextualized: each text a document of one chunk; the first chunk's vector is kept.
  EXPECT_EQ(embed(*make("voyage-context-4"), {std::string("a"), std::string("b")}),
            (std::vector<em::Vector>{{0, 1}, {1, 1}}));
  // Multimodal: a tuple is one input of several parts.
  EXPECT_EQ(embed(*make("voyage-multimodal-3.5"), {std::string("a"), tuple({std::string("b"), file("image/png", "PNG")}),
                                                   url_file("https://x.test/v.mp4", "video/mp4"), file("video/mp4", "MP4")}),
            (std::vector<em::Vector>{{0, 1}, {1, 2}, {2, 1}, {3, 1}}));
  // Each embed() call finishes before the next one starts, so the requests are in call order.
  // Three calls make three requests: a batch goes out as one, not one per item.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("Authorization"), "Bearer voyage-key");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(requests[0].path, "/v1/embeddings");
  EXPECT_EQ(requests[0].json(), json::parse(R"({"input":["a","b"],"model":"voyage-4-lite","input_type":"query"})"));
  EXPECT_EQ(requests[1].path, "/v1/contextualizedembeddings");
  EXPECT_EQ(requests[1].json(), json::parse(R"({"inputs":[["a"],["b"]],"model":"voyage-context-4","input_type":"query"})"));
  EXPECT_EQ(requests[2].path, "/v1/multimodalembeddings");
  // Inline media are sent as data URLs under "image_base64" or "video_base64", and the remote
  // video by its URL. "TVA0" is "MP4" in base64.
  EXPECT_EQ(requests[2].json().at("inputs"), json::parse(R"([
      {"content":[{"type":"text","text":"a"}]},
      {"content":[{"type":"text","text":"b"},{"type":"image_base64","image_base64":"data:image/png;base64,UE5H"}]},
      {"content":[{"type":"video_url","video_url":"https://x.test/v.mp4"}]},
      {"content":[{"type":"video_base64","video_base64":"data:video/mp4;base64,TVA0"}]}])"));
}

// The upper-case name is not rejected; it matches no prefix and falls back to the standard mode.
TEST_F(VoyageTest, ModeFollowsTheCaseSensitivePrefix) {
  EXPECT_EQ(make("voyage-multimodal-3.5")->mode(), em::VoyageEmbedMode::MULTIMODAL);
  EXPECT_EQ(make("VOYAGE-MULTIMODAL-3.5")->mode(), em::VoyageEmbedMode::STANDARD);
  EXPECT_EQ(make("voyage-context-4")->mode(), em::VoyageEmbedMode::CONTEXT);
}

// With a fuser the tuple is split up, so the inputs are "a", "b" and the image at positions 0, 1
// and 2, each of size 1. Summing the last two gives [1+2, 1+1] = [3, 2]. Without a fuser the tuple
// would be one input of two parts.
TEST_F(VoyageTest, FusedTupleInMultimodalModeSendsOnePartPerInput) {
  em::EMInvokerOptions base;
  base.vector_fuser = std::string("sum");
  const auto vectors = embed(*make("voyage-multimodal-3.5", std::move(base)),
                             {std::string("a"), tuple({std::string("b"), file("image/png")})});
  EXPECT_EQ(vectors, (std::vector<em::Vector>{{0, 1}, {3, 2}}));
  EXPECT_EQ(server_.requests().at(0).json().at("inputs").as_array().size(), 3u);
}

TEST_F(VoyageTest, InputTypeNoneAndPerCallOverride) {
  auto invoker = make("voyage-4-lite", {}, std::nullopt);
  embed(*invoker, {std::string("a")});
  embed(*invoker, {std::string("a")}, json::object{{"input_type", "document"}, {"enable_auto_chunking", false}});
  const auto requests = server_.requests();
  // The field must be present and null; at() would throw if it had been left out.
  EXPECT_TRUE(requests[0].json().at("input_type").is_null());
  // The per-call value wins over the null set at construction and applies to that call only.
  EXPECT_EQ(requests[1].json().at("input_type"), "document");
  EXPECT_EQ(requests[1].json().at("enable_auto_chunking"), false);
}

TEST_F(VoyageTest, BuiltWithAnInputTypeOfNoneSendsNull) {
  using qorv_zavodizod::utils::AnyMap;
  using qorv_zavodizod::utils::Value;
  const AnyMap kwargs{{"base_url", server_.url("/v1")}};
  // An explicit null must survive the option map as "no input type" and not be mistaken for a
  // missing entry, which gives the default "query".
  auto none = em::build_em_invoker("voyage/voyage-3.5", Value("voyage-key"),
                                   AnyMap{{"input_type", nullptr}, {"model_kwargs", kwargs}});
  auto absent = em::build_em_invoker("voyage/voyage-3.5", Value("voyage-key"), AnyMap{{"model_kwargs", kwargs}});
  embed(*none, {std::string("a")});
  embed(*absent, {std::string("a")});
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].json().at("input_type").is_null()) << requests[0].body;
  EXPECT_EQ(requests[1].json().at("input_type"), "query");
  // A value of the wrong type raises TypeError, whereas an unknown string raises ValueError, as
  // the refusals test checks.
  EXPECT_THROW(em::build_em_invoker("voyage/voyage-3.5", Value("k"), AnyMap{{"input_type", 1}}), qorv_core::TypeError);
}

TEST_F(VoyageTest, RefusalsSendNothing) {
  // Turning automatic chunking on is refused in all three modes, though an explicit false is
  // accepted and passed on.
  for (const char* model : {"voyage-4-lite", "voyage-context-4", "voyage-multimodal-3.5"}) {
    SCOPED_TRACE(model);
    EXPECT_THROW(embed(*make(model), {std::string("a")}, json::object{{"enable_auto_chunking", true}}),
                 exc::ProviderInvalidArgsError);
  }
  try {
    embed(*make("voyage-4-lite"), {file("image/png")});
    FAIL() << "an image reached a standard model";
  } catch (const exc::ZavodizodValueError& e) {
    // The message has to name the model, so the caller can tell which one refused the attachment.
    EXPECT_NE(std::string(e.what()).find("'voyage-4-lite' model does not support attachments"), std::string::npos);
  }
  EXPECT_THROW(embed(*make("voyage-context-4"), {file("image/png")}), exc::ZavodizodValueError);
  // Multimodal mode takes images and videos but not audio.
  EXPECT_THROW(embed(*make("voyage-multimodal-3.5"), {file("audio/wav")}), exc::ZavodizodValueError);
  // Checked after all the refused calls, so none of them may have reached the server.
  EXPECT_TRUE(server_.requests().empty());
  // An unknown input type fails when the invoker is built, before there is any call to make.
  EXPECT_THROW(make("voyage-4-lite", {}, std::string("passage")), qorv_core::ValueError);
}

TEST_F(VoyageTest, KeyAndReplyErrors) {
  // Shields the test from a key in the surrounding environment, so the first create() has none to
  // use.
  qorv_test::EnvGuard env("VOYAGE_API_KEY", "");
  em::VoyageEMInvoker::Options o;
  o.model_name = "voyage-4-lite";
  EXPECT_THROW(em::VoyageEMInvoker::create(o), exc::ZavodizodValueError);

  // A separate server is needed because the fixture has already routed this path to the normal
  // handler. Its first reply has an index but no embedding, its second is a 503.
  FakeServer bad;
  bad.route("POST", "/v1/embeddings", std::vector<Reply>{Reply::json({{"data", {{{"index", 0}}}}}),
                                                          Reply::json({{"detail", "busy"}}, 503)});
  o.api_key = "k";
  o.model_kwargs = qorv_zavodizod::utils::AnyMap{};
  o.model_kwargs->set("base_url", bad.url("/v1"));
  // No retry policy is set here, and the replies are handed out in turn. The first call must
  // therefore use only one request, or the 503 would be gone before the second call.
  auto invoker = em::VoyageEMInvoker::create(o);
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::ProviderInternalError);
  // A 503 maps to the overloaded error, distinct from the internal error raised for a reply
  // without a vector.
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::ProviderOverloadedError);
}

}  // namespace

}  // namespace QORV_UNITY_ID
