/*
 * Runs small provider subclasses of the operation namespaces to pin down how failures travel from
 * a provider's hook to the caller. A public operation such as list leads to an overridable do_
 * hook; the skill, version and file namespaces wrap a hook's failure in their own error type,
 * while batch and data-store failures come through unchanged. A hook that is not overridden
 * refuses with an error that names the invoker, which is why several fakes are given a name. Most
 * operations run through run_task, but the cancellation test drives its own io_context so that it
 * can interrupt an upload.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "fake_invoker.hpp"
#include "qorv_zavodizod/lm_invoker/operations/batch_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/file_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/prompt_operations.hpp"
#include "qorv_zavodizod/lm_invoker/operations/skill_operations.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace ops = qorv_zavodizod::lm_invoker::operations;
namespace exc = qorv_zavodizod::exceptions;
namespace schema = qorv_zavodizod::schema;
using ops_test::capture;
using ops_test::FakeInvoker;
using qorv_core::Task;
using schema::Skill;
using schema::attachment::Attachment;
using schema::attachment::AttachmentPtr;

namespace {

// Builds the message without the class prefix, which the tests add: failed("skill.list") names
// `skill.list()`, and the full text then starts with "[ProviderSkillOperations] ".
std::string failed(std::string_view label) {
  return "Failed to execute `" + std::string(label) +
         "()`. Retry, and if it keeps failing, report the issue with the error code.";
}

// Version sub-namespace of a provider that lists and creates versions only.
class ProviderVersions : public ops::VersionOperations {
 public:
  using VersionOperations::VersionOperations;
  // This name appears in square brackets at the start of wrapped errors.
  std::string_view class_name() const override { return "ProviderVersionOperations"; }
  const ops::SupportedMethods& supported_methods() const override {
    // A function-local static is built once and outlives every caller, so returning a reference to
    // it is valid.
    static const ops::SupportedMethods methods{"list", "create"};
    return methods;
  }

 protected:
  Task<std::vector<Skill>> do_list(std::string skill_id) override {
    co_return std::vector<Skill>{Skill{.id = skill_id, .provider = "p", .skill_type = "custom", .version = "1"}};
  }
  Task<Skill> do_create(std::string, AttachmentPtr, boost::json::object) override {
    throw exc::ZavodizodValueError("bad archive");
    // Never reached, but it makes the function a coroutine. Without it the exception would leave
    // the plain call to do_create instead of arriving through the awaited task.
    co_return Skill{};
  }
};

// Skill namespace of a provider: create reads the SKILL.md name, list fails in its client.
class ProviderSkills : public ops::SkillOperations {
 public:
  using SkillOperations::SkillOperations;
  std::string_view class_name() const override { return "ProviderSkillOperations"; }
  const ops::SupportedMethods& supported_methods() const override {
    static const ops::SupportedMethods methods{"create", "list", "update"};
    return methods;
  }
  // Creates the version namespace on the first call and returns the same object afterwards. This
  // object owns it, so the reference must not be used after the skills object is gone.
  ops::VersionOperations& version() override {
    if (!version_) version_ = std::make_unique<ProviderVersions>(_invoker);
    return *version_;
  }
  // A further public operation of the provider.
  Task<int> count() { return _wrapped("count", do_count()); }

  // Counts entries into do_list, so a test can tell a single run from a repeated one.
  int list_runs = 0;

 protected:
  // The name read from the archive goes into skill_type and the caller's name stays in name, so a
  // test can check the two separately. Data without a readable name makes the extraction throw
  // from inside this hook.
  Task<Skill> do_create(AttachmentPtr file, std::optional<std::string> name, boost::json::object) override {
    std::string skill_name = _extract_skill_name(file->data);
    co_return Skill{.id = "s1", .name = name, .provider = "p", .skill_type = skill_name};
  }
  Task<std::vector<Skill>> do_list() override {
    // Counted before the throw, so failed runs are included.
    ++list_runs;
    throw std::runtime_error("connection reset");
    co_return std::vector<Skill>{};
  }
  Task<Skill> do_update(std::string skill_id, AttachmentPtr, boost::json::object) override {
    co_return Skill{.id = skill_id, .provider = "p", .skill_type = "custom", .version = "2"};
  }
  // Awaits the hook and not the public list, so the failure is wrapped once, under the count
  // label. The call is virtual and therefore also goes through a further-derived override.
  Task<int> do_count() {
    co_await do_list();
    co_return 0;
  }

 private:
  std::unique_ptr<ProviderVersions> version_;
};

// A further-derived provider class that overrides list by calling its parent's, and states no set.
class DerivedSkills : public ProviderSkills {
 public:
  using ProviderSkills::ProviderSkills;
  std::string_view class_name() const override { return "DerivedSkillOperations"; }

 protected:
  // Adds a second coroutine level between the public operation and the failure. The parent's hook
  // still does the counting, so one list call remains one run.
  Task<std::vector<Skill>> do_list() override { co_return co_await ProviderSkills::do_list(); }
};

}  // namespace

TEST(ProviderNamespaces, BareNamespacesSupportNothingAndProvidersListTheirOwn) {
  FakeInvoker invoker;
  ops::BatchOperations batch(invoker);
  ops::FileOperations files(invoker);
  ops::DataStoreOperations stores(invoker);
  ops::SkillOperations skills(invoker);
  ops::VersionOperations versions(invoker);
  // The namespaces share this base, which lets one loop query five different types.
  for (const ops::SupportedMethodsMixin* bare :
       std::vector<const ops::SupportedMethodsMixin*>{&batch, &files, &stores, &skills, &versions}) {
    EXPECT_TRUE(bare->supported_methods().empty());
  }
  ProviderSkills provider(invoker);
  DerivedSkills derived(invoker);
  EXPECT_EQ(provider.supported_methods(), (ops::SupportedMethods{"create", "list", "update"}));
  // Compares addresses: the derived class overrides nothing here, so it must return the very set
  // its parent holds.
  EXPECT_EQ(&derived.supported_methods(), &provider.supported_methods());
  EXPECT_EQ(provider.version().supported_methods(), (ops::SupportedMethods{"list", "create"}));
}

TEST(ProviderNamespaces, SkillFailuresWrappedOnceUnderTheMostDerivedClass) {
  FakeInvoker invoker("AnthropicLMInvoker");
  // The call returns Task<void> so that operations with different result types fit into one table;
  // the lambdas await the operation and drop its result.
  struct Case {
    const char* label;
    std::function<Task<void>(ProviderSkills&)> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"list", [](ProviderSkills& s) -> Task<void> { co_await s.list(); }, failed("skill.list")},
      // The deprecated list_skill fails as list does.
      {"list_skill", [](ProviderSkills& s) -> Task<void> { co_await s.list_skill(); }, failed("skill.list")},
      {"count", [](ProviderSkills& s) -> Task<void> { co_await s.count(); }, failed("skill.count")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each operation runs on the parent and on the derived class. Only the class name at the front
    // of the message may differ.
    for (bool further_derived : {false, true}) {
      std::unique_ptr<ProviderSkills> skills =
          further_derived ? std::make_unique<DerivedSkills>(invoker) : std::make_unique<ProviderSkills>(invoker);
      auto error = capture<exc::SkillOperationError>([&] { qorv_test::run_task([&] { return c.call(*skills); }); });
      // The derived class reports its own name even though the exception is thrown in its parent's
      // hook.
      EXPECT_EQ(std::string(error.what()), "[" + std::string(skills->class_name()) + "] " + c.message);
      // One level: the cause is the client failure itself.
      try {
        // Rethrowing is how the type and text behind the exception pointer are examined. A second
        // layer of wrapping would show a different text here.
        std::rethrow_exception(error.cause());
      } catch (const std::runtime_error& cause) {
        EXPECT_STREQ(cause.what(), "connection reset");
      } catch (...) {
        ADD_FAILURE() << "cause is not the client failure";
      }
      // The object is new in each round, so the count starts at zero and must be one after a
      // single call.
      EXPECT_EQ(skills->list_runs, 1);
    }
  }
}

TEST(ProviderNamespaces, OwnErrorsAndRefusalsPassTheWrapping) {
  FakeInvoker invoker("AnthropicLMInvoker");
  ProviderSkills skills(invoker);

  auto created = qorv_test::run_task(
      [&] { return skills.create(Attachment::from_bytes("---\nname: pdf-tools\n---\n"), "PDF"); });
  // The front matter line "name: pdf-tools" ends up in skill_type, while the separate argument
  // "PDF" is kept as the name.
  EXPECT_EQ(created.skill_type, "pdf-tools");
  EXPECT_EQ(created.name, "PDF");

  // The SKILL.md reader's own error, raised inside the wrapped operation, is not wrapped again.
  auto own = capture<exc::SkillOperationError>(
      [&] { qorv_test::run_task([&] { return skills.create(Attachment::from_bytes("no front matter")); }); });
  EXPECT_EQ(std::string(own.what()), "[ProviderSkillOperations] " + std::string(ops::INVALID_SKILL_FORMAT_MSG));

  // Operations the provider does not override refuse, naming the invoker.
  auto refusal = capture<exc::OperationUnsupportedError>(
      [&] { qorv_test::run_task([&] { return skills.retrieve("s1"); }); });
  // The bracketed prefix is the invoker's name here, not the namespace class's as in wrapped
  // errors.
  EXPECT_EQ(std::string(refusal.what()),
            "[AnthropicLMInvoker] 'AnthropicLMInvoker' does not support `skill.retrieve()`. Use a provider that "
            "supports it and retry.");

  ops::VersionOperations& versions = skills.version();
  // Repeated calls must give the same object, or references held by callers would refer to
  // different namespaces.
  EXPECT_EQ(&versions, &skills.version());
  auto listed = qorv_test::run_task([&] { return versions.list("s1"); });
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].version, "1");

  // The hook's value error is not one of the namespace's own errors, so it is wrapped. The label
  // shows the full path, skill.version.create.
  auto create_error = capture<exc::SkillOperationError>(
      [&] { qorv_test::run_task([&] { return versions.create("s1", Attachment::from_bytes("x")); }); });
  EXPECT_EQ(std::string(create_error.what()), "[ProviderVersionOperations] " + failed("skill.version.create"));
  EXPECT_TRUE(create_error.cause());
  // Each lambda coroutine reaches its captures through its closure, so the function object has to
  // stay alive until run_task has finished with it. The loop variable ensures that.
  for (auto call : std::vector<std::function<Task<void>()>>{
           [&]() -> Task<void> { co_await versions.retrieve("s1", "1"); },
           [&]() -> Task<void> { co_await versions.delete_("s1", "1"); }}) {
    EXPECT_THROW(qorv_test::run_task(call), exc::OperationUnsupportedError);
  }
}

TEST(ProviderNamespaces, DeprecatedSkillOperationsNoticeAndStillRun) {
  // Has its own class name because the notices begin with it; apart from that it behaves like its
  // parent.
  class NoticeSkills : public ProviderSkills {
   public:
    using ProviderSkills::ProviderSkills;
    std::string_view class_name() const override { return "NoticeSkillOperations"; }
  };
  FakeInvoker invoker("AnthropicLMInvoker");
  NoticeSkills skills(invoker);
  // Has to exist before the deprecated operations run, since their notices are looked up in it
  // afterwards.
  qorv_core::testing::LogCapture logs;

  auto updated = qorv_test::run_task([&] { return skills.update("s1", Attachment::from_bytes("zip")); });
  EXPECT_EQ(updated.version, "2");
  // list_versions is not overridden, so it refuses under its own label and does not fall through
  // to the working version namespace.
  auto versions = capture<exc::OperationUnsupportedError>(
      [&] { qorv_test::run_task([&] { return skills.list_versions("s1"); }); });
  EXPECT_NE(std::string(versions.what()).find("'AnthropicLMInvoker' does not support `skill.list_versions()`."),
            std::string::npos);
  EXPECT_THROW(qorv_test::run_task([&] { return skills.list_skill(); }), exc::SkillOperationError);

  // The part the notices have in common: the class and operation name go in front, the suggested
  // replacement after it.
  const std::string since = " is deprecated since version 0.6.0 and will be removed in version 0.7.0. ";
  // Notices are expected for the three operations, including the two that ended in an error, so
  // the notice does not depend on success.
  EXPECT_TRUE(logs.contains("NoticeSkillOperations.update" + since +
                            "Use `skill.version.create(skill_id, file, **kwargs)` instead."));
  EXPECT_TRUE(logs.contains("NoticeSkillOperations.list_versions" + since +
                            "Use `skill.version.list(skill_id)` instead."));
  EXPECT_TRUE(logs.contains("NoticeSkillOperations.list_skill" + since + "Use `skill.list()` instead."));
}

namespace {

// File namespace of a provider whose upload waits on its client; a further operation fails.
class SlowFiles : public ops::FileOperations {
 public:
  using FileOperations::FileOperations;
  std::string_view class_name() const override { return "SlowFileOperations"; }
  Task<std::size_t> usage() { return _wrapped("usage", do_usage()); }

 protected:
  Task<ops::UploadedAttachmentPtr> do_upload(AttachmentPtr) override {
    // The wait is far longer than the test should take, so an upload that ends early can only have
    // been interrupted.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(30));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return nullptr;
  }
  Task<std::size_t> do_usage() {
    // Throws the refusal type from provider code, which must not be mistaken for the refusal the
    // base raises for a hook that is not overridden.
    throw exc::OperationUnsupportedError();
    co_return 0;
  }
};

// Providers whose batch and data-store hooks fail in their clients: nothing is wrapped.
class FailingBatch : public ops::BatchOperations {
 public:
  using BatchOperations::BatchOperations;
  const ops::SupportedMethods& supported_methods() const override {
    // The set is stated by hand and does not follow from the overrides: it has four names, yet
    // only status has a hook in this class.
    static const ops::SupportedMethods methods{"invoke", "create", "status", "retrieve"};
    return methods;
  }
  Task<schema::BatchStatus> do_status(std::string) override {
    throw std::runtime_error("status down");
    co_return schema::BatchStatus::UNKNOWN;
  }
};

class FailingStores : public ops::DataStoreOperations {
 public:
  using DataStoreOperations::DataStoreOperations;
  Task<std::vector<AttachmentStore>> do_list() override {
    throw std::runtime_error("stores down");
    co_return std::vector<AttachmentStore>{};
  }
};

}  // namespace

TEST(ProviderNamespaces, FileWrappingLetsCancellationPassAndWrapsFurtherOperations) {
  FakeInvoker invoker;
  SlowFiles files(invoker);
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  // Binding the slot to the completion token connects the signal to the spawned coroutine; without
  // it emit would have no effect on the upload. Nothing runs until io.run().
  auto future = boost::asio::co_spawn(io, files.upload(Attachment::from_bytes("x")),
                                      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  boost::asio::steady_timer timer(io, std::chrono::milliseconds(10));
  // Terminal is the kind of cancellation a coroutine started with co_spawn reacts to by default.
  timer.async_wait([&](auto) { signal.emit(boost::asio::cancellation_type::terminal); });
  // Returns when no work is left, after about 10 milliseconds once the cancellation ends the
  // 30-second wait.
  io.run();
  try {
    future.get();
    // FAIL returns from the test instead of throwing by default, so the catch below does not take
    // it for the expected error.
    FAIL() << "no error";
  } catch (...) {
    EXPECT_TRUE(qorv_core::is_cancellation(std::current_exception()));
  }

  // A coded error other than the base's own refusal is wrapped like any other failure.
  auto wrapped = capture<exc::FileOperationError>([&] { qorv_test::run_task([&] { return files.usage(); }); });
  // The label passed by the provider is "usage", and the namespace puts "file." in front of it.
  EXPECT_EQ(std::string(wrapped.what()), "[SlowFileOperations] " + failed("file.usage"));
}

TEST(ProviderNamespaces, BatchAndDataStoreHooksPassProviderFailuresUnchanged) {
  FakeInvoker invoker("OpenRouterLMInvoker");
  FailingBatch batch(invoker);
  EXPECT_TRUE(batch.supported_methods().contains("invoke"));
  // The coroutine lambda drops the returned status so that run_task gets a Task<void>.
  EXPECT_THROW(qorv_test::run_task([&]() -> Task<void> { co_await batch.status("b1"); }), std::runtime_error);
  auto refusal = capture<exc::OperationUnsupportedError>(
      [&] { qorv_test::run_task([&] { return batch.cancel("b1"); }); });
  EXPECT_NE(std::string(refusal.what()).find("'OpenRouterLMInvoker' does not support `batch.cancel()`."),
            std::string::npos);

  FailingStores stores(invoker);
  EXPECT_THROW(qorv_test::run_task([&] { return stores.list(); }), std::runtime_error);
  // The store and file are mere placeholders: add_file has no override here, so a refusal is
  // expected whatever they hold.
  EXPECT_THROW(qorv_test::run_task([&] { return stores.add_file({}, nullptr); }), exc::OperationUnsupportedError);
}

}  // namespace QORV_UNITY_ID
