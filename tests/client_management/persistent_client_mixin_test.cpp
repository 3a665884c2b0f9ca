/*
 * Checks how PersistentClientMixin builds, hands out and closes clients under the ephemeral and
 * persistent lifecycles, and when a ClientManager tracks them. Most tests go through an Invoker,
 * whose list of built clients shows how often the factory ran. Coroutine calls are driven to their
 * end by run_task, and outcomes are read from close counters, pointer comparisons and error texts.
 * The order is fixed: the config is set, then the client is registered, then calls run, then
 * resources are released; a persistent call after a release builds a new client.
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

using qorv_core::Task;
using qorv_test::FakeClient;
using qorv_test::run_task;
using namespace qorv_zavodizod::client_management;
using qorv_zavodizod::exceptions::ZavodizodRuntimeError;
using qorv_zavodizod::schema::ClientConfig;
using qorv_zavodizod::schema::ClientLifecycle;
using qorv_zavodizod::schema::ModelId;
using qorv_zavodizod::utils::AnyMap;
using qorv_zavodizod::utils::Value;

// An invoker holding its client through the mixin.
struct Invoker {
  // Declared before holder, because the factory inside holder writes to this list and must not
  // outlive it.
  std::vector<std::shared_ptr<FakeClient>> built;
  // Captures this, so an Invoker has to stay where it was constructed: a copy's factory would
  // still push into the original's list. The name uses the size before the push, giving c0, then
  // c1.
  PersistentClientMixin holder{[this] {
    built.push_back(std::make_shared<FakeClient>("c" + std::to_string(built.size())));
    return built.back();
  }};

  // The config must be in place before _register_client(), which refuses to run without one. In
  // persistent mode the registration already calls the factory, so built holds one client when the
  // constructor returns.
  explicit Invoker(ClientConfig::Ptr config) {
    holder.client_kwargs = AnyMap{{"api_key", "sk-secret"}};
    holder.client_config = std::move(config);
    holder._model_id = ModelId::from_string("openai/gpt-4o");
    holder._register_client();
  }
};

// Gives the message of a ZavodizodRuntimeError, or a marker text when f returns normally, so a
// missing error shows up as a text mismatch. Exceptions of other types pass through and fail the
// test.
std::string runtime_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const ZavodizodRuntimeError& e) {
    return e.message().value_or("");
  }
  return "<no error>";
}

TEST(PersistentClientMixin, EphemeralBuildsAClientPerCallAndClosesIt) {
  Invoker inv(ClientConfig::create());
  EXPECT_TRUE(inv.built.empty());
  // Nothing has been built yet, so this release has no client to close and must simply finish.
  run_task([&]() -> Task<void> { co_await inv.holder.release_resources(); });
  EXPECT_EQ(runtime_message([&] { inv.holder.client(); }),
            "Client property is not accessible in ephemeral mode. Use a persistent client lifecycle and retry.");
  EXPECT_EQ(runtime_message([&] { inv.holder.set_client(std::make_shared<FakeClient>()); }),
            "Client property cannot be set in ephemeral mode.");
  // The returned task is also run, so the error is caught whether it is raised on the call or on
  // the await.
  EXPECT_EQ(runtime_message([&] { run_task([&] { return inv.holder._ensure_client(); }); }),
            "_ensure_client() must not be called in ephemeral mode; use _get_client() instead.");

  // The body's result travels back through _get_client, while the client built for this one call
  // is closed by the time it returns.
  const int answer = run_task([&]() -> Task<int> {
    co_return co_await inv.holder._get_client([](std::shared_ptr<ManagedClient>) -> Task<int> { co_return 42; });
  });
  EXPECT_EQ(answer, 42);
  ASSERT_EQ(inv.built.size(), 1u);
  EXPECT_EQ(inv.built[0]->closes, 1);
}

// A client whose scope exit reports every error as handled.
class SwallowingClient : public FakeClient {
 public:
  // Keeps the error before closing, so the test can tell that the scope exit was really given the
  // body's failure. The true it returns must not stop that failure from reaching the caller.
  Task<std::optional<bool>> aexit(std::exception_ptr error) override {
    seen = error;
    co_await close();
    co_return true;
  }
  std::exception_ptr seen;
};

TEST(PersistentClientMixin, EphemeralBodyFailureAlwaysReachesTheCaller) {
  auto client = std::make_shared<SwallowingClient>();
  PersistentClientMixin holder([&] { return client; });
  holder.client_config = ClientConfig::create();
  holder._register_client();
  EXPECT_THROW(run_task([&]() -> Task<void> {
                 co_await holder._get_client([](std::shared_ptr<ManagedClient>) -> Task<void> {
                   throw std::logic_error("provider call failed");
                   // Not reached, but it makes the lambda a coroutine: without it the exception
                   // would leave the plain call instead of the awaited task.
                   co_return;
                 });
               }),
               std::logic_error);
  EXPECT_TRUE(client->seen);
  EXPECT_EQ(client->closes, 1);
}

TEST(PersistentClientMixin, RegisterNeedsTheConfig) {
  PersistentClientMixin holder([] { return std::make_shared<FakeClient>(); });
  EXPECT_EQ(runtime_message([&] { holder._register_client(); }),
            "_register_client() must be called after super().__init__(), which sets self.client_config. Call it "
            "after the parent constructor and retry.");
}

TEST(PersistentClientMixin, PersistentReleaseClosesOwnedClientsOnce) {
  // Release closes a client when the transport was not injected and the client is still open;
  // either flag alone brings the expected count down to 0.
  struct Case {
    bool injected_transport;
    bool already_closed;
    int expected_closes;
  };
  for (const auto& c : {Case{false, false, 1}, Case{true, false, 0}, Case{false, true, 0}}) {
    Invoker inv(ClientConfig::create(ClientLifecycle::PERSISTENT,
                                     c.injected_transport ? Value::object(std::make_shared<int>(1)) : Value()));
    ASSERT_EQ(inv.built.size(), 1u);  // built at registration
    // Sets the flag without calling close(), so closes stays at 0 unless release closes the client
    // again.
    inv.built[0]->closed = c.already_closed;
    // The second release must find no client left; closing it again would make the first row count
    // 2.
    run_task([&]() -> Task<void> {
      co_await inv.holder.release_resources();
      co_await inv.holder.release_resources();
    });
    EXPECT_EQ(inv.built[0]->closes, c.expected_closes);
    EXPECT_EQ(inv.holder.client(), nullptr);
    // The next call rebuilds.
    run_task([&]() -> Task<void> {
      co_await inv.holder._get_client([](std::shared_ptr<ManagedClient>) -> Task<void> { co_return; });
    });
    EXPECT_EQ(inv.built.size(), 2u);
    EXPECT_EQ(inv.holder.client(), std::static_pointer_cast<void>(inv.built[1]));
  }
}

TEST(PersistentClientMixin, ConcurrentCallsRebuildOnce) {
  Invoker inv(ClientConfig::create(ClientLifecycle::PERSISTENT));
  // Drops the client made at registration, so the ten calls below all start with none.
  run_task([&]() -> Task<void> { co_await inv.holder.release_resources(); });
  std::vector<std::shared_ptr<ManagedClient>> seen;
  run_task([&]() -> Task<void> {
    std::vector<Task<void>> calls;
    // The tasks are collected first and awaited together, so that several calls can meet the
    // missing client at once.
    for (int i = 0; i < 10; ++i)
      calls.push_back(inv.holder._get_client([&](std::shared_ptr<ManagedClient> c) -> Task<void> {
        seen.push_back(c);
        co_return;
      }));
    co_await qorv_core::parallel_gather(std::move(calls));
  });
  // One client from registration plus one rebuild makes 2; a rebuild in all ten calls would make
  // 11.
  EXPECT_EQ(inv.built.size(), 2u);
  ASSERT_EQ(seen.size(), 10u);
  for (const auto& c : seen) EXPECT_EQ(c, inv.built[1]);
}

TEST(PersistentClientMixin, ManagerTrackedClientsAreLeftToTheManager) {
  qorv_core::testing::LogCapture logs;
  auto manager = std::make_shared<ClientManager>();
  const auto config = ClientConfig::create(ClientLifecycle::PERSISTENT, nullptr, manager);
  // Both share one config, hence one manager, and the same model id. a registers first, so its
  // factory makes the client and b's is not called.
  Invoker a(config), b(config);
  EXPECT_TRUE(a.holder._client_is_managed_flag());
  EXPECT_EQ(a.holder._client_handle(), b.holder._client_handle());  // shared through the manager
  EXPECT_TRUE(b.built.empty());
  // b still holds this client, so a's release must log and leave it open.
  run_task([&]() -> Task<void> { co_await a.holder.release_resources(); });
  EXPECT_TRUE(logs.contains("Skipping release_resources for openai/gpt-4o: client is tracked by a ClientManager."));
  EXPECT_EQ(a.built[0]->closes, 0);

  // Once the manager has closed, the next call gets an untracked fallback that the invoker owns.
  run_task([&]() -> Task<void> { co_await manager->release_resources(); });
  EXPECT_EQ(a.built[0]->closes, 1);
  run_task([&]() -> Task<void> {
    co_await a.holder._get_client([](std::shared_ptr<ManagedClient>) -> Task<void> { co_return; });
  });
  EXPECT_FALSE(a.holder._client_is_managed_flag());
  ASSERT_EQ(a.built.size(), 2u);
  // The fallback is untracked, so the same call that skipped the first client now closes this one.
  run_task([&]() -> Task<void> { co_await a.holder.release_resources(); });
  EXPECT_EQ(a.built[1]->closes, 1);
}

// Has no ManagedClient base, so the mixin holds it inside a HookedClient and unwraps it on access.
struct RawSdk {
  int closes = 0;
  void close() { ++closes; }
};

TEST(PersistentClientMixin, ClientAccessorUnwrapsHookedClients) {
  Invoker inv(ClientConfig::create(ClientLifecycle::PERSISTENT));
  auto raw = std::make_shared<RawSdk>();
  inv.holder.set_client(raw);
  EXPECT_EQ(inv.holder.client_as<RawSdk>(), raw);
  EXPECT_EQ(inv.holder.client(), std::static_pointer_cast<void>(raw));
  EXPECT_EQ(inv.built[0]->closes, 0);  // the previous client stays open
  auto hooked = std::make_shared<HookedClient<RawSdk>>(std::make_shared<RawSdk>());
  // An already wrapped client is kept as the handle itself, not wrapped a second time.
  inv.holder.set_client(hooked);
  EXPECT_EQ(inv.holder._client_handle(), hooked);
  // A null client is refused before anything changes: the handle checked next is still the earlier
  // one.
  EXPECT_THROW(inv.holder.set_client(std::shared_ptr<RawSdk>()), qorv_zavodizod::exceptions::ZavodizodValueError);
  EXPECT_EQ(inv.holder._client_handle(), hooked);
  // The persistent scope yields the wrapper itself.
  run_task([&]() -> Task<void> {
    co_await inv.holder._get_client([&](std::shared_ptr<ManagedClient> c) -> Task<void> {
      EXPECT_EQ(c, hooked);
      co_return;
    });
    co_await inv.holder.release_resources();
  });
  EXPECT_EQ(hooked->raw_client()->closes, 1);
}

// Offers the same close() as RawSdk, so the type alone tells the two apart.
struct OtherSdk {
  void close() {}
};

std::string type_error_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const qorv_zavodizod::exceptions::ZavodizodTypeError& e) {
    return e.message().value_or("");
  }
  return "<no error>";
}

// A client a caller set is read back only as its own type: another type is a coded error, never a cast.
TEST(PersistentClientMixin, CheckedAccessRefusesAClientOfAnotherType) {
  Invoker inv(ClientConfig::create(ClientLifecycle::PERSISTENT));
  EXPECT_EQ(inv.holder.checked_client<FakeClient>(), inv.built[0]);  // a managed client that is itself the type
  auto raw = std::make_shared<RawSdk>();
  inv.holder.set_client(raw);
  EXPECT_EQ(inv.holder.checked_client<RawSdk>(), raw);
  const std::string text = type_error_message([&] { (void)inv.holder.checked_client<OtherSdk>(); });
  // Matches fragments, since the spelling of a type name can differ between compilers.
  EXPECT_NE(text.find("HookedClient<"), std::string::npos) << text;
  EXPECT_NE(text.find("RawSdk"), std::string::npos) << text;
  EXPECT_NE(text.find("OtherSdk"), std::string::npos) << text;
  run_task([&]() -> Task<void> {
    co_await inv.holder._get_client([&](std::shared_ptr<ManagedClient> c) -> Task<void> {
      EXPECT_EQ(PersistentClientMixin::raw_client_as<RawSdk>(c), raw);
      EXPECT_THROW((void)PersistentClientMixin::raw_client_as<OtherSdk>(c),
                   qorv_zavodizod::exceptions::ZavodizodTypeError);
      co_return;
    });
  });

  // In ephemeral mode the lifecycle error is raised, not the type error.
  Invoker ephemeral(ClientConfig::create(ClientLifecycle::EPHEMERAL));
  EXPECT_THROW((void)ephemeral.holder.checked_client<RawSdk>(), ZavodizodRuntimeError);
}

TEST(PersistentClientMixin, ClientKwargsAndHookedClientFromThem) {
  // Explicit arguments win over the given map: api_key "other" becomes "sk" and max_retries 5
  // becomes 0, while organization passes through.
  const AnyMap kwargs = PersistentClientMixin::make_client_kwargs(
      AnyMap{{"organization", "org"}, {"max_retries", 5}, {"api_key", "other"}}, Value("sk"), "https://h/v1", Value(2.5));
  EXPECT_EQ(kwargs, (AnyMap{{"organization", "org"},
                            {"max_retries", 0},
                            {"api_key", "sk"},
                            {"base_url", "https://h/v1"},
                            {"timeout", 2.5}}));

  // No factory, config or registration is needed here, as make_hooked_client works from
  // client_kwargs and the function passed to it.
  PersistentClientMixin holder{nullptr};
  holder.client_kwargs = kwargs;
  AnyMap seen;
  auto made = holder.make_hooked_client<RawSdk>([&](const AnyMap& arguments) {
    seen = arguments;
    return std::make_shared<RawSdk>();
  });
  EXPECT_EQ(seen, kwargs);
  auto raw = PersistentClientMixin::raw_client_as<RawSdk>(made);
  run_task([&]() -> Task<void> { co_await made->close(); });
  EXPECT_EQ(raw->closes, 1);  // the raw client's own close when no hook is given
}

}  // namespace

}  // namespace QORV_UNITY_ID
