/*
 * Runs ClientManager against fake clients that count their closes. The tests cover when a tracked
 * client is shared, refused or rebuilt, and how releasing copes with slow, failing and repeated
 * closes. Each test has its own Fixture, whose factory records every client it builds, so reuse
 * shows as equal pointers or an unchanged `built` size. Fetching a client is a plain call, while
 * releasing is a coroutine driven by run_task.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "qorv_core/concurrency.hpp"
#include "qorv_core/logging.hpp"
#include "qorv_zavodizod/exceptions/exceptions.hpp"
#include "support/run_task.hpp"

// The file's own names live in this namespace, so a unity batch does not mix them with a
// neighbour's.
namespace QORV_UNITY_ID {

namespace {

using qorv_test::FakeClient;
using qorv_test::run_task;
using namespace qorv_zavodizod::client_management;
using qorv_zavodizod::schema::ClientConfig;
using qorv_zavodizod::schema::ClientLifecycle;
using qorv_zavodizod::utils::AnyMap;

struct Fixture {
  std::shared_ptr<ClientManager> manager = std::make_shared<ClientManager>();
  // Holds clients in build order and keeps them alive after the manager lets go of them, so tests
  // can still read their close counts.
  std::vector<std::shared_ptr<FakeClient>> built;

  ClientConfig::Ptr config() { return ClientConfig::create(ClientLifecycle::PERSISTENT, nullptr, manager); }
  // The returned factory captures `this`, so it must not outlive the fixture. The name uses the
  // size before the push, giving client0, client1 and so on; the expected error texts depend on
  // that numbering.
  ClientManager::Factory factory() {
    return [this] {
      built.push_back(std::make_shared<FakeClient>("client" + std::to_string(built.size())));
      return built.back();
    };
  }
};

const AnyMap kIdentity{{"api_key", "sk-one"}, {"base_url", "https://api.example.com"}};

TEST(ClientManager, ReusesPerConfigProviderAndIdentity) {
  Fixture f;
  const auto config = f.config();
  const auto [a, tracked_a] = f.manager->get_or_create(config, f.factory(), kIdentity, "openai/gpt-4o");
  // Only the model part differs from the call above; the provider is `openai` both times, so the
  // client is shared.
  const auto [b, tracked_b] = f.manager->get_or_create(config, f.factory(), kIdentity, "openai/gpt-4o-mini");
  EXPECT_TRUE(tracked_a && tracked_b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(f.built.size(), 1u);
  // Another provider on the same config, and an equal but distinct config, each get their own client.
  EXPECT_NE(f.manager->get_or_create(config, f.factory(), kIdentity, "cohere/embed").first, a);
  EXPECT_NE(f.manager->get_or_create(f.config(), f.factory(), kIdentity, "openai/gpt-4o").first, a);
  // The three builds are the shared client, the one for `cohere` and the one for the second
  // config.
  EXPECT_EQ(f.built.size(), 3u);
}

// The second call differs in its key and lacks the base URL. It must fail before the factory runs,
// which the unchanged build count at the end confirms.
TEST(ClientManager, IdentityMismatchIsRefusedAndBuildsNothing) {
  Fixture f;
  const auto config = f.config();
  f.manager->get_or_create(config, f.factory(), kIdentity, "openai/gpt-4o");
  f.built.front()->closed = true;  // still refused when the tracked client has closed
  try {
    f.manager->get_or_create(config, f.factory(), AnyMap{{"api_key", "sk-two"}}, "openai/gpt-4o");
    FAIL();
  } catch (const qorv_zavodizod::exceptions::ZavodizodValueError& e) {
    EXPECT_EQ(*e.message(),
              "ClientConfig reused across invokers with different connection identity. Build one ClientConfig per "
              "distinct api_key/base_url and retry.");
    // The error text must not carry either key, as exception messages tend to end up in logs.
    EXPECT_EQ(std::string(e.what()).find("sk-"), std::string::npos);
  }
  EXPECT_EQ(f.built.size(), 1u);
}

TEST(ClientManager, ProviderInference) {
  Fixture f;
  const auto config = f.config();
  // Fetches twice on one config, so the two clients are equal exactly when both names lead to the
  // same provider. Clients from earlier calls stay tracked, which does no harm as only the pair is
  // compared.
  const auto hit = [&](std::string_view a, std::string_view b) {
    return f.manager->get_or_create(config, f.factory(), kIdentity, a).first ==
           f.manager->get_or_create(config, f.factory(), kIdentity, b).first;
  };
  EXPECT_TRUE(hit("openai/gpt-4o", "openai/o3"));
  EXPECT_TRUE(hit("azure:endpoint", "azure:other"));
  // The first "/" wins over ":": the provider here is "vllm:host".
  EXPECT_TRUE(hit("vllm:host/model", "vllm:host/other"));
  // The slash gives `vllm:host` for the first name, while the second has no slash and is cut at
  // the colon to `vllm`.
  EXPECT_FALSE(hit("vllm:host/model", "vllm:x"));
  EXPECT_TRUE(hit("plainname", "othername"));  // both without provider
  EXPECT_FALSE(hit("plainname", "openai/x"));
  // An explicit provider argument overrides what the name would give: `anything` alone has no
  // provider, yet it shares the `cohere` client.
  EXPECT_EQ(f.manager->get_or_create(config, f.factory(), kIdentity, "anything", "cohere").first,
            f.manager->get_or_create(config, f.factory(), kIdentity, "cohere/x").first);
}

TEST(ClientManager, ClosedClientIsRebuiltAndDroppedConfigsAreStillClosed) {
  Fixture f;
  qorv_core::testing::LogCapture logs;
  const auto config = f.config();
  const auto first = f.manager->get_or_create(config, f.factory(), kIdentity, "openai/gpt-4o").first;
  // Sets the flag directly instead of calling close(), so this client's close count stays 0 for
  // the last check.
  f.built.front()->closed = true;
  const auto [second, tracked] = f.manager->get_or_create(config, f.factory(), kIdentity, "openai/gpt-4o");
  EXPECT_TRUE(tracked);
  EXPECT_NE(second, first);
  EXPECT_TRUE(logs.contains("Rebuilding closed manager-tracked client for openai/gpt-4o."));

  {
    // The config dies at the end of this block, but the manager keeps its client and must still
    // close it on release.
    auto dropped = f.config();
    f.manager->get_or_create(dropped, f.factory(), kIdentity, "openai/gpt-4o");
  }
  // A new config may reuse the dropped one's address; the stale entry must not be handed out.
  auto fresh = f.config();
  // The identity differs from the dropped config's on purpose: a lookup by address alone could hit
  // the old entry and refuse the call or return the wrong client.
  const auto fresh_client = f.manager->get_or_create(fresh, f.factory(), AnyMap{{"k", 1}}, "openai/gpt-4o").first;
  EXPECT_EQ(fresh_client, f.built.back());
  // Tracked are the rebuilt client, the dropped config's client and the fresh one; the closed
  // first client was replaced.
  EXPECT_EQ(f.manager->tracked_count(), 3u);

  run_task([&]() -> qorv_core::Task<void> { co_await f.manager->release_resources(); });
  EXPECT_TRUE(f.manager->is_closed());
  for (std::size_t i = 1; i < f.built.size(); ++i) EXPECT_EQ(f.built[i]->closes, 1) << i;
  EXPECT_EQ(f.built[0]->closes, 0);  // the removed entry is not closed by the manager
}

TEST(ClientManager, ClosedManagerFallsBackToUntrackedClients) {
  Fixture f;
  qorv_core::testing::LogCapture logs;
  // Releasing with nothing tracked still closes the manager for good.
  run_task([&]() -> qorv_core::Task<void> { co_await f.manager->release_resources(); });
  EXPECT_TRUE(f.manager->is_closed());
  const auto [client, tracked] = f.manager->get_or_create(f.config(), f.factory(), kIdentity, "openai/gpt-4o");
  EXPECT_FALSE(tracked);
  // The factory is still used after closing, but the caller now has to close the client.
  EXPECT_EQ(client, f.built.front());
  EXPECT_TRUE(logs.contains("ClientManager is closed or closing; falling back to unmanaged client for openai/gpt-4o. "
                            "This client will not be tracked; call release_resources() on its invoker directly."));
  EXPECT_EQ(f.manager->tracked_count(), 0u);
}

TEST(ClientManager, ReleasesAreSerialisedAndGetOrCreateFallsBackMeanwhile) {
  Fixture f;
  const auto config = f.config();
  f.manager->get_or_create(config, f.factory(), kIdentity, "openai/gpt-4o");
  // The slow close keeps the release open for about 30 ms, so the observer, which wakes after 10
  // ms, looks while it is under way.
  f.built.front()->delay_ms = 30;
  // Starts empty so that an observer that never ran cannot pass for an untracked result.
  std::optional<bool> tracked_during_release;
  bool closing_seen = false;
  run_task([&]() -> qorv_core::Task<void> {
    // The closure is a named local because the coroutine reads its captures through it after
    // suspending; it has to live until the gather finishes.
    auto observe = [&]() -> qorv_core::Task<void> {
      co_await qorv_test::sleep_ms(10);
      closing_seen = f.manager->is_closing();
      tracked_during_release = f.manager->get_or_create(config, f.factory(), kIdentity, "openai/gpt-4o").second;
    };
    co_await qorv_core::parallel_gather(f.manager->release_resources(), f.manager->release_resources(), observe());
  });
  EXPECT_TRUE(closing_seen);
  EXPECT_EQ(tracked_during_release, false);
  // Two releases ran at once, yet the client was closed a single time.
  EXPECT_EQ(f.built.front()->closes, 1);
  EXPECT_TRUE(f.manager->is_closed());
  EXPECT_FALSE(f.manager->is_closing());
}

TEST(ClientManager, FailedClosesAreRaisedAndKeptForARetry) {
  Fixture f;
  qorv_core::testing::LogCapture logs;
  const auto config = f.config();
  for (const char* p : {"openai/a", "cohere/b", "jina/c"}) f.manager->get_or_create(config, f.factory(), kIdentity, p);
  f.built[1]->fail = true;
  // The exception is carried out of the coroutine so that its type and the manager's state can be
  // checked afterwards.
  std::exception_ptr error;
  run_task([&]() -> qorv_core::Task<void> {
    try {
      co_await f.manager->release_resources();
    } catch (...) {
      error = std::current_exception();
    }
  });
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), std::runtime_error);  // raised unchanged
  EXPECT_FALSE(f.manager->is_closed());
  EXPECT_FALSE(f.manager->is_closing());
  // The two clients that closed are forgotten; client1 stays tracked, and the manager stays open
  // so a later release can try again.
  EXPECT_EQ(f.manager->tracked_count(), 1u);
  EXPECT_TRUE(logs.contains("Failed to close a client tracked by ClientManager (std::runtime_error: client1 refused "
                            "to close)."));

  f.built[1]->fail = false;
  run_task([&]() -> qorv_core::Task<void> { co_await f.manager->release_resources(); });
  EXPECT_EQ(f.built[0]->closes, 1);
  // client1 was closed once in the failed release and once in the retry, while the other two were
  // not closed again.
  EXPECT_EQ(f.built[1]->closes, 2);
  EXPECT_EQ(f.built[2]->closes, 1);
  EXPECT_TRUE(f.manager->is_closed());
}

// Builds client0 for config a, client1 for config b and client2 for config a again. Errors follow
// the config buckets and not the build order, hence client0, client2, client1.
TEST(ClientManager, SeveralFailedClosesFormAGroupInOrder) {
  Fixture f;
  const auto a = f.config(), b = f.config();
  f.manager->get_or_create(a, f.factory(), kIdentity, "openai/x");
  f.manager->get_or_create(b, f.factory(), kIdentity, "openai/x");
  f.manager->get_or_create(a, f.factory(), kIdentity, "cohere/x");
  for (auto& c : f.built) c->fail = true;
  run_task([&]() -> qorv_core::Task<void> {
    try {
      co_await f.manager->release_resources();
      // ADD_FAILURE is used because FAIL contains a plain `return`, which a coroutine does not
      // allow.
      ADD_FAILURE();
    } catch (const ErrorGroup& group) {
      EXPECT_EQ(*group.message(), "Failed to close one or more managed clients. Retry closing the clients.");
      std::vector<std::string> texts;
      for (const auto& e : group.exceptions()) texts.push_back(qorv_core::describe_exception(e));
      // Bucket of config a first (its two providers), then config b.
      EXPECT_EQ(texts, (std::vector<std::string>{"std::runtime_error: client0 refused to close",
                                                 "std::runtime_error: client2 refused to close",
                                                 "std::runtime_error: client1 refused to close"}));
    }
  });
}

TEST(ClientManager, ScopeReleasesOnErrorAndPassesItThrough) {
  Fixture f;
  const auto config = f.config();
  EXPECT_THROW(run_task([&]() -> qorv_core::Task<void> {
                 co_await f.manager->scope([&](ClientManager& m) -> qorv_core::Task<void> {
                   m.get_or_create(config, f.factory(), kIdentity, "openai/x");
                   throw std::logic_error("inside");
                   // Never reached, but the keyword makes this lambda a coroutine, so the error is
                   // raised inside the task and not while the scope body is being called.
                   co_return;
                 });
               }),
               std::logic_error);
  // The client was released although the body threw, and the caller still received the body's own
  // error.
  EXPECT_EQ(f.built.front()->closes, 1);
  EXPECT_TRUE(f.manager->is_closed());
}

}  // namespace

}  // namespace QORV_UNITY_ID
