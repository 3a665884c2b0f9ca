/*
 * Drives the Cohere invoker against a fake HTTP server and checks both the requests it records and
 * the vectors that come back. The shared handler answers numbers that encode modality and
 * position, so a wrong merge order shows up directly in the expected vectors. The fixture routes
 * the embed path before each test and builds invokers pointed at its own server, with retries off
 * so that request counts stay exact. Later tests bring their own server for error mapping, run an
 * oversized error body in a memory-bounded child, and check that the string-based factory picks
 * the right invoker type for several providers.
 */
#include <gtest/gtest.h>

#include "em_providers/kit.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/em_invoker/schema/cohere.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/bounded_child.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/gzip_bomb.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace cohere_em_test {

namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace json = boost::json;
namespace u = qorv_zavodizod::utils;
using namespace em_providers_kit;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;

// Texts answer [10 + i], images [20 + i], in that order, as the service lists them.
Reply embed_reply(const RecordedRequest& request) {
  const json::object body = request.json().as_object();
  json::array floats;
  // A missing key counts as zero, so a request that carries only texts gets only text vectors
  // back. For two texts and no images the reply is [[10],[11]].
  auto count = [&](const char* key) { return body.contains(key) ? body.at(key).as_array().size() : 0u; };
  for (std::size_t i = 0; i < count("texts"); ++i) floats.push_back(json::array{10.0 + i});
  for (std::size_t i = 0; i < count("images"); ++i) floats.push_back(json::array{20.0 + i});
  return Reply::json({{"id", "x"}, {"embeddings", {{"float", floats}}}, {"response_type", "embeddings_by_type"}});
}

class CohereEMTest : public ::testing::Test {
 protected:
  // The server is a fixture member and gtest builds a new fixture for each test, so every test
  // starts with this route and an empty request record.
  void SetUp() override { server_.route("POST", "/v2/embed", qorv_test::Handler(embed_reply)); }
  // The retry setting in `base` is always overwritten here, so a test that needs its own retry
  // policy must not go through this helper. An unknown `input_type` makes this call throw, before
  // there is an invoker to call.
  std::shared_ptr<em::CohereEMInvoker> make(std::string model, em::EMInvokerOptions base = {},
                                            std::string input_type = "search_document") {
    em::CohereEMInvoker::Options o;
    o.model_name = std::move(model);
    o.api_key = "co-key";
    o.model_kwargs = u::AnyMap{{"base_url", server_.url()}, {"timeout", 1}};
    base.retry_config = no_retry();
    o.base = std::move(base);
    o.input_type = std::move(input_type);
    return em::CohereEMInvoker::create(std::move(o));
  }

  FakeServer server_;
};

TEST_F(CohereEMTest, MixedItemsKeepTheirPositions) {
  auto invoker = make("embed-v4.0");
  // Images sit at positions 0 and 2, texts at 1 and 3. The text request answers [10],[11] and the
  // image request [20],[21]; putting each back at its source position gives 20, 10, 21, 11.
  EXPECT_EQ(embed(*invoker, {file("image/png", "A"), std::string("t0"), file("image/jpeg", "B"), std::string("t1")}),
            (std::vector<em::Vector>{{20}, {10}, {21}, {11}}));
  const auto requests = server_.requests();
  // One request per modality, texts first, although the input begins with an image. The index
  // checks below depend on that order.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer co-key");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Only the modality in use: the service refuses an empty list.
  EXPECT_EQ(requests[0].json(), json::parse(R"({"texts":["t0","t1"],"model":"embed-v4.0",
      "input_type":"search_document","embedding_types":["float"]})"));
  EXPECT_FALSE(requests[1].json().as_object().contains("texts"));
  // Images travel as data URIs built from the MIME type and the base64 of the bytes: "A" becomes
  // QQ== and "B" becomes Qg==.
  EXPECT_EQ(requests[1].json().at("images"), json::parse(R"(["data:image/png;base64,QQ==","data:image/jpeg;base64,Qg=="])"));
}

TEST_F(CohereEMTest, OneModalityIsOneRequestWithTheConfiguredInputType) {
  auto invoker = make("embed-english-light-v3.0", {}, "search_query");
  // The call asks for "clustering" but the invoker was configured with "search_query". The
  // configured value is what reaches the wire, while `truncate`, which has no configured rival,
  // passes through unchanged.
  EXPECT_EQ(embed(*invoker, {std::string("a"), std::string("b")},
                  json::object{{"input_type", "clustering"}, {"truncate", "END"}}),
            (std::vector<em::Vector>{{10}, {11}}));
  EXPECT_EQ(embed(*invoker, {file("image/png")}), (std::vector<em::Vector>{{20}}));
  // Empty input yields an empty result without a request, which is why three calls leave only two
  // records below.
  EXPECT_TRUE(embed(*invoker, {}).empty());
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json().at("input_type"), "search_query");
  EXPECT_EQ(requests[0].json().at("truncate"), "END");
  EXPECT_FALSE(requests[0].json().as_object().contains("images"));
  EXPECT_FALSE(requests[1].json().as_object().contains("texts"));
}

TEST_F(CohereEMTest, RefusalsSendNothing) {
  // Text-only model (the ending test is case-sensitive), a URL image, a reserved hyperparameter.
  for (const char* model : {"embed-english-v2.0", "embed-V4.0"}) {
    // A try block is used instead of EXPECT_THROW because the message has to name the refused
    // model. FAIL() returns from the test if nothing was thrown.
    try {
      embed(*make(model), {file("image/png")});
      FAIL() << model;
    } catch (const exc::ZavodizodValueError& e) {
      EXPECT_NE(std::string(e.what()).find("The '" + std::string(model) +
                                           "' model does not support attachments. Pass text only or use a model "
                                           "that supports attachments."),
                std::string::npos);
    }
  }
  EXPECT_THROW(embed(*make("embed-v4.0"), {url_file("https://x.test/a.png", "image/png")}), exc::ZavodizodValueError);
  EXPECT_THROW(embed(*make("embed-v4.0"), {std::string("a")}, json::object{{"model", "other"}}),
               exc::ZavodizodValueError);
  // Must stay after all the refused calls above: it proves that each was rejected locally, since
  // even a failed HTTP call would have left a record.
  EXPECT_TRUE(server_.requests().empty());
  // The input type is checked while the invoker is being built, so no embed call is needed, and
  // the exception comes from the core library rather than from the invoker's own family.
  EXPECT_THROW(make("embed-v4.0", {}, "passage"), qorv_core::ValueError);
}

TEST_F(CohereEMTest, TruncationNoticeOnlyWithoutTruncationSettings) {
  const std::string notice = "Auto truncation (END) is deprecated and will be removed in version 0.7.";
  // Has to exist before the first embed call, or a notice logged by that call would be missed.
  qorv_core::testing::LogCapture logs;
  // The silent case runs first so that a notice logged by the plain call further down cannot be
  // mistaken for one caused by this call. Any `truncate` value silences it, here "NONE".
  embed(*make("embed-v4.0"), {std::string("a")}, json::object{{"truncate", "NONE"}});
  EXPECT_FALSE(logs.contains(notice));
  embed(*make("embed-v4.0"), {std::string("a")});
  // The whole text is compared, line breaks included, so rewording the notice in the invoker means
  // changing this string too.
  EXPECT_TRUE(logs.contains(notice + " To keep truncation behavior, pass either:\n  1. truncation_config="
                                     "TruncationConfig(...), or\n  2. default_hyperparameters={'truncate': 'END'}\n"
                                     "In 0.7, inputs exceeding token limits will raise an error instead of being "
                                     "silently truncated."));
}

TEST(CohereEM, KeyTablesKeepTheirOrder) {
  namespace s = qorv_zavodizod::em_invoker::schema::cohere;
  // The names are copied into a vector because the order of the members is under test, not just
  // their presence. A new key must be added here at its place in the sequence.
  std::vector<std::string> keys;
  for (const auto& m : s::Key::members()) keys.push_back(m.str());
  EXPECT_EQ(keys, (std::vector<std::string>{"base_url", "image_url", "input_type", "max_retries", "model", "timeout",
                                             "truncate", "type", "url"}));
  EXPECT_EQ(s::CohereInputType::members().size(), 5u);
  EXPECT_TRUE(s::CohereInputType::SEARCH_DOCUMENT == "search_document");
}

TEST(CohereEM, ErrorsAndKey) {
  // Controls the variable for the whole test, so that a real key in the developer's environment
  // cannot make the first creation succeed.
  qorv_test::EnvGuard env("COHERE_API_KEY", "");
  em::CohereEMInvoker::Options o;
  o.model_name = "embed-v4.0";
  EXPECT_THROW(em::CohereEMInvoker::create(o), exc::ZavodizodValueError);
  FakeServer server;
  // The replies are used up in order, one per call. This works only with retries off: a retry
  // after the 429 would swallow the 401 meant for the second call.
  server.route("POST", "/v2/embed",
               std::vector<Reply>{Reply::json({{"message", "slow down"}}, 429), Reply::json({{"message", "bad key"}}, 401),
                                  Reply::json(json::parse(R"({"embeddings":{"float":[[1]]}})"))});
  o.api_key = "k";
  // Here the address is given through the option itself, where the fixture passes it inside
  // `model_kwargs`.
  o.base_url = server.url();
  o.base.retry_config = no_retry();
  auto invoker = em::CohereEMInvoker::create(o);
  EXPECT_EQ(invoker->base_url(), server.url());
  // Status 429 maps to the rate limit error and 401 to the authentication error. The third reply
  // succeeds but holds one vector for two texts, and that mismatch is an error rather than a
  // partial result.
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::ProviderRateLimitError);
  EXPECT_THROW(embed(*invoker, {std::string("a")}), exc::ProviderAuthError);
  EXPECT_THROW(embed(*invoker, {std::string("a"), std::string("b")}), exc::InvokerRuntimeError);
}

// An error reply whose body is the 100 MiB gzip bomb, in a child whose memory may grow by at most
// 1 GiB: the call fails with a coded error, refused by the body's bound, the body neither kept
// whole nor built as a document.
TEST_F(CohereEMTest, AnErrorBodyBombCostsABoundedAmount) {
  // Takes the place of the route from SetUp. The 500 status sends the body down the error path,
  // and the gzip header makes the client decompress it.
  server_.route("POST", "/v2/embed",
                Reply::text(qorv_test::hundred_mebibyte_bomb(), "application/json", 500)
                    .with_header("Content-Encoding", "gzip"));
  auto invoker = make("embed-v4.0");
  constexpr std::size_t kBudget = std::size_t{1} << 30;
  // The lambda reports through its return value: an empty string means the expected refusal, and
  // any other text describes what went wrong.
  const auto outcome = qorv_test::run_bounded_child(kBudget, [&]() -> std::string {
    try {
      embed(*invoker, {std::string("a")});
    } catch (const exc::BaseInvokerError& e) {
      // The wording of the size bound is looked for in the traceback of the cause, not in the
      // outer error's message. Without a traceback the search runs on an empty string and ends in
      // the failure text.
      const std::string texts = exc::BaseZavodizodError::_format_traceback(e.cause()).value_or("");
      return texts.find("decodes to more than") != std::string::npos ? "" : "not refused by the bound: " + texts;
    }
    // Reached only when embed returns normally, which a 500 reply must not allow.
    return "no coded error";
  });
  EXPECT_TRUE(outcome.passed) << outcome.note;
  // Sanitizer builds use more memory for the same work, so they get three times the limit, 3 GiB
  // instead of 1 GiB.
  EXPECT_LT(outcome.peak_growth, qorv_test::kSanitized ? 3 * kBudget : kBudget);
}

TEST(BuildEMInvoker, ProvidersOfThisGroupAreBuilt) {
  auto cohere = em::build_em_invoker("cohere/embed-v4.0", u::Value("co-key"),
                                     u::AnyMap{{"input_type", "search_query"}});
  // Stops the test on a wrong type, since the next line dereferences the same cast.
  ASSERT_NE(std::dynamic_pointer_cast<em::CohereEMInvoker>(cohere), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<em::CohereEMInvoker>(cohere)->input_type(), "search_query");
  auto google = em::build_em_invoker("google/gemini-embedding-001", u::Value("g-key"));
  ASSERT_NE(std::dynamic_pointer_cast<em::GoogleEMInvoker>(google), nullptr);
  EXPECT_EQ(google->model_id(), "google/gemini-embedding-001");
  // Only the first slash separates the provider from the model, so the model name keeps its own
  // slash.
  auto hf = em::build_em_invoker("huggingface/sentence-transformers/all-MiniLM-L6-v2", u::Value("hf-key"));
  ASSERT_NE(std::dynamic_pointer_cast<em::HuggingFaceEMInvoker>(hf), nullptr);
  EXPECT_EQ(hf->model_name(), "sentence-transformers/all-MiniLM-L6-v2");
  // No credential is passed; the connection settings arrive through the config map instead.
  auto snowflake = em::build_em_invoker("snowflake/e5-base-v2", {},
                                        u::AnyMap{{"connection_config", u::AnyMap{{"account", "a"}}}});
  ASSERT_NE(std::dynamic_pointer_cast<em::SnowflakeEMInvoker>(snowflake), nullptr);
}

}  // namespace cohere_em_test

}  // namespace QORV_UNITY_ID
