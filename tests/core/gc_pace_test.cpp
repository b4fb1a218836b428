// The collector's pace between ticks: games that clear an old collection and
// refill it every tick, or make fresh garbage, keep a bounded heap.
#include <mruby.h>
#include <mruby/gc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "engine/core/gc_pace.h"
#include "engine/core/log.h"
#include "tests/support/ruby_harness.h"

namespace {

struct Pattern {
  const char* name;
  const char* setup;
  const char* tick;
};

// Allocation patterns of games: the output collections' clear-and-refill
// (sprites as Hashes, labels with new Strings), a fresh Array every tick, and
// a long-lived world beside the per-tick garbage.
const Pattern kPatterns[] = {
    {"old array refilled with hashes", "$a = []", "$a.clear; 2000.times { |i| $a << { x: i, y: i, w: 8, h: 8, path: 'p' } }"},
    {"old array refilled with labels", "$a = []", "$a.clear; 2000.times { |i| $a << { x: i, y: 1, text: \"n #{i}\" } }"},
    {"fresh array each tick", "", "a = []; 2000.times { |i| a << { x: i } }; a.size"},
    {"large world and refill", "$w = Array.new(60000) { |i| [i.to_s] }; $a = []",
     "$a.clear; 2000.times { |i| $a << [i, i.to_s] }"},
};

size_t run_ticks(RubyHarness& rb, const Pattern& p, int ticks, GcPace* pace, uint64_t budget_ns) {
  size_t highest = 0;
  for (int t = 0; t < ticks; ++t) {
    EXPECT_EQ(rb.eval(std::string(p.tick) + "; nil"), "nil") << p.name;
    mrb_incremental_gc(rb.mrb);
    gc_pace_after_tick(rb.mrb, pace, budget_ns);
    highest = std::max(highest, rb.mrb->gc.live);
  }
  return highest;
}

class GcPaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(log_preinit()); }
  void TearDown() override {
    log_free_entries(log_take_pending());
    log_shutdown();
  }
};

// With the pacer's usual budget every pattern stays within the bound; the
// interpreter alone reaches millions of objects on the refill patterns.
TEST_F(GcPaceTest, EveryPatternStaysBoundedWithTheBudget) {
  for (const Pattern& p : kPatterns) {
    RubyHarness rb;
    ASSERT_EQ(rb.eval(std::string(p.setup) + "; nil"), "nil") << p.name;
    GcPace pace{};
    size_t highest = run_ticks(rb, p, 600, &pace, kGcPaceBudgetNs);
    EXPECT_LT(highest, 150000u + 60000u * 2) << p.name;
  }
}

// With no time to step at all, the bound alone forces full collections: the
// heap never passes the bound by more than one tick's allocations, and after a
// forced collection the bound follows what survived it.
TEST_F(GcPaceTest, TheBoundForcesFullCollectionsWhenStepsCannotKeepUp) {
  const Pattern& p = kPatterns[0];
  RubyHarness rb;
  ASSERT_EQ(rb.eval(std::string(p.setup) + "; nil"), "nil");
  GcPace pace{};
  size_t highest = run_ticks(rb, p, 600, &pace, 0);
  EXPECT_GT(pace.full_collections, 0u);
  EXPECT_GT(pace.settled_live, 0u);
  EXPECT_LT(pace.settled_live, 60000u);
  EXPECT_EQ(gc_pace_bound(&pace), pace.settled_live * kGcPaceGrowth + kGcPaceSlack);
  EXPECT_LE(highest, gc_pace_bound(&pace) + 2 * 2000 * 2 + 10000);
}

// A disabled collector is left alone.
TEST_F(GcPaceTest, ADisabledCollectorIsNotForced) {
  RubyHarness rb;
  ASSERT_EQ(rb.eval("GC.disable; $a = Array.new(250000) { |i| [i] }; $a = nil; nil"), "nil");
  GcPace pace{};
  size_t before = rb.mrb->gc.live;
  EXPECT_FALSE(gc_pace_after_tick(rb.mrb, &pace, kGcPaceBudgetNs));
  EXPECT_EQ(pace.full_collections, 0u);
  EXPECT_GE(rb.mrb->gc.live, before);
}

}  // namespace
