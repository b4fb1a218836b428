// Natives whose behaviour only shows across whole runs of the engine: every
// run draws its own UUIDs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/engine_sandbox.h"
#include "tests/support/subprocess.h"

namespace {

// Runs the engine on a game whose --eval script prints the first UUID of the
// run between markers; "" when the run failed.
std::string first_uuid_of_a_run() {
  EngineSandbox sb;
  sb.write_game("game", "uuidgame", "UUID Game");
  sb.root.write("game/app/main.rb", "def tick args; end\n");
  sb.root.write("game/first_uuid.rb", "puts \"uuid=<#{$qbk.ffi_misc.create_uuid}>\"\n$stdout.flush\n");
  ProcessResult r = sb.run({sb.root.file("game"), "--eval", "first_uuid.rb", "--no-tick"}, 30000);
  EXPECT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const size_t at = r.out.find("uuid=<");
  if (at == std::string::npos || r.out.size() < at + 6 + 37) return "";
  return r.out.substr(at + 6, 36);
}

TEST(NativesProcess, TwoRunsDrawDifferentFirstUuids) {
  const std::string first = first_uuid_of_a_run();
  const std::string second = first_uuid_of_a_run();
  ASSERT_EQ(first.size(), 36u);
  ASSERT_EQ(second.size(), 36u);
  EXPECT_EQ(first[14], '4');
  EXPECT_NE(first, second);
}

}  // namespace
