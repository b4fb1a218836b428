// Message queues: first-in first-out hand-over of message buffers from the
// thread that filled them to the thread that reads them. Pushing a buffer
// hands over its ownership. Queues are reference-counted; the last release
// returns whatever is still queued to the buffer pool.
// Depends on: msgbuf, SDL (mutex, atomics).
#pragma once
#include <SDL.h>

#include <cstdint>

struct MessageBuffer;

struct MessageQueue {
  SDL_mutex* mutex;
  MessageBuffer* head;
  MessageBuffer* tail;
  SDL_atomic_t count;
  SDL_atomic_t references;
};

MessageQueue* msgqueue_create();
void msgqueue_retain(MessageQueue* queue);
void msgqueue_release(MessageQueue* queue);
void msgqueue_push(MessageQueue* queue, MessageBuffer* buf);
MessageBuffer* msgqueue_pop(MessageQueue* queue);
int32_t msgqueue_count(MessageQueue* queue);
