/*
 * Checks how contexts inherit values, deadlines and cancellation from the ones they are derived
 * from. Each With call gives a new context and leaves its source as it was, and some also hand
 * back a cancel function. A cancel travels down to descendants, runs their callbacks once and
 * fixes the cause that Err reports. Waiting is tried against the three ways a context can end: a
 * cancel, a probe that turns true and a deadline. The last test runs cancels and registrations
 * against each other on several threads.
 */
#include "core/context.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::FailsWith;
using test::Succeeds;

// A key is a type of its own whose Type names the stored value, so two keys cannot collide even
// when both hold strings.
struct NameKey {
  using Type = std::string;
};
struct CountKey {
  using Type = int;
};

TEST(ContextValues, NearestWinsAndSurviveWithoutCancel) {
  const Context root = Context::Background().WithValue<NameKey>("outer").WithValue<CountKey>(1);
  auto [cancellable, cancel] = root.WithTimeout(1h);
  const Context inner =
      cancellable.WithValue<NameKey>("inner").WithCancelProbe([] { return false; });

  // ASSERT, because the next line dereferences the pointer; a key that was never set gives null,
  // as the Background check below shows.
  ASSERT_NE(inner.Value<NameKey>(), nullptr);
  EXPECT_EQ(*inner.Value<NameKey>(), "inner");
  EXPECT_EQ(*inner.Value<CountKey>(), 1);
  EXPECT_EQ(*root.Value<NameKey>(), "outer");
  EXPECT_EQ(Context::Background().Value<NameKey>(), nullptr);

  // Detached before the cancel. It drops the timeout and the cancellation of its ancestors but
  // still finds the nearest name, "inner".
  const Context detached = inner.WithoutCancel();
  cancel();
  EXPECT_TRUE(inner.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value<NameKey>(), "inner");
}

TEST(ContextCancel, ReachesEveryDescendantAndOnlyThem) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithValue<CountKey>(2).WithCancel();
  // The probe layer never fires by itself. It sits between child and grandchild to show that a
  // cancel passes through it.
  auto [grandchild, cancel_grandchild] = child.WithCancelProbe([] { return false; }).WithCancel();
  auto [sibling, cancel_sibling] = parent.WithCancel();

  int fired = 0;
  grandchild.OnCancel([&] { ++fired; });
  // Adds 100 so that a callback which ran despite its removal would leave 101 in fired, not 1.
  const uint64_t removed = grandchild.OnCancel([&] { fired += 100; });
  grandchild.RemoveOnCancel(removed);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_EQ(fired, 1);

  cancel_parent();
  cancel_child();  // again: nothing more happens
  EXPECT_THAT(sibling.Err(), FailsWith("context canceled"));
  EXPECT_TRUE(Is(grandchild.Err().error(), Canceled()));
  EXPECT_EQ(fired, 1);

  // Contexts made from an ended one start ended; callbacks on them run at once.
  auto [late, cancel_late] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  late.OnCancel([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

// A finished child must not stay registered with a long-lived parent.
TEST(ContextCancel, ParentDoesNotKeepFinishedChildren) {
  auto [server, stop] = Context::Background().WithCancel();
  auto token = std::make_shared<int>(0);
  // end_call is not called; call and its callback go out of scope on each pass. If server held on
  // to them, every pass would leave one more copy of token, and the count would be far above 1.
  for (int i = 0; i < 100; ++i) {
    auto [call, end_call] = server.WithCancel();
    call.OnCancel([token] {});
  }
  EXPECT_EQ(token.use_count(), 1);
  stop();
}

TEST(ContextDeadline, NearestDeadlineAndFirstCauseWin) {
  const auto now = Context::Clock::now();
  auto [outer, cancel_outer] = Context::Background().WithDeadline(now + 1h);
  // Asks for two hours under a parent with one, so the parent's earlier deadline is the one
  // reported.
  auto [later, cancel_later] = outer.WithDeadline(now + 2h);
  EXPECT_EQ(later.Deadline(), now + 1h);
  EXPECT_THAT(later.Err(), Succeeds());

  auto [expired, cancel_expired] = outer.WithTimeout(-1ms);
  EXPECT_TRUE(expired.Done());
  EXPECT_THAT(expired.Err(), FailsWith("context deadline exceeded"));
  cancel_expired();  // a cancel after the deadline does not rewrite why the context ended
  EXPECT_TRUE(Is(expired.Err().error(), DeadlineExceeded()));

  // The sleep runs past the 20ms deadline after the cancel, so a deadline that overwrote the first
  // cause would show here.
  auto [cancelled_first, cancel_first] = outer.WithTimeout(20ms);
  cancel_first();
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(Is(cancelled_first.Err().error(), Canceled()));
}

TEST(ContextWait, WakesOnCancelProbeAndDeadline) {
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    // The init-capture gives the thread its own copy of the cancel function instead of a reference
    // to the structured binding.
    std::thread t([cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    EXPECT_TRUE(ctx.WaitFor(10s));
    t.join();
  }
  {
    std::atomic<bool> gone{false};
    // Setting gone notifies nobody, so the wait has to ask the probe again by itself. The 5s bound
    // below tells that apart from noticing only when the 10s run out.
    const Context ctx = Context::Background().WithCancelProbe([&] { return gone.load(); });
    EXPECT_FALSE(ctx.WaitFor(10ms));
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      gone = true;
    });
    const auto start = Context::Clock::now();
    EXPECT_TRUE(ctx.WaitFor(10s));
    EXPECT_LT(Context::Clock::now() - start, 5s);
    EXPECT_THAT(ctx.Err(), FailsWith("context canceled"));
    t.join();
  }
  {
    auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
    EXPECT_TRUE(ctx.WaitFor(10s));
    EXPECT_TRUE(Is(ctx.Err().error(), DeadlineExceeded()));
  }
  EXPECT_FALSE(Context::Background().WaitFor(1ms));
}

// Each callback runs exactly once, whichever of its own cancel, the root's cancel or a late
// registration gets there first.
TEST(ContextCancel, ConcurrentCancelAndRegistration) {
  auto [root, cancel_root] = Context::Background().WithCancel();
  std::atomic<int> fired{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, root = root] {
      // Keeps every child alive until it has ended. Children with an odd index are never cancelled
      // by their own thread and depend on the root's cancel to run their callback.
      std::vector<Context> alive;
      for (int i = 0; i < 200; ++i) {
        auto [child, cancel_child] = root.WithCancel();
        child.OnCancel([&] { ++fired; });
        if (i % 2 == 0) cancel_child();
        alive.push_back(child);
      }
      for (const Context& c : alive) EXPECT_TRUE(c.WaitFor(10s));
    });
  }
  cancel_root();
  for (auto& t : threads) t.join();
  // Four threads times 200 children is 800. Fewer means a lost callback, more means one that ran
  // twice. The count is read after the joins, when nothing can still add to it.
  EXPECT_EQ(fired.load(), 800);
}

}  // namespace
}  // namespace cv
