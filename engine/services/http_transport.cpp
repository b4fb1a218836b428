// The HTTP client's transfer thread over libcurl's multi interface.
#include "engine/services/http_transport.h"

#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/core/log.h"
#include "engine/core/msgqueue.h"

namespace {

constexpr const char* CH = "HTTP";
// A response head larger than this is refused.
constexpr size_t MAX_HEADER_BLOCK = 1u << 20;
// Each header line becomes one event (a pooled buffer): a head of tiny lines
// would otherwise queue hundreds of thousands of them.
constexpr uint32_t MAX_HEADER_LINES = 1000;

// Shared by the transfer thread and the functions at the end of this file. inbox_head and
// inbox_tail form a queue of submitted transfers linked through next, touched only under lock.
// paused counts the transfers now held back, so other threads can read it without the lock.
struct Transport {
  CURLM* multi;
  SDL_Thread* thread;
  SDL_mutex* lock;
  HttpClientHandles* inbox_head;
  HttpClientHandles* inbox_tail;
  SDL_atomic_t quit;
  SDL_atomic_t paused;  // transfers paused by a long event queue
  // Set once curl_global_init has succeeded; http_transport_stop clears it after
  // curl_global_cleanup, so a later start initializes libcurl again.
  bool curl_ready;
};
Transport tp;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Digits only, at most INT64_MAX (leading zeros allowed); false for anything else.
bool parse_length(const char* text, size_t len, int64_t* out) {
  // Example: "0042" gives 42, while "", "-1", "4 2" and a 20-digit value past INT64_MAX all give
  // false and leave *out untouched.
  if (len == 0) return false;
  int64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, text[i] - '0', &v)) return false;
  }
  *out = v;
  return true;
}

// Views into the header block, not NUL-terminated: each part stays valid only while the block is
// unchanged.
struct HeaderLine {
  const char* name;
  size_t name_len;
  const char* value;
  size_t value_len;
};

// One line of the header block, trimmed; false for a line that is empty.
bool split_header(const char* line, size_t len, HeaderLine* out) {
  while (len > 1 && blank(line[len - 1])) --len;
  while (len && blank(*line)) ++line, --len;
  if (len == 0) return false;
  // The colon search starts at the second byte, so a name is at least one byte long. A line
  // without a colon becomes a name with an empty value pointing at its end. Example:
  // "Content-Length:  12\r" gives name "Content-Length" and value "12".
  const char* colon = len > 1 ? static_cast<const char*>(std::memchr(line + 1, ':', len - 1)) : nullptr;
  if (!colon) {
    *out = {line, len, line + len, 0};
    return true;
  }
  size_t name_len = static_cast<size_t>(colon - line);
  while (name_len && blank(line[name_len - 1])) --name_len;
  const char* value = colon + 1;
  size_t value_len = len - static_cast<size_t>(value - line);
  while (value_len && blank(*value)) ++value, --value_len;
  if (name_len == 0 && value_len == 0) return false;
  *out = {line, name_len, value, value_len};
  return true;
}

// Calls fn for each non-empty line of the block after the first. Example: "HTTP/1.1 200 OK\r\nA:
// b\r\n\r\n" gives one call, for A with value b, because the final "\r" line trims to empty and is
// skipped.
template <typename Fn>
void each_block_line(const std::string& block, Fn fn) {
  size_t pos = block.find('\n');  // the status line is skipped
  // Stops when no '\n' remains or when it is the block's last byte, so a trailing newline yields
  // no extra line.
  while (pos != std::string::npos && pos + 1 < block.size()) {
    size_t start = pos + 1;
    pos = block.find('\n', start);
    size_t end = pos == std::string::npos ? block.size() : pos;
    HeaderLine line;
    if (split_header(block.data() + start, end - start, &line)) fn(line);
  }
}

// Status, Content-Length and every header line of the final response.
bool publish(HttpClientHandles* h) {
  // Marked before any event goes out, so publish runs at most once per transfer, even when it
  // fails partway.
  h->published = true;
  HttpRequest* req = h->req;
  log_spamf(CH, "[%u] Status callback: headers available", req->id);
  long code = 0;
  curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
  if (!http_client_queue_i32(req, HTTP_EVENT_RESPONSE_CODE, static_cast<int32_t>(code))) return false;
  int64_t length = -1;
  // The last Content-Length line that parses wins. A line that doesn't parse is ignored, and with
  // none the length event is not sent.
  each_block_line(h->block, [&](const HeaderLine& l) {
    int64_t v;
    if (l.name_len == 14 && SDL_strncasecmp(l.name, "Content-Length", 14) == 0 && parse_length(l.value, l.value_len, &v))
      length = v;
  });
  if (length >= 0 && !http_client_queue_i64(req, HTTP_EVENT_CONTENT_LENGTH, length)) return false;
  bool ok = true;
  // Once a header fails to queue, ok stays false and the rest are skipped. The block is walked a
  // second time so that the Content-Length event is queued ahead of every header event.
  each_block_line(h->block, [&](const HeaderLine& l) {
    if (ok)
      ok = http_client_queue_header(req, l.name, static_cast<uint32_t>(l.name_len), l.value,
                                    static_cast<uint32_t>(l.value_len));
  });
  return ok;
}

// Collects each response head libcurl delivers into h->block, line by line. Returning anything but
// len makes libcurl abort the transfer, which is how cancellation and each limit below take
// effect.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* h = static_cast<HttpClientHandles*>(user);
  size_t len = size * count;
  if (http_atomic_get(&h->req->cancel)) return 0;
  if (h->published) return len;  // trailers
  // A status line starts a new head. After an interim 1xx response or a followed redirect, the
  // block holds only the latest head, so publish sees the final response.
  if (len >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
    h->block.clear();
    h->head_done = false;
    h->head_lines = 0;
  }
  // Counted per head, since a status line resets it; the status line itself is the first.
  if (++h->head_lines > MAX_HEADER_LINES) {
    log_errorf(CH, "[%u] Response head has too many lines.", h->req->id);
    return 0;
  }
  // This blank line ends a head. finish treats a transfer that succeeds without it as cut off.
  if ((len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n')) h->head_done = true;
  if (h->block.size() + len > MAX_HEADER_BLOCK) {
    log_errorf(CH, "[%u] Response head is too large.", h->req->id);
    return 0;
  }
  // For a Location line, the current code and URL are read before libcurl follows it. A redirect
  // from HTTPS to HTTP is refused by aborting. The raw bytes after the colon are passed.
  if (len > 9 && SDL_strncasecmp(data, "Location:", 9) == 0) {
    long code = 0;
    char* effective = nullptr;
    curl_easy_getinfo(h->easy, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(h->easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (code >= 300 && code < 400 && effective && http_client_redirect_downgrade(effective, data + 9, len - 9)) {
      log_errorf(CH, "[%u] Refusing a redirect from HTTPS to HTTP.", h->req->id);
      return 0;
    }
  }
  h->block.append(data, len);
  return len;
}

// Receives body bytes. The first call publishes status and headers, so they always precede body
// events; returning 0 aborts the transfer.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* h = static_cast<HttpClientHandles*>(user);
  size_t len = size * count;
  if (http_atomic_get(&h->req->cancel)) return 0;
  if (!h->published && !publish(h)) return 0;
  // The game reads at most so many events a tick: while they pile up, the
  // transfer waits (libcurl hands this same data over again on resuming).
  if (h->req->queue && msgqueue_count(h->req->queue) >= http_client_limits.pause_events) {
    // tp.paused grows once per paused transfer, not once per refused call; the worker's unpause
    // undoes it.
    if (!h->paused) {
      h->paused = true;
      SDL_AtomicIncRef(&tp.paused);
      log_spamf(CH, "[%u] Pausing the transfer until the game catches up.", h->req->id);
    }
    return CURL_WRITEFUNC_PAUSE;
  }
  // Splits the data into events of at most HTTP_CHUNK_SIZE bytes. Example: with a chunk size C,
  // 2.5C bytes become events of C, C and C/2.
  for (size_t done = 0; done < len;) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(len - done, HTTP_CHUNK_SIZE));
    log_spamf(CH, "[%u] read of %d bytes complete", h->req->id, static_cast<int>(n));
    if (!http_client_queue_data(h->req, data + done, n)) return 0;
    done += n;
  }
  return len;
}

// Clears the pointer, so on_read and http_transport_free close the file at most once.
void close_put_file(HttpClientHandles* h) {
  if (!h->put_file) return;
  PHYSFS_close(h->put_file);
  h->put_file = nullptr;
  log_debugf(CH, "[%u] Upload complete.", h->req->id);
}

// Supplies PUT data from the PhysFS file, at most one chunk per call and never more than put_left.
// Returning 0 tells libcurl the upload is complete, while CURL_READFUNC_ABORT ends the transfer
// with an error.
size_t on_read(char* out, size_t size, size_t count, void* user) {
  auto* h = static_cast<HttpClientHandles*>(user);
  if (http_atomic_get(&h->req->cancel)) return CURL_READFUNC_ABORT;
  size_t want = std::min<uint64_t>({size * count, HTTP_CHUNK_SIZE, h->put_left});
  if (want == 0 || !h->put_file) {
    close_put_file(h);
    return 0;
  }
  PHYSFS_sint64 got = PHYSFS_readBytes(h->put_file, out, want);
  // A short read is an error because put_left, also given to libcurl as the upload size, still
  // promises those bytes.
  if (got < 0 || static_cast<size_t>(got) < want) {
    log_errorf(CH, "[%u] file i/o error reading outgoing PUT data", h->req->id);
    return CURL_READFUNC_ABORT;
  }
  h->put_left -= want;
  log_spamf(CH, "[%u] Started writing %d more bytes of PUT request", h->req->id, static_cast<int>(want));
  // Reports the bytes handed to libcurl in this call, not bytes confirmed sent.
  if (!http_client_queue_i64(h->req, HTTP_EVENT_BYTES_WRITTEN, static_cast<int64_t>(want))) return CURL_READFUNC_ABORT;
  if (h->put_left == 0) close_put_file(h);
  return want;
}

// Creates the easy handle and sets each option. set keeps ok true only while every call returns
// CURLE_OK, so one failure fails the setup. h->easy is stored even then, so http_transport_free
// cleans it up. libcurl uses body, header_list and error in place, so they belong to h and must
// outlive the handle.
bool configure(HttpClientHandles* h) {
  CURL* e = h->easy = curl_easy_init();
  if (!e) return false;
  HttpRequest* req = h->req;
  bool ok = true;
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, h->url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // With no ca_file, libcurl's default CA store is used.
  if (!http_client_limits.ca_file.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, http_client_limits.ca_file.c_str()));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, http_client_limits.connect_timeout_ms));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, http_client_limits.low_speed_time_s));
  set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(HTTP_CHUNK_SIZE)));
  set(curl_easy_setopt(e, CURLOPT_USERAGENT, http_client_user_agent()));
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->header_list));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->error));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, h));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, h));
  set(curl_easy_setopt(e, CURLOPT_PRIVATE, h));
  // Basic authentication only when a user name is given; the password may then be empty.
  if (!h->user.empty()) {
    set(curl_easy_setopt(e, CURLOPT_USERNAME, h->user.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PASSWORD, h->password.c_str()));
    set(curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)));
  }
  switch (req->method) {
    case HTTP_METHOD_HEAD:
      set(curl_easy_setopt(e, CURLOPT_NOBODY, 1L));
      break;
    case HTTP_METHOD_POST_FORM:
    case HTTP_METHOD_POST_BODY:
      set(curl_easy_setopt(e, CURLOPT_POST, 1L));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h->body.size())));
      set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, h->body.data()));
      break;
    case HTTP_METHOD_PUT:
      set(curl_easy_setopt(e, CURLOPT_UPLOAD, 1L));
      set(curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read));
      set(curl_easy_setopt(e, CURLOPT_READDATA, h));
      set(curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(h->put_left)));
      break;
    // Any other method keeps libcurl's default GET.
    default:
      break;
  }
  return ok;
}

void finish(HttpClientHandles* h, CURLcode result) {
  HttpRequest* req = h->req;
  if (http_atomic_get(&req->cancel)) return;  // already ended elsewhere
  // A transfer that succeeds without the blank line after its head was cut off inside the head and
  // is reported as failed.
  if (result == CURLE_OK && !h->published && !h->head_done) {
    log_errorf(CH, "[%u] The response ended inside its head.", req->id);
    http_client_queue_complete(req, true);
    return;
  }
  if (result == CURLE_OK) {
    log_spamf(CH, "[%u] read of 0 bytes complete", req->id);
    // A response with no body never reached on_write, so status and headers go out here. If
    // publishing fails the request has already been ended, so no completion is queued.
    if (!h->published && !publish(h)) return;
    http_client_queue_complete(req, false);
    return;
  }
  long os_error = 0;
  curl_easy_getinfo(h->easy, CURLINFO_OS_ERRNO, &os_error);
  log_errorf(CH, "[%u] request error: result %u error %u", req->id, static_cast<unsigned>(result),
             static_cast<unsigned>(os_error));
  // libcurl's own detail when it filled the error buffer, else the generic text for the code.
  log_debugf(CH, "[%u] %s", req->id, h->error[0] ? h->error : curl_easy_strerror(result));
  http_client_queue_complete(req, true);
}

// Runs until quit is set. Each pass takes the inbox, adds new transfers, drops cancelled ones,
// resumes drained ones, lets libcurl work, finishes completed ones, then waits in curl_multi_poll,
// which curl_multi_wakeup interrupts.
int worker(void*) {
  std::vector<HttpClientHandles*> active;
  auto unpause = [](HttpClientHandles* h) {
    if (!h->paused) return;
    h->paused = false;
    SDL_AtomicDecRef(&tp.paused);
  };
  // Order matters: the paused count is settled and the handle leaves the multi before
  // http_transport_free cleans up the easy handle.
  auto drop = [&](HttpClientHandles* h) {
    unpause(h);
    curl_multi_remove_handle(tp.multi, h->easy);
    active.erase(std::find(active.begin(), active.end(), h));
    http_transport_free(h);
  };
  while (!SDL_AtomicGet(&tp.quit)) {
    SDL_LockMutex(tp.lock);
    // The whole list is detached under the lock and configured outside it, so submitters wait only
    // for a pointer swap.
    HttpClientHandles* incoming = tp.inbox_head;
    tp.inbox_head = tp.inbox_tail = nullptr;
    SDL_UnlockMutex(tp.lock);
    while (incoming) {
      HttpClientHandles* h = incoming;
      incoming = h->next;
      h->next = nullptr;
      log_spamf(CH, "[%u] Status callback: sending request", h->req->id);
      // A transfer that cannot be set up or added ends at once with failure and never joins
      // active.
      if (!configure(h) || curl_multi_add_handle(tp.multi, h->easy) != CURLM_OK) {
        log_errorf(CH, "[%u] request error: result %u error %u", h->req->id, 0u, 0u);
        http_client_queue_complete(h->req, true);
        http_transport_free(h);
        continue;
      }
      active.push_back(h);
    }
    // Walks backwards because drop erases from active; walking forwards would skip the element
    // moved into the erased slot.
    for (size_t i = active.size(); i-- > 0;) {
      if (http_atomic_get(&active[i]->req->cancel)) drop(active[i]);
    }
    for (HttpClientHandles* h : active) {
      // A transfer pauses at pause_events queued events and resumes only below resume_events, so
      // it doesn't flip on every event.
      if (!h->paused || msgqueue_count(h->req->queue) >= http_client_limits.resume_events) continue;
      // unpause runs first so that, if curl_easy_pause delivers data that pauses again, on_write
      // counts the new pause.
      unpause(h);
      log_spamf(CH, "[%u] Resuming the transfer.", h->req->id);
      curl_easy_pause(h->easy, CURLPAUSE_CONT);  // may deliver (and pause) at once
    }
    int running = 0;
    curl_multi_perform(tp.multi, &running);
    int left = 0;
    // Only finished transfers are handled. CURLINFO_PRIVATE, set in configure, maps the easy
    // handle back to its HttpClientHandles.
    while (CURLMsg* msg = curl_multi_info_read(tp.multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      HttpClientHandles* h = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &h);
      CURLcode result = msg->data.result;
      finish(h, result);
      drop(h);
    }
    // While any transfer is paused, the wait is 50 ms rather than 1000 ms, so queues that drain
    // are noticed soon even without a wakeup.
    curl_multi_poll(tp.multi, nullptr, 0, SDL_AtomicGet(&tp.paused) ? 50 : 1000, nullptr);
  }
  // On quit, transfers still running are freed without a completion event.
  for (HttpClientHandles* h : active) {
    unpause(h);
    curl_multi_remove_handle(tp.multi, h->easy);
    http_transport_free(h);
  }
  return 0;
}

}  // namespace

// Does nothing while the thread runs. curl_global_init is kept across a failed start. On failure
// the multi handle and mutex are released and false is returned.
bool http_transport_start() {
  if (tp.thread) return true;
  if (!tp.curl_ready) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
    tp.curl_ready = true;
  }
  tp.multi = curl_multi_init();
  tp.lock = SDL_CreateMutex();
  // Cleared before the thread starts, so a restart after stop doesn't exit at once.
  SDL_AtomicSet(&tp.quit, 0);
  if (tp.multi && tp.lock) tp.thread = SDL_CreateThread(worker, "http", nullptr);
  if (!tp.thread) {
    if (tp.multi) curl_multi_cleanup(tp.multi);
    if (tp.lock) SDL_DestroyMutex(tp.lock);
    tp.multi = nullptr;
    tp.lock = nullptr;
    return false;
  }
  return true;
}

// Appends at the tail so transfers are configured in submission order, then wakes curl_multi_poll.
// Uses tp.lock and tp.multi as created by http_transport_start.
void http_transport_submit(HttpClientHandles* h) {
  SDL_LockMutex(tp.lock);
  if (tp.inbox_tail) tp.inbox_tail->next = h;
  else tp.inbox_head = h;
  tp.inbox_tail = h;
  SDL_UnlockMutex(tp.lock);
  curl_multi_wakeup(tp.multi);
}

void http_transport_wake() {
  if (tp.thread) curl_multi_wakeup(tp.multi);
}

bool http_transport_paused() { return SDL_AtomicGet(&tp.paused) > 0; }

// The thread is joined before the inbox is emptied, so no lock is needed for it. Transfers still
// in the inbox were never configured and are freed without events.
void http_transport_stop() {
  if (!tp.thread) return;
  SDL_AtomicSet(&tp.quit, 1);
  curl_multi_wakeup(tp.multi);
  SDL_WaitThread(tp.thread, nullptr);
  tp.thread = nullptr;
  while (HttpClientHandles* h = tp.inbox_head) {
    tp.inbox_head = h->next;
    http_transport_free(h);
  }
  tp.inbox_tail = nullptr;
  curl_multi_cleanup(tp.multi);
  tp.multi = nullptr;
  SDL_DestroyMutex(tp.lock);
  tp.lock = nullptr;
  if (tp.curl_ready) {
    curl_global_cleanup();
    tp.curl_ready = false;
  }
}

// req is read before delete, and its reference is dropped last, after the handle's own resources.
void http_transport_free(HttpClientHandles* h) {
  if (h->easy) curl_easy_cleanup(h->easy);
  if (h->header_list) curl_slist_free_all(h->header_list);
  if (h->put_file) PHYSFS_close(h->put_file);
  HttpRequest* req = h->req;
  delete h;
  if (req) http_client_request_unref(req);
}
