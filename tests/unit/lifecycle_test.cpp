// The runtime's phases: what each transition leads to, and what each phase allows.
#include "runtime/lifecycle.hpp"

#include <gtest/gtest.h>

namespace tandril {
namespace {

using Phase = Lifecycle::Phase;
using Clock = Lifecycle::Clock;

// A reload runs in two steps: unloaded for reload, then reloaded with the time it happened, which
// puts the phase in releasing with a deadline of that time plus kReleaseWait; release_due turns
// true exactly at that deadline, not before.
TEST(Lifecycle, AReloadWaitsForTheReleaseThenRunsAgain) {
  const auto now = Clock::now();
  Lifecycle life;
  EXPECT_FALSE(life.announces_registrations());
  life.loaded();
  EXPECT_EQ(life.phase(), Phase::running);
  EXPECT_TRUE(life.has_code());
  EXPECT_TRUE(life.announces_registrations());

  life.unloaded(Unloading::for_reload);
  EXPECT_TRUE(life.reloading());
  EXPECT_FALSE(life.has_code());
  life.reloaded(now);
  EXPECT_EQ(life.phase(), Phase::releasing);
  EXPECT_FALSE(life.commits_renders());
  EXPECT_FALSE(life.announces_lists());
  EXPECT_EQ(life.next_deadline(), now + Lifecycle::kReleaseWait);
  EXPECT_FALSE(life.release_due(now));
  EXPECT_TRUE(life.release_due(now + Lifecycle::kReleaseWait));
  // A load that lands while the old code is still being released leaves the phase at releasing;
  // only released() brings it back to running and clears the deadline.
  life.loaded();
  EXPECT_EQ(life.phase(), Phase::releasing);

  life.released();
  EXPECT_EQ(life.phase(), Phase::running);
  EXPECT_TRUE(life.commits_renders());
  EXPECT_EQ(life.next_deadline(), std::nullopt);

  // A reload that failed releases the old code at once.
  life.unloaded(Unloading::for_reload);
  life.released();
  life.loaded();
  EXPECT_EQ(life.phase(), Phase::running);

  // Unloading for good ends in the unloaded phase, not in releasing, so no release deadline is
  // set.
  life.unloaded(Unloading::for_good);
  EXPECT_EQ(life.phase(), Phase::unloaded);
  EXPECT_FALSE(life.has_code());
}

// A second hold_renders while a wait is already held keeps the first deadline, and render_due is
// true at the deadline itself.
TEST(Lifecycle, ARenderWaitIsNotMovedAndEndsWithTheFlush) {
  const auto now = Clock::now();
  Lifecycle life;
  life.loaded();
  life.hold_renders(now);
  life.hold_renders(now + Lifecycle::kRenderWait);
  EXPECT_EQ(life.next_deadline(), now + Lifecycle::kRenderWait);
  EXPECT_TRUE(life.render_due(now + Lifecycle::kRenderWait));
  life.renders_flushed();
  EXPECT_EQ(life.next_deadline(), std::nullopt);

  // The earlier of the two deadlines comes first.
  life.unloaded(Unloading::for_reload);
  life.reloaded(now);
  // Both a release deadline and a render deadline now fall due; this expects the render one, so it
  // holds only while kRenderWait is not longer than kReleaseWait.
  life.hold_renders(now);
  EXPECT_EQ(life.next_deadline(), now + Lifecycle::kRenderWait);
}

TEST(Lifecycle, AStopIsForGoodAndClearsEveryDeadline) {
  const auto now = Clock::now();
  Lifecycle life;
  life.loaded();
  life.unloaded(Unloading::for_reload);
  life.reloaded(now);
  life.hold_renders(now);
  // Stopping twice keeps the later stop's record, as the checks at the end show: reason memory and
  // message "second".
  life.stopped({StopReason::busy, "first"});
  life.stopped({StopReason::memory, "second"});
  EXPECT_EQ(life.next_deadline(), std::nullopt);
  // Every other transition is tried once after the stop, and none of them takes the phase out of
  // stopped or sets a deadline.
  for (int step = 0; step < 5; ++step) {
    switch (step) {
      case 0: life.loaded(); break;
      case 1: life.released(); break;
      case 2: life.unloaded(Unloading::for_reload); break;
      case 3: life.reloaded(now); break;
      case 4: life.hold_renders(now); break;
    }
    EXPECT_EQ(life.phase(), Phase::stopped) << step;
  }
  EXPECT_EQ(life.next_deadline(), std::nullopt);
  EXPECT_FALSE(life.announces_lists());
  EXPECT_FALSE(life.announces_registrations());
  ASSERT_TRUE(life.stop());
  EXPECT_EQ(life.stop()->reason, StopReason::memory);
  EXPECT_EQ(life.stop()->message, "second");
}

}  // namespace
}  // namespace tandril
