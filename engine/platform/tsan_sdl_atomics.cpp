// SDL's atomic operations for the ThreadSanitizer build. libSDL2 is not
// instrumented, so the sanitizer sees neither its atomic reads and writes nor
// the order they give: every flag and counter the threads meet through
// (EngineSignals, queue counts, reference counts, the render rate) would look
// like no synchronisation at all, and the data handed over behind them like
// races. In that build these definitions take the place of libSDL2's for the
// engine's own calls (a definition in the executable wins over the shared
// library's); they do the same sequentially consistent operations with the
// compiler's atomics, which the sanitizer instruments. SDL's internal use of
// its atomics is not affected. In every other build this file is empty.
#if defined(__SANITIZE_THREAD__)

#include <SDL.h>
#include <sched.h>

extern "C" {

SDL_bool SDL_AtomicCAS(SDL_atomic_t* a, int oldval, int newval) {
  return __atomic_compare_exchange_n(&a->value, &oldval, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)
             ? SDL_TRUE
             : SDL_FALSE;
}

int SDL_AtomicSet(SDL_atomic_t* a, int v) { return __atomic_exchange_n(&a->value, v, __ATOMIC_SEQ_CST); }

int SDL_AtomicGet(SDL_atomic_t* a) { return __atomic_load_n(&a->value, __ATOMIC_SEQ_CST); }

int SDL_AtomicAdd(SDL_atomic_t* a, int v) { return __atomic_fetch_add(&a->value, v, __ATOMIC_SEQ_CST); }

SDL_bool SDL_AtomicCASPtr(void** a, void* oldval, void* newval) {
  return __atomic_compare_exchange_n(a, &oldval, newval, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? SDL_TRUE
                                                                                                      : SDL_FALSE;
}

void* SDL_AtomicSetPtr(void** a, void* v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }

void* SDL_AtomicGetPtr(void** a) { return __atomic_load_n(a, __ATOMIC_SEQ_CST); }

SDL_bool SDL_AtomicTryLock(SDL_SpinLock* lock) {
  return __atomic_exchange_n(lock, 1, __ATOMIC_ACQUIRE) == 0 ? SDL_TRUE : SDL_FALSE;
}

void SDL_AtomicLock(SDL_SpinLock* lock) {
  while (!SDL_AtomicTryLock(lock)) sched_yield();
}

void SDL_AtomicUnlock(SDL_SpinLock* lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

}  // extern "C"

#endif
