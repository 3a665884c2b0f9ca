// DirIdoDMInvoker end to end: the in-process decider asking a fake OpenAI-compatible vLLM server
// for answer-token log-probabilities, and the server's failures through the error tables.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include <boost/json.hpp>

#include "dm_dirido/dirido_test_support.hpp"
#include "dm_invoker/dm_test_support.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/fake_server.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace dirido_vllm_test {

namespace dm = qorv_zavodizod::dm_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace schema = qorv_zavodizod::schema;
namespace json = boost::json;
using qorv_test::FakeServer;
using qorv_test::RecordedRequest;
using qorv_test::Reply;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;
using qorv_zavodizod::utils::ValueList;
using schema::DMQuestion;

// A model that weighs each option by its text and, biased, doubles whatever stands under "A".
// Its answer token's top log-probabilities name the letters, plus one token that is no letter.
Reply biased_model(const RecordedRequest& request) {
  // The keys are the option texts as the prompt renders them: a choice option joins its name and
  // description, and a null description shows as "tech: null". The at() lookup below throws for a
  // text not listed here, so a change in how options are written has to be matched in this table.
  static const std::map<std::string, double> weights = {
      {"Yes", 0.8}, {"No", 0.2}, {"billing: Money", 3}, {"tech: null", 1}, {"bad", 1}, {"good", 3}};
  const std::string prompt(request.json().at("messages").at(0).at("content").as_string());
  json::array top;
  // The marker is nine characters long, newline included, so the scan starts at the letter of the
  // first option.
  std::size_t line = prompt.find("Options:\n") + 9;
  // The blank line after the options ends the loop: there the next newline sits at the line's own
  // start, so end equals line. A prompt that runs out of newlines ends it too.
  for (std::size_t end; (end = prompt.find('\n', line)) != std::string::npos && end > line; line = end + 1) {
    const std::string letter = prompt.substr(line, 1);
    // Three characters of letter, dot and space are skipped, and the length leaves out the
    // newline. "A. Yes" thus looks up "Yes" and gives 0.8 * 2 = 1.6, while "B. Yes" gives 0.8.
    const double weight = weights.at(prompt.substr(line + 3, end - line - 3)) * (letter == "A" ? 2 : 1);
    // The weights are not normalised, so some logarithms are above zero. The expected values in
    // the test divide by the sum of the option weights.
    top.push_back(json::object{{"token", letter}, {"logprob", std::log(weight)}});
  }
  // exp(-7.5) is about 0.00055, far above the 1e-12 tolerance used below, so counting this token
  // in the total would fail the probability checks.
  top.push_back(json::object{{"token", " The"}, {"logprob", -7.5}});
  // The answer token repeats the first option whatever its weight, so the expected averages have
  // to come from top_logprobs and not from the chosen letter.
  json::object token{{"token", top.at(0).at("token")}, {"logprob", top.at(0).at("logprob")}, {"top_logprobs", top}};
  return Reply::json(json::object{
      {"id", "cmpl-1"},
      {"object", "chat.completion"},
      {"choices", json::array{json::object{
                      {"index", 0},
                      {"message", json::object{{"role", "assistant"}, {"content", token.at("token")}}},
                      {"logprobs", json::object{{"content", json::array{token}}}},
                      {"finish_reason", "length"}}}},
      {"usage", json::object{{"prompt_tokens", 40}, {"completion_tokens", 1}}}});
}

class DirIdoVllm : public ::testing::Test {
 protected:
  // The base URL ends at "/v1" and the invoker adds the rest of the path. The top_logprobs setting
  // given here comes back in the request body checked below.
  std::shared_ptr<dm::DirIdoDMInvoker> invoker(std::optional<AnyMap> decider_kwargs = std::nullopt) {
    return dm::DirIdoDMInvoker::create({.model_name = "qwen-7b",
                                        .base_url = server.url("/v1"),
                                        .api_key = "vllm-secret-key",
                                        .model_kwargs = AnyMap{{"top_logprobs", 5}},
                                        .decider_kwargs = std::move(decider_kwargs)});
  }
  FakeServer server;
};

TEST_F(DirIdoVllm, AnswersAverageOverOptionOrders) {
  // The handler computes a reply from each prompt, which a fixed reply could not do, since the
  // letters change places between the two orders.
  server.route("POST", "/v1/chat/completions", qorv_test::Handler(&biased_model));
  const auto output = qorv_test::invoke_dm(
      invoker(AnyMap{{"permutations", 2}}), Value(AnyMap{{"ticket", Value("Refund für Schuhe")}}),
      {{"refund", DMQuestion::noul("Grant a refund?", Value(AnyMap{{"true", Value("Eligible")}}))},
       {"route", DMQuestion::choice("Route it", Value(AnyMap{{"billing", Value("Money")}, {"tech", Value()}}))},
       {"tone", DMQuestion::score("Rate the tone", Value(ValueList{Value("bad"), Value("good")}))}},
      AnyMap{{"temperature", Value(0)}, {"max_tokens", Value(50)}});

  // Each question is asked once per order: A=first then A=second, and the bias cancels out.
  const double flip = (6.0 / 7 + 3.0 / 5) / 2;
  ASSERT_EQ(output.answers.size(), 3u);
  const auto& refund = std::get<schema::NoulAnswer>(output.answers[0].second);
  // Yes under A weighs 1.6 against 0.2 for No, and under B 0.8 against a doubled 0.4. The mean of
  // 1.6/1.8 and 0.8/1.2 is about 0.778, the probability of Yes.
  EXPECT_NEAR(refund.noul, (1.6 / 1.8 + 0.8 / 1.2) / 2, 1e-12);
  const auto& route = std::get<schema::ChoiceAnswer>(output.answers[1].second);
  EXPECT_EQ(route.choice, "billing");
  // Billing under A weighs 6 against 1 for tech, under B 3 against 2, so the mean of 6/7 and 3/5
  // is about 0.729.
  EXPECT_NEAR(*route.confidence, flip, 1e-12);
  ASSERT_EQ(route.probabilities.size(), 2u);
  // Probabilities follow the order of the question's options, not the order of asking, so tech
  // stays second.
  EXPECT_NEAR(route.probabilities[1].second, 1 - flip, 1e-12);
  const auto& tone = std::get<schema::ScoreAnswer>(output.answers[2].second);
  // The score is the expected level. With bad at 0 and good at 1 it equals the probability of
  // good: 3/5 when bad stands under A, 6/7 when good does.
  EXPECT_NEAR(tone.score, (3.0 / 5 + 6.0 / 7) / 2, 1e-12);
  EXPECT_EQ(tone.legend, (std::vector<std::pair<std::int64_t, Value>>{{0, Value("bad")}, {1, Value("good")}}));
  // Usage stays unset even though the fake reports 40 prompt tokens and 1 completion token in its
  // replies.
  EXPECT_EQ(output.token_usage, std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer vllm-secret-key");
  // The answer-token members are forced over the caller's options.
  EXPECT_EQ(requests[0].json(), json::parse(R"({
      "temperature": 0, "max_tokens": 1, "model": "qwen-7b", "logprobs": true, "top_logprobs": 5,
      "messages": [{"role": "user", "content":
        "State:\n{\"ticket\": \"Refund für Schuhe\"}\n\nQuestion: Grant a refund?\n\nTrue means: Eligible\nOptions:\nA. Yes\nB. No\n\nAnswer with the letter of the best option only."}]})"));
  // Index 3 is the second order of the second question. Letters belong to positions, so tech now
  // stands under A.
  EXPECT_NE(std::string(requests[3].json().at("messages").at(0).at("content").as_string()).find("A. tech: null\nB. billing: Money\n"),
            std::string::npos);
}

TEST_F(DirIdoVllm, ServerFailuresAreTranslatedWithoutTheKey) {
  const std::vector<std::pair<int, std::string>> statuses = {
      {400, "ProviderInvalidArgsError"}, {401, "ProviderAuthError"},      {404, "ModelNotFoundError"},
      {429, "ProviderRateLimitError"},   {500, "ProviderInternalError"}, {503, "ProviderOverloadedError"}};
  for (const auto& [status, class_name] : statuses) {
    SCOPED_TRACE(status);
    FakeServer failing;
    // The error body repeats the key on purpose: a message that passed the server's text on
    // unchanged would fail the last check.
    failing.route("POST", "/v1/chat/completions",
                  Reply::json(json::parse(R"({"error": {"message": "key vllm-secret-key refused"}})"), status));
    auto invoker = dm::DirIdoDMInvoker::create(
        {.model_name = "qwen-7b", .base_url = failing.url("/v1"), .api_key = "vllm-secret-key"});
    try {
      qorv_test::invoke_dm(invoker, Value("s"), {{"q", DMQuestion::noul("Q")}});
      // ADD_FAILURE lets the loop go on to the remaining statuses, where FAIL would leave the
      // test.
      ADD_FAILURE() << "no error";
    } catch (const exc::BaseInvokerError& e) {
      EXPECT_EQ(e.class_name(), class_name);
      EXPECT_EQ(std::string(e.what()).find("vllm-secret-key"), std::string::npos) << e.what();
    }
  }
}

TEST_F(DirIdoVllm, UnreachableServerAndUnreadableRepliesAreNotParseErrors) {
  // The first reply has no logprobs at all; the second has an answer token that is no letter and
  // an empty top_logprobs list.
  server.route("POST", "/v1/chat/completions",
               std::vector<Reply>{Reply::json(json::parse(R"({"choices": [{"index": 0, "message": {"content": "A"}}]})")),
                                  Reply::json(json::parse(R"({"choices": [{"logprobs": {"content": [
                                      {"token": "Sure", "logprob": -0.1, "top_logprobs": []}]}}]})"))});
  auto reachable = invoker();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    try {
      qorv_test::invoke_dm(reachable, Value("s"), {{"q", DMQuestion::noul("Q")}});
      ADD_FAILURE() << "no error";
    } catch (const qorv_core::BaseError& e) {
      EXPECT_EQ(std::string(e.what()).find("could not be parsed"), std::string::npos) << e.what();
    }
  }

  std::string closed_url;
  {
    // Leaving the block destroys the server, so the saved URL points to a port where it no longer
    // listens.
    FakeServer gone;
    closed_url = gone.url("/v1");
  }
  auto unreachable = dm::DirIdoDMInvoker::create({.model_name = "m", .base_url = closed_url, .api_key = "k"});
  EXPECT_THROW(qorv_test::invoke_dm(unreachable, Value("s"), {{"q", DMQuestion::noul("Q")}}), exc::APIConnectionError);
}

}  // namespace dirido_vllm_test

}  // namespace QORV_UNITY_ID
