/*
 * Runs the batch, file, data store and skill operations against an in-process invoker and checks
 * their results, error texts and log entries. A batch `invoke` submits a job, polls its status
 * with a wait between queries, and retrieves the results once the job is finished; ScriptedBatch
 * supplies the statuses and counts the calls. The plain base classes refuse the provider
 * operations, and derived classes replace single `do_` hooks to get past that. Each namespace
 * object is built on a FakeInvoker, whose name, logger and retry settings show up in the outcome,
 * so a test adjusts the retry settings before it starts the operation.
 */
#include <deque>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/lm_invoker/operations/batch_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/skill_operations.hpp"
#include "fake_invoker.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace ops = qorv_zavodizod::lm_invoker::operations;
namespace exc = qorv_zavodizod::exceptions;
using qorv_core::Task;
using qorv_zavodizod::schema::BatchStatus;
using qorv_zavodizod::schema::LMOutput;

namespace {

using ops_test::capture;
using ops_test::FakeInvoker;

// Provider namespace with a scripted status sequence.
class ScriptedBatch : public ops::BatchOperations {
 public:
  using BatchOperations::BatchOperations;
  // Appears as the bracketed prefix of errors raised by `invoke`, while the log entry goes under
  // the invoker's name.
  std::string_view class_name() const override { return "ScriptedBatchOperations"; }

  Task<std::string> do_create(ops::BatchRequests requests, std::optional<boost::json::object>) override {
    // Counted before the scripted error is thrown, so failed submissions count too. The count also
    // forms the job id: the first submission gives "b1", the second "b2".
    ++creates;
    submitted = requests.size();
    if (create_error) std::rethrow_exception(create_error);
    co_return "b" + std::to_string(creates);
  }
  Task<BatchStatus> do_status(std::string) override {
    ++queries;
    // Once the script runs out the job stays in progress for good, so only a timeout, a
    // cancellation or the iteration cap ends the polling.
    if (statuses.empty()) co_return BatchStatus::IN_PROGRESS;
    BatchStatus s = statuses.front();
    statuses.pop_front();
    co_return s;
  }
  Task<ops::BatchResults> do_retrieve(std::string batch_id, boost::json::object) override {
    ops::BatchResults results;
    // The batch id becomes the result key, which lets a test see which job the results were
    // retrieved for.
    results[batch_id] = LMOutput{};
    co_return results;
  }

  // Consumed front to back and not reset between retry attempts, so a second attempt goes on where
  // the first one stopped.
  std::deque<BatchStatus> statuses;
  std::exception_ptr create_error;
  int creates = 0;
  int queries = 0;
  std::size_t submitted = 0;
};

}  // namespace

TEST(BatchInvoke, FinishesAfterPollingAndReturnsRetrievedResults) {
  FakeInvoker invoker;
  ScriptedBatch batch(invoker);
  // Two unfinished states and then the final one make three queries. The interval of 0.0 keeps the
  // polling from slowing the test.
  batch.statuses = {BatchStatus::IN_PROGRESS, BatchStatus::IN_PROGRESS, BatchStatus::FINISHED};
  auto results = qorv_test::run_task([&] { return batch.invoke({{"r1", std::string("hi")}}, std::nullopt, 0.0); });
  EXPECT_EQ(batch.queries, 3);
  EXPECT_EQ(batch.creates, 1);
  EXPECT_EQ(batch.submitted, 1u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results.contains("b1"));
}

TEST(BatchInvoke, TimeoutPassesUnresolvedAndUnlogged) {
  FakeInvoker invoker;
  // The attempt may last 50 ms and the poll interval is 10 ms. With no scripted status the job
  // never finishes, so the timeout has to strike, after more than one query.
  invoker.retry_.timeout = 0.05;
  ScriptedBatch batch(invoker);
  qorv_core::testing::LogCapture logs;
  EXPECT_THROW(qorv_test::run_task([&] { return batch.invoke({}, std::nullopt, 0.01); }), qorv_core::TimeoutError);
  // The timeout leaves `invoke` as it is, without the failure entry that other errors get.
  EXPECT_FALSE(logs.contains("LM batch invocation failed"));
  EXPECT_GT(batch.queries, 1);
}

TEST(BatchInvoke, CancellationDuringWaitPassesUnchanged) {
  FakeInvoker invoker;
  ScriptedBatch batch(invoker);
  qorv_core::testing::LogCapture logs;
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  // The interval of 10 seconds is far longer than the 20 ms until the signal, so the cancellation
  // arrives during the wait after the first query. Binding the slot to the completion token is
  // what connects the signal to the spawned coroutine.
  auto future = boost::asio::co_spawn(io, batch.invoke({}, std::nullopt, 10.0),
                                      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(20));
  timer.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
  // Returns when no work is left, so the future already holds its outcome and `get` does not
  // block. Calling `get` first would hang, since this thread is the one that runs the context.
  io.run();
  try {
    future.get();
    FAIL() << "no error";
  } catch (...) {
    // The concrete exception type is left open; it only has to be recognized as a cancellation.
    EXPECT_TRUE(qorv_core::is_cancellation(std::current_exception()));
  }
  // Exactly one query shows that polling did not resume after the signal.
  EXPECT_EQ(batch.queries, 1);
  EXPECT_FALSE(logs.contains("LM batch invocation failed"));
}

TEST(BatchInvoke, EndingStatusAndIterationCapFailWithTheirMessages) {
  struct Case {
    std::deque<BatchStatus> statuses;
    std::optional<long long> max_iterations;
    std::string message;
    int queries;
  };
  auto ended = [](std::string repr) {
    return "Batch 'b1' ended with status: " + repr + ". Submit the batch again and retry.";
  };
  auto capped = [](int limit) {
    return "Batch 'b1' reached the maximum number of iterations: " + std::to_string(limit) +
           ". Increase the maximum iterations or check the batch status later.";
  };
  // IN_PROGRESS then FAILED takes two queries, while a job that is already canceling, expired or
  // unknown ends after one. The cap counts status queries: with no scripted status a cap of 3
  // gives three queries, and a cap of 0 gives none although the job was submitted. An ending
  // status under a cap of 5 is still reported as that status.
  const std::vector<Case> cases = {
      {{BatchStatus::IN_PROGRESS, BatchStatus::FAILED}, std::nullopt, ended("<BatchStatus.FAILED: 'failed'>"), 2},
      {{BatchStatus::CANCELING}, std::nullopt, ended("<BatchStatus.CANCELING: 'canceling'>"), 1},
      {{BatchStatus::EXPIRED}, 5, ended("<BatchStatus.EXPIRED: 'expired'>"), 1},
      {{BatchStatus::UNKNOWN}, std::nullopt, ended("<BatchStatus.UNKNOWN: 'unknown'>"), 1},
      {{}, 3, capped(3), 3},
      {{}, 0, capped(0), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    FakeInvoker invoker;  // 30 s per-attempt timeout: the failure must not wait for it
    ScriptedBatch batch(invoker);
    // Copied rather than moved, because the case is const and the script is used up during
    // polling.
    batch.statuses = c.statuses;
    qorv_core::testing::LogCapture logs;
    auto error = capture<exc::InvokerRuntimeError>(
        [&] { qorv_test::run_task([&] { return batch.invoke({}, std::nullopt, 0.0, c.max_iterations); }); });
    EXPECT_EQ(std::string(error.what()), "[ScriptedBatchOperations] " + c.message);
    EXPECT_EQ(batch.queries, c.queries);
    EXPECT_EQ(batch.creates, 1);
    // Filtering by logger name and level shows that the failure is logged once, under the
    // invoker's logger and not under the batch class.
    auto errors = logs.messages("OpenAILMInvoker", qorv_core::LogLevel::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "LM batch invocation failed:\n" + error.verbose());
  }
}

TEST(BatchInvoke, FirstStatusFinishedQueriesOnceAndReturnsRetrieveResult) {
  FakeInvoker invoker;
  ScriptedBatch batch(invoker);
  batch.statuses = {BatchStatus::FINISHED};
  // A long interval: a wait here would hold the test for a minute.
  auto results = qorv_test::run_task([&] { return batch.invoke({}, std::nullopt, 60.0); });
  EXPECT_EQ(batch.queries, 1);
  EXPECT_EQ(batch.submitted, 0u);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results.contains("b1"));
}

TEST(BatchInvoke, EachRetryAttemptSubmitsANewJob) {
  FakeInvoker invoker;
  // One retry on top of the first attempt makes two attempts. Zero delay without jitter keeps the
  // test fast, and the predicate accepts every exception, so the failed job counts as retryable.
  invoker.retry_.max_retries = 1;
  invoker.retry_.base_delay = 0.0;
  invoker.retry_.jitter = false;
  invoker.retry_.retry_on_exceptions = {[](const std::exception_ptr&) { return true; }};
  ScriptedBatch batch(invoker);
  // FAILED ends job "b1" and with it the first attempt. The second attempt submits "b2" and reads
  // FINISHED, so the results carry the key "b2".
  batch.statuses = {BatchStatus::FAILED, BatchStatus::FINISHED};
  auto results = qorv_test::run_task([&] { return batch.invoke({}, std::nullopt, 0.0); });
  EXPECT_EQ(batch.creates, 2);
  EXPECT_TRUE(results.contains("b2"));
}

TEST(BatchInvoke, BaseNamespaceRefusesThroughInvokeWithLogAndDirectlyWithout) {
  FakeInvoker invoker("BedrockLMInvoker");
  // The base class used directly, without provider hooks, so submission itself is refused and no
  // polling starts.
  ops::BatchOperations batch(invoker);
  qorv_core::testing::LogCapture logs;
  auto refusal = capture<exc::OperationUnsupportedError>(
      [&] { qorv_test::run_task([&] { return batch.invoke({}); }); });
  EXPECT_EQ(std::string(refusal.what()),
            "[BedrockLMInvoker] 'BedrockLMInvoker' does not support `batch.create()`. Use a provider that supports "
            "it and retry.");
  EXPECT_TRUE(logs.contains("LM batch invocation failed:\n" + refusal.verbose()));

  // Empties the capture, so that the final check sees only what the direct `cancel` call writes.
  logs.clear();
  auto cancel = capture<exc::OperationUnsupportedError>(
      [&] { qorv_test::run_task([&] { return batch.cancel("b1"); }); });
  EXPECT_NE(std::string(cancel.what()).find("'BedrockLMInvoker' does not support `batch.cancel()`."),
            std::string::npos);
  EXPECT_TRUE(logs.messages().empty());
}

TEST(BatchInvoke, ProviderFailureDuringSubmissionIsClassifiedAndLogged) {
  // Neither is an invoker error, so both are classified.
  for (auto failure : {std::make_exception_ptr(std::runtime_error("socket closed")),
                       std::make_exception_ptr(exc::ZavodizodValueError("bad request"))}) {
    FakeInvoker invoker;
    ScriptedBatch batch(invoker);
    // Thrown from `do_create`, before there is a job to poll, which is why the query count stays
    // at zero.
    batch.create_error = failure;
    qorv_core::testing::LogCapture logs;
    try {
      qorv_test::run_task([&] { return batch.invoke({}); });
      FAIL() << "no error";
    } catch (const exc::BaseInvokerError& e) {
      // The classified error keeps the original one as its cause, so the provider's own failure is
      // not lost.
      EXPECT_TRUE(e.cause());
      EXPECT_TRUE(logs.contains("LM batch invocation failed:\n" + e.verbose()));
    }
    EXPECT_EQ(batch.queries, 0);
  }
}

TEST(BatchInvoke, UnknownProviderStateMapsToUnknownWithWarning) {
  FakeInvoker invoker;
  ops::BatchOperations batch(invoker);
  qorv_core::testing::LogCapture logs;
  ops::BatchStatusMap table{{"done", BatchStatus::FINISHED}};
  // A state found in the table maps without fuss; one that is missing gives UNKNOWN and a warning
  // that quotes it, not an exception.
  EXPECT_EQ(batch._map_batch_status("done", table), BatchStatus::FINISHED);
  EXPECT_EQ(batch._map_batch_status("weird", table), BatchStatus::UNKNOWN);
  EXPECT_TRUE(logs.contains("Found unknown processing status: 'weird'. Assigning 'BatchStatus.UNKNOWN'."));
}

namespace {

// Overrides the upload hook alone, so the other file operations keep the refusal of the base
// class.
class UploadOnlyFiles : public ops::FileOperations {
 public:
  using FileOperations::FileOperations;
  std::string_view class_name() const override { return "ProviderFileOperations"; }
  // Must be set before `upload` is called, since rethrowing a null pointer is undefined behaviour.
  std::exception_ptr failure;

 protected:
  Task<ops::UploadedAttachmentPtr> do_upload(qorv_zavodizod::schema::attachment::AttachmentPtr) override {
    std::rethrow_exception(failure);
    // Never reached, but its presence makes the function a coroutine. Without it the exception
    // would be thrown by the plain call instead of from inside the coroutine body.
    co_return nullptr;
  }
};

}  // namespace

TEST(FileOperationsWrapping, ProviderFailuresWrappedRefusalsAndOwnErrorsPass) {
  FakeInvoker invoker("AnthropicLMInvoker");
  UploadOnlyFiles files(invoker);
  files.failure = std::make_exception_ptr(std::runtime_error("client broke"));
  auto wrapped = capture<exc::FileOperationError>(
      [&] { qorv_test::run_task([&] { return files.upload(nullptr); }); });
  // The error names the file namespace's class, not the invoker it was built on.
  EXPECT_EQ(wrapped.invoker_class_name(), "ProviderFileOperations");
  EXPECT_NE(std::string(wrapped.what()).find("Failed to execute `file.upload()`. Retry, and if it keeps failing, "
                                             "report the issue with the error code."),
            std::string::npos);
  EXPECT_TRUE(wrapped.cause());

  // A refusal raised inside the hook reaches the caller as a FileOperationError, unlike the
  // refusal of `download` below, which has no override and arrives as OperationUnsupportedError.
  files.failure = std::make_exception_ptr(exc::OperationUnsupportedError());
  EXPECT_THROW(qorv_test::run_task([&] { return files.upload(nullptr); }), exc::FileOperationError);

  // An error that already is a FileOperationError has to keep its own text, so that the caller
  // sees "own".
  files.failure = std::make_exception_ptr(exc::FileOperationError(exc::InvokerErrorArgs{.message = "own"}));
  auto own = capture<exc::FileOperationError>([&] { qorv_test::run_task([&] { return files.upload(nullptr); }); });
  EXPECT_NE(std::string(own.what()).find("own"), std::string::npos);

  auto refusal = capture<exc::OperationUnsupportedError>(
      [&] { qorv_test::run_task([&] { return files.download("f1"); }); });
  EXPECT_NE(std::string(refusal.what()).find("'AnthropicLMInvoker' does not support `file.download()`."),
            std::string::npos);

  ops::DataStoreOperations stores(invoker);
  EXPECT_THROW(qorv_test::run_task([&] { return stores.create(); }), exc::OperationUnsupportedError);
}

TEST(SkillOperationsBase, RefusalsNameTheInvokerAndVersionRefusesEachAccess) {
  FakeInvoker invoker;
  ops::SkillOperations skills(invoker);
  auto e = capture<exc::OperationUnsupportedError>(
      [&] { qorv_test::run_task([&] { return skills.list_skill(); }); });
  EXPECT_NE(std::string(e.what()).find(
                "'OpenAILMInvoker' does not support `skill.list()`. Use a provider that supports it and retry."),
            std::string::npos);
  // Two rounds show that the first refused access leaves nothing behind that would let the second
  // one succeed.
  for (int i = 0; i < 2; ++i) {
    // Called without `run_task`, because this refusal is thrown by the access itself and not by
    // awaiting a task. Its label has no parentheses for the same reason.
    auto v = capture<exc::OperationUnsupportedError>([&] { skills.version(); });
    EXPECT_NE(std::string(v.what()).find("does not support `skill.version`. Use"), std::string::npos);
  }
  ops::VersionOperations versions(invoker);
  auto r = capture<exc::OperationUnsupportedError>(
      [&] { qorv_test::run_task([&] { return versions.retrieve("s", "1"); }); });
  EXPECT_NE(std::string(r.what()).find("'OpenAILMInvoker' does not support `skill.version.retrieve()`."),
            std::string::npos);
}

TEST(BaseRefusals, EveryProviderOperationRefusesUnderItsLabel) {
  FakeInvoker invoker("BedrockLMInvoker");
  ops::BatchOperations batch(invoker);
  ops::FileOperations files(invoker);
  ops::DataStoreOperations stores(invoker);
  ops::SkillOperations skills(invoker);
  ops::VersionOperations versions(invoker);
  using Call = std::function<Task<void>()>;
  // Each operation returns its own task type, so a small coroutine awaits it, drops the result and
  // gives all of them one signature. The arguments are null, empty or made up, and the expected
  // error is still the refusal. Labels are the public names, which can differ from the C++ ones:
  // `delete_` is reported as `delete`.
  const std::vector<std::pair<std::string, Call>> cases = {
      {"batch.create", [&]() -> Task<void> { co_await batch.create({}); }},
      {"batch.status", [&]() -> Task<void> { co_await batch.status("b"); }},
      {"batch.retrieve", [&]() -> Task<void> { co_await batch.retrieve("b"); }},
      {"batch.list", [&]() -> Task<void> { co_await batch.list(); }},
      {"batch.cancel", [&]() -> Task<void> { co_await batch.cancel("b"); }},
      {"file.upload", [&]() -> Task<void> { co_await files.upload(nullptr); }},
      {"file.list", [&]() -> Task<void> { co_await files.list(); }},
      {"file.delete", [&]() -> Task<void> { co_await files.delete_(nullptr); }},
      {"file.retrieve", [&]() -> Task<void> { co_await files.retrieve("f"); }},
      {"file.download", [&]() -> Task<void> { co_await files.download("f"); }},
      {"data_store.create", [&]() -> Task<void> { co_await stores.create(); }},
      {"data_store.list", [&]() -> Task<void> { co_await stores.list(); }},
      {"data_store.delete", [&]() -> Task<void> { co_await stores.delete_({}); }},
      {"data_store.add_file", [&]() -> Task<void> { co_await stores.add_file({}, nullptr); }},
      {"skill.create", [&]() -> Task<void> { co_await skills.create(nullptr); }},
      {"skill.list", [&]() -> Task<void> { co_await skills.list(); }},
      {"skill.retrieve", [&]() -> Task<void> { co_await skills.retrieve("s"); }},
      {"skill.delete", [&]() -> Task<void> { co_await skills.delete_("s"); }},
      {"skill.update", [&]() -> Task<void> { co_await skills.update("s", nullptr); }},
      {"skill.list_versions", [&]() -> Task<void> { co_await skills.list_versions("s"); }},
      {"skill.version.list", [&]() -> Task<void> { co_await versions.list("s"); }},
      {"skill.version.create", [&]() -> Task<void> { co_await versions.create("s", nullptr); }},
      {"skill.version.retrieve", [&]() -> Task<void> { co_await versions.retrieve("s", "1"); }},
      {"skill.version.delete", [&]() -> Task<void> { co_await versions.delete_("s", "1"); }},
  };
  for (const auto& [label, call] : cases) {
    SCOPED_TRACE(label);
    // The init-capture gives the structured binding a name of its own, since not every compiler
    // lets a lambda capture such a binding directly.
    auto e = capture<exc::OperationUnsupportedError>([&run = call] { qorv_test::run_task(run); });
    EXPECT_EQ(std::string(e.what()), "[BedrockLMInvoker] 'BedrockLMInvoker' does not support `" + label +
                                         "()`. Use a provider that supports it and retry.");
    EXPECT_EQ(e.invoker_class_name(), "BedrockLMInvoker");
  }
}

TEST(SkillFrontMatter, NameOrExactError) {
  // Used for missing or unreadable front matter and for a missing or blank name; a name that is
  // present but breaks the naming rule gets the other message, which shows the name.
  const std::string invalid_format(ops::INVALID_SKILL_FORMAT_MSG);
  auto invalid_name = [](std::string shown) {
    return "Invalid skill name " + shown +
           ". Use 1 to 64 lowercase letters, digits, and single hyphens, without a leading or trailing hyphen, and "
           "retry.";
  };
  struct Case {
    std::string data;
    std::string name;     // expected name, or empty
    std::string message;  // expected message when the name is empty
    // True where the error has to carry an underlying one: for YAML that does not parse and for
    // bytes that are not valid UTF-8.
    bool cause = false;
  };
  // Sits exactly on the length limit: 64 letters pass, and the case that appends one more "a" is
  // refused.
  const std::string n64(64, 'a');
  // The opening line has to start at the first byte and end in a bare newline, so a byte order
  // mark, a leading blank line or CRLF is refused. The closing line is looser: it may end the data
  // or carry a fourth hyphen. Scalars that are not strings are judged by their text: 123 and the
  // date pass, but `true` becomes 'True' and fails on the capital. The quoted name with an escaped
  // newline fails although the rest is valid, so the end of the name is checked strictly.
  const std::vector<Case> cases = {
      {"---\nname: my-skill\n---\nbody\n", "my-skill", ""},
      {"---\nname: my-skill\n---", "my-skill", ""},
      {"---\nname: my-skill\n----\n", "my-skill", ""},
      {"---\nname: " + n64 + "\n---\n", n64, ""},
      {"---\nname: a\n---\n", "a", ""},
      {"---\nname: a1-b2-c3\n---\n", "a1-b2-c3", ""},
      {"---\nname: 123\n---\n", "123", ""},
      {"---\nname: 2024-01-31\n---\n", "2024-01-31", ""},
      {"---\r\nname: my-skill\r\n---\r\n", "", invalid_format},
      {"\xEF\xBB\xBF---\nname: my-skill\n---\n", "", invalid_format},
      {"\n---\nname: my-skill\n---\n", "", invalid_format},
      {"---\nname: my-skill\n", "", invalid_format},
      {"---\n---\n", "", invalid_format},
      {"---\n- a\n- b\n---\n", "", invalid_format},
      {"---\nname: [unclosed\n---\n", "", invalid_format, true},
      {"---\ndescription: x\n---\n", "", invalid_format},
      {"---\nname:\n---\n", "", invalid_format},
      {"---\nname: '   '\n---\n", "", invalid_format},
      {"---\nname: ok\xC3\x28\n---\n", "", invalid_format, true},
      {"---\nname: " + n64 + "a\n---\n", "", invalid_name("'" + n64 + "a'")},
      {"---\nname: My-skill\n---\n", "", invalid_name("'My-skill'")},
      {"---\nname: -skill\n---\n", "", invalid_name("'-skill'")},
      {"---\nname: skill-\n---\n", "", invalid_name("'skill-'")},
      {"---\nname: my--skill\n---\n", "", invalid_name("'my--skill'")},
      {"---\nname: my_skill\n---\n", "", invalid_name("'my_skill'")},
      {"---\nname: ' my-skill '\n---\n", "", invalid_name("' my-skill '")},
      {"---\nname: \"my-skill\\n\"\n---\n", "", invalid_name("'my-skill\\n'")},
      {"---\nname: true\n---\n", "", invalid_name("'True'")},
      {"---\nname: [a, b]\n---\n", "", invalid_name("\"['a', 'b']\"")},
  };
  FakeInvoker invoker;
  ops::SkillOperations skills(invoker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    // An empty expected name marks a case that must fail; the `continue` keeps accepted cases out
    // of the error check below.
    if (!c.name.empty()) {
      EXPECT_EQ(skills._extract_skill_name(c.data), c.name);
      continue;
    }
    try {
      skills._extract_skill_name(c.data);
      ADD_FAILURE() << "accepted";
    } catch (const exc::SkillOperationError& e) {
      // The prefix is the namespace's own class name, whereas the refusals of unsupported
      // operations start with the invoker's name.
      EXPECT_EQ(std::string(e.what()), "[SkillOperations] " + c.message);
      // Compared in both directions, so a cause that turns up where none is expected fails the
      // test too.
      EXPECT_EQ(static_cast<bool>(e.cause()), c.cause);
    }
  }
}

}  // namespace QORV_UNITY_ID
