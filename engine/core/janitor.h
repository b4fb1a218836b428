// The janitor: the engine's small pool of background threads. A job (a
// function with one pointer argument) goes to any worker (the shared queue),
// one given worker, the last worker, the lane, or the main thread, whose jobs
// the main loop runs between frames. The log publication hands its batches to
// the last worker so file and console output never stalls the tick. The lane
// is one thread of its own for short jobs that must never wait behind the
// workers' long ones (the freeing of old file contents behind the disk
// syncs): it runs its jobs one at a time, in order, and nothing else; a
// worker that has nothing of its own to do takes the lane's next job too
// (so lane jobs may run side by side, and out of order across threads).
// Depends on: SDL (threads, mutexes, semaphores, atomics), log.
#pragma once
#include <SDL.h>

#include <cstdint>

// A job's function; its result is ignored.
using JanitorFunction = int (*)(void* argument);

struct JanitorJob {
  JanitorFunction function;
  void* argument;
  JanitorJob* next;
};

struct JanitorQueue {
  int32_t stop;            // set: accepts no more jobs; its worker ends after the current job
  SDL_Thread* thread;      // workers only
  int32_t priority;        // 1 normal, 0 low
  JanitorJob* head;
  JanitorJob* tail;
  SDL_atomic_t count;      // jobs added and not yet finished
  SDL_mutex* mutex;
  SDL_sem* semaphore;      // workers only
};

constexpr int JANITOR_MAX_WORKERS = 4;
constexpr int JANITOR_TARGET_MAIN = -3;
constexpr int JANITOR_TARGET_LANE = -4;  // the shared queue while no lane runs
constexpr int JANITOR_TARGET_LAST = -1;
constexpr int JANITOR_TARGET_SHARED = 0;

bool janitor_init();
// janitor_init with a given logical CPU count (janitor_init passes SDL's).
bool janitor_init_for_cpus(int cpu_count);
// Workers for a CPU count: max(4, min(cpus, 7)) - 3, so 1..4.
int janitor_worker_count_for(int cpu_count);
// The queue a target reaches with n workers: JANITOR_TARGET_MAIN,
// JANITOR_TARGET_LANE (with workers), 0 for the shared queue, or a worker
// number 1..n.
int janitor_route(int target, int worker_count);

// Queues a job; false when the pool is not running, the target queue is
// stopping, or memory runs out (the caller then still owns the argument).
bool janitor_submit(JanitorFunction function, void* argument, int target, bool at_front);
void janitor_run_main_thread_jobs();
// The workers (the lane's thread is not one of them).
int janitor_thread_count();
// Jobs queued on the queue a target reaches and not yet finished.
int janitor_pending(int target);
void janitor_shutdown();
// The job that stops the worker queue it is given.
int janitor_stop_job(void* queue);
// True on the thread janitor_init recorded, the one whose jobs the main loop
// runs; false on any other thread and while the pool is not running.
bool janitor_on_main_thread();
