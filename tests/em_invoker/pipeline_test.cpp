/*
 * Tests the steps that embedding invokers share, using a scripted provider that answers from
 * memory and records what it receives. Input is validated first; texts can then be shortened, and
 * tuples are flattened into one list for a single provider call. The number of returned vectors is
 * checked before they are fused back into the shape of the input. The last groups cover
 * construction settings and the span around a call, which begins only after validation has passed.
 */
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "em_invoker/scripted_em_invoker.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "support/recording_tracing.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_core::LogLevel;
using qorv_core::testing::LogCapture;
using qorv_test::image;
using qorv_test::ScriptedEMInvoker;
using qorv_test::text_only_em_info;
namespace em = qorv_zavodizod::em_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace otel = qorv_zavodizod::observability::otel;
namespace zschema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
using em::EMContent;
using em::EMContentPart;
using em::Vector;
using Parts = std::vector<EMContentPart>;

// Uses the overload for one item, which returns a bare vector; a tuple counts as one item too.
// embed_list below uses the list overload, and both run the coroutine to its end.
Vector embed(ScriptedEMInvoker& invoker, EMContent content, std::optional<em::JsonObject> hp = std::nullopt,
             std::optional<utils::AnyMap> attributes = std::nullopt) {
  return qorv_test::run_task([&] { return invoker.invoke(std::move(content), hp, attributes); });
}

std::vector<Vector> embed_list(ScriptedEMInvoker& invoker, std::vector<EMContent> content,
                               std::optional<em::JsonObject> hp = std::nullopt) {
  return qorv_test::run_task([&] { return invoker.invoke(std::move(content), hp); });
}

std::vector<std::string> texts_of(const std::vector<em::FormattedContent>& content) {
  std::vector<std::string> out;
  for (const auto& item : content) {
    // Throws if the item holds anything but plain content, which fails the test instead of hiding
    // an unexpected form.
    const auto& c = std::get<EMContent>(item);
    out.push_back(std::holds_alternative<std::string>(c) ? std::get<std::string>(c) : std::string("<attachment>"));
  }
  return out;
}

// The argument may be an enum value, a type name or a map of settings; the tests use all three.
em::EMInvokerOptions with_fuser(em::VectorFuserArg fuser) {
  em::EMInvokerOptions options;
  options.vector_fuser = std::move(fuser);
  return options;
}

// ---- result forms and hyperparameters

TEST(EMPipeline, ResultTakesTheFormOfTheInput) {
  ScriptedEMInvoker invoker;
  // The scripted provider answers a text with {length, 1}, so "abc" gives {3, 1}.
  EXPECT_EQ(embed(invoker, std::string("abc")), (Vector{3, 1}));
  EXPECT_EQ(embed_list(invoker, {std::string("abcd")}), (std::vector<Vector>{{4, 1}}));
  // An empty list is not cut short: the provider is still called, with nothing in it, which is why
  // three calls are recorded below.
  EXPECT_TRUE(embed_list(invoker, {}).empty());
  ASSERT_EQ(invoker.received.size(), 3u);
  EXPECT_EQ(texts_of(invoker.received[0]), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(invoker.received[2].empty());
  // The provider is told whether the caller passed a list, although it receives a list either way.
  EXPECT_EQ(invoker.list_flags, (std::vector<bool>{false, true, true}));
}

TEST(EMPipeline, AbsentHyperparametersCopyTheDefaultsAndAGivenMapReplacesThem) {
  em::EMInvokerOptions options;
  options.default_hyperparameters = em::JsonObject{{"dimensions", 8}};
  ScriptedEMInvoker invoker(options);
  embed(invoker, std::string("a"));
  // An empty map counts as given, so it switches the defaults off; only leaving the argument out
  // brings them in.
  embed(invoker, std::string("a"), em::JsonObject{});
  embed(invoker, std::string("a"), em::JsonObject{{"user", "u"}});
  // The scripted provider adds "seen" to the map it receives. The other entries show what the
  // pipeline passed.
  EXPECT_EQ(invoker.received_hyperparameters[0], (em::JsonObject{{"dimensions", 8}, {"seen", true}}));
  EXPECT_EQ(invoker.received_hyperparameters[1], (em::JsonObject{{"seen", true}}));
  EXPECT_EQ(invoker.received_hyperparameters[2], (em::JsonObject{{"user", "u"}, {"seen", true}}));
  // The hook wrote into the call's copy, never into the defaults.
  EXPECT_EQ(invoker.default_hyperparameters(), (em::JsonObject{{"dimensions", 8}}));
}

// ---- fusion plans

TEST(EMPipeline, TuplesAreFlattenedSentInOneCallAndFusedBackInInputOrder) {
  ScriptedEMInvoker invoker(with_fuser(zschema::VectorFuserType::AVERAGE));
  const std::vector<Vector> vectors =
      embed_list(invoker, {std::string("t"), Parts{std::string("abcd"), image()}, image(), Parts{std::string("xy")}});
  ASSERT_EQ(invoker.received.size(), 1u);
  EXPECT_EQ(texts_of(invoker.received[0]),
            (std::vector<std::string>{"t", "abcd", "<attachment>", "<attachment>", "xy"}));
  // The scripted provider answers an image with {10, 1}, so the tuple of "abcd" and an image
  // averages to (4 + 10) / 2 = 7, and the one-member tuple keeps its 2.
  EXPECT_EQ(vectors, (std::vector<Vector>{{1, 1}, {7, 1}, {10, 1}, {2, 1}}));
  // One tuple item gives one fused vector, not a list.
  EXPECT_EQ(embed(invoker, Parts{std::string("ab"), std::string("abcdef")}), (Vector{4, 1}));
}

TEST(EMPipeline, BlueprintNamesThePositionsOfEachItem) {
  ScriptedEMInvoker fused(with_fuser(std::string("sum")));
  // Flattening gives each plain item one position and each tuple a list of positions. The empty
  // tuple takes none, so the image after it gets position 3, not 4.
  auto [flat, blueprint] =
      fused._prepare_vector_fusion({std::string("a"), Parts{std::string("b"), image()}, Parts{}, image()});
  EXPECT_EQ(flat.size(), 4u);
  const em::FusionBlueprint expected{std::size_t{0}, std::vector<std::size_t>{1, 2}, std::vector<std::size_t>{},
                                     std::size_t{3}};
  EXPECT_EQ(blueprint, expected);

  ScriptedEMInvoker plain;
  // Without a fuser the items pass through as they are, and an empty blueprint says that there is
  // nothing to fuse back.
  auto [same, empty] = plain._prepare_vector_fusion({std::string("a"), image()});
  EXPECT_EQ(same.size(), 2u);
  EXPECT_TRUE(empty.empty());
}

TEST(EMPipeline, WeightedFuserFromAMapWeighsMembersInOrder) {
  utils::AnyMap config{{"type", "average"}, {"weights", utils::ValueList{utils::Value(3), utils::Value(1)}}};
  // Kept for comparison: reading the type out of the map must not change the caller's copy.
  const utils::AnyMap original = config;
  ScriptedEMInvoker invoker(with_fuser(config));
  EXPECT_EQ(config, original);
  // {8,1} weighted 3 and {4,1} weighted 1: (24 + 4) / 4 = 7.
  EXPECT_EQ(embed(invoker, Parts{std::string("abcdefgh"), std::string("abcd")}), (Vector{7, 1}));
}

TEST(EMPipeline, FuserErrorsReachTheCallerUnchanged) {
  ScriptedEMInvoker invoker(with_fuser(zschema::VectorFuserType::SUM));
  // With a fuser present the empty tuple passes validation, so the refusal comes from the fusing
  // step.
  EXPECT_THROW(embed(invoker, Parts{}), exc::ZavodizodValueError);  // empty tuple: nothing to fuse
  // Two vectors for two members satisfy the count check, so the unequal lengths are left for the
  // fuser to find.
  invoker.answer = [](const std::vector<em::FormattedContent>&) { return std::vector<Vector>{{1, 2}, {1, 2, 3}}; };
  try {
    embed(invoker, Parts{std::string("a"), std::string("b")});
    FAIL() << "no error";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_STREQ(e.what(), "All vectors must have the same dimension. Provide vectors with equal dimensions and retry.");
  }
}

// ---- count mismatches

TEST(EMPipeline, AnAnswerWithAnotherVectorCountIsACodedError) {
  // answered is the number of vectors the provider returns, fused adds a fuser, and single sends
  // one text outside a list instead of two in a list.
  struct Case {
    const char* name;
    std::size_t answered;
    bool fused;
    bool single;
  };
  // The last row matters because a single result is taken out of the returned list, and here that
  // list is empty.
  for (const Case& c : {Case{"short", 1, false, false}, Case{"long", 3, false, false}, Case{"empty", 0, false, false},
                        Case{"short with fuser", 1, true, false}, Case{"empty for one item", 0, false, true}}) {
    SCOPED_TRACE(c.name);
    ScriptedEMInvoker invoker(c.fused ? with_fuser(zschema::VectorFuserType::SUM) : em::EMInvokerOptions{});
    // Captures the loop's case by reference, which holds because the invoker does not outlive the
    // iteration.
    invoker.answer = [&](const std::vector<em::FormattedContent>&) {
      return std::vector<Vector>(c.answered, Vector{1, 1});
    };
    try {
      if (c.single)
        embed(invoker, std::string("a"));
      else
        embed_list(invoker, {std::string("a"), std::string("b")});
      FAIL() << "no error";
    } catch (const exc::InvokerRuntimeError& e) {
      // Only the shared part of the message is checked, as the numbers in it differ from case to
      // case.
      EXPECT_NE(std::string(e.what()).find("vectors for"), std::string::npos) << e.what();
    }
  }
}

// ---- truncation

TEST(EMPipeline, TruncationCutsByCharactersOnTheConfiguredSide) {
  // max_length counts characters, not bytes. An empty log means that the text fits and nothing may
  // be logged.
  struct Case {
    std::int64_t max_length;
    std::optional<zschema::TruncateSide> side;
    std::string text;
    std::string expected;
    std::string log;
  };
  // The side names the end that is cut: RIGHT keeps the start, LEFT keeps the end, and no side
  // acts like RIGHT. The escaped text holds UTF-8 sequences of 2, 3 and 4 bytes, so a limit of 2
  // keeps 5 bytes. Counting bytes instead would split a sequence.
  const Case cases[] = {
      {4, std::nullopt, "abcdef", "abcd", "Truncating 6 characters, keeping the first 4 characters."},
      {1, zschema::TruncateSide::LEFT, "abc", "c", "Truncating 3 characters, keeping the last 1 characters."},
      {3, zschema::TruncateSide::RIGHT, "abc", "abc", ""},
      {2, zschema::TruncateSide::RIGHT, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC",
       "Truncating 3 characters, keeping the first 2 characters."},
      {1, zschema::TruncateSide::LEFT, "a\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80",
       "Truncating 2 characters, keeping the last 1 characters."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    em::EMInvokerOptions options;
    options.truncation_config = zschema::TruncationConfig(c.max_length, c.side);
    ScriptedEMInvoker invoker(options);
    LogCapture logs;
    EXPECT_EQ(invoker._truncate_string(c.text), c.expected);
    const auto lines = logs.messages("ScriptedEMInvoker", LogLevel::info);
    if (c.log.empty())
      EXPECT_TRUE(lines.empty());
    else
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
  }
}

TEST(EMPipeline, TruncationReachesTupleMembersButNotAttachments) {
  em::EMInvokerOptions options;
  // Only the limit is given, so the default side applies and the start of each text is kept.
  options.truncation_config = utils::AnyMap{{"max_length", 2}};
  ScriptedEMInvoker invoker(options);
  auto picture = image();
  const auto out = invoker._truncate_input({std::string("abcd"), Parts{std::string("xyz"), picture}, picture});
  EXPECT_EQ(std::get<std::string>(out[0]), "ab");
  const auto& parts = std::get<Parts>(out[1]);
  EXPECT_EQ(std::get<std::string>(parts[0]), "xy");
  // The attachment must come through as the very same object, inside a tuple as well as on its
  // own.
  EXPECT_EQ(std::get<zschema::AttachmentPtr>(parts[1]), picture);
  EXPECT_EQ(std::get<zschema::AttachmentPtr>(out[2]), picture);
}

// ---- validation

TEST(EMPipeline, ValidationRefusesBeforeAnyProviderCall) {
  // text_only selects an invoker that accepts no attachments, and fuser decides whether tuples are
  // allowed. The whole message is compared.
  struct Case {
    const char* name;
    bool text_only;
    bool fuser;
    std::vector<EMContent> content;
    std::string message;
  };
  auto pdf = qorv_test::attachment_of("application/pdf");
  // Some rows break two rules at once to pin the order: attachments on a text-only invoker, then
  // tuples without a fuser, then attachment types. An image inside a tuple escapes the first
  // check, which looks at top-level items, and is caught by the type check instead. The reported
  // type is a category: a PDF counts as a document, while "Image/PNG" keeps its capital letter and
  // so does not match.
  const std::vector<Case> cases = {
      {"attachments on a text-only invoker", true, false, {image("a.png"), std::string("t"), image("b.png")},
       "The 'TextOnlyEMInvoker' does not support attachments: [" + image("a.png")->repr() + ", " +
           image("b.png")->repr() + "]. Remove the attachments or use an invoker that supports them."},
      {"tuple without fuser", false, false, {Parts{std::string("a")}},
       "The 'ScriptedEMInvoker' does not support mixed modalities. Provide a vector fuser to embed mixed modality "
       "contents and retry."},
      {"attachments come before tuples", true, false, {image(), Parts{}},
       "The 'TextOnlyEMInvoker' does not support attachments: [" + image()->repr() +
           "]. Remove the attachments or use an invoker that supports them."},
      {"tuples come before types", false, false, {pdf, Parts{}},
       "The 'ScriptedEMInvoker' does not support mixed modalities. Provide a vector fuser to embed mixed modality "
       "contents and retry."},
      {"tuple member of an unsupported type", true, true, {Parts{std::string("a"), image()}},
       "Unsupported attachment type: image. Supported types: None. Use a supported attachment type and retry."},
      {"document on an image invoker", false, false, {pdf},
       "Unsupported attachment type: document. Supported types: image. Use a supported attachment type and retry."},
      {"type test is case-sensitive", false, false, {qorv_test::attachment_of("Image/PNG")},
       "Unsupported attachment type: Image. Supported types: image. Use a supported attachment type and retry."},
      {"font type", false, false, {qorv_test::attachment_of("font/woff")},
       "Unsupported attachment type: font. Supported types: image. Use a supported attachment type and retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedEMInvoker invoker(c.fuser ? with_fuser(zschema::VectorFuserType::SUM) : em::EMInvokerOptions{},
                              c.text_only ? text_only_em_info() : qorv_test::scripted_em_info());
    try {
      embed_list(invoker, c.content);
      FAIL() << "no error";
    } catch (const exc::ZavodizodValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Nothing was recorded, so the refusal came before the provider step.
    EXPECT_TRUE(invoker.received.empty());
  }
}

// ---- construction

TEST(EMInvokerConstruction, RetryConfigIsCopiedWithTheInvokersTranslatorLast) {
  qorv_core::RetryConfig shared;
  // One translator of the caller's own. Each invoker adds another to its copy, giving two; if the
  // configuration were shared, the second invoker would see three and the caller's list would
  // grow.
  shared.error_translators.push_back([](std::exception_ptr e) { return e; });
  em::EMInvokerOptions options;
  options.retry_config = shared;
  ScriptedEMInvoker first(options), second(options);
  EXPECT_EQ(shared.error_translators.size(), 1u);
  EXPECT_EQ(first.retry_config().error_translators.size(), 2u);
  EXPECT_EQ(second.retry_config().error_translators.size(), 2u);

  ScriptedEMInvoker defaults;
  // Without a configuration the timeout is 30 seconds with no retries, and the only translator is
  // the invoker's own.
  EXPECT_EQ(defaults.retry_config().timeout, 30.0);
  EXPECT_EQ(defaults.retry_config().max_retries, 0);
  EXPECT_EQ(defaults.retry_config().error_translators.size(), 1u);
}

TEST(EMInvokerConstruction, VectorFuserSettings) {
  EXPECT_EQ(ScriptedEMInvoker(with_fuser(zschema::VectorFuserType::SUM)).vector_fuser()->class_name(),
            "SumVectorFuser");
  EXPECT_EQ(ScriptedEMInvoker().vector_fuser(), nullptr);
  try {
    // The type is looked up while constructing, so a map with weights alone fails here, before any
    // call.
    ScriptedEMInvoker invoker(with_fuser(utils::AnyMap{{"weights", utils::ValueList{utils::Value(1)}}}));
    FAIL() << "no error";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_STREQ(e.what(), "Missing the 'type' key in the vector fuser configuration. Add the 'type' key and retry.");
  }
}

TEST(EMInvokerConstruction, ClientConfigOnAnInvokerWithoutClientManagementWarnsOnce) {
  LogCapture logs;
  em::EMInvokerOptions options;
  // An empty map still counts as a given setting, and that is enough to cause the warning.
  options.client_config = utils::AnyMap{};
  ScriptedEMInvoker invoker(options);
  EXPECT_EQ(logs.messages("ScriptedEMInvoker", LogLevel::warning),
            std::vector<std::string>{"client_config is not supported by 'ScriptedEMInvoker'. Ignoring client_config."});
  // The ignored setting leaves the default lifecycle in place.
  EXPECT_EQ(invoker.client_config()->lifecycle(), zschema::ClientLifecycle::EPHEMERAL);
  // Created without the setting, so the number of warnings must stay at one.
  ScriptedEMInvoker quiet;
  EXPECT_EQ(logs.messages("ScriptedEMInvoker", LogLevel::warning).size(), 1u);
}

// ---- span

class EMSpanTest : public ::testing::Test {
 protected:
  // Returns a marker for a missing attribute and another for one that is not text, so a failed
  // comparison shows which of the two happened.
  std::string text(const otel::SpanData& span, std::string_view key) {
    const auto* value = span.attribute(key);
    if (value == nullptr) return "<absent>";
    if (const auto* t = std::get_if<std::string>(value)) return *t;
    return "<other>";
  }
  qorv_test::RecordingTracing tracing_;
};

TEST_F(EMSpanTest, OneClientSpanWithTheCallersAttributesBesideTheFixedOnes) {
  ScriptedEMInvoker invoker;
  LogCapture logs;
  // Two keys collide with attributes the pipeline sets, and there the pipeline's values win. The
  // unrelated "team" is kept, and the empty list is left out of the span.
  embed(invoker, std::string("a"), std::nullopt,
        utils::AnyMap{{"team", "core"},
                      {"gen_ai.operation.name", "mine"},
                      {"gen_ai.request.model", "other"},
                      {"skipped", utils::ValueList{}}});
  const auto spans = tracing_.exporter().get_finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  // The span name is the operation followed by the model name.
  EXPECT_EQ(spans[0].name, "embeddings scripted-model");
  EXPECT_EQ(spans[0].kind, otel::SpanKind::CLIENT);
  EXPECT_EQ(text(spans[0], "team"), "core");
  EXPECT_EQ(text(spans[0], "gen_ai.operation.name"), "embeddings");
  EXPECT_EQ(text(spans[0], "gen_ai.provider.name"), "cohere");
  EXPECT_EQ(text(spans[0], "gen_ai.request.model"), "scripted-model");
  EXPECT_EQ(text(spans[0], "skipped"), "<absent>");
  EXPECT_EQ(logs.messages("ScriptedEMInvoker", LogLevel::info),
            std::vector<std::string>{"Invoking 'cohere/scripted-model'"});
  EXPECT_EQ(logs.messages("ScriptedEMInvoker", LogLevel::warning).size(), 1u);
}

TEST_F(EMSpanTest, FailuresNameTheirClassAndRefusalsStartNoSpan) {
  // The last argument leaves the model name unset, which shortens the span name to the operation
  // and omits the model attribute.
  ScriptedEMInvoker invoker(em::EMInvokerOptions{}, qorv_test::scripted_em_info(), std::nullopt);
  // The return type must be spelled out: a lambda that only throws would otherwise be deduced to
  // return void and would not fit answer.
  invoker.answer = [](const std::vector<em::FormattedContent>&) -> std::vector<Vector> {
    throw exc::ZavodizodValueError("bad");
  };
  EXPECT_THROW(embed(invoker, std::string("a")), exc::ZavodizodValueError);
  EXPECT_THROW(embed(invoker, Parts{}), exc::ZavodizodValueError);  // refused by validation
  const auto spans = tracing_.exporter().get_finished_spans();
  // Two calls failed but only one span exists. The first failed in the provider, within its span;
  // the second was refused before a span began.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].name, "embeddings");
  EXPECT_EQ(text(spans[0], "gen_ai.request.model"), "<absent>");
  EXPECT_EQ(text(spans[0], "error.type"), "ZavodizodValueError");
}

TEST_F(EMSpanTest, AnAttemptPastItsTimeoutRaisesTheTimeoutError) {
  em::EMInvokerOptions options;
  qorv_core::RetryConfig retry;
  // Ten milliseconds against the provider's five-second wait, so the timeout is sure to come first
  // and the test stays short.
  retry.timeout = 0.01;
  options.retry_config = retry;
  // Replaces the provider step itself, since answer is an ordinary function and could only block
  // instead of awaiting.
  struct Slow : ScriptedEMInvoker {
    using ScriptedEMInvoker::ScriptedEMInvoker;
    qorv_core::Task<std::vector<Vector>> _invoke(const std::vector<em::FormattedContent>&,
                                                 const em::JsonObject&) override {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
      // Waiting on the timer suspends the coroutine and frees its thread, which lets the timeout
      // fire. A blocking sleep would hold the thread for the full five seconds.
      co_await timer.async_wait(boost::asio::use_awaitable);
      co_return std::vector<Vector>{};
    }
  };
  Slow invoker(options);
  EXPECT_THROW(embed(invoker, std::string("a")), qorv_core::TimeoutError);
  const auto spans = tracing_.exporter().get_finished_spans();
  ASSERT_EQ(spans.size(), 1u);
  // The span is finished even though the attempt was cut off, and it names the timeout's class.
  EXPECT_EQ(text(spans[0], "error.type"), "TimeoutError");
}

}  // namespace

}  // namespace QORV_UNITY_ID
