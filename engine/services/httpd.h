// The built-in HTTP/1.0 server: non-blocking POSIX sockets polled once per
// tick, no thread of its own. One connection carries one request; each
// complete request is handed to the game, whose answer is written out by
// later polls, and every response closes its connection. Loopback only
// unless remote clients are allowed. Logs on "HTTPServer".
#pragma once
#include <sys/socket.h>

#include <cstdint>

#include "engine/services/httpd_parse.h"

enum HttpdState : uint32_t {
  HTTPD_READ_HEAD = 0,
  HTTPD_READ_BODY = 1,
  HTTPD_WAIT_RESPONSE = 2,
  HTTPD_WRITE = 3,
  HTTPD_CLOSE = 4,
  HTTPD_FREE = 5,
};

struct HttpServerConnection {
  int socket;
  uint32_t state;
  char* buffer;
  uint32_t size;      // room for request bytes while reading (a NUL fits behind), response length while writing
  uint32_t position;  // bytes read, then bytes written
  int32_t deadline;       // SDL ticks: 60 s after the last progress
  int32_t head_deadline;  // SDL ticks by which the whole head must be in
  int32_t request_deadline;  // SDL ticks by which the whole request must be in
  uint32_t head_lines;
  uint64_t expected;
  int32_t is_head;
  char peer[64];
  sockaddr_storage address;
  HttpServerRequest* request;  // handed to the game and not yet answered
  HttpServerConnection* next;
};

// Limits.
constexpr uint32_t HTTPD_MAX_REQUEST = 524288;        // head, blank line and body
constexpr uint32_t HTTPD_FIRST_BUFFER = 4096;         // doubled up to HTTPD_MAX_REQUEST
constexpr uint32_t HTTPD_MAX_HEAD_LINES = 100;
constexpr uint32_t HTTPD_MAX_CONNECTIONS = 512;
constexpr int HTTPD_BACKLOG = 1024;              // room for every client reconnecting within one tick
constexpr int HTTPD_ACCEPTS_PER_POLL = 512;
constexpr int HTTPD_EPHEMERAL_ATTEMPTS = 16;          // port 0: pairs of ::1 and 127.0.0.1 tried
constexpr int HTTPD_IO_PER_POLL = 16;                 // reads or writes per connection and poll
constexpr int32_t HTTPD_IDLE_MS = 60000;
constexpr int32_t HTTPD_HEAD_MS = 10000;
constexpr int32_t HTTPD_REQUEST_MS = 30000;
constexpr uint32_t HTTPD_SHUTDOWN_MS = 300;

// Time limits in ms: without progress while reading or writing; from the
// connection to the end of the head; from the connection to the end of the
// whole request. Tests shorten them.
struct HttpdLimits {
  int32_t idle_ms;
  int32_t head_ms;
  int32_t request_ms;
};
extern HttpdLimits httpd_limits;

// Statuses a response may carry.
constexpr int HTTPD_STATUS_MIN = 100;
constexpr int HTTPD_STATUS_MAX = 999;

// Opens the listening socket(s); 1 when listening (also when already running).
int httpd_init(uint16_t port, int allow_remote);
// Completed requests of this poll (newest visited first), or null.
HttpServerRequest* httpd_poll();
// Forms the response for a connection waiting for one; nothing otherwise.
void httpd_respond(HttpServerConnection* conn, int status, char** header_lines, uint32_t count, const char* body,
                   uint64_t body_len);
void httpd_respond_and_free(HttpServerRequest* req, int status, char** header_lines, uint32_t count,
                            const char* body, uint64_t body_len);
// Answers what is left with 503 and closes everything within about 300 ms.
void httpd_shutdown();
// Answers every request handed to the game and not yet answered with 503
// (the interpreter that held them is going away).
void httpd_abandon_handed();
// True when `p` is a request handed out by httpd_poll and not yet answered.
bool httpd_request_live(const void* p);
// The port listened on (0 when not started), and whether it is running.
uint16_t httpd_port();
bool httpd_started();
// Addresses listened on, for tests: up to `max` entries; returns the count.
int httpd_listen_addresses(sockaddr_storage* out, int max);
