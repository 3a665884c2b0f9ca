// The decision pipeline over a scripted provider: construction, input preparation and checks,
// the traced and retried call, and output assembly.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "dm_invoker/dm_test_support.hpp"
#include "dm_invoker/scripted_dm_invoker.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_core/net/errors.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "qorv_zavodizod/observability/otel/trace.hpp"
#include "qorv_zavodizod/schema/attachment/attachment.hpp"
#include "qorv_zavodizod/schema/attachment/uploaded_attachment.hpp"
#include "qorv_zavodizod/schema/attachment/url_attachment.hpp"
#include "support/recording_tracing.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace pipeline_test {

namespace dm = qorv_zavodizod::dm_invoker;
namespace exc = qorv_zavodizod::exceptions;
namespace otel = qorv_zavodizod::observability::otel;
namespace schema = qorv_zavodizod::schema;
namespace utils = qorv_zavodizod::utils;
namespace json = boost::json;
using qorv_core::testing::LogCapture;
using qorv_test::ScriptedDMInvoker;
using qorv_test::ScriptedDMStep;
using schema::DMQuestion;
using schema::DMQuestions;
using utils::AnyMap;
using utils::Value;

// The static is built on first use and lives until the program ends, so the reference stays valid
// for each invoker made from it. Its default temperature lets tests see whether class defaults
// were applied.
const dm::DMInvokerClassInfo& plain_info() {
  static const dm::DMInvokerClassInfo info = [] {
    auto i = qorv_test::scripted_dm_class_info();
    i.default_config = AnyMap{{"temperature", Value(0.0)}};
    return i;
  }();
  return info;
}

// Accepts inline images in the state only, as the provider invokers do.
const dm::DMInvokerClassInfo& image_state_info() {
  static const dm::DMInvokerClassInfo info = [] {
    auto i = qorv_test::scripted_dm_class_info();
    // Only the inline state set is filled. URL images, uploaded files and attachments in questions
    // stay unsupported, which the table of attachment cases below depends on.
    i.supported_state_attachments = {schema::AttachmentType::IMAGE};
    return i;
  }();
  return info;
}

// Passing nullopt gives a model without a name, a case that changes the span's name and its model
// attribute.
schema::ModelId model_id(std::optional<std::string> name = "m") {
  return schema::ModelId{schema::ModelProvider::OPENAI, std::move(name), std::nullopt};
}

// Builds an invoker through the factory, with an empty script. Tests push their steps before they
// call it, because an attempt without a step throws. Entries of builtin end up in the invoker's
// builtin config, below the call's hyperparameters.
std::shared_ptr<ScriptedDMInvoker> make(const dm::DMInvokerClassInfo& info = plain_info(),
                                        dm::DMInvokerOptions options = {}, json::object builtin = {},
                                        std::optional<std::string> name = "m") {
  return dm::make_dm_invoker<ScriptedDMInvoker>(info, model_id(std::move(name)), std::move(options),
                                                std::move(builtin));
}

// The scripted replies use the same name "q", so a test that changes one should change the other.
DMQuestions one_question() { return {{"q", DMQuestion::noul("Is it?")}}; }

// A step that succeeds at once: no error, no delay and no duration of its own.
ScriptedDMStep answered(json::value response) { return ScriptedDMStep{.response = std::move(response)}; }

// Drives one invocation to completion through the public path, so checks, tracing, retries and
// assembly all take part.
schema::DMOutput invoke(const std::shared_ptr<ScriptedDMInvoker>& invoker, schema::DMContent state,
                        DMQuestions questions, std::optional<AnyMap> hyperparameters = std::nullopt,
                        std::optional<AnyMap> trace_attributes = std::nullopt) {
  return qorv_test::invoke_dm(invoker, std::move(state), std::move(questions), std::move(hyperparameters),
                              std::move(trace_attributes));
}

using qorv_test::error_message;

// The extension stays "bin" for each MIME type, so cases that differ only in mime_type show what
// the MIME type alone decides.
schema::AttachmentPtr inline_file(std::string mime_type, std::string filename = "f.bin") {
  return schema::attachment::Attachment::create(
      {.data = "abc", .filename = std::move(filename), .mime_type = std::move(mime_type), .extension = "bin"});
}

Value as_value(schema::AttachmentPtr attachment) { return schema::attachment_value(std::move(attachment)); }

// Has the same MIME type as the accepted inline image, so a refusal can only come from its being a
// URL attachment.
Value url_image() {
  return as_value(std::make_shared<schema::attachment::URLAttachment>(schema::attachment::Attachment::Fields{
      .data = "", .filename = "a.png", .mime_type = "image/png", .extension = "png", .url = "https://x/a.png"}));
}

// Also a PNG, but held as an uploaded file. It is refused for that reason before its image type
// could count in its favour.
Value uploaded_image() {
  return as_value(std::make_shared<schema::attachment::UploadedAttachment>(
      "file-1", "openai",
      schema::attachment::Attachment::Fields{.data = "", .filename = "a.png", .mime_type = "image/png"}));
}

class DMPipelineTest : public ::testing::Test {
 protected:
  // Returns finished spans only, so tests read it after the invocation has returned or thrown.
  std::vector<otel::SpanData> spans() const { return tracing_.exporter().get_finished_spans(); }
  qorv_test::RecordingTracing tracing_;
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST_F(DMPipelineTest, EachInvokerOwnsItsRetryConfigEndingWithItsTranslator) {
  // One config is handed to two invokers. Each must add its own translator to a private copy: the
  // shared list stays at 1 entry, while each invoker holds 2. Appending to the shared list would
  // let the second invoker inherit the first one's translator.
  qorv_core::RetryConfig shared;
  int earlier_calls = 0;
  shared.error_translators.push_back([&earlier_calls](std::exception_ptr e) {
    ++earlier_calls;
    return e;
  });
  // Capture starts before construction because the beta notice is logged while the invoker is
  // made.
  LogCapture logs;
  auto first = make(plain_info(), {.retry_config = shared});
  auto second = make(plain_info(), {.retry_config = shared});

  EXPECT_EQ(shared.error_translators.size(), 1u);
  for (const auto& invoker : {first, second}) ASSERT_EQ(invoker->retry_config().error_translators.size(), 2u);
  // The caller's translator still runs first: it sees the raw failure.
  first->script.push_back({.error = std::make_exception_ptr(qorv_core::net::HttpStatusError(400, "Bad", {}, "{}"))});
  EXPECT_THROW(invoke(first, "s", one_question()), exc::BaseInvokerError);
  // The count of 1 shows that the caller's translator ran once for the single failure. The
  // BaseInvokerError expected above shows that the invoker's own translator then took over, since
  // the caller's returns the error as it came.
  EXPECT_EQ(earlier_calls, 1);

  const auto notices = logs.messages("ScriptedDMInvoker", qorv_core::LogLevel::info);
  const std::string notice =
      "The 'BaseDMInvoker' class is currently in beta and may be subject to changes in the future.\n"
      "Please exercise caution when using it in production environments.";
  // One notice for each of the two invokers, and the failed call in between adds no further one.
  EXPECT_EQ(std::count(notices.begin(), notices.end(), notice), 2);
}

TEST_F(DMPipelineTest, RetryTimeoutDefaultsOnlyWhenNoConfigIsGiven) {
  // The 30 second timeout belongs to the case where no config is given. An empty config counts as
  // given, so its timeout stays unset, and 12.5 is taken as it stands. Filling gaps in a given
  // config with 30 would break the second line.
  EXPECT_EQ(make()->retry_config().timeout, 30.0);
  EXPECT_EQ(make(plain_info(), {.retry_config = json::object{}})->retry_config().timeout, std::nullopt);
  EXPECT_EQ(make(plain_info(), {.retry_config = json::object{{"timeout", 12.5}}})->retry_config().timeout, 12.5);
}

TEST_F(DMPipelineTest, DefaultConfigIsTheClassDefaultOrTheGivenMap) {
  // A given map replaces the class default as a whole and is not merged with it: the empty map
  // leaves no temperature behind.
  EXPECT_EQ(make()->default_config(), (AnyMap{{"temperature", Value(0.0)}}));
  EXPECT_TRUE(make(plain_info(), {.default_hyperparameters = AnyMap{}})->default_config().empty());
}

TEST_F(DMPipelineTest, ClientConfigWithoutClientOwnershipWarns) {
  LogCapture logs;
  // A config on an invoker that does not manage a client is only warned about. Construction still
  // goes through.
  make(plain_info(), {.client_config = AnyMap{}});
  EXPECT_TRUE(logs.contains(
      "client_config lifecycle settings are not applied by 'ScriptedDMInvoker' because it does not use "
      "PersistentClientMixin."));
  // Without this the warning from the first invoker would still be in the capture and fail the
  // check below.
  logs.clear();
  make();
  EXPECT_FALSE(logs.contains("client_config lifecycle settings"));
}

// ---------------------------------------------------------------------------------------------
// Input preparation

TEST_F(DMPipelineTest, HyperparametersOverlayTheBuiltinConfig) {
  const std::string overlap_warning =
      "The following config keys will overwrite the builtin config: {'seed'}. Please note that this may alter the "
      "behavior defined during init time.";
  // "defaults" are set at construction and "call" is passed with the invocation. Absent and empty
  // mean different things in "call", hence the optional.
  struct Case {
    const char* name;
    std::optional<AnyMap> defaults;
    std::optional<AnyMap> call;
    AnyMap expected;
    bool warns;
  };
  // Each row starts from the builtin seed of 1. An empty call map is still a given map, so the
  // default seed of 2 is ignored and 1 remains. With no call map the defaults apply: seed 2
  // replaces 1, top 5 is added, and the warning names only 'seed'. In the last row the keys do not
  // overlap, so both survive and nothing is logged.
  const std::vector<Case> cases{
      {"empty call map ignores defaults", AnyMap{{"seed", Value(2)}}, AnyMap{}, AnyMap{{"seed", Value(1)}}, false},
      {"defaults when the call has none", AnyMap{{"seed", Value(2)}, {"top", Value(5)}}, std::nullopt,
       AnyMap{{"seed", Value(2)}, {"top", Value(5)}}, true},
      {"call wins over builtin", std::nullopt, AnyMap{{"seed", Value(3)}}, AnyMap{{"seed", Value(3)}}, true},
      {"disjoint keys", std::nullopt, AnyMap{{"top", Value(5)}}, AnyMap{{"seed", Value(1)}, {"top", Value(5)}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Where defaults are absent the class default holds a temperature. It does not show up in the
    // expected maps of those rows, because their call map takes its place.
    auto invoker = make(plain_info(), {.default_hyperparameters = c.defaults}, json::object{{"seed", 1}});
    invoker->script.push_back(answered(json::parse(R"({"answers": {"q": 0.5}})")));
    // Opened after construction, so only what the call itself logs is judged.
    LogCapture logs;
    invoke(invoker, "s", one_question(), c.call);
    // Reads the hyperparameters as the provider call saw them, after the overlay.
    EXPECT_EQ(invoker->received.at(0).hyperparameters, c.expected);
    EXPECT_EQ(logs.contains(overlap_warning), c.warns);
  }
}

TEST_F(DMPipelineTest, AttachmentsAreCheckedAgainstTheSetsOfTheirPlace) {
  // The type used in the checks is the part before the slash, so "audio/wav" counts as audio and
  // "font/woff2" as font. "png" has no slash and therefore no type at all.
  const auto audio = as_value(inline_file("audio/wav"));
  const auto image = as_value(inline_file("image/png"));
  const auto font = as_value(inline_file("font/woff2"));
  const auto no_slash = as_value(inline_file("png"));
  // The image sits inside the criteria list and not at the top of the question, so the check has
  // to walk into nested values to find it.
  const auto image_in_question = DMQuestions{{"q", DMQuestion::score("Rate it", Value(utils::ValueList{image}))}};
  struct Case {
    const char* name;
    const dm::DMInvokerClassInfo* info;
    Value state;
    DMQuestions questions;
    std::string expected;  // empty: accepted
  };
  // Only the first row is accepted. Where the place supports some types, the message lists them.
  // Where it supports none, the message shows the attachment's repr instead. The last row breaks
  // both rules at once, audio in the state and an image in the question, and the state's message
  // must win.
  const std::vector<Case> cases{
      {"image in state", &image_state_info(), AnyMap{{"x", Value(utils::ValueList{Value("t"), image})}},
       one_question(), ""},
      {"audio in state", &image_state_info(), audio, one_question(),
       "Unsupported attachment type in state content: audio. Supported types: image. Use a supported attachment type "
       "and retry."},
      {"unknown top-level type", &image_state_info(), font, one_question(),
       "Unsupported attachment type in state content: font. Supported types: image. Use a supported attachment type "
       "and retry."},
      {"URL image in state", &image_state_info(), url_image(), one_question(),
       "Unsupported URL attachment type in state content: image. Supported types: None. Use a supported URL "
       "attachment type and retry."},
      {"uploaded image", &image_state_info(), uploaded_image(), one_question(),
       "The 'ScriptedDMInvoker' does not support uploaded attachments in state content. Remove the uploaded "
       "attachments or use an invoker that supports them."},
      {"MIME type without slash", &image_state_info(), no_slash, one_question(),
       "Attachment MIME type must have a valid type/subtype: 'png'. Provide a valid MIME type such as 'image/png' "
       "and retry."},
      {"image nested in score criteria", &image_state_info(), "s", image_in_question,
       "The 'ScriptedDMInvoker' does not support attachments in question content: " +
           schema::attachment_from_value(image)->repr() +
           ". Remove the attachments or use an invoker that supports them."},
      {"state is checked before questions", &plain_info(), audio, image_in_question,
       "The 'ScriptedDMInvoker' does not support attachments in state content: " +
           schema::attachment_from_value(audio)->repr() +
           ". Remove the attachments or use an invoker that supports them."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = make(*c.info);
    // A reply is ready in each row, so a check that let a bad attachment through would show up as
    // "<no error>" and not as an exhausted script.
    invoker->script.push_back(answered(json::parse(R"({"answers": {"q": 0.5}})")));
    LogCapture logs;
    const std::string message = error_message([&] { invoke(invoker, c.state, c.questions); });
    if (c.expected.empty()) {
      EXPECT_EQ(message, "<no error>");
    } else {
      EXPECT_EQ(message, c.expected);
      // A refused input must never reach the provider call, nor be announced in the log as an
      // invocation.
      EXPECT_TRUE(invoker->received.empty());
      EXPECT_FALSE(logs.contains("Invoking "));
    }
  }
  // Eight rows ran but only one was accepted, so a single span shows that the seven refusals ended
  // before tracing began.
  EXPECT_TRUE(spans().size() == 1u);
}

// ---------------------------------------------------------------------------------------------
// The traced call

TEST_F(DMPipelineTest, EmptyQuestionsFailBeforeAnyLogOrSpan) {
  auto invoker = make();
  LogCapture logs;
  try {
    // The state holds a font attachment that plain_info does not support either. Getting the
    // message about questions shows that the empty set is refused before the state's attachments
    // are examined.
    invoke(invoker, as_value(inline_file("font/woff2")), {});
    FAIL() << "no error";
  } catch (const exc::ZavodizodValueError& e) {
    EXPECT_EQ(e.message(),
              "`questions` must contain at least one question. Provide at least one question and retry.");
  }
  EXPECT_FALSE(logs.contains("Invoking "));
  EXPECT_TRUE(spans().empty());
}

TEST_F(DMPipelineTest, SpanCarriesTraceAttributesProviderModelAndResponse) {
  auto invoker = make();
  // An input count of 0 is used on purpose: it must be recorded as a value and not taken for a
  // missing count.
  invoker->script.push_back(answered(json::parse(
      R"({"answers": {"q": 0.25}, "usage": [0, 7], "metadata": {"provider": "up", "is_byok": true, "x": 1}})")));
  LogCapture logs;
  // The caller's attributes are a mix. "team" is a plain string and is kept, "tags" is a list and
  // is dropped, and the two gen_ai keys clash with ones the pipeline sets itself, which must win.
  const auto output = invoke(invoker, "s", one_question(), std::nullopt,
                             AnyMap{{"team", Value("a")},
                                    {"tags", Value(utils::ValueList{Value("x")})},
                                    {"gen_ai.operation.name", Value("chat")},
                                    {"gen_ai.request.model", Value("other")}});

  ASSERT_EQ(output.answers.size(), 1u);
  EXPECT_EQ(std::get<schema::NoulAnswer>(output.answers[0].second).noul, 0.25);
  // The scripted step sets no duration, so this value was measured by the pipeline.
  ASSERT_TRUE(output.duration.has_value());
  EXPECT_GE(*output.duration, 0.0);
  // "x" has no span attribute of its own but still has to reach the caller in the metadata.
  EXPECT_EQ(output.metadata.at("x"), Value(1));
  EXPECT_TRUE(logs.contains("Invoking 'openai/m'"));

  const auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  const otel::SpanData& span = finished[0];
  EXPECT_EQ(span.name, "decisions m");
  EXPECT_EQ(span.kind, otel::SpanKind::CLIENT);
  // A missing attribute becomes false here, so the comparison fails with a readable message and no
  // null pointer is followed. The check for is_byok expects true, which this fallback cannot
  // satisfy.
  const auto attr = [&](std::string_view key) { return span.attribute(key) ? *span.attribute(key) : otel::AttributeValue(false); };
  EXPECT_EQ(attr("team"), otel::AttributeValue(std::string("a")));
  EXPECT_EQ(span.attribute("tags"), nullptr);
  EXPECT_EQ(attr("gen_ai.operation.name"), otel::AttributeValue(std::string("decisions")));
  EXPECT_EQ(attr("gen_ai.provider.name"), otel::AttributeValue(std::string("openai")));
  EXPECT_EQ(attr("gen_ai.request.model"), otel::AttributeValue(std::string("m")));
  EXPECT_EQ(attr("qorv.response.provider.name"), otel::AttributeValue(std::string("up")));
  EXPECT_EQ(attr("qorv.response.is_byok"), otel::AttributeValue(true));
  EXPECT_EQ(attr("gen_ai.usage.input_tokens"), otel::AttributeValue(std::int64_t{0}));
  EXPECT_EQ(attr("gen_ai.usage.output_tokens"), otel::AttributeValue(std::int64_t{7}));
}

TEST_F(DMPipelineTest, UnnamedModelAndProviderSetFieldsOfOtherTypes) {
  auto invoker = make(plain_info(), {}, {}, std::nullopt);
  // The metadata fields have types the span does not take: a number for the provider and the text
  // "true" for the flag. They must be left off without failing the call. The integer 1 is also a
  // valid probability, and the step brings its own duration.
  invoker->script.push_back(ScriptedDMStep{
      .response = json::parse(R"({"answers": {"q": 1}, "metadata": {"provider": 3, "is_byok": "true"}})"),
      .duration = 42.0});
  // With no model name to set, the pipeline has nothing to overwrite the caller's attribute with,
  // so "x" survives, unlike "other" in the test above.
  const auto output = invoke(invoker, "s", one_question(), std::nullopt, AnyMap{{"gen_ai.request.model", Value("x")}});
  // A duration set by the provider is kept and not replaced by the measured one.
  EXPECT_EQ(output.duration, 42.0);
  const auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].name, "decisions");
  EXPECT_EQ(*finished[0].attribute("gen_ai.request.model"), otel::AttributeValue(std::string("x")));
  EXPECT_EQ(finished[0].attribute("qorv.response.provider.name"), nullptr);
  EXPECT_EQ(finished[0].attribute("qorv.response.is_byok"), nullptr);
  // The response has no "usage", so the count is absent and not 0.
  EXPECT_EQ(finished[0].attribute("gen_ai.usage.input_tokens"), nullptr);
}

TEST_F(DMPipelineTest, RetryableFailuresAreRetriedInsideOneSpan) {
  // Two retries allow three attempts, exactly the number of steps in the script. The delays of
  // 0.001 without jitter keep the test quick and its waits fixed.
  qorv_core::RetryConfig retries;
  retries.max_retries = 2;
  retries.base_delay = 0.001;
  retries.max_delay = 0.001;
  retries.jitter = false;
  auto invoker = make(plain_info(), {.retry_config = retries});
  // Makes a new step for each failure. Status 429 is retried, while the 400 in other tests ends
  // the call at once.
  const auto rate_limited = [] {
    return ScriptedDMStep{.error = std::make_exception_ptr(qorv_core::net::HttpStatusError(429, "Too Many", {}, "{}"))};
  };
  invoker->script = {rate_limited(), rate_limited(), answered(json::parse(R"({"answers": {"q": 0.9}})"))};
  LogCapture logs;
  const auto output = invoke(invoker, "s", one_question());
  // Each attempt records its input, so 3 stands for two failures and one success.
  EXPECT_EQ(invoker->received.size(), 3u);
  // Capture began after construction, so the beta notice is not among these. The announcement
  // belongs to the whole call, and the retries must not repeat it.
  EXPECT_EQ(logs.messages("ScriptedDMInvoker", qorv_core::LogLevel::info).size(), 1u);  // "Invoking ..."
  // The span wraps the retry loop. One opened for each attempt would give 3.
  EXPECT_EQ(spans().size(), 1u);
  EXPECT_EQ(std::get<schema::NoulAnswer>(output.answers.at(0).second).noul, 0.9);
}

TEST_F(DMPipelineTest, ProviderFailureReachesTheCallerCodedAndMarksTheSpan) {
  auto invoker = make();
  invoker->script.push_back(
      {.error = std::make_exception_ptr(qorv_core::net::HttpStatusError(400, "Bad Request", {}, "{}"))});
  // Kept outside the handler so that the span can be compared with the class the caller really
  // received.
  std::string class_name;
  try {
    invoke(invoker, "s", one_question());
    FAIL() << "no error";
  } catch (const exc::BaseInvokerError& e) {
    class_name = e.class_name();
    EXPECT_EQ(e.invoker_class_name(), "ScriptedDMInvoker");
  }
  const auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  // The span must name the translated error and not the raw HttpStatusError thrown by the step.
  EXPECT_EQ(*finished[0].attribute("error.type"), otel::AttributeValue(class_name));
  EXPECT_EQ(finished[0].status.code, otel::StatusCode::ERROR);
  EXPECT_EQ(finished[0].attribute("gen_ai.usage.input_tokens"), nullptr);
}

TEST_F(DMPipelineTest, CancellationPassesUnchangedAndMarksTheSpan) {
  auto invoker = make();
  // The delay is long enough that the call is surely still waiting when the signal arrives.
  // Cancelling ends the wait, so the test does not take 30 seconds.
  invoker->script.push_back({.response = json::parse(R"({"answers": {"q": 0.5}})"), .delay = std::chrono::seconds(30)});
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  // The lambda has to stay a named variable. Its coroutine reads the captured invoker from the
  // lambda object, which must outlive it.
  auto call = [invoker]() -> qorv_core::Task<std::optional<schema::DMOutput>> {
    co_return co_await invoker->invoke("s", one_question());
  };
  // The slot ties the signal to this coroutine. Starting it before the emit is posted matters, as
  // a signal sent earlier would find nothing to cancel.
  auto future =
      boost::asio::co_spawn(io, call(), boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  // Runs once the invocation waits inside the provider call.
  boost::asio::post(io, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  // Nothing else drives the context, so it must run to its end before the future is read. Calling
  // get first would block for good.
  io.run();
  std::exception_ptr error;
  try {
    future.get();
  } catch (...) {
    // Stored as a pointer and not caught by type, because is_cancellation has to see the error
    // exactly as it came through the pipeline.
    error = std::current_exception();
  }
  ASSERT_TRUE(error);
  EXPECT_TRUE(qorv_core::is_cancellation(error));
  const auto finished = spans();
  ASSERT_EQ(finished.size(), 1u);
  // Cancellation still closes the span and gives it a fixed error name, though the error itself is
  // not translated.
  EXPECT_EQ(*finished[0].attribute("error.type"), otel::AttributeValue(std::string("CancelledError")));
}

// ---------------------------------------------------------------------------------------------
// Output assembly

TEST_F(DMPipelineTest, AssemblyFailuresBecomeOneParseError) {
  // "hooks" lists the assembly steps expected to have started, which shows where the assembly
  // stopped.
  struct Case {
    const char* name;
    json::value response;
    bool usage_fails;
    std::vector<std::string> hooks;
  };
  // A hook notes its name before it does its work, so the failing one is in the list. Without
  // "answers" the lookup throws, and 1.5 is refused by the answer record because a probability
  // ends at 1. In the last row the answers are fine and usage fails. No row gets as far as
  // metadata.
  const std::vector<Case> cases{
      {"answers missing", json::parse(R"({"usage": [1, 1]})"), false, {"answers"}},
      {"answer refused by its record", json::parse(R"({"answers": {"q": 1.5}})"), false, {"answers"}},
      {"usage fails after answers", json::parse(R"({"answers": {"q": 0.5}})"), true, {"answers", "usage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto invoker = make();
    if (c.usage_fails) invoker->usage_error = std::make_exception_ptr(qorv_core::ValueError("bad usage"));
    invoker->script.push_back(answered(c.response));
    qorv_test::expect_parse_error([&] { invoke(invoker, "s", one_question()); }, "ScriptedDMInvoker", "");
    EXPECT_EQ(invoker->hooks, c.hooks);
  }
}

TEST_F(DMPipelineTest, BaseFormattingPassesThePublicFormsOn) {
  auto invoker = make();
  // The names are out of alphabetical order on purpose: a map that sorted its keys would return a,
  // b, c and fail the check below.
  const DMQuestions questions{{"c", DMQuestion::noul("C?")}, {"a", DMQuestion::noul("A?")}, {"b", DMQuestion::noul("B?")}};
  const Value formatted = invoker->_format_questions(questions);
  ASSERT_TRUE(formatted.is_map());
  EXPECT_EQ(formatted.as_map().keys(), (std::vector<std::string>{"c", "a", "b"}));
  // The value holds the question object itself, so a provider that does not override the
  // formatting gets it unconverted.
  EXPECT_EQ(*formatted.as_map().at("a").get_object<DMQuestion>(), questions[1].second);
  // Formatting accepts an empty set. Refusing it is left to the invocation, as the test on empty
  // questions shows.
  EXPECT_TRUE(invoker->_format_questions({}).as_map().empty());
  const Value state = AnyMap{{"k", Value(1)}};
  EXPECT_EQ(invoker->_format_state(state), state);
}

}  // namespace pipeline_test

}  // namespace QORV_UNITY_ID
