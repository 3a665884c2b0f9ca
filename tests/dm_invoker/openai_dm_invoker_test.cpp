// OpenAIDMInvoker: the state and question formats, the reading of answers and usage, and whole
// decision calls against a fake Decisions endpoint.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "qorv_core/exceptions.hpp"
#include "qorv_zavodizod/dm_invoker.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "dm_invoker/dm_test_support.hpp"
#include "dm_invoker/test_peers.hpp"
#include "support/env_guard.hpp"
#include "support/fake_server.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {


namespace openai_dm_invoker_test {

namespace dm = qorv_zavodizod::dm_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
namespace json = boost::json;
using Peer = dm::OpenAIDMInvokerTestPeer;
using qorv_test::FakeServer;
using qorv_test::Reply;
using schema::DMQuestion;
using utils::AnyMap;
using utils::Value;
using utils::ValueList;

// No base URL is given because the tests using this invoker call its formatting and reading steps
// through the peer and send nothing.
std::shared_ptr<dm::OpenAIDMInvoker> offline_invoker() {
  return dm::OpenAIDMInvoker::create({.model_name = "dm-1", .api_key = "sk-test"});
}

// Images share the bytes "abc" unless a test says otherwise, so their parts compare equal to
// image_part() and the filename is what tells placeholders apart.
Value image(std::string filename, std::string data = "abc") {
  return schema::attachment_value(schema::attachment::Attachment::create(
      {.data = std::move(data), .filename = std::move(filename), .mime_type = "image/png", .extension = "png"}));
}

json::value text_part(std::string_view text) { return json::object{{"type", "input_text"}, {"text", text}}; }
// "YWJj" is the base64 form of "abc", the default data of image().
json::value image_part() { return json::object{{"type", "input_image"}, {"image_url", "data:image/png;base64,YWJj"}}; }

// The content parts of the one user message.
json::array parts_of(const Value& state) {
  // The formatted state is a local value, so the parts are returned as a copy; a reference into it
  // would dangle.
  const json::value formatted = Peer::format_state(*offline_invoker(), state).to_json();
  const json::array& messages = formatted.as_array();
  // The function returns a value, which rules out the ASSERT macros. On an empty array the check
  // is recorded as failed and at(0) then throws.
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages.at(0).at("role"), "user");
  return messages.at(0).at("content").as_array();
}

using qorv_test::error_message;

// ---------------------------------------------------------------------------------------------
// Request format

TEST(OpenAIDMFormat, StatesBecomeOrderedTextAndImageParts) {
  struct Case {
    const char* name;
    Value state;
    json::array parts;
  };
  // Items of a list become parts of their own, and nested lists are flattened into the same
  // sequence. An empty nested list adds no part, but an empty text still gives one part with empty
  // text. Image numbers run through the whole state: a top-level image uses up number 1 without
  // any text naming it, so the image in the following mapping is #2. A repeated filename gets a
  // new number, as x.png does with #1 and #3.
  const std::vector<Case> cases{
      {"empty text", Value(""), {text_part("")}},
      {"scalars as compact JSON", Value(ValueList{Value(true), Value(7), Value(1.0), Value()}),
       {text_part("true"), text_part("7"), text_part("1.0"), text_part("null")}},
      {"empty mapping", Value(AnyMap{}), {text_part("{}")}},
      {"nested sequences flatten", Value(ValueList{Value(ValueList{Value("a")}), Value(ValueList{}), Value("b")}),
       {text_part("a"), text_part("b")}},
      {"top-level image takes number 1 without a placeholder",
       Value(ValueList{image("a.png"), Value(AnyMap{{"b", image("b.png")}})}),
       {image_part(), text_part("{\n  \"b\": \"<image #2: b.png>\"\n}"), image_part()}},
      {"mappings number images across the state, each followed by its own",
       Value(ValueList{Value(AnyMap{{"x", image("x.png")}}), Value(AnyMap{{"y", image("y.png")}, {"z", image("x.png")}})}),
       {text_part("{\n  \"x\": \"<image #1: x.png>\"\n}"), image_part(),
        text_part("{\n  \"y\": \"<image #2: y.png>\",\n  \"z\": \"<image #3: x.png>\"\n}"), image_part(),
        image_part()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parts_of(c.state), c.parts);
  }
}

TEST(OpenAIDMFormat, MappingIsIndentedJsonWithPlaceholdersAndRawUnicode) {
  // One image sits directly in the mapping and one inside a list, so the numbering has to follow
  // the walk through nested values: photo is #1 and the list's first item #2.
  const Value state(AnyMap{{"caption", Value("Grüße")},
                           {"photo", image("a.png")},
                           {"items", Value(ValueList{image("b.png"), Value(3)})}});
  const json::array parts = parts_of(state);
  // A hard stop, because the checks below index the three parts directly.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].at("text"),
            "{\n"
            "  \"caption\": \"Grüße\",\n"
            "  \"photo\": \"<image #1: a.png>\",\n"
            "  \"items\": [\n"
            "    \"<image #2: b.png>\",\n"
            "    3\n"
            "  ]\n"
            "}");
  // Both images follow the text as separate parts; the text itself holds just their placeholders.
  EXPECT_EQ(parts[1], image_part());
  EXPECT_EQ(parts[2], image_part());
}

TEST(OpenAIDMFormat, ImageOptionsComeFirstAndNeverReplaceTheImage) {
  auto attachment = schema::attachment::Attachment::create(
      {.data = "abc", .filename = "a.png", .mime_type = "image/png", .extension = "png"});
  // The image_url option collides on purpose with the member that carries the image data.
  attachment->with_kwargs(schema::ModelProvider::OPENAI, AnyMap{{"detail", Value("high")}, {"image_url", Value("x")}});
  const json::array parts = parts_of(schema::attachment_value(attachment));
  // Comparing serialized text pins the order of members, which equality of JSON objects ignores.
  // The options come first, so detail leads and image_url keeps the place the option gave it, but
  // its value is the real data URL and not "x". The type is added last.
  EXPECT_EQ(json::serialize(parts.at(0)),
            R"({"detail":"high","image_url":"data:image/png;base64,YWJj","type":"input_image"})");
}

TEST(OpenAIDMFormat, QuestionsBecomePredicateChoiceAndScoreObjects) {
  // Entries are set one by one in the order given, so a test can put "false" before "true" and see
  // whether the order of the output depends on it.
  const auto criteria = [](std::vector<std::pair<std::string, Value>> entries) {
    AnyMap map;
    for (auto& [k, v] : entries) map.set(k, v);
    return Value(std::move(map));
  };
  // Predicate criteria are folded into the instructions with true before false, whatever their
  // order in the map. A blank line parts them from the question text and is left out when that
  // text is empty. Null and empty criteria add no line here, so "unchanged" keeps its plain "Q".
  // For a choice the two differ: null leaves the description out, while an empty string is sent as
  // an empty description.
  const schema::DMQuestions questions{
      {"folded", DMQuestion::noul("Q", criteria({{"false", Value("F")}, {"true", Value("T")}}))},
      {"only_block", DMQuestion::noul("", criteria({{"true", Value("T")}, {"false", Value("F")}}))},
      {"unchanged", DMQuestion::noul("Q", criteria({{"true", Value()}, {"false", Value("")}}))},
      {"pick", DMQuestion::choice("Pick", criteria({{"a", Value()}, {"b", Value("")}}))},
      {"rate", DMQuestion::score("Rate", Value(ValueList{Value("low"), Value("high")}))},
  };
  const json::value formatted = Peer::format_questions(*offline_invoker(), questions).to_json();
  // JSON equality ignores the order of members within an object but not the order of array items,
  // so this fixes the order of questions, choices and levels.
  EXPECT_EQ(formatted, json::parse(R"([
    {"name": "folded", "type": "predicate", "instructions": "Q\n\nAnswer true if: T\nAnswer false if: F"},
    {"name": "only_block", "type": "predicate", "instructions": "Answer true if: T\nAnswer false if: F"},
    {"name": "unchanged", "type": "predicate", "instructions": "Q"},
    {"name": "pick", "type": "choice", "instructions": "Pick", "choices": [{"value": "a"}, {"value": "b", "description": ""}]},
    {"name": "rate", "type": "score", "instructions": "Rate", "levels": [{"label": "low"}, {"label": "high"}]}
  ])"));
}

TEST(OpenAIDMFormat, RefusalsOfTheFormatter) {
  auto invoker = offline_invoker();
  const auto audio = schema::attachment_value(schema::attachment::Attachment::create(
      {.data = "abc", .filename = "a.wav", .mime_type = "audio/wav", .extension = "wav"}));
  // Flattening a list that holds just an empty list leaves no parts at all, which is refused; an
  // empty text would have passed with one part.
  EXPECT_EQ(error_message([&] { parts_of(Value(ValueList{Value(ValueList{})})); }),
            "State must contain at least one input part. Provide at least one input part and retry.");
  EXPECT_EQ(error_message([&] { parts_of(audio); }),
            "OpenAIDMInvoker only supports image attachments, got 'audio/wav'. Use image attachments only and retry.");
  EXPECT_EQ(error_message([&] { Peer::format_questions(*invoker, {{"q", DMQuestion::noul(Value(AnyMap{}))}}); }),
            "Question instructions must be a string. Provide the instructions as a string and retry.");
  // Records refuse such criteria; the formatter checks them again on records changed afterwards.
  DMQuestion numeric = DMQuestion::noul("Q");
  // The assignment goes straight to the field after the record has been built, so the check made
  // by noul() does not run again and the formatter meets the number.
  numeric.criteria = Value(AnyMap{{"true", Value(1)}});
  EXPECT_EQ(error_message([&] { Peer::format_questions(*invoker, {{"q", numeric}}); }),
            "Noul criteria must be strings. Provide the criteria as strings and retry.");
  // Score criteria have a message of their own, so the two kinds of question can be told apart by
  // the error text.
  EXPECT_EQ(error_message([&] {
              Peer::format_questions(*invoker, {{"q", DMQuestion::score("Q", Value(ValueList{Value(AnyMap{})}))}});
            }),
            "Score criteria must be strings. Provide the criteria as strings and retry.");
}

// ---------------------------------------------------------------------------------------------
// Answers and usage

TEST(OpenAIDMAnswers, AnswersAreReadByType) {
  // The name "a" and, within "c", the value "x" occur twice, to show how repeated keys are
  // settled. The refusal also has a member that the reader does not know.
  const auto answers = Peer::answers(*offline_invoker(), json::parse(R"({"answers": [
      {"name": "a", "type": "choice", "choice": "x"},
      {"name": "c", "type": "choice", "choice": "x", "confidence": 0.6,
       "probabilities": [{"value": "x", "probability": 0.2}, {"value": "y", "probability": 0.1},
                         {"value": "x", "probability": 0.7}]},
      {"name": "a", "type": "refusal", "whatever": 1},
      {"name": "s", "type": "score", "score": 2,
       "probabilities": [{"value": 1, "label": "low", "probability": 0.3},
                         {"value": 2, "label": "high", "probability": 0.7}]},
      {"name": "p", "type": "predicate", "probability": 0.25}
  ]})"));
  // Five entries give four answers: the later "a" replaces the earlier one but keeps its first
  // place, so index 0 holds a refusal and not the choice.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].first, "a");
  EXPECT_TRUE(std::holds_alternative<schema::RefusalAnswer>(answers[0].second));
  // Probabilities settle repeats in the same way: x keeps the first place and takes the later 0.7
  // instead of 0.2.
  EXPECT_EQ(answers[1].second, schema::DMAnswer(schema::ChoiceAnswer("x", 0.6, {{"x", 0.7}, {"y", 0.1}})));
  // The labels become the legend, keyed by the levels the response names, here 1 and 2 and not
  // counted from 0. The missing confidence stays unset.
  EXPECT_EQ(answers[2].second,
            schema::DMAnswer(schema::ScoreAnswer(2, std::nullopt, {{1, Value("low")}, {2, Value("high")}},
                                                 {{1, 0.3}, {2, 0.7}})));
  EXPECT_EQ(answers[3].second, schema::DMAnswer(schema::NoulAnswer(0.25)));
  // An empty list is a valid response with no answers, whereas a response without the "answers"
  // member fails in the next test.
  EXPECT_TRUE(Peer::answers(*offline_invoker(), json::parse(R"({"answers": []})")).empty());
}

TEST(OpenAIDMAnswers, UnreadableAnswersFailTheWholeResponseAsOneParseError) {
  struct Case {
    const char* name;
    const char* response;
    std::string inner;  // message of the wrapped library error, when it is one
  };
  // An empty inner text means that just the presence of a cause is checked. Types are matched with
  // their case, so "Predicate" is unknown, and an absent type is printed as None. In the last case
  // 8 cached and 5 written tokens make 13, more than the 10 input tokens, so no valid remainder is
  // left; its answers list is empty, which leaves the usage as the sole reason to fail.
  const std::vector<Case> cases{
      {"no answers", R"({})", ""},
      {"name not text", R"({"answers": [{"name": 3, "type": "refusal"}]})",
       "Answer does not contain a question name. Retry the request."},
      {"type differs in case", R"({"answers": [{"name": "a", "type": "Predicate", "probability": 0.5}]})",
       "The answer has an unknown type: Predicate. Retry the request."},
      {"type absent", R"({"answers": [{"name": "a"}]})", "The answer has an unknown type: None. Retry the request."},
      {"score item without label", R"({"answers": [{"name": "s", "type": "score", "score": 1,
        "probabilities": [{"value": 1, "probability": 0.3}]}]})", ""},
      {"probability out of range", R"({"answers": [{"name": "p", "type": "predicate", "probability": 1.5}]})", ""},
      {"cached tokens above input", R"({"answers": [], "usage": {"input_tokens": 10, "output_tokens": 0,
        "input_tokens_details": {"cached_tokens": 8, "cache_write_tokens": 5}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The call goes through the reading of the complete output, answers and usage together, so a
    // fault in either one surfaces as the same outer error.
    qorv_test::expect_parse_error([&] { Peer::output(*offline_invoker(), json::parse(c.response)); }, "OpenAIDMInvoker",
                                  c.inner);
  }
}

TEST(OpenAIDMAnswers, UsageCarriesCacheAndReasoningDetails) {
  auto invoker = offline_invoker();
  const auto usage = Peer::usage(*invoker, json::parse(R"({"usage": {"input_tokens": 100, "output_tokens": 40,
      "input_tokens_details": {"cached_tokens": 30, "cache_write_tokens": 10},
      "output_tokens_details": {"reasoning_tokens": 25}}})"));
  ASSERT_TRUE(usage.has_value());
  // The last input detail is the remainder 100 - 30 - 10 = 60, after 10 written and 30 read from
  // the cache. Likewise 40 output tokens less 25 for reasoning leave 15.
  EXPECT_EQ(*usage, schema::TokenUsage(100, 40, schema::InputTokenDetails(10, 30, 60), schema::OutputTokenDetails(25, 15)));
  // An empty usage object counts as reported usage of zero, unlike a null or absent one, which
  // gives no usage at all.
  EXPECT_EQ(Peer::usage(*invoker, json::parse(R"({"usage": {}})")),
            schema::TokenUsage(0, 0, schema::InputTokenDetails(0, 0, 0), schema::OutputTokenDetails(0, 0)));
  EXPECT_EQ(Peer::usage(*invoker, json::parse(R"({"usage": null})")), std::nullopt);
  EXPECT_EQ(Peer::usage(*invoker, json::parse(R"({})")), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Whole calls

class OpenAIDMCall : public ::testing::Test {
 protected:
  // The base URL goes in through model_kwargs, as the client's own option. Each call builds a new
  // invoker against the same server, and base passes on the shared options such as the client's
  // lifecycle.
  std::shared_ptr<dm::OpenAIDMInvoker> invoker(dm::DMInvokerOptions base = {}) {
    return dm::OpenAIDMInvoker::create(
        {.model_name = "dm-1", .api_key = "sk-test", .model_kwargs = AnyMap{{"base_url", Value(server.url("/v1"))}},
         .base = std::move(base)});
  }
  schema::DMOutput call(const std::shared_ptr<dm::OpenAIDMInvoker>& invoker, Value state, schema::DMQuestions questions,
                        std::optional<AnyMap> hyperparameters = std::nullopt) {
    return qorv_test::invoke_dm(invoker, std::move(state), std::move(questions), std::move(hyperparameters));
  }
  // GoogleTest builds a new fixture for each test, so the recorded requests belong to the running
  // test alone.
  FakeServer server;
};

TEST_F(OpenAIDMCall, SendsOneDecisionsRequestAndReturnsTypedAnswers) {
  server.route("POST", "/v1/decisions", Reply::json(json::parse(R"({
      "id": "dec_1",
      "answers": [{"name": "fraud", "type": "predicate", "probability": 0.8},
                  {"name": "tier", "type": "choice", "choice": "gold", "confidence": 0.9,
                   "probabilities": [{"value": "gold", "probability": 0.9}]}],
      "usage": {"input_tokens": 12, "output_tokens": 3}})")));
  const schema::DMQuestions questions{
      {"fraud", DMQuestion::noul("Is it fraud?", Value(AnyMap{{"true", Value("Signs of fraud.")}}))},
      {"tier", DMQuestion::choice("Which tier?", Value(AnyMap{{"gold", Value("Top")}, {"basic", Value()}}))}};
  const auto output = call(invoker(), Value(AnyMap{{"note", Value("refund")}, {"receipt", image("r.png")}}), questions,
                           AnyMap{{"seed", Value(7)}});

  const auto requests = server.requests();
  // Both questions travel in a single request, so the count does not grow with the number of
  // questions.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
  // The hyperparameter seed lands at the top level beside the model. The option "basic" has a null
  // description and is sent without one, and "fraud" has just a true criterion, so no line for
  // false appears.
  EXPECT_EQ(requests[0].json(), json::parse(R"({
      "model": "dm-1",
      "input": [{"role": "user", "content": [
          {"type": "input_text", "text": "{\n  \"note\": \"refund\",\n  \"receipt\": \"<image #1: r.png>\"\n}"},
          {"type": "input_image", "image_url": "data:image/png;base64,YWJj"}]}],
      "questions": [
          {"name": "fraud", "type": "predicate", "instructions": "Is it fraud?\n\nAnswer true if: Signs of fraud."},
          {"name": "tier", "type": "choice", "instructions": "Which tier?",
           "choices": [{"value": "gold", "description": "Top"}, {"value": "basic"}]}],
      "seed": 7})"));
  ASSERT_EQ(output.answers.size(), 2u);
  EXPECT_EQ(output.answers[0].second, schema::DMAnswer(schema::NoulAnswer(0.8)));
  // The response lists a probability for gold alone, and the reader does not add an entry for
  // "basic".
  EXPECT_EQ(output.answers[1].second, schema::DMAnswer(schema::ChoiceAnswer("gold", 0.9, {{"gold", 0.9}})));
  ASSERT_TRUE(output.token_usage.has_value());
  EXPECT_EQ(output.token_usage->input_tokens, 12);
  // The response id "dec_1" is not carried over into the metadata.
  EXPECT_TRUE(output.metadata.empty());
}

TEST_F(OpenAIDMCall, ModelKwargsCanTurnOnTheClientsOwnRetries) {
  Reply busy = Reply::json(json::parse(R"({"error": {"message": "busy", "type": "server_error"}})"), 503);
  // One millisecond keeps the wait before the retry short, so the test does not sit through a
  // longer backoff.
  busy.with_header("retry-after-ms", "1");
  server.route("POST", "/v1/decisions",
               std::vector<Reply>{busy, Reply::json(json::parse(R"({"answers": [{"name": "q", "type": "predicate",
                                                                               "probability": 0.5}]})"))});
  // This invoker is built directly because the fixture's helper has no way to pass max_retries.
  auto retrying = dm::OpenAIDMInvoker::create(
      {.model_name = "dm-1",
       .api_key = "sk-test",
       .model_kwargs = AnyMap{{"base_url", Value(server.url("/v1"))}, {"max_retries", Value(1)}}});
  EXPECT_EQ(retrying->client_kwargs().at("max_retries"), Value(1));
  const auto output = call(retrying, Value("s"), {{"q", DMQuestion::noul("Q")}});
  EXPECT_EQ(output.answers.size(), 1u);
  // The first request meets the 503 and the single permitted retry gets the answer, which makes
  // two requests for one call.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(OpenAIDMCall, ClientOptionsAndRequestFieldGuards) {
  qorv_test::EnvGuard env("OPENAI_API_KEY", "sk-from-env");  // the client reads it; the kwargs hold none
  // The timeout is given twice: 5 in model_kwargs wins over 12.5 from retry_config.
  auto with_map = dm::OpenAIDMInvoker::create(
      {.model_name = "dm-1", .model_kwargs = AnyMap{{"timeout", Value(5)}}, .base = {.retry_config = json::object{{"timeout", 12.5}}}});
  // The api_key entry is present even though no key was passed, but its value is null, so the key
  // from the environment does not show up in the stored options.
  EXPECT_EQ(with_map->client_kwargs().keys(), (std::vector<std::string>{"api_key", "timeout", "max_retries"}));
  EXPECT_TRUE(with_map->client_kwargs().at("api_key").is_null());
  EXPECT_EQ(with_map->client_kwargs().at("timeout"), Value(5));
  // With a timeout in neither place, the default of 30 seconds applies.
  EXPECT_EQ(invoker()->client_kwargs().at("timeout"), Value(30.0));

  server.route("POST", "/v1/decisions", Reply::json(json::parse(R"({"answers": []})")));
  // A hyperparameter may not replace the request's own model field. The exact kind of error is
  // left open here.
  EXPECT_ANY_THROW(call(invoker(), Value("s"), {{"q", DMQuestion::noul("Q")}}, AnyMap{{"model", Value("other")}}));
  // The refusal comes before anything is sent, although a route that would answer is in place.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(OpenAIDMCall, ErrorStatusIsACodedErrorNotAParseError) {
  server.route("POST", "/v1/decisions",
               Reply::json(json::parse(R"({"error": {"message": "bad model", "type": "invalid_request_error"}})"), 400));
  try {
    call(invoker(), Value("s"), {{"q", DMQuestion::noul("Q")}});
    FAIL() << "no error";
  } catch (const exc::BaseInvokerError& e) {
    // A 400 reply must keep its identity as a server error and not be wrapped in the message meant
    // for unreadable output.
    EXPECT_EQ(std::string(e.what()).find("could not be parsed"), std::string::npos);
    EXPECT_EQ(std::string(e.what()).find("sk-test"), std::string::npos);
  }
}

TEST_F(OpenAIDMCall, PersistentClientServesEveryCallUntilReleased) {
  server.route("POST", "/v1/decisions", Reply::json(json::parse(R"({"answers": [{"name": "q", "type": "refusal"}]})")));
  // This lifecycle setting keeps one client across calls, which is why the test has to release it
  // at the end.
  auto persistent = invoker({.client_config = AnyMap{{"lifecycle", Value("persistent")}}});
  // invoke_dm runs each call on a private loop, so the kept client has to work again after the
  // loop of the first call has finished.
  call(persistent, Value("a"), {{"q", DMQuestion::noul("Q")}});
  call(persistent, Value("b"), {{"q", DMQuestion::noul("Q")}});
  EXPECT_EQ(server.requests().size(), 2u);
  // Releasing is a coroutine and needs a loop to run on. The task returns true just to give
  // run_task a value.
  qorv_test::run_task([&]() -> qorv_core::Task<bool> {
    co_await persistent->release_resources();
    co_return true;
  });
}

}  // namespace openai_dm_invoker_test

}  // namespace QORV_UNITY_ID
