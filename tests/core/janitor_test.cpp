// The janitor: worker count and routing rules, job order on one worker and
// on the lane, the main-thread pump, and a shutdown that neither loses jobs
// nor takes new ones.
#include <gtest/gtest.h>

#include "engine/core/janitor.h"

#include <SDL.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `done` holds.
template <typename F>
bool wait_until(F done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A record of which jobs ran, in order, and on which thread.
struct Journal {
  std::mutex m;
  std::vector<int> order;
  std::vector<SDL_threadID> threads;
  void add(int id) {
    std::lock_guard lock(m);
    order.push_back(id);
    threads.push_back(SDL_ThreadID());
  }
  std::vector<int> snapshot() {
    std::lock_guard lock(m);
    return order;
  }
};

struct Note {
  Journal* journal;
  int id;
};

int note_job(void* arg) {
  auto* n = static_cast<Note*>(arg);
  n->journal->add(n->id);
  return 0;
}

// Holds its worker until the gate opens (bounded).
struct Gate {
  std::atomic<bool> entered{false};
  std::atomic<bool> open{false};
};

int gate_job(void* arg) {
  auto* g = static_cast<Gate*>(arg);
  g->entered = true;
  wait_until([g] { return g->open.load(); });
  return 0;
}

int count_job(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return 0;
}

struct JanitorTest : ::testing::Test {
  void TearDown() override { janitor_shutdown(); }
};

TEST(JanitorRules, WorkerCountFollowsTheCpuCount) {
  const int rows[][2] = {{-1, 1}, {0, 1}, {1, 1}, {2, 1}, {4, 1}, {5, 2}, {6, 3}, {7, 4}, {8, 4}, {128, 4}};
  for (const auto& r : rows) EXPECT_EQ(janitor_worker_count_for(r[0]), r[1]) << r[0] << " CPUs";
}

TEST(JanitorRules, TargetsRouteToTheirQueues) {
  struct Row {
    int target, workers, route;
  };
  const Row rows[] = {
      {-3, 4, JANITOR_TARGET_MAIN}, {-1, 4, 4}, {1, 4, 1}, {4, 4, 4}, {5, 4, 0}, {-2, 4, 0}, {0, 4, 0},
      {-1, 1, 1}, {1, 1, 1}, {2, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {-3, 0, JANITOR_TARGET_MAIN},
      {JANITOR_TARGET_LANE, 4, JANITOR_TARGET_LANE}, {JANITOR_TARGET_LANE, 1, JANITOR_TARGET_LANE},
      {JANITOR_TARGET_LANE, 0, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(janitor_route(r.target, r.workers), r.route) << "target " << r.target << ", " << r.workers << " workers";
}

TEST(JanitorRules, SubmitBeforeStartIsRefused) {
  std::atomic<int> ran{0};
  EXPECT_FALSE(janitor_submit(count_job, &ran, 0, false));
  EXPECT_FALSE(janitor_submit(count_job, &ran, JANITOR_TARGET_MAIN, false));
}

TEST_F(JanitorTest, StartsTheWorkersTheCpuCountAllows) {
  ASSERT_TRUE(janitor_init_for_cpus(2));
  EXPECT_EQ(janitor_thread_count(), 1);
  janitor_shutdown();
  EXPECT_EQ(janitor_thread_count(), 0);
  ASSERT_TRUE(janitor_init_for_cpus(8));
  EXPECT_EQ(janitor_thread_count(), 4);
}

TEST_F(JanitorTest, LastWorkerRunsItsJobsInOrderAtFrontFirst) {
  ASSERT_TRUE(janitor_init_for_cpus(8));
  Journal journal;
  Gate gate;
  ASSERT_TRUE(janitor_submit(gate_job, &gate, JANITOR_TARGET_LAST, false));
  ASSERT_TRUE(wait_until([&] { return gate.entered.load(); }));
  Note notes[] = {{&journal, 1}, {&journal, 2}, {&journal, 3}, {&journal, 0}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(janitor_submit(note_job, &notes[i], JANITOR_TARGET_LAST, false));
  ASSERT_TRUE(janitor_submit(note_job, &notes[3], 4, true));  // worker 4 is the last
  EXPECT_EQ(janitor_pending(JANITOR_TARGET_LAST), 5);
  gate.open = true;
  ASSERT_TRUE(wait_until([&] { return janitor_pending(JANITOR_TARGET_LAST) == 0; }));
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{0, 1, 2, 3}));
  for (SDL_threadID t : journal.threads) EXPECT_EQ(t, journal.threads[0]);
  EXPECT_NE(journal.threads[0], SDL_ThreadID());
}

int hand_to_lane_job(void* arg) {
  janitor_submit(note_job, arg, JANITOR_TARGET_LANE, false);
  return 0;
}

// The lane: its jobs run in order on a thread of its own, none of the
// workers', without waiting behind the workers' jobs (every worker is busy
// here) and without taking a shared job; one that a worker's job hands it
// while the pool shuts down still runs.
TEST_F(JanitorTest, TheLaneRunsItsJobsInOrderBesideBusyWorkers) {
  ASSERT_TRUE(janitor_init_for_cpus(8));
  Gate gates[4];
  for (int w = 1; w <= 4; ++w) ASSERT_TRUE(janitor_submit(gate_job, &gates[w - 1], w, false));
  for (Gate& g : gates) ASSERT_TRUE(wait_until([&] { return g.entered.load(); }));
  std::atomic<int> shared{0};
  ASSERT_TRUE(janitor_submit(count_job, &shared, JANITOR_TARGET_SHARED, false));
  Journal journal;
  Note notes[] = {{&journal, 1}, {&journal, 2}, {&journal, 3}, {&journal, 4}};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(janitor_submit(note_job, &notes[i], JANITOR_TARGET_LANE, false));
  ASSERT_TRUE(wait_until([&] { return janitor_pending(JANITOR_TARGET_LANE) == 0; }));
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(shared.load(), 0) << "the lane took a shared job";
  for (SDL_threadID t : journal.threads) EXPECT_EQ(t, journal.threads[0]);
  EXPECT_NE(journal.threads[0], SDL_ThreadID());
  ASSERT_TRUE(janitor_submit(hand_to_lane_job, &notes[3], 1, false));  // behind worker 1's gate
  for (Gate& g : gates) g.open = true;
  janitor_shutdown();
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(shared.load(), 1);
}

// A worker that has nothing of its own to do takes the lane's next job,
// here while the lane's thread is busy.
TEST_F(JanitorTest, AnIdleWorkerHelpsTheLane) {
  ASSERT_TRUE(janitor_init_for_cpus(8));
  Gate lane;
  ASSERT_TRUE(janitor_submit(gate_job, &lane, JANITOR_TARGET_LANE, false));
  ASSERT_TRUE(wait_until([&] { return lane.entered.load(); }));
  Journal journal;
  Note helped{&journal, 2}, own{&journal, 1};
  ASSERT_TRUE(janitor_submit(note_job, &helped, JANITOR_TARGET_LANE, false));
  ASSERT_TRUE(janitor_submit(note_job, &own, 1, false));  // wakes worker 1
  EXPECT_TRUE(wait_until([&] { return journal.snapshot().size() == 2; }));
  EXPECT_FALSE(lane.open.load());
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2}));
  if (journal.threads.size() == 2) { EXPECT_EQ(journal.threads[1], journal.threads[0]); }
  lane.open = true;
}

TEST_F(JanitorTest, MainThreadJobsRunOnlyInThePumpOnTheMainThread) {
  ASSERT_TRUE(janitor_init_for_cpus(2));
  Journal journal;
  Note a{&journal, 1}, b{&journal, 2};
  ASSERT_TRUE(janitor_submit(note_job, &a, JANITOR_TARGET_MAIN, false));
  // Submitted from another thread, as the simulation thread would.
  std::thread other([&] { EXPECT_TRUE(janitor_submit(note_job, &b, JANITOR_TARGET_MAIN, false)); });
  other.join();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(journal.snapshot().empty());  // no worker takes them
  std::thread pump_elsewhere([] { janitor_run_main_thread_jobs(); });
  pump_elsewhere.join();
  EXPECT_TRUE(journal.snapshot().empty());
  EXPECT_EQ(janitor_pending(JANITOR_TARGET_MAIN), 2);

  janitor_run_main_thread_jobs();
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2}));
  EXPECT_EQ(journal.threads[0], SDL_ThreadID());
  EXPECT_EQ(janitor_pending(JANITOR_TARGET_MAIN), 0);  // the count stays true
}

struct Resubmit {
  Journal* journal;
  Note later;
};

int resubmit_job(void* arg) {
  auto* r = static_cast<Resubmit*>(arg);
  r->journal->add(1);
  janitor_submit(note_job, &r->later, JANITOR_TARGET_MAIN, false);
  return 0;
}

TEST_F(JanitorTest, AMainThreadJobSubmittedByAJobWaitsForTheNextPump) {
  ASSERT_TRUE(janitor_init_for_cpus(2));
  Journal journal;
  Resubmit r{&journal, {&journal, 2}};
  ASSERT_TRUE(janitor_submit(resubmit_job, &r, JANITOR_TARGET_MAIN, false));
  janitor_run_main_thread_jobs();
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1}));
  EXPECT_EQ(janitor_pending(JANITOR_TARGET_MAIN), 1);
  janitor_run_main_thread_jobs();
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2}));
}

// Producers on several threads submit to the shared queue and to the last
// worker; by the end of shutdown every job has run exactly once.
TEST_F(JanitorTest, NoJobIsLostFromManySubmittersThroughShutdown) {
  ASSERT_TRUE(janitor_init_for_cpus(SDL_GetCPUCount()));
  constexpr int kThreads = 3, kJobs = 400;
  std::atomic<int> ran{0}, accepted{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kThreads; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        const int target = (i + t) % 3 == 0 ? JANITOR_TARGET_LAST : JANITOR_TARGET_SHARED;
        if (janitor_submit(count_job, &ran, target, false)) accepted.fetch_add(1);
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  EXPECT_EQ(accepted.load(), kThreads * kJobs);
  janitor_shutdown();  // right away: jobs may still be queued
  EXPECT_EQ(ran.load(), accepted.load());
}

// Submissions racing with shutdown: each is either refused or run, never lost.
TEST_F(JanitorTest, SubmissionsDuringShutdownAreRunOrRefused) {
  ASSERT_TRUE(janitor_init_for_cpus(8));
  std::atomic<int> ran{0}, accepted{0};
  std::atomic<bool> go{true};
  std::thread submitter([&] {
    int i = 0;
    while (go.load()) {
      const int target = (i++ % 2) ? JANITOR_TARGET_LAST : JANITOR_TARGET_MAIN;
      if (janitor_submit(count_job, &ran, target, false)) accepted.fetch_add(1);
    }
  });
  ASSERT_TRUE(wait_until([&] { return accepted.load() > 100; }));
  janitor_shutdown();
  go = false;
  submitter.join();
  EXPECT_EQ(ran.load(), accepted.load());
}

int submit_shared_job(void* arg) {
  static std::atomic<int> dummy{0};
  *static_cast<bool*>(arg) = janitor_submit(count_job, &dummy, JANITOR_TARGET_SHARED, false);
  return 0;
}

TEST_F(JanitorTest, QueuedWorkFinishesAndLaterSubmissionsAreRefused) {
  ASSERT_TRUE(janitor_init_for_cpus(2));
  Gate gate;
  Journal journal;
  Note batches[] = {{&journal, 1}, {&journal, 2}, {&journal, 3}};
  bool shared_accepted = true;
  ASSERT_TRUE(janitor_submit(gate_job, &gate, JANITOR_TARGET_LAST, false));
  ASSERT_TRUE(wait_until([&] { return gate.entered.load(); }));
  for (Note& n : batches) ASSERT_TRUE(janitor_submit(note_job, &n, JANITOR_TARGET_LAST, false));
  // Runs on the worker after shutdown has stopped the shared queue.
  ASSERT_TRUE(janitor_submit(submit_shared_job, &shared_accepted, JANITOR_TARGET_LAST, false));
  // Opens the gate once shutdown has begun, which is when the shared queue
  // starts refusing jobs (the probes it took before run at shutdown).
  std::atomic<int> probes{0};
  std::thread opener([&] {
    wait_until([&] { return !janitor_submit(count_job, &probes, JANITOR_TARGET_SHARED, false); });
    gate.open = true;
  });
  janitor_shutdown();
  opener.join();
  EXPECT_EQ(journal.snapshot(), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(shared_accepted);

  std::atomic<int> ran{0};
  for (int target : {JANITOR_TARGET_MAIN, JANITOR_TARGET_LAST, JANITOR_TARGET_SHARED, 1, 7})
    EXPECT_FALSE(janitor_submit(count_job, &ran, target, false)) << "target " << target;
  janitor_run_main_thread_jobs();
  EXPECT_EQ(ran.load(), 0);
}

// The last worker (it publishes the log) runs below the others, but only a
// few steps: at the lowest niceness a busy machine all but stopped it, and
// the quit waited minutes for the log it publishes.
int niceness_job(void* arg) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  static_cast<std::atomic<int>*>(arg)->store(errno == 0 ? nice : 100);
  return 0;
}

// Four steps below the thread that starts the pool, whatever its own
// niceness (a game started under `nice` is lowered too), never past the
// lowest (19). Each row runs in a child process, which may raise its
// niceness without lowering the test's.
TEST_F(JanitorTest, TheLowPriorityWorkerIsLoweredAFewStepsOnly) {
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  ASSERT_EQ(errno, 0);
  for (const int start : {0, 6, 17}) {
    if (start < own) continue;  // only root could go back up
    const pid_t pid = fork();
    if (pid == 0) {
      if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), start) != 0) _exit(10);
      if (!janitor_init_for_cpus(8)) _exit(11);
      std::atomic<int> last{-100}, first{-100};
      if (!janitor_submit(niceness_job, &last, JANITOR_TARGET_LAST, false) ||
          !janitor_submit(niceness_job, &first, 1, false))
        _exit(12);
      if (!wait_until([&] { return last.load() != -100 && first.load() != -100; })) _exit(13);
      janitor_shutdown();
      if (first.load() != start) _exit(14);
      _exit(last.load() == std::min(start + 4, 19) ? 0 : 15);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "from niceness " << start;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "from niceness " << start
                                      << " (14: the first worker was lowered, 15: the last was not "
                                      << std::min(start + 4, 19) << ")";
  }
}

}  // namespace
