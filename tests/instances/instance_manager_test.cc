/*
 * Drives the instance managers through a fake provider whose builds are counted and can be made
 * slow or failing, with time moved by a manual clock. A fixture wires provider, clock, gauge and
 * log sink to one manager; a test then asks for an instance by id and settings version and
 * compares pointers, build and disposal counts and the gauge. What the managers share runs as
 * parameterized tests, while disposal timing and idle expiry have tests of their own. Moving the
 * clock only makes background work due, so results that arrive on another thread are awaited with
 * `eventually`.
 */
#include "instances/instance_manager.h"

#include <future>
#include <latch>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/corvane_cfg.h"
#include "instances/fake_provider.h"
#include "instances/locker.h"
#include "log/log.h"
#include "metrics/series.h"
#include "support/matchers.h"

namespace cv::instances {
namespace {

using namespace std::chrono_literals;
using cv::test::FailsWith;
using test::DisposableInstance;
using test::eventually;
using test::FakeProvider;
using test::ManualClock;
using test::pluginContext;
using test::versionOf;
using ::testing::HasSubstr;

const Context kCtx = Context::Background();

// WrapperWithToggle goes through NewInstanceManager with the TTL toggle set in each call's
// context, so the shared tests also cover the path that picks a manager per call.
enum class Kind { Standard, TTL, WrapperWithToggle };

// The options hold plain pointers to the fixture's own clock and gauge, so a fixture must stay
// where it was built. PendingDisposalsRunWhenTheManagerStops puts it on the heap rather than
// moving it.
struct Fixture {
  explicit Fixture(Kind kind) : kind(kind) {
    ManagerOptions options;
    options.clock = &clock;
    options.active_instances = &gauge;
    options.logger = log::NewLogger(sink);
    switch (kind) {
      case Kind::Standard:
        manager = NewStandardInstanceManager(provider, options);
        break;
      case Kind::TTL:
        manager = NewTTLInstanceManager(provider, options);
        break;
      case Kind::WrapperWithToggle:
        manager = NewInstanceManager(provider, options);
        break;
    }
  }
  // The id ends up as the cache key and the version decides staleness. For the wrapper, the toggle
  // stands second in a comma-separated list, so it is found only if the list is split.
  backend::PluginContext call(int64_t id, int64_t version) const {
    backend::PluginContext pc = pluginContext(id, version);
    if (kind == Kind::WrapperWithToggle) {
      pc.CorvaneConfig = config::NewCorvaneCfg(
          {{"CV_INSTANCE_FEATURE_TOGGLES_ENABLE", "other,ttlPluginInstanceManager"}});
    }
    return pc;
  }
  // Each call builds a fresh context, so a cache hit has to come from equal key and version and
  // not from being passed the same object.
  Result<InstancePtr> get(int64_t id, int64_t version) {
    return manager->Get(kCtx, call(id, version));
  }

  Kind kind;
  log::MemorySink sink;
  ManualClock clock;
  metrics::Gauge gauge;
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  // Declared last and therefore destroyed first: a manager may still dispose instances, lower the
  // gauge and log while it stops, and the members above must be alive for that.
  std::unique_ptr<InstanceManager> manager;
};

class EveryManager : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Managers, EveryManager,
                         ::testing::Values(Kind::Standard, Kind::TTL, Kind::WrapperWithToggle));

TEST_P(EveryManager, ConcurrentFirstCallsBuildOneInstance) {
  Fixture f(GetParam());
  f.provider->build_delay = 20ms;  // keeps the first build running while the others arrive
  constexpr int kThreads = 16;
  // The latch lets all 16 calls go at once, so they meet an empty cache together and not one after
  // the other.
  std::latch start(kThreads);
  std::vector<std::future<Result<InstancePtr>>> calls;
  for (int i = 0; i < kThreads; ++i) {
    // The async policy is required: deferred calls would run one by one inside get(), and the
    // first would wait at the latch for ever.
    calls.push_back(std::async(std::launch::async, [&] {
      start.arrive_and_wait();
      return f.get(7, 1);
    }));
  }
  // Raw pointers are enough here because the manager's cache keeps the instance alive; a freed one
  // could have its address reused and hide a second build.
  std::set<Instance*> seen;
  for (auto& c : calls) {
    auto instance = c.get();
    ASSERT_TRUE(instance.has_value());
    seen.insert(instance->get());
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(f.provider->builds, 1);
  EXPECT_EQ(f.gauge.Value(), 1);

  // Unchanged settings: the very same instance, nothing rebuilt.
  EXPECT_EQ(f.get(7, 1)->get(), *seen.begin());
  EXPECT_EQ(f.provider->builds, 1);
  // Another key gets its own.
  EXPECT_NE(f.get(8, 1)->get(), *seen.begin());
  EXPECT_EQ(f.gauge.Value(), 2);
}

// A failure must not be cached. Three rounds of one Get and one Do each reach the factory, which
// makes 6 builds, and none of them may raise the gauge or run the callback.
TEST_P(EveryManager, FailingFactoryAndKeyErrorsReachTheCaller) {
  Fixture f(GetParam());
  f.provider->failing = true;
  int callbacks = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(f.get(7, 1), FailsWith("factory failed"));
    EXPECT_THAT(f.manager->Do(kCtx, f.call(7, 1), [&](const InstancePtr&) { ++callbacks; }),
                FailsWith("factory failed"));
  }
  EXPECT_EQ(callbacks, 0);
  EXPECT_EQ(f.provider->builds, 6);
  EXPECT_EQ(f.gauge.Value(), 0);

  backend::PluginContext without_settings = f.call(7, 1);
  // Without settings no key can be formed, so the call ends before the factory and the build count
  // stays at 6.
  without_settings.DataSourceInstanceSettings.reset();
  EXPECT_THAT(f.manager->Get(kCtx, without_settings), FailsWith("no settings"));
  EXPECT_EQ(f.provider->builds, 6);

  // The same key works as soon as the factory does, which shows that the failed builds left
  // neither an entry nor a held lock behind.
  f.provider->failing = false;
  InstancePtr seen;
  EXPECT_TRUE(
      f.manager->Do(kCtx, f.call(7, 1), [&](const InstancePtr& i) { seen = i; }).has_value());
  EXPECT_EQ(versionOf(seen), 1);
  EXPECT_THROW((void)f.manager->Do(kCtx, f.call(7, 1), nullptr), ProgrammingError);
}

TEST(StandardManager, ReplacedInstanceIsDisposedAfterTheDelay) {
  Fixture f(Kind::Standard);
  // The test keeps its own reference, so the disposal count can still be read after the manager
  // has let the instance go.
  auto old_instance = std::dynamic_pointer_cast<DisposableInstance>(*f.get(7, 1));
  auto replacement = f.get(7, 2);
  ASSERT_TRUE(replacement.has_value());
  EXPECT_EQ(versionOf(*replacement), 2);
  // A disposable instance counts until its Dispose has run.
  EXPECT_EQ(f.gauge.Value(), 2);

  // The delay is 5 s on the manual clock: 4900 ms must not be enough, and the further 100 ms reach
  // it exactly.
  f.clock.Advance(4900ms);
  std::this_thread::sleep_for(20ms);  // the disposer looks at the clock every millisecond
  EXPECT_EQ(old_instance->disposals, 0) << "disposed before the delay";
  f.clock.Advance(100ms);
  EXPECT_TRUE(eventually([&] { return old_instance->disposals == 1 && f.gauge.Value() == 1; }));
  EXPECT_EQ(f.get(7, 2)->get(), replacement->get());
}

// Forty failing calls from 8 threads all find the old instance stale, but only one of them may
// give it up and schedule its disposal. A second scheduling would dispose it twice and lower the
// gauge once too often.
TEST(StandardManager, FailedReplacementsNeverDisposeTwice) {
  Fixture f(Kind::Standard);
  auto old_instance = std::dynamic_pointer_cast<DisposableInstance>(*f.get(7, 1));
  f.provider->failing = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) EXPECT_THAT(f.get(7, 2), FailsWith("factory failed"));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.gauge.Value(), 1) << "given up once, its decrement waits for the Dispose";

  // The given-up instance is not handed out again, not even to a call with its own settings.
  auto old_settings = f.get(7, 1);
  EXPECT_THAT(old_settings, FailsWith("factory failed"));

  f.provider->failing = false;
  EXPECT_EQ(versionOf(*f.get(7, 2)), 2);
  f.clock.Advance(1h);
  // Waiting for at least one disposal, not exactly one, lets a double disposal get through to the
  // strict check below, where it shows up as a wrong count and not as a time-out.
  EXPECT_TRUE(eventually([&] { return old_instance->disposals >= 1 && f.gauge.Value() == 1; }));
  std::this_thread::sleep_for(20ms);  // room for a second disposal, were one scheduled
  EXPECT_EQ(old_instance->disposals, 1);
  EXPECT_EQ(f.gauge.Value(), 1);
}

// An instance without Dispose stops counting at once when it is replaced.
TEST(StandardManager, PlainInstanceLeavesTheGaugeAtReplacement) {
  // Staleness is any difference in version, not only a newer one, so the sequence 1, 2, 1 replaces
  // the instance at each step. The key is constant, which keeps all calls on one entry.
  struct PlainProvider final : InstanceProvider {
    Result<std::string> GetKey(const Context&, const backend::PluginContext&) override {
      return "k";
    }
    bool NeedsUpdate(const Context&, const backend::PluginContext& pc,
                     const CachedInstance& cached) override {
      return FakeProvider::versionOf(pc) != FakeProvider::versionOf(cached.PluginContext);
    }
    Result<InstancePtr> NewInstance(const Context&, const backend::PluginContext& pc) override {
      return std::make_shared<test::FakeInstance>(FakeProvider::versionOf(pc));
    }
  };
  metrics::Gauge gauge;
  auto manager =
      NewStandardInstanceManager(std::make_shared<PlainProvider>(), {.active_instances = &gauge});
  for (int version : {1, 2, 1}) {
    // The gauge is read straight after the call, without moving the clock or waiting: with nothing
    // to dispose, the decrement may not be put off.
    EXPECT_EQ(versionOf(*manager->Get(kCtx, pluginContext(7, version))), version);
    EXPECT_EQ(gauge.Value(), 1);
  }
}

TEST(StandardManager, PendingDisposalsRunWhenTheManagerStops) {
  auto f = std::make_unique<Fixture>(Kind::Standard);
  auto old_instance = std::dynamic_pointer_cast<DisposableInstance>(*f->get(7, 1));
  ASSERT_TRUE(f->get(7, 2).has_value());
  // The clock has not moved, so the disposal is still pending when the manager is destroyed. The
  // count is checked without waiting, so the destructor must have run the disposal before it
  // returns.
  f.reset();
  EXPECT_EQ(old_instance->disposals, 1);
}

TEST(TTLManager, UseKeepsAnInstanceAndIdlenessExpiresIt) {
  Fixture f(Kind::TTL);
  auto first = std::dynamic_pointer_cast<DisposableInstance>(*f.get(7, 1));
  for (int i = 0; i < 3; ++i) {  // 3 x 50 min, each use pushes the expiry an hour ahead
    // The clock reaches 150 min in all, well past a single hour, so the entry survives only if
    // each hit renews it. The last use at 150 min puts the expiry at 210 min.
    f.clock.Advance(50min);
    EXPECT_EQ(f.get(7, 1)->get(), first.get());
  }
  EXPECT_EQ(first->disposals, 0);

  // This brings the clock to 211 min, one minute past the expiry, and the next call has to evict
  // the entry itself and build a new one.
  f.clock.Advance(61min);
  auto second = f.get(7, 1);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->get(), first.get());
  EXPECT_EQ(first->disposals, 1) << "an evicted instance is disposed at once";
  EXPECT_EQ(f.gauge.Value(), 1);
  ASSERT_EQ(f.sink.Lines().size(), 1u);
  EXPECT_THAT(f.sink.Lines()[0], HasSubstr(R"("@message":"Evicted instance")"));
  EXPECT_THAT(f.sink.Lines()[0], HasSubstr(R"("key":"7")"));
  EXPECT_THAT(f.sink.Lines()[0], HasSubstr(R"("@level":"debug")"));
}

TEST(TTLManager, SweepEvictsIdleEntriesWithoutACall) {
  Fixture f(Kind::TTL);
  auto idle = std::dynamic_pointer_cast<DisposableInstance>(*f.get(7, 1));
  f.clock.Advance(90min);  // expired, but the sweep has not run yet
  // Real time for a sweep that ran too early to show itself; expiry alone, at 60 min, must not
  // dispose anything while no call comes in.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(idle->disposals, 0);
  f.clock.Advance(31min);  // two hours since the manager started
  EXPECT_TRUE(eventually([&] { return idle->disposals == 1 && f.gauge.Value() == 0; }));
}

// Unlike the standard manager, this one disposes the old instance before the call returns, even if
// the new build fails. The key is then empty and the gauge at 0.
TEST(TTLManager, ReplacementDisposesAtOnceAndFailureLeavesNoEntry) {
  Fixture f(Kind::TTL);
  auto first = std::dynamic_pointer_cast<DisposableInstance>(*f.get(7, 1));
  f.provider->failing = true;
  EXPECT_THAT(f.get(7, 2), FailsWith("factory failed"));
  EXPECT_EQ(first->disposals, 1);
  EXPECT_EQ(f.gauge.Value(), 0);
  // Version 1 is what the removed entry was built with, so a leftover entry would be a hit here;
  // the factory error proves that there is none.
  EXPECT_THAT(f.get(7, 1), FailsWith("factory failed")) << "the removed entry came back";
  EXPECT_EQ(first->disposals, 1);
}

// A renewal on the lock-free path that lost the race with a replacement must not put the removed,
// disposed entry back into the cache.
TEST(TTLManager, RenewalNeverResurrectsARemovedEntry) {
  Fixture f(Kind::TTL);
  auto first = std::dynamic_pointer_cast<DisposableInstance>(*f.get(7, 1));

  std::promise<void> reader_paused, replaced;
  std::shared_future<void> replaced_future = replaced.get_future().share();
  std::atomic<bool> pause_once{true};
  // The version is tested first so that the replacing call, with version 2, neither pauses nor
  // uses up the flag. The flag limits the pause to one, because the reader's check may run again
  // after it resumes and a second set_value would throw.
  f.provider->before_needs_update = [&](const backend::PluginContext& pc) {
    if (FakeProvider::versionOf(pc) == 1 && pause_once.exchange(false)) {
      reader_paused.set_value();
      replaced_future.wait();
    }
  };
  auto reader = std::async(std::launch::async, [&] { return f.get(7, 1); });
  // The replacement may start only once the reader is inside its staleness check with the old
  // entry in hand; otherwise there would be no race to test.
  reader_paused.get_future().wait();
  auto replacement = f.get(7, 2);  // removes and disposes `first` while the reader holds it
  ASSERT_TRUE(replacement.has_value());
  replaced.set_value();

  auto read = reader.get();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->get(), replacement->get()) << "the reader was handed the disposed instance";
  EXPECT_EQ(f.get(7, 2)->get(), replacement->get()) << "the disposed entry came back";
  EXPECT_EQ(first->disposals, 1);
  // One build for the first instance and one for the replacement: the reader must find the new
  // entry and not build a third.
  EXPECT_EQ(f.provider->builds, 2);
  EXPECT_EQ(f.gauge.Value(), 1);
}

TEST(InstanceManagerWrapper, ToggleChoosesTheTTLManagerPerCall) {
  ManualClock clock;
  metrics::Gauge gauge;
  log::MemorySink sink;
  auto provider = std::make_shared<FakeProvider>();
  auto manager = NewInstanceManager(
      provider, {.clock = &clock, .active_instances = &gauge, .logger = log::NewLogger(sink)});

  backend::PluginContext plain = pluginContext(7, 1);
  backend::PluginContext untoggled = pluginContext(7, 1);
  // The leading space is deliberate: names in the list are not trimmed, so this one does not match
  // and the call stays with the standard manager.
  untoggled.CorvaneConfig =
      config::NewCorvaneCfg({{"CV_INSTANCE_FEATURE_TOGGLES_ENABLE", " ttlPluginInstanceManager"}});
  backend::PluginContext toggled = pluginContext(7, 1);
  toggled.CorvaneConfig =
      config::NewCorvaneCfg({{"CV_INSTANCE_FEATURE_TOGGLES_ENABLE", "ttlPluginInstanceManager"}});

  InstancePtr standard = *manager->Get(kCtx, plain);
  EXPECT_EQ(manager->Get(kCtx, untoggled)->get(), standard.get());
  InstancePtr ttl = *manager->Get(kCtx, toggled);
  EXPECT_NE(ttl.get(), standard.get()) << "the two managers keep separate caches";
  EXPECT_EQ(manager->Get(kCtx, plain)->get(), standard.get());
  EXPECT_EQ(manager->Get(kCtx, toggled)->get(), ttl.get());

  // Only the TTL manager expires entries.
  clock.Advance(3h);
  // Both managers count on the same gauge, which stood at 2; the TTL sweep takes its instance off
  // and the standard one remains.
  EXPECT_TRUE(eventually([&] { return gauge.Value() == 1; }));
  EXPECT_EQ(manager->Get(kCtx, plain)->get(), standard.get());
  // `ttl` still holds the evicted instance, so its address cannot be reused and a different
  // pointer does mean a new instance.
  EXPECT_NE(manager->Get(kCtx, toggled)->get(), ttl.get());
  EXPECT_EQ(provider->builds, 3);
}

TEST(InstanceManager, ProgrammingErrors) {
  EXPECT_THROW((void)NewTTLInstanceManager(nullptr), ProgrammingError);
  EXPECT_THROW((void)NewInstanceManager(nullptr), ProgrammingError);
  try {
    (void)NewTTLInstanceManager(nullptr);
  } catch (const ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "provider cannot be nil");
  }
  Fixture f(Kind::Standard);
  try {
    (void)f.manager->Do(kCtx, f.call(7, 1), nullptr);
    ADD_FAILURE() << "no throw";
  } catch (const ProgrammingError& e) {
    EXPECT_STREQ(e.what(), "fn cannot be nil");
  }
  EXPECT_EQ(f.provider->builds, 0) << "fn is checked before anything else happens";

  Locker locker;
  // Both failing calls come before any lock is taken for the key, since the error is for a key
  // whose lock was never set up. The balanced pairs after the loop must pass without a throw.
  for (auto unlock : {&Locker::Unlock, &Locker::RUnlock}) {
    try {
      (locker.*unlock)("ds-9");
      ADD_FAILURE() << "no throw";
    } catch (const ProgrammingError& e) {
      EXPECT_STREQ(e.what(), "lock for key 'ds-9' not initialized");
    }
  }
  locker.Lock("ds-9");
  locker.Unlock("ds-9");
  locker.RLock("ds-9");
  locker.RUnlock("ds-9");
}

}  // namespace
}  // namespace cv::instances
