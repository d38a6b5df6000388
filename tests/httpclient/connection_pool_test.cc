// The transport's pool over plain handles and a clock the test moves: which handle a caller gets,
// which ones stay idle, which ones close and when, and how callers wait for a host at its limit.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/connection_pool_internal.h"
#include "support/matchers.h"

namespace cv::httpclient::internal {
namespace {

using namespace std::chrono_literals;
using cv::test::FailsWith;
using ::testing::UnorderedElementsAre;

struct FakeClock {
  using rep = int64_t;
  using period = std::nano;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<FakeClock>;
  static time_point now() { return current.load(); }
  static inline std::atomic<time_point> current{};
};

// Each handle has an id, and its destruction (the closing of its connection) is recorded.
struct FakeHandle : PoolSlot<FakeClock> {
  FakeHandle() : id(++made) {}
  ~FakeHandle() {
    std::lock_guard lock(mu);
    closed.push_back(id);
  }
  const int id;
  static inline std::atomic<int> made{0};
  static inline std::mutex mu;
  static inline std::vector<int> closed;
};

using Pool = ConnectionPool<FakeHandle, FakeClock>;
using HandlePtr = std::unique_ptr<FakeHandle>;

class ConnectionPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClock::current = FakeClock::time_point{};
    std::lock_guard lock(FakeHandle::mu);
    FakeHandle::closed.clear();
  }
  static std::vector<int> closed() {
    std::lock_guard lock(FakeHandle::mu);
    return FakeHandle::closed;
  }
  static void advance(std::chrono::nanoseconds d) { FakeClock::current = FakeClock::now() + d; }
  static HandlePtr take(Pool& pool, std::string_view key) {
    auto h = pool.Acquire(Context::Background(), key);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? std::move(*h) : nullptr;
  }
};

TEST_F(ConnectionPoolTest, HandsBackTheIdleHandleOfTheSameKeyOnly) {
  Pool pool(PoolLimits{});
  HandlePtr a = take(pool, "http://a:80");
  const int a_id = a->id;
  pool.Release(std::move(a), true);
  HandlePtr b = take(pool, "http://b:80");
  EXPECT_NE(b->id, a_id);
  HandlePtr again = take(pool, "http://a:80");
  EXPECT_EQ(again->id, a_id);
  EXPECT_EQ(pool.IdleCount(), 0);

  // A broken connection is never handed out again.
  pool.Release(std::move(again), false);
  EXPECT_THAT(closed(), UnorderedElementsAre(a_id));
  EXPECT_NE(take(pool, "http://a:80")->id, a_id);
}

TEST_F(ConnectionPoolTest, KeepsAtMostTheIdleLimitsAndEvictsTheOldestIdleHandle) {
  struct Case {
    const char* name;
    PoolLimits limits;
    std::vector<const char*> released;  // in this order, one clock tick apart
    std::vector<int> closed;            // positions in `released`
    int64_t idle;
  };
  const Case cases[] = {
      {"per host: the newest returned beyond the limit closes",
       {.max_idle_per_host = 2, .max_idle_total = 0},
       {"a", "a", "a", "b"},
       {2},
       3},
      {"in total: the oldest idle handle of any host makes way",
       {.max_idle_per_host = 5, .max_idle_total = 3},
       {"a", "b", "a", "c"},
       {0},
       3},
      {"in total, over several returns",
       {.max_idle_per_host = 5, .max_idle_total = 2},
       {"a", "b", "c", "a"},
       {0, 1},
       2},
      {"each host has its own room",
       {.max_idle_per_host = 2, .max_idle_total = 0},
       {"a", "b", "c", "d"},
       {},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Pool pool(c.limits);
    std::vector<HandlePtr> held;
    for (const char* key : c.released) held.push_back(take(pool, key));
    std::vector<int> ids;
    for (const auto& h : held) ids.push_back(h->id);
    for (auto& h : held) {
      pool.Release(std::move(h), true);
      advance(1s);
    }
    std::vector<int> expected;
    for (int i : c.closed) expected.push_back(ids[static_cast<size_t>(i)]);
    EXPECT_THAT(closed(), ::testing::UnorderedElementsAreArray(expected));
    EXPECT_EQ(pool.IdleCount(), c.idle);
  }
}

TEST_F(ConnectionPoolTest, TheIdleSweepClosesExpiredHandlesAndNamesTheNextExpiry) {
  Pool pool(PoolLimits{.max_idle_per_host = 5, .idle_timeout = 10s});
  HandlePtr first = take(pool, "a");
  HandlePtr second = take(pool, "b");
  const int first_id = first->id;
  EXPECT_EQ(pool.Release(std::move(first), true), FakeClock::time_point{} + 10s);
  advance(4s);
  EXPECT_EQ(pool.Release(std::move(second), true), FakeClock::time_point{} + 14s);
  EXPECT_EQ(pool.Release(take(pool, "c"), false), std::nullopt) << "a closed handle has no expiry";
  ASSERT_EQ(closed().size(), 1u);
  const int unreusable_id = closed().front();

  EXPECT_EQ(pool.CloseExpiredIdle(FakeClock::time_point{} + 9s), FakeClock::time_point{} + 10s);
  EXPECT_THAT(closed(), UnorderedElementsAre(unreusable_id));
  EXPECT_EQ(pool.CloseExpiredIdle(FakeClock::time_point{} + 10s), FakeClock::time_point{} + 14s);
  EXPECT_THAT(closed(), UnorderedElementsAre(unreusable_id, first_id));
  EXPECT_EQ(pool.CloseExpiredIdle(FakeClock::time_point{} + 20s), std::nullopt);
  EXPECT_EQ(pool.IdleCount(), 0);
}

// A returned handle wakes the waiter with itself; a closed one frees its place for a new one.
TEST_F(ConnectionPoolTest, ACallerAtTheHostLimitWaitsUntilAHandleComesBack) {
  for (const bool reusable : {true, false}) {
    SCOPED_TRACE(reusable ? "returned" : "closed");
    Pool pool(PoolLimits{.max_conns_per_host = 1});
    HandlePtr held = take(pool, "a");
    const int held_id = held->id;
    auto waiter = std::async(std::launch::async, [&] { return take(pool, "a"); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout) << "the host is at its limit";
    EXPECT_NE(take(pool, "b"), nullptr) << "another host has its own limit";

    pool.Release(std::move(held), reusable);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get()->id == held_id, reusable);
  }
}

TEST_F(ConnectionPoolTest, CancellingTheContextEndsTheWait) {
  Pool pool(PoolLimits{.max_conns_per_host = 1});
  HandlePtr held = take(pool, "a");
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto waiter = std::async(std::launch::async, [&, ctx = ctx] { return pool.Acquire(ctx, "a"); });
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel();
  const bool ended = waiter.wait_for(5s) == std::future_status::ready;
  if (!ended) pool.Release(std::move(held), false);  // lets the waiter finish instead of hanging
  ASSERT_TRUE(ended) << "the cancelled caller still waits";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  EXPECT_THAT(waiter.get(), FailsWith("context canceled"));

  // The cancelled caller took no place: the held handle's return still serves the next one.
  pool.Release(std::move(held), true);
  EXPECT_NE(take(pool, "a"), nullptr);
}

TEST_F(ConnectionPoolTest, AThreadTakesAnIdleHandleFromAnotherThreadsShard) {
  Pool pool(PoolLimits{});
  int returned_id = 0;
  size_t returned_shard = 0;
  std::thread([&] {
    HandlePtr h = take(pool, "a");
    returned_id = h->id;
    returned_shard = h->shard;
    pool.Release(std::move(h), true);
  }).join();
  std::thread([&] {
    HandlePtr h = take(pool, "a");
    EXPECT_EQ(h->id, returned_id) << "an idle handle beats a new one";
    EXPECT_NE(h->shard, returned_shard) << "the handle now returns to the taker's shard";
    pool.Release(std::move(h), true);
  }).join();
  EXPECT_EQ(pool.IdleCount(), 1);
  EXPECT_TRUE(closed().empty());
}

TEST_F(ConnectionPoolTest, AThreadGetsBackTheHandleItUsedLast) {
  Pool pool(PoolLimits{.max_idle_per_host = 5});
  HandlePtr mine = take(pool, "a");
  HandlePtr other = take(pool, "a");
  const int mine_id = mine->id;
  // Both in this thread's shard; the other one returns last, as if another thread had used it.
  other->last_user = std::thread::id();
  pool.Release(std::move(mine), true);
  pool.Release(std::move(other), true);
  EXPECT_EQ(take(pool, "a")->id, mine_id);
}

}  // namespace
}  // namespace cv::httpclient::internal
