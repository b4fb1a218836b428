// The asynchronous HTTP client. A request is prepared on the simulation
// thread and handed to one transfer thread (libcurl's multi interface), which
// never touches Ruby: what it learns (upload progress, status, headers, body
// chunks, the end) becomes event records in pooled message buffers on the
// client's queue. Once per tick `http_client_dispatch` drains the queue on
// the simulation thread and calls the request's callbacks. Request records
// are reference-counted between the caller, the transfer and queued events,
// and each one ends with exactly one completion. Logs on "HTTP".
// Reads game_metadata.devid, .gameid and .version for the user agent.
#pragma once
#include <mruby.h>

#include <SDL.h>

#include <cstdint>
#include <string>

struct MessageQueue;
struct MessageBuffer;


enum HttpMethod : int32_t {
  HTTP_METHOD_GET = 0,
  HTTP_METHOD_POST_FORM = 1,
  HTTP_METHOD_POST_BODY = 2,
  HTTP_METHOD_PUT = 3,
  HTTP_METHOD_HEAD = 4,
};

enum HttpEventCode : int32_t {
  HTTP_EVENT_BYTES_WRITTEN = 0,   // i64 count
  HTTP_EVENT_RESPONSE_CODE = 1,   // i32 status, or -1
  HTTP_EVENT_CONTENT_LENGTH = 2,  // i64
  HTTP_EVENT_HEADER = 3,          // string name, string value
  HTTP_EVENT_DATA = 4,            // string, at most HTTP_CHUNK_SIZE bytes
  HTTP_EVENT_COMPLETE = 5,        // i32 failed flag
};

// Body chunks move in pieces of at most this many bytes, both ways.
constexpr uint32_t HTTP_CHUNK_SIZE = 8192;

struct HttpRequest;
using HttpChunkCallback = int (*)(HttpRequest*);  // 0 asks to abort
using HttpDoneCallback = void (*)(HttpRequest*);

// What the Ruby glue keeps: the interpreter, the progress Hash and the
// receiver (both registered with the garbage collector while bound).
struct HttpRubyBinding {
  mrb_state* mrb;
  mrb_value progress;
  mrb_value receiver;
};

struct HttpRequest {
  HttpRubyBinding* user;  // points at `binding` below
  HttpChunkCallback on_header;
  HttpChunkCallback on_data;
  HttpDoneCallback on_done;
  int32_t complete;
  int32_t response_code;
  uint64_t request_written;
  uint64_t request_total;
  uint64_t response_read;
  uint64_t response_total;
  const char* current_value;  // valid only during a callback
  uint32_t current_value_len;
  const char* current_name;
  uint32_t current_name_len;
  uint32_t id;
  int32_t method;
  MessageQueue* queue;        // one reference held while started
  int32_t live;               // atomic: 1 from the start until the completion is dispatched
  int32_t refs;                    // atomic
  int32_t completion_queued;       // atomic: set once; the completion event is queued once
  int32_t cancel;                  // atomic: asks the transfer thread to drop the transfer
  MessageBuffer* done_event;       // reserved at start, so the end can always be queued
  int32_t caller_ref;              // the caller (Ruby glue) still holds its reference
  int32_t orphaned;                // the caller went away: no callback runs again
  int32_t aborted;                 // a callback asked to stop
  HttpRequest* reg_prev;
  HttpRequest* reg_next;
  HttpRubyBinding binding;
};

// The record's shared flags and counts, read and written from both threads.
inline int32_t http_atomic_get(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void http_atomic_set(int32_t* p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// A new record with one reference (the caller's), counters 0, complete 0;
// null when out of memory. Callbacks and binding are the caller's to set.
HttpRequest* http_client_request_alloc();
// Drops the caller's reference; the record is freed once nothing else holds it.
void http_client_request_release(HttpRequest* req);

// Starts a request; 1 when it was handed to the transfer thread, else 0
// (the record then shows complete 1 and response code -1).
// Body by method: POST_FORM a null-terminated array of field texts (name,
// value, ...), POST_BODY bytes of `body_len`, PUT the path of a file in the
// virtual file system; GET and HEAD none.
int http_client_start(int32_t method, const char* method_text, const char* url, char** headers,
                      const void* body, uint64_t body_len, HttpRequest* req);
int http_client_get(const char* url, char** headers, HttpRequest* req);
int http_client_head(const char* url, char** headers, HttpRequest* req);
int http_client_post_form(const char* url, char** headers, char** fields, HttpRequest* req);
int http_client_post_body(const char* url, char** headers, const char* body, uint64_t len, HttpRequest* req);
int http_client_put_file(const char* url, char** headers, const char* path, HttpRequest* req);

// Drains the event queue and runs the callbacks (simulation thread).
void http_client_dispatch();
// Stops the transfer thread, drops every queued event and every request
// still running without calling anything, frees the client's state.
void http_client_shutdown();
// Every request bound to `mrb` is cut loose before that interpreter closes:
// its transfer is cancelled, its Ruby values unregistered, and none of its
// callbacks runs again.
void http_client_orphan_all(mrb_state* mrb);
// Requests whose records still exist (tests and shutdown checks).
int http_client_live_requests();
// Events waiting for the next dispatch.
int32_t http_client_queued_events();

// Ends a request once: queues its completion (failed: response code -1).
void http_client_queue_complete(HttpRequest* req, bool failed);

// Checks applied before anything is allocated: a URL holds no control byte
// and no blank; a header line holds no CR or LF.
bool http_client_url_acceptable(const char* url);
bool http_client_header_acceptable(const char* line, size_t len);

// Text helpers.
std::string http_client_url_encode(const char* text);
std::string http_client_form_encode(char** fields);
// The URL as logs show it: any user information replaced by "***", and the
// value of every query and fragment parameter replaced by "[redacted]", the
// name kept: "?user=[redacted]&page=[redacted]#access_token=[redacted]".
// Parameters are split at '&' and ';'; one without '=' is kept as it is.
std::string http_client_redact_url(const char* url);
// True for the headers whose values the log shows, known to be harmless: the
// standard headers about the content (type, length, encoding, language,
// range), dates and caching, the connection and transfer, the server and the
// user agent, CORS. Any letter case, blanks around the name ignored.
bool http_client_header_shown(const char* name, size_t name_len);
// A header's value as logs show it: for a header holding a URL (Location,
// Content-Location, Referer, Origin, and the URL in Refresh) the URL as
// http_client_redact_url shows it; the value itself for a harmless header;
// "[redacted]" for every other header.
std::string http_client_loggable_header_value(const char* name, size_t name_len, const char* value,
                                              size_t value_len);
// A redirect from `from_url` to `location` that must not be followed
// (HTTPS to plain HTTP).
bool http_client_redirect_downgrade(const char* from_url, const char* location, size_t location_len);

// Limits of the transfer; tests shorten them. A null CA file keeps the system's.
// A fast transfer must not outrun the game: one dispatch delivers at most
// `dispatch_events` events, and a transfer pauses while `pause_events` or
// more wait in the queue, until fewer than `resume_events` are left.
struct HttpClientLimits {
  long connect_timeout_ms;
  long low_speed_time_s;  // abort below 1 byte/s over this many seconds
  std::string ca_file;
  int32_t dispatch_events = 256;
  int32_t pause_events = 512;
  int32_t resume_events = 128;
};
extern HttpClientLimits http_client_limits;
