/*
 * Implements each queue as a singly linked list threaded through the buffers' next fields and
 * guarded by the queue mutex. An atomic count can be read without the lock. A reference count
 * starts at 1 for the creator; the holder that drops it to zero frees the queue and returns any
 * buffers still queued to the pool.
 */
#include "engine/core/msgqueue.h"

#include "engine/core/msgbuf.h"

MessageQueue* msgqueue_create() {
  auto* q = static_cast<MessageQueue*>(SDL_calloc(1, sizeof(MessageQueue)));
  if (!q) return nullptr;
  q->mutex = SDL_CreateMutex();
  if (!q->mutex) {
    SDL_free(q);
    return nullptr;
  }
  SDL_AtomicSet(&q->count, 0);
  SDL_AtomicSet(&q->references, 1);
  return q;
}

void msgqueue_retain(MessageQueue* queue) {
  if (queue) SDL_AtomicAdd(&queue->references, 1);
}

void msgqueue_release(MessageQueue* queue) {
  if (!queue) return;
  // SDL_AtomicAdd returns the previous value, so 1 means this call dropped the last reference.
  if (SDL_AtomicAdd(&queue->references, -1) != 1) return;
  // The last reference: nobody else can reach the queue any more.
  MessageBuffer* b = queue->head;
  queue->head = queue->tail = nullptr;
  while (b) {
    MessageBuffer* next = b->next;
    b->next = nullptr;
    msgbuf_release(b);
    b = next;
  }
  SDL_DestroyMutex(queue->mutex);
  SDL_free(queue);
}

void msgqueue_push(MessageQueue* queue, MessageBuffer* buf) {
  if (!queue || !buf) return;
  buf->next = nullptr;
  SDL_LockMutex(queue->mutex);
  if (queue->tail)
    queue->tail->next = buf;
  else
    queue->head = buf;
  queue->tail = buf;
  // The count changes under the lock but msgqueue_count reads it without the lock, so a reader may
  // see a slightly stale value.
  SDL_AtomicAdd(&queue->count, 1);
  SDL_UnlockMutex(queue->mutex);
}

MessageBuffer* msgqueue_pop(MessageQueue* queue) {
  if (!queue) return nullptr;
  SDL_LockMutex(queue->mutex);
  MessageBuffer* b = queue->head;
  if (b) {
    queue->head = b->next;
    b->next = nullptr;
    // Clearing tail when the queue empties makes the next push set head.
    if (!queue->head) queue->tail = nullptr;
    SDL_AtomicAdd(&queue->count, -1);
  }
  SDL_UnlockMutex(queue->mutex);
  return b;
}

int32_t msgqueue_count(MessageQueue* queue) {
  return queue ? SDL_AtomicGet(&queue->count) : 0;
}
