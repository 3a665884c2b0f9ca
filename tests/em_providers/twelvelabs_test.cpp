/*
 * Runs the TwelveLabs embedding invoker against a local fake HTTP server and checks both the
 * vectors it returns and the requests it sends. Single texts, images and audio go to /embed, mixed
 * text and image tuples to /embed-v2, and videos through a task that is created, polled for its
 * status and then retrieved. Canned replies are built so that using the wrong segment or data
 * entry changes the resulting vector. The video tests also follow the invoker's count of pending
 * tasks through success, a timed-out attempt and a cancelled call. Other tests cover input and
 * settings that must be refused before a request goes out.
 */
#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "kit.hpp"
#include "qorv_core/exceptions.hpp"
#include "qorv_core/logging.hpp"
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

// /embed answers with the length of the text, or 7 for media, under the field the input asks for.
Reply embed_reply(const RecordedRequest& request) {
  // The first kind found decides the reply, whether it came as a plain field, an uploaded file or
  // a URL.
  for (const char* kind : {"text", "image", "audio"}) {
    // Negative means "kind not present". An empty text has length 0 and still counts as found.
    double value = -1;
    if (const auto* field = request.part(std::string(kind)))
      value = static_cast<double>(field->data.size());
    else if (request.part(std::string(kind) + "_file") || request.part(std::string(kind) + "_url"))
      value = 7;
    if (value < 0) continue;
    // The second segment is a decoy: the expected vectors match the first one, so picking or
    // averaging in [0, 0] would fail the test.
    return Reply::json({{"model_name", "marengo3.0"},
                        {std::string(kind) + "_embedding",
                         {{"segments", {{{"float", {value, 1}}}, {{"float", {0, 0}}}}}}}});
  }
  // A request with no recognised input gets a 400, so a wrongly named part surfaces as an error in
  // the call.
  return Reply::json({{"error", "no input"}}, 400);
}

// A finished task with four segments, of which two are usable: [1,2] and [3,4], averaging to
// [2,3]. Letting the clip in would give a first component of (9+1+3)/3, about 4.33, so a wrong
// filter shows up in the result.
json::value video_segments() {
  return json::parse(R"({"_id":"t1","status":"ready","video_embedding":{"segments":[
      {"embedding_scope":"clip","float":[9,9]},{"embedding_scope":"video","float":[1,2]},
      {"embedding_scope":"video"},{"embedding_scope":"video","float":[3,4]}]}})");
}

// GoogleTest builds a new fixture for each test, so routes and recorded requests start out empty
// every time.
class TwelveLabsTest : public ::testing::Test {
 protected:
  // Builds an invoker whose base URL points at the fake server. Settings passed in `base` are
  // kept, including its retry policy if it has one.
  std::shared_ptr<em::TwelveLabsEMInvoker> make(std::string model = "marengo3.0", em::EMInvokerOptions base = {}) {
    em::TwelveLabsEMInvoker::Options o;
    o.model_name = std::move(model);
    o.api_key = "tl-key";
    // The optional must hold a map before the set() calls below can go through it.
    o.model_kwargs = qorv_zavodizod::utils::AnyMap{};
    o.model_kwargs->set("base_url", server_.url("/v1.3"));
    o.model_kwargs->set("timeout", 5.0);
    // std::monostate means the caller chose no retry policy. Only then is the single-attempt one
    // filled in, so a test can bring its own, as the timeout test does.
    if (std::holds_alternative<std::monostate>(base.retry_config)) base.retry_config = no_retry();
    o.base = std::move(base);
    return em::TwelveLabsEMInvoker::create(std::move(o));
  }
  // Video input needs a fuser, because a video yields several segment vectors that must become
  // one; without it the invoker refuses the item.
  static em::EMInvokerOptions with_fuser() {
    em::EMInvokerOptions base;
    base.vector_fuser = std::string("average");
    return base;
  }
  // Adds a tiny polling interval to the given hyperparameters so the video tests do not wait
  // between status checks. A "wait_for_done_params" already in `more` is replaced.
  static json::object fast_poll(json::object more = {}) {
    more["wait_for_done_params"] = {{"sleep_interval", 0.001}};
    return more;
  }

  FakeServer server_;
};

// Four items make four /embed requests. "hello" gives 5, the two media items give 7, and the
// joined tuple gives 4 because the newline counts.
TEST_F(TwelveLabsTest, DirectRequestsPerItem) {
  server_.route("POST", "/v1.3/embed", qorv_test::Handler(embed_reply));
  auto invoker = make();
  const auto vectors =
      embed(*invoker, {std::string("hello"), file("image/png", "PNG"), url_file("https://x.test/a.mp3", "audio/mpeg"),
                       tuple({std::string("ab"), std::string("c")})},
            json::object{{"text_truncate", "end"}, {"video_embed_create_params", {{"x", 1}}}});
  // The text tuple is joined with a newline: "ab\nc".
  EXPECT_EQ(vectors, (std::vector<em::Vector>{{5, 1}, {7, 1}, {7, 1}, {4, 1}}));
  // Every request must carry the key, the model and "text_truncate". The video creation parameters
  // are held back, since none of these items is a video.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-api-key"), "tl-key");
    ASSERT_NE(r.part("model_name"), nullptr);
    EXPECT_EQ(r.part("model_name")->data, "marengo3.0");
    ASSERT_NE(r.part("text_truncate"), nullptr);
    EXPECT_EQ(r.part("video_embed_create_params"), nullptr);
  }
  // The two media requests are looked up by part name rather than by index, so the check does not
  // depend on arrival order.
  bool saw_file = false, saw_url = false;
  for (const auto& r : requests) {
    // The flag takes the result of the comparison, so a part with the wrong bytes or content type
    // leaves it false.
    if (const auto* p = r.part("image_file")) saw_file = p->data == "PNG" && p->content_type == "image/png";
    if (const auto* p = r.part("audio_url")) saw_url = p->data == "https://x.test/a.mp3";
  }
  EXPECT_TRUE(saw_file);
  EXPECT_TRUE(saw_url);
}

TEST_F(TwelveLabsTest, MixedTupleGoesAsOneMultiInputRequest) {
  // Two data entries are returned, and the expected result uses only the first; the [9] must be
  // ignored.
  server_.route("POST", "/v1.3/embed-v2", Reply::json({{"data", {{{"embedding", {0.5, 1}}}, {{"embedding", {9}}}}}}));
  auto invoker = make();
  const auto vectors =
      embed(*invoker,
            {tuple({std::string("a"), file("image/png", "PNG"), std::string("b"), url_file("https://x.test/i.png", "image/png")})},
            fast_poll({{"opt", true}}));
  EXPECT_EQ(vectors, (std::vector<em::Vector>{{0.5, 1}}));
  // Texts are joined with a newline and media keep their order. "UE5H" is "PNG" in base64, while
  // the remote image goes by URL without being downloaded. "opt" lands at the top level, and the
  // polling settings added by fast_poll must not appear in the body.
  EXPECT_EQ(server_.requests().at(0).json(), json::parse(R"({"input_type":"multi_input","model_name":"marengo3.0",
      "multi_input":{"input_text":"a\nb","media_sources":[{"media_type":"image","base64_string":"UE5H"},
      {"media_type":"image","url":"https://x.test/i.png"}]},"opt":true})"));
  EXPECT_EQ(server_.requests().at(0).header("Content-Type"), "application/json");
  // Audio has no place in a mixed item; other models refuse tuples without a fuser.
  EXPECT_THROW(embed(*invoker, {tuple({std::string("a"), file("audio/wav")})}), exc::ZavodizodValueError);
  // The name differs from the accepted model only in its capital M, so the model check is
  // case-sensitive.
  EXPECT_THROW(embed(*make("Marengo3.0"), {tuple({std::string("a"), file("image/png")})}), exc::ZavodizodValueError);
  // Still one request: both refusals above happened before sending.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Covers three ways a 200 reply can lack a vector: an empty segment list, no segment list at all,
// and an empty data array.
TEST_F(TwelveLabsTest, RepliesWithoutAVectorFailWithTheProvidersWording) {
  // Listed replies are handed out one per request, so their order must match the first two cases
  // below: audio, then text.
  server_.route("POST", "/v1.3/embed",
                std::vector<Reply>{Reply::json({{"audio_embedding", {{"segments", json::array{}}}}}),
                                   Reply::json({{"text_embedding", json::object{}}})});
  server_.route("POST", "/v1.3/embed-v2", Reply::json({{"data", json::array{}}}));
  struct Case {
    const char* name;
    em::EMContent content;
    const char* message;
  };
  // The wording mentions video even for audio and text. It is compared exactly, so a changed
  // message fails here.
  const std::vector<Case> cases{
      {"audio without segments", file("audio/wav"), "The video embedding request failed. Check the video input and retry."},
      {"text without segments", std::string("a"), "The video embedding request failed. Check the video input and retry."},
      {"mixed item without data", tuple({std::string("a"), file("image/png")}),
       "The embedding request failed. Check the input and retry."},
  };
  // Each case gets a new invoker but they share the fixture's server, which is what moves the
  // reply list forward from case to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      embed(*make(), {c.content});
      ADD_FAILURE() << "no error";
    } catch (const exc::ZavodizodRuntimeError& e) {
      EXPECT_EQ(e.message().value_or(""), c.message);
    }
  }
  // A hyperparameter repeating a fixed argument fails before sending.
  EXPECT_THROW(embed(*make(), {std::string("a")}, json::object{{"model_name", "x"}}), exc::BaseInvokerError);
  // One request per case; the call with the repeated "model_name" added none.
  EXPECT_EQ(server_.requests().size(), 3u);
}

// Follows a video through its whole life: create the task, poll "processing", poll "ready", then
// retrieve the segments. That makes exactly four requests, in that order.
TEST_F(TwelveLabsTest, VideoTaskPolledToSuccess) {
  server_.route("POST", "/v1.3/embed/tasks", Reply::json({{"_id", "t1"}}));
  server_.route("GET", "/v1.3/embed/tasks/t1/status",
                std::vector<Reply>{Reply::json({{"_id", "t1"}, {"status", "processing"}}),
                                   Reply::json({{"_id", "t1"}, {"status", "ready"}})});
  server_.route("GET", "/v1.3/embed/tasks/t1", Reply::json(video_segments()));
  auto invoker = make("marengo3.0", with_fuser());
  // Declared before the call so the task's log lines are captured.
  qorv_core::testing::LogCapture logs;
  const auto vectors = embed(*invoker, {file("video/mp4", "MP4")},
                             fast_poll({{"video_embed_retrieve_params", {{"embedding_option", {"visual", "audio"}}}},
                                        {"video_embed_create_params", {{"video_start_offset_sec", 0}}}}));
  // The two "video" segments with vectors are averaged; the clip and the empty one are skipped.
  EXPECT_EQ(vectors, (std::vector<em::Vector>{{2, 3}}));
  // Indexes can be used here because each step needs the reply of the one before it, so the order
  // is fixed.
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 4u);
  const auto& create = requests[0];
  EXPECT_EQ(create.part("model_name")->data, "marengo3.0");
  EXPECT_EQ(create.part("video_file")->data, "MP4");
  // Creation parameters are flattened into form parts of their own, with the number 0 written as
  // text.
  EXPECT_EQ(create.part("video_start_offset_sec")->data, "0");
  // The scope is sent as two parts with the same name, so they are counted; part() alone would not
  // show the repetition.
  std::size_t scopes = 0;
  for (const auto& p : create.parts) scopes += p.name == "video_embedding_scope";
  EXPECT_EQ(scopes, 2u);
  // An array in the retrieve parameters becomes a repeated query key, one per element.
  EXPECT_EQ(requests[3].target, "/v1.3/embed/tasks/t1?embedding_option=visual&embedding_option=audio");
  // A completed task must be dropped from the pending ones.
  EXPECT_EQ(invoker->pending_video_tasks(), 0u);
  // Other info messages of the invoker are filtered out by prefix, leaving one line for the
  // creation, one per poll and one for the completion.
  std::vector<std::string> task_lines;
  for (const auto& m : logs.messages("TwelveLabsEMInvoker", qorv_core::LogLevel::info))
    if (m.starts_with("Video embedding task")) task_lines.push_back(m);
  EXPECT_EQ(task_lines, (std::vector<std::string>{"Video embedding task created with ID: t1",
                                                  "Video embedding task status: processing for task: t1",
                                                  "Video embedding task status: ready for task: t1",
                                                  "Video embedding task completed with ID: t1"}));
}

TEST_F(TwelveLabsTest, VideoTaskFailureAndRefusals) {
  server_.route("POST", "/v1.3/embed/tasks", Reply::json({{"_id", "t9"}}));
  // "failed" ends the wait at the first poll, which leaves two requests: the creation and one
  // status check.
  server_.route("GET", "/v1.3/embed/tasks/t9/status", Reply::json({{"_id", "t9"}, {"status", "failed"}}));
  try {
    embed(*make("marengo3.0", with_fuser()), {url_file("https://x.test/v.mp4", "video/mp4")}, fast_poll());
    FAIL() << "no error";
  } catch (const exc::ZavodizodRuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Video embedding task failed with ID: t9"), std::string::npos);
  }
  // A remote video is passed on by URL in "video_url" rather than uploaded as "video_file".
  EXPECT_EQ(server_.requests().at(0).part("video_url")->data, "https://x.test/v.mp4");
  EXPECT_EQ(server_.requests().size(), 2u);  // no retrieval
  // No fuser, or a create parameter that repeats a fixed one: nothing is sent.
  EXPECT_THROW(embed(*make(), {file("video/mp4")}, fast_poll()), exc::ZavodizodValueError);
  // The scope is already set by the invoker, so giving it again is an error and does not override
  // the fixed value.
  EXPECT_THROW(embed(*make("marengo3.0", with_fuser()), {file("video/mp4")},
                     fast_poll({{"video_embed_create_params", {{"video_embedding_scope", "clip"}}}})),
               exc::BaseInvokerError);
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(TwelveLabsTest, TimedOutWaitIsResumedByTheRetryWithoutANewTask) {
  // The first attempt times out while the task is processing; the retry polls the same task.
  std::atomic<int> polls{0};
  server_.route("POST", "/v1.3/embed/tasks", Reply::json({{"_id", "t2"}}));
  server_.route("GET", "/v1.3/embed/tasks/t2/status", qorv_test::Handler([&](const RecordedRequest&) {
                  // The stalled reply never completes, so the attempt can end only through its
                  // timeout.
                  if (++polls == 1) return Reply::json({{"status", "processing"}}).stall();
                  return Reply::json({{"status", "ready"}});
                }));
  server_.route("GET", "/v1.3/embed/tasks/t2", Reply::json(video_segments()));
  em::EMInvokerOptions base = with_fuser();
  qorv_core::RetryConfig retry;
  // One retry means two attempts, just enough for one timeout and one success.
  retry.max_retries = 1;
  retry.base_delay = 0.001;
  retry.max_delay = 0.001;
  retry.jitter = false;
  // Short enough to keep the test quick, yet it must leave room for creating the task and, on the
  // retry, for polling and retrieving it.
  retry.timeout = 0.3;
  base.retry_config = retry;
  auto invoker = make("marengo3.0", std::move(base));
  // The result equals that of an uninterrupted run, so the timeout loses nothing.
  EXPECT_EQ(embed(*invoker, {file("video/mp4", "MP4")}, fast_poll()), (std::vector<em::Vector>{{2, 3}}));
  std::size_t creates = 0;
  // The full path is compared, so status and retrieval requests, which have longer paths, are not
  // counted as creations.
  for (const auto& r : server_.requests()) creates += r.path == "/v1.3/embed/tasks";
  EXPECT_EQ(creates, 1u);
  EXPECT_EQ(invoker->pending_video_tasks(), 0u);
}

TEST_F(TwelveLabsTest, CancelledWaitEndsTheCall) {
  server_.route("POST", "/v1.3/embed/tasks", Reply::json({{"_id", "t3"}}));
  // The task never leaves "processing", so nothing but the cancellation can end the polling.
  server_.route("GET", "/v1.3/embed/tasks/t3/status", Reply::json({{"status", "processing"}}));
  auto invoker = make("marengo3.0", with_fuser());
  // The call runs on an io_context of its own instead of through embed(), so the test can step it
  // by hand and cancel in the middle.
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool done = false;
  // The single-item form of invoke() yields one vector. Binding the slot to the completion handler
  // is what lets `cancel` reach the running coroutine.
  boost::asio::co_spawn(io, invoker->invoke(em::EMContent(file("video/mp4")), fast_poll()),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, em::Vector) {
                          failure = e;
                          done = true;
                        }));
  // Cancel once the task has been polled a few times.
  while (!done) {
    // Handlers run one at a time so the request count can be checked between steps. The third
    // request is the second poll, after the creation and the first poll.
    io.run_one();
    if (server_.requests().size() >= 3) cancel.emit(boost::asio::cancellation_type::terminal);
  }
  EXPECT_TRUE(failure);
  // Unlike a finished task, the cancelled one stays pending, since no final status was seen for
  // it.
  EXPECT_EQ(invoker->pending_video_tasks(), 1u);
}

TEST_F(TwelveLabsTest, KeyAndClientSettings) {
  // Keeps a key set in the surrounding environment from satisfying the first create() call.
  qorv_test::EnvGuard env("TWELVELABS_API_KEY", "");
  em::TwelveLabsEMInvoker::Options o;
  o.model_name = "marengo3.0";
  EXPECT_THROW(em::TwelveLabsEMInvoker::create(o), exc::ZavodizodValueError);
  o.api_key = "k";
  o.model_kwargs = qorv_zavodizod::utils::AnyMap{};
  // The key has its own option, so repeating it among the client arguments is a TypeError even
  // though a valid key is present.
  o.model_kwargs->set("api_key", "other");
  EXPECT_THROW(em::TwelveLabsEMInvoker::create(o), qorv_core::TypeError);
  // The builder takes "provider/model". The model part also matters for mix_modalities(), which
  // must be true for marengo3.0, the model that accepts mixed tuples.
  auto built = em::build_em_invoker("twelvelabs/marengo3.0", qorv_zavodizod::utils::Value(std::string("k")));
  EXPECT_EQ(built->class_name(), "TwelveLabsEMInvoker");
  EXPECT_TRUE(built->mix_modalities());
}

}  // namespace

}  // namespace QORV_UNITY_ID
