#include "engine/core/janitor.h"

#include "engine/core/log.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

// The pool: the main thread's id, the main-thread queue, the shared queue,
// worker queues 1..N (index 0 unused) and the lane (a thread of its own,
// started with the workers).
struct JanitorPool {
  SDL_threadID main_thread;
  JanitorQueue main_queue;
  JanitorQueue shared;
  JanitorQueue workers[JANITOR_MAX_WORKERS + 1];
  JanitorQueue lane;
  int worker_count;
  // Posted by each worker once it has set its priority: SDL reads its hint
  // list for that without a lock, so start-up goes on (and sets hints) only
  // after every worker has done it.
  SDL_sem* started;
};

static JanitorPool pool;
// Held shared by every submitter and exclusively while the queues' mutexes
// and semaphores are destroyed, so no submission touches a destroyed queue.
static std::shared_mutex lifecycle;
static std::atomic<bool> running{false};

static int worker_main(void* arg);
static bool start_thread(JanitorQueue* q, int32_t priority, const char* name);
static void run_list(JanitorQueue* q, JanitorJob* job);
static JanitorJob* detach_all(JanitorQueue* q);

int janitor_worker_count_for(int cpu_count) { return std::max(4, std::min(cpu_count, 7)) - 3; }

int janitor_route(int target, int worker_count) {
  if (target == JANITOR_TARGET_MAIN) return JANITOR_TARGET_MAIN;
  if (target == JANITOR_TARGET_LAST) return worker_count;  // 0 (shared) without workers
  if (target == JANITOR_TARGET_LANE) return worker_count > 0 ? JANITOR_TARGET_LANE : 0;
  if (target >= 1 && target <= worker_count) return target;
  return 0;
}

// The queue a route reaches; shared jobs go to the main-thread queue when the
// shared queue has no mutex (they would run on the main thread anyway), lane
// jobs to the shared queue when the lane did not start.
static JanitorQueue* queue_for(int route) {
  if (route == JANITOR_TARGET_MAIN) return &pool.main_queue;
  if (route == JANITOR_TARGET_LANE && pool.lane.mutex) return &pool.lane;
  if (route >= 1 && route <= pool.worker_count) return &pool.workers[route];
  return pool.shared.mutex ? &pool.shared : &pool.main_queue;
}

static void reset_queue(JanitorQueue* q) {
  q->stop = 0;
  q->thread = nullptr;
  q->priority = 0;
  q->head = q->tail = nullptr;
  SDL_AtomicSet(&q->count, 0);
  q->mutex = nullptr;
  q->semaphore = nullptr;
}

bool janitor_init() { return janitor_init_for_cpus(SDL_GetCPUCount()); }

bool janitor_init_for_cpus(int cpu_count) {
  std::unique_lock lock(lifecycle);
  if (running.load()) return true;
  reset_queue(&pool.shared);
  for (JanitorQueue& w : pool.workers) reset_queue(&w);
  reset_queue(&pool.lane);
  pool.worker_count = 0;
  reset_queue(&pool.main_queue);
  pool.main_queue.priority = 1;
  pool.main_thread = SDL_ThreadID();
  pool.main_queue.mutex = SDL_CreateMutex();
  if (!pool.main_queue.mutex) return false;
  running.store(true);

  const int workers = janitor_worker_count_for(cpu_count);
  pool.started = SDL_CreateSemaphore(0);
  pool.shared.priority = 1;
  pool.shared.mutex = SDL_CreateMutex();
  if (!pool.shared.mutex) {
    log_warnf("Engine", "Janitor has no shared queue; its jobs run on the main thread");
    return true;
  }
  for (int i = 1; i <= workers; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "janitor%d", i);
    if (!start_thread(&pool.workers[i], i == workers ? 0 : 1, name)) {
      log_warnf("Engine", "Couldn't start janitor worker %d: %s", i, SDL_GetError());
      break;
    }
    pool.worker_count++;
  }
  // Without it, its jobs go to the workers' shared queue.
  const bool lane = pool.worker_count > 0 && start_thread(&pool.lane, 1, "janitor-lane");
  if (pool.started) {
    for (int i = 1; i <= pool.worker_count + (lane ? 1 : 0); ++i) SDL_SemWait(pool.started);
  }
  return true;
}

// Starts the thread of a worker queue; on failure the queue is as it was.
// The thread reads only its own queue record and the shared queue, both set
// up by now.
static bool start_thread(JanitorQueue* q, int32_t priority, const char* name) {
  q->priority = priority;
  q->mutex = SDL_CreateMutex();
  q->semaphore = q->mutex ? SDL_CreateSemaphore(0) : nullptr;
  q->thread = q->semaphore ? SDL_CreateThread(worker_main, name, q) : nullptr;
  if (q->thread) return true;
  if (q->semaphore) SDL_DestroySemaphore(q->semaphore);
  if (q->mutex) SDL_DestroyMutex(q->mutex);
  reset_queue(q);
  return false;
}

// Appends or prepends a job unless the queue is stopping; the caller holds
// the lifecycle lock (shared or exclusive).
static bool enqueue(JanitorQueue* q, JanitorJob* job, bool at_front, bool even_if_stopping) {
  SDL_LockMutex(q->mutex);
  if (q->stop && !even_if_stopping) {
    SDL_UnlockMutex(q->mutex);
    return false;
  }
  if (at_front) {
    job->next = q->head;
    q->head = job;
    if (!q->tail) q->tail = job;
  } else {
    if (q->tail)
      q->tail->next = job;
    else
      q->head = job;
    q->tail = job;
  }
  SDL_AtomicAdd(&q->count, 1);
  SDL_UnlockMutex(q->mutex);
  return true;
}

bool janitor_submit(JanitorFunction function, void* argument, int target, bool at_front) {
  std::shared_lock lock(lifecycle);
  if (!running.load() || !function) return false;
  const int route = janitor_route(target, pool.worker_count);
  JanitorQueue* q = queue_for(route);
  auto* job = static_cast<JanitorJob*>(SDL_calloc(1, sizeof(JanitorJob)));
  if (!job) return false;
  job->function = function;
  job->argument = argument;
  if (!enqueue(q, job, at_front, false)) {
    SDL_free(job);
    return false;
  }
  if (q == &pool.shared) {
    for (int i = 1; i <= pool.worker_count; ++i) SDL_SemPost(pool.workers[i].semaphore);
  } else if (q != &pool.main_queue) {
    SDL_SemPost(q->semaphore);
  }
  return true;
}

static JanitorJob* pop_job(JanitorQueue* q) {
  if (!q->mutex) return nullptr;
  SDL_LockMutex(q->mutex);
  JanitorJob* job = q->head;
  if (job) {
    q->head = job->next;
    if (!q->head) q->tail = nullptr;
    job->next = nullptr;
  }
  SDL_UnlockMutex(q->mutex);
  return job;
}

// A low-priority worker yields to the game's threads, a few steps down.
// SDL's low priority here is the lowest there is (nice 19), under which a
// busy machine all but stops the thread: the log publication it runs fell
// minutes behind, and the quit, which waits for it, with it.
static void lower_priority() {
  constexpr int k_steps_down = 4;
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno == 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(now + k_steps_down, 19));
}

static int worker_main(void* arg) {
  auto* own = static_cast<JanitorQueue*>(arg);
  if (own->priority != 1) lower_priority();
  if (pool.started) SDL_SemPost(pool.started);
  for (;;) {
    // A worker with nothing of its own helps the lane, then takes a shared job.
    JanitorQueue* from = own;
    JanitorJob* job = pop_job(own);
    if (!job && own != &pool.lane) {
      from = &pool.lane;
      job = pop_job(&pool.lane);
    }
    if (!job && own != &pool.lane) {
      from = &pool.shared;
      job = pop_job(&pool.shared);
    }
    if (!job) {
      SDL_LockMutex(own->mutex);
      const bool stop = own->stop != 0;
      SDL_UnlockMutex(own->mutex);
      if (stop) return 0;
      SDL_SemWait(own->semaphore);
      continue;
    }
    job->function(job->argument);
    SDL_free(job);
    SDL_AtomicAdd(&from->count, -1);
    SDL_LockMutex(own->mutex);
    const bool stop = own->stop != 0;
    SDL_UnlockMutex(own->mutex);
    if (stop) return 0;
  }
}

int janitor_stop_job(void* queue) {
  auto* q = static_cast<JanitorQueue*>(queue);
  SDL_LockMutex(q->mutex);
  q->stop = 1;
  SDL_UnlockMutex(q->mutex);
  return 0;
}

static JanitorJob* detach_all(JanitorQueue* q) {
  if (!q->mutex) return nullptr;
  SDL_LockMutex(q->mutex);
  JanitorJob* list = q->head;
  q->head = q->tail = nullptr;
  SDL_UnlockMutex(q->mutex);
  return list;
}

// Runs a detached list in order on this thread, freeing each job and keeping
// its queue's count true.
static void run_list(JanitorQueue* q, JanitorJob* job) {
  while (job) {
    JanitorJob* next = job->next;
    job->function(job->argument);
    SDL_free(job);
    SDL_AtomicAdd(&q->count, -1);
    job = next;
  }
}

void janitor_run_main_thread_jobs() {
  JanitorJob* main_list = nullptr;
  JanitorJob* shared_list = nullptr;
  {
    std::shared_lock lock(lifecycle);
    if (!running.load()) return;
    if (SDL_ThreadID() == pool.main_thread) main_list = detach_all(&pool.main_queue);
    if (pool.worker_count == 0) shared_list = detach_all(&pool.shared);
  }
  // Run outside the lock: a job may submit further jobs.
  run_list(&pool.main_queue, main_list);
  run_list(&pool.shared, shared_list);
}

int janitor_thread_count() { return pool.worker_count; }

int janitor_pending(int target) {
  std::shared_lock lock(lifecycle);
  if (!running.load()) return 0;
  return SDL_AtomicGet(&queue_for(janitor_route(target, pool.worker_count))->count);
}

static void set_stop(JanitorQueue* q) {
  if (!q->mutex) return;
  SDL_LockMutex(q->mutex);
  q->stop = 1;
  SDL_UnlockMutex(q->mutex);
}

// Ends the thread of a worker queue once it has run every job already queued
// for it, then runs here what arrived behind.
static void stop_thread(JanitorQueue* q) {
  if (!q->thread) return;
  // At the back: the worker first finishes every job already queued for it.
  auto* job = static_cast<JanitorJob*>(SDL_calloc(1, sizeof(JanitorJob)));
  if (job) {
    job->function = janitor_stop_job;
    job->argument = q;
    std::shared_lock lock(lifecycle);
    enqueue(q, job, false, true);
  } else {
    set_stop(q);  // no memory for the job: the flag ends the worker after its next job
  }
  SDL_SemPost(q->semaphore);
  SDL_WaitThread(q->thread, nullptr);
  q->thread = nullptr;
  // Jobs that arrived behind the stop job: the flag now refuses more.
  set_stop(q);
  run_list(q, detach_all(q));
}

void janitor_shutdown() {
  if (!running.load()) return;
  // No new shared jobs from here on.
  set_stop(&pool.shared);
  if (SDL_ThreadID() == pool.main_thread) run_list(&pool.main_queue, detach_all(&pool.main_queue));
  if (pool.worker_count == 0) run_list(&pool.shared, detach_all(&pool.shared));

  for (int i = 1; i <= pool.worker_count; ++i) stop_thread(&pool.workers[i]);
  // After the workers, whose jobs may hand it more.
  stop_thread(&pool.lane);

  // The main-thread queue refuses from here on; what it and the shared queue
  // still hold runs here rather than being lost.
  set_stop(&pool.main_queue);
  run_list(&pool.main_queue, detach_all(&pool.main_queue));
  run_list(&pool.shared, detach_all(&pool.shared));

  std::unique_lock lock(lifecycle);
  running.store(false);
  for (int i = 1; i <= pool.worker_count + 1; ++i) {
    JanitorQueue* q = i <= pool.worker_count ? &pool.workers[i] : &pool.lane;
    if (q->semaphore) SDL_DestroySemaphore(q->semaphore);
    if (q->mutex) SDL_DestroyMutex(q->mutex);
  }
  if (pool.shared.mutex) SDL_DestroyMutex(pool.shared.mutex);
  if (pool.main_queue.mutex) SDL_DestroyMutex(pool.main_queue.mutex);
  if (pool.started) SDL_DestroySemaphore(pool.started);
  pool.started = nullptr;
  reset_queue(&pool.main_queue);
  reset_queue(&pool.shared);
  for (JanitorQueue& w : pool.workers) reset_queue(&w);
  reset_queue(&pool.lane);
  pool.worker_count = 0;
  pool.main_thread = 0;
}

bool janitor_on_main_thread() {
  std::shared_lock lock(lifecycle);
  return running.load() && SDL_ThreadID() == pool.main_thread;
}
