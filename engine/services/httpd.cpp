// The built-in HTTP server: listening, accepting, reading requests, writing
// responses, shutdown.
#include "engine/services/httpd.h"

#include <SDL.h>
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/core/log.h"

#ifndef QBK_GIT_HASH
#define QBK_GIT_HASH "0000000000000000000000000000000000000000"
#endif

// Deadline lengths in milliseconds. head_ms and request_ms are read when a connection is accepted,
// and idle_ms also whenever it reads or writes, so changes affect only later connections and
// progress.
HttpdLimits httpd_limits = {HTTPD_IDLE_MS, HTTPD_HEAD_MS, HTTPD_REQUEST_MS};

namespace {

constexpr const char* CH = "HTTPServer";
constexpr int MAX_LISTENERS = 2;

// listeners holds up to two sockets, listener_count of them open. connections is a singly linked
// list, newest first. port holds the requested port until httpd_init stores the bound one.
// error_text is one shared buffer, so each socket_error result is overwritten by the next call.
struct HttpServerState {
  int listeners[MAX_LISTENERS];
  int listener_count;
  bool started;
  int32_t allow_remote;
  HttpServerConnection* connections;
  uint32_t connection_count;
  // Set at the first remote connection dropped and never cleared, so the hint is logged once per
  // process.
  bool warned_remote;
  uint16_t port;
  // Set by open_listener when a socket sharing an ephemeral port finds it in use; httpd_init reads
  // it to choose again.
  bool port_in_use;
  char error_text[256];
};
// Listener slots start at -1, which is not a valid descriptor.
HttpServerState server = {{-1, -1}, 0, false, 0, nullptr, 0, false, 0, false, {}};

void httpd_format_error_code(int code) {
  std::snprintf(server.error_text, sizeof server.error_text, "%d", code);
}

// The system's text for a socket error code, else the code in decimal.
const char* socket_error(int code) {
  const char* text = std::strerror(code);
  if (text && *text) SDL_strlcpy(server.error_text, text, sizeof server.error_text);
  else httpd_format_error_code(code);
  return server.error_text;
}

// Wrap-safe: the difference is taken as signed 32-bit. Example: deadline 5 and now 4294967290 (-6
// as int32) give 11, not expired, though now is numerically larger.
bool expired(int32_t deadline, uint32_t now) { return static_cast<int32_t>(deadline - static_cast<int32_t>(now)) <= 0; }

// One listening socket on `ai`; -1 after logging why not. A port already
// in use is only noted in `server.port_in_use` when `quiet_in_use` is set.
int open_listener(const addrinfo* ai, bool quiet_in_use) {
  // Non-blocking from creation, so accept4 on it returns at once when no client waits.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    log_errorf(CH, "socket() didn't create a listen socket! Will try other options! (%s)", socket_error(errno));
    return -1;
  }
  int one = 1;
  // SO_REUSEADDR lets a restarted server bind a port whose old connections are still in TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    log_errorf(CH, "Failed to setsockopt(SO_REUSEADDR) the listen socket! Will try other options! (%s)",
               socket_error(errno));
    close(fd);
    return -1;
  }
  if (ai->ai_family == AF_INET6) {
    // Dual stack only for the wildcard address; ::1 stays IPv6-only beside 127.0.0.1.
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    int v6only = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) ? 1 : 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      log_errorf(CH, "Failed to setsockopt(IPV6_V6ONLY, 0) the listen socket! Will try other options! (%s)",
                 socket_error(errno));
      close(fd);
      return -1;
    }
  }
  if (bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // Quiet only for the second socket of a shared ephemeral port: httpd_init then retries with
    // another port rather than treating this as an error.
    if (errno == EADDRINUSE && quiet_in_use) {
      server.port_in_use = true;
      close(fd);
      return -1;
    }
    log_errorf(CH, "Failed to bind() the listen socket! Will try other options! (%s)", socket_error(errno));
    close(fd);
    return -1;
  }
  if (listen(fd, HTTPD_BACKLOG) != 0) {
    log_errorf(CH, "Failed to listen() on the listen socket! Will try other options! (%s)", socket_error(errno));
    close(fd);
    return -1;
  }
  return fd;
}

// The local port in host order, 0 if it cannot be read; any family other than AF_INET is read as
// IPv6.
uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Tries each address of the numeric host `node` until `want` sockets listen.
void listen_on(const char* node, int want) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric host and service only, so no name lookup is made.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | AI_NUMERICHOST;
  char service[16];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(server.port));
  addrinfo* list = nullptr;
  int rc = getaddrinfo(node, service, &hints, &list);
  if (rc != 0) {
    log_errorf(CH, "getaddrinfo() failed to find where we should bind! (%s)", gai_strerror(rc));
    return;
  }
  for (addrinfo* ai = list; ai && server.listener_count < want; ai = ai->ai_next) {
    // With port 0 the kernel chose a port for the first socket; copying it into this address makes
    // both listeners share it.
    bool shared_ephemeral = server.port == 0 && server.listener_count > 0;
    if (shared_ephemeral) {
      // An ephemeral port chosen by the first socket is reused by the second.
      if (ai->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port = htons(bound_port(server.listeners[0]));
      else reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(bound_port(server.listeners[0]));
    }
    int fd = open_listener(ai, shared_ephemeral);
    if (fd >= 0) server.listeners[server.listener_count++] = fd;
  }
  freeaddrinfo(list);
}

void close_listeners() {
  for (int i = 0; i < server.listener_count; ++i) close(server.listeners[i]);
  server.listener_count = 0;
}

// Moves the last listener into the freed slot, so order is not kept; accept_new retries the same
// index afterwards.
void drop_listener(int index) {
  close(server.listeners[index]);
  server.listeners[index] = server.listeners[--server.listener_count];
}

// Errors after which the listener stays usable; accept_new gives up for this poll only, while any
// other error closes the listener for good.
bool transient_accept_error(int e) {
  return e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPROTO ||
         e == EPERM || e == ENETDOWN || e == ENOPROTOOPT || e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH ||
         e == EOPNOTSUPP || e == ENETUNREACH;
}

void peer_text(const sockaddr_storage* addr, socklen_t len, char* out, size_t cap) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    SDL_strlcpy(out, "???", cap);
    return;
  }
  const char* h = SDL_strncasecmp(host, "::ffff:", 7) == 0 ? host + 7 : host;
  SDL_strlcpy(out, h, cap);
}

// Accepts at most HTTPD_ACCEPTS_PER_POLL clients per call across all listeners, and none while
// HTTPD_MAX_CONNECTIONS are open; the rest wait in the backlog for a later poll.
void accept_new(uint32_t now) {
  int accepted = 0;
  // i advances only when a listener has nothing more to accept. EINTR retries the same listener,
  // and after drop_listener the slot holds another one.
  for (int i = 0; i < server.listener_count && accepted < HTTPD_ACCEPTS_PER_POLL;) {
    if (server.connection_count >= HTTPD_MAX_CONNECTIONS) return;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = accept4(server.listeners[i], reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        ++i;
        continue;
      }
      if (transient_accept_error(e)) {
        static int limit = 0;
        log_limitedf(&limit, CH, LOG_WARN, "accept() failed for now, trying again at the next poll (%s)",
                     socket_error(e));
        return;
      }
      log_errorf(CH, "Error in accept()!! Closing listen socket. No more HTTP requests! (%s)", socket_error(e));
      drop_listener(i);
      continue;
    }
    ++accepted;
    char peer[64];
    peer_text(&addr, len, peer, sizeof peer);
    log_debugf(CH, "New HTTP connection from %s!", peer);
    // Without remote clients allowed, any peer that is not loopback is closed at once, before any
    // byte is read.
    if (!server.allow_remote && !httpd_peer_is_loopback(&addr)) {
      if (!server.warned_remote) {
        server.warned_remote = true;
        SDL_Log("Dropping connection from %s, not localhost.\nTo allow for remote http connections, set "
                "webserver.remote_clients=true in metadata/cvars.txt.",
                peer);
      }
      close(fd);
      continue;
    }
    // calloc leaves buffer null and size and position zero, so the first read_step allocates
    // through grow_buffer.
    auto* conn = static_cast<HttpServerConnection*>(std::calloc(1, sizeof(HttpServerConnection)));
    if (!conn) {
      log_errorf(CH, "out of memory setting up new connection for %s", peer);
      close(fd);
      continue;
    }
    conn->socket = fd;
    conn->state = HTTPD_READ_HEAD;
    // The idle deadline moves with each read or write; the head and request deadlines stay fixed
    // from accept.
    conn->deadline = static_cast<int32_t>(now) + httpd_limits.idle_ms;
    conn->head_deadline = static_cast<int32_t>(now) + httpd_limits.head_ms;
    conn->request_deadline = static_cast<int32_t>(now) + httpd_limits.request_ms;
    SDL_strlcpy(conn->peer, peer, sizeof conn->peer);
    conn->address = addr;
    conn->next = server.connections;
    server.connections = conn;
    ++server.connection_count;
  }
}

// Answers a request the game must never see.
void refuse(HttpServerConnection* conn, int status, const char* body) {
  // Writable arrays because httpd_respond takes char**.
  char type[] = "Content-Type: text/plain; charset=utf-8";
  char* lines[] = {type};
  // httpd_respond acts only in HTTPD_WAIT_RESPONSE, so the state is set first, even while the head
  // is still being read.
  conn->state = HTTPD_WAIT_RESPONSE;
  httpd_respond(conn, status, lines, 1, body, std::strlen(body));
}

// The head and body are in: the request record, or a refusal.
void complete_request(HttpServerConnection* conn, HttpServerRequest** results) {
  // grow_buffer keeps one byte beyond size, so this NUL fits even when position equals size.
  conn->buffer[conn->position] = '\0';
  conn->state = HTTPD_WAIT_RESPONSE;
  // Room for the record plus one pointer per head line, at least one.
  size_t bytes = sizeof(HttpServerRequest) + sizeof(char*) * (conn->head_lines ? conn->head_lines : 1);
  auto* req = static_cast<HttpServerRequest*>(std::calloc(1, bytes));
  if (!req) {
    log_errorf(CH, "Out of memory allocating a HttpServerRequest!");
    conn->state = HTTPD_CLOSE;
    return;
  }
  HttpdHeadInfo info{conn->head_lines, conn->expected};
  if (!httpd_split_request(conn->buffer, conn->position, info, req)) {
    log_errorf(CH, "%s sent a bogus request line, dropping.", conn->peer);
    std::free(req);
    conn->state = HTTPD_CLOSE;
    return;
  }
  req->peer = conn->peer;
  req->connection = conn;
  conn->is_head = SDL_strcasecmp(req->method, "HEAD") == 0;
  if (!server.allow_remote) {
    // Only this machine, and of the pages a browser shows only the server's
    // own: a page from anywhere else may not drive the game.
    const char* host = httpd_request_header(req, "Host");
    const char* origin = httpd_request_header(req, "Origin");
    const char* referer = httpd_request_header(req, "Referer");
    const char* fetch_site = httpd_request_header(req, "Sec-Fetch-Site");
    // An absent header passes its check; the first check that fails names the reason logged.
    const char* why = nullptr;
    if (host && !httpd_host_is_local(host)) why = "names another host";
    else if (origin && !httpd_origin_is_local(origin, server.port)) why = "comes from another origin";
    else if (referer && !httpd_referer_is_local(referer, server.port)) why = "comes from another page";
    else if (fetch_site && httpd_fetch_site_is_foreign(fetch_site)) why = "is a fetch from another site";
    if (why) {
      log_warnf(CH, "%s sent a request that %s (Host '%s', Origin '%s', Referer '%s', Sec-Fetch-Site '%s'); refused.",
                conn->peer, why, host ? host : "", origin ? origin : "", referer ? referer : "",
                fetch_site ? fetch_site : "");
      std::free(req);
      // The record is freed and not returned, so the game never sees this request.
      refuse(conn, 403, "Only local pages may use this server.\n");
      return;
    }
  }
  // The connection keeps the record as its pending request, and it is pushed onto the front of
  // results, so requests come out in reverse of the order they completed in one poll.
  conn->request = req;
  req->next = *results;
  *results = req;
}

// While reading, `size` counts the request bytes the buffer has room for; one
// more byte behind them is kept for the NUL that ends the request's text, so
// a request of exactly HTTPD_MAX_REQUEST bytes fits.
bool grow_buffer(HttpServerConnection* conn) {
  // Example with a first size F: F, 2F, 4F and so on, capped at HTTPD_MAX_REQUEST. Once size has
  // reached the cap, a full buffer drops the client.
  if (conn->size >= HTTPD_MAX_REQUEST) {
    log_errorf(CH, "%s is sending too much data, dropping.", conn->peer);
    return false;
  }
  uint32_t size = conn->size ? conn->size * 2 : HTTPD_FIRST_BUFFER;
  if (size > HTTPD_MAX_REQUEST) size = HTTPD_MAX_REQUEST;
  char* grown = static_cast<char*>(std::realloc(conn->buffer, size + 1));
  if (!grown) {
    log_errorf(CH, "%s out of memory on read, dropping.", conn->peer);
    return false;
  }
  conn->buffer = grown;
  conn->size = size;
  return true;
}

void read_step(HttpServerConnection* conn, uint32_t now, HttpServerRequest** results) {
  // A client that sends a byte now and then keeps the idle deadline moving:
  // the head and the whole request have deadlines of their own.
  if ((conn->state == HTTPD_READ_HEAD && expired(conn->head_deadline, now)) || expired(conn->request_deadline, now)) {
    log_errorf(CH, "%s is too slow sending its request, dropping.", conn->peer);
    conn->state = HTTPD_CLOSE;
    return;
  }
  // At most HTTPD_IO_PER_POLL reads per poll, so one busy client cannot hold up the rest.
  for (int round = 0; round < HTTPD_IO_PER_POLL; ++round) {
    if (conn->position == conn->size && !grow_buffer(conn)) {
      conn->state = HTTPD_CLOSE;
      return;
    }
    ssize_t n = recv(conn->socket, conn->buffer + conn->position, conn->size - conn->position, 0);
    if (n > 0) {
      log_spamf(CH, "Read %d more bytes from %s.", static_cast<int>(n), conn->peer);
      conn->deadline = static_cast<int32_t>(now) + httpd_limits.idle_ms;
      conn->position += static_cast<uint32_t>(n);
      if (conn->state == HTTPD_READ_HEAD) {
        HttpdHeadInfo info{};
        // The whole buffer is rescanned after each read until the head is complete.
        switch (httpd_scan_head(conn->buffer, conn->position, HTTPD_MAX_REQUEST, HTTPD_MAX_HEAD_LINES, &info)) {
          case HTTPD_HEAD_INCOMPLETE: continue;
          case HTTPD_HEAD_TWO_LENGTHS:
            log_errorf(CH, "%s sent more than one Content-Length header! Dropping.", conn->peer);
            conn->state = HTTPD_CLOSE;
            return;
          case HTTPD_HEAD_BAD_LENGTH:
            log_errorf(CH, "%s sent a bogus Content-Length! Dropping.", conn->peer);
            conn->state = HTTPD_CLOSE;
            return;
          case HTTPD_HEAD_TOO_LARGE:
            log_errorf(CH, "%s wants to send too much data! Dropping.", conn->peer);
            conn->state = HTTPD_CLOSE;
            return;
          case HTTPD_HEAD_TOO_MANY_LINES:
            log_errorf(CH, "%s sent too many header lines! Dropping.", conn->peer);
            conn->state = HTTPD_CLOSE;
            return;
          case HTTPD_HEAD_MALFORMED:
            log_errorf(CH, "%s sent a malformed request head (%s); answering 400.", conn->peer,
                       info.problem ? info.problem : "?");
            // Malformed heads and Transfer-Encoding bodies get a status answer, while the cases
            // above drop the connection without one.
            refuse(conn, 400, "This request is malformed, sorry.\n");
            return;
          case HTTPD_HEAD_TRANSFER_ENCODING:
            log_errorf(CH, "%s sent a request body with a Transfer-Encoding; answering 501.", conn->peer);
            refuse(conn, 501, "Request bodies must be sent with a Content-Length and no Transfer-Encoding.\n");
            return;
          case HTTPD_HEAD_OK:
            conn->head_lines = info.line_count;
            conn->expected = info.expected;
            conn->state = HTTPD_READ_BODY;
            break;
        }
      }
      // expected is compared with position, which counts from the first byte of the head, so it is
      // a total request length.
      if (conn->position >= conn->expected) {
        complete_request(conn, results);
        return;
      }
      continue;
    }
    // recv returning 0 means the peer closed its side.
    if (n == 0) {
      log_errorf(CH, "%s appears to have dropped us.", conn->peer);
      conn->state = HTTPD_CLOSE;
      return;
    }
    int e = errno;
    if (e == EINTR) continue;
    // The idle deadline is checked only when the socket has nothing to give.
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (expired(conn->deadline, now)) {
        log_errorf(CH, "%s appears to have stalled out, dropping.", conn->peer);
        conn->state = HTTPD_CLOSE;
      }
      return;
    }
    log_errorf(CH, "%s socket read error (%s), dropping.", conn->peer, socket_error(e));
    conn->state = HTTPD_CLOSE;
    return;
  }
}

// Leaves the connection in HTTPD_FREE; httpd_poll unlinks and frees it on its next pass. EINTR
// from close is not reported as an error.
void close_socket(HttpServerConnection* conn) {
  if (close(conn->socket) != 0 && errno != EINTR)
    log_errorf(CH, "Error closing socket for %s: %s", conn->peer, socket_error(errno));
  else
    log_spamf(CH, "Socket closed for %s.", conn->peer);
  conn->socket = -1;
  conn->state = HTTPD_FREE;
}

void write_step(HttpServerConnection* conn, uint32_t now) {
  for (int round = 0; round < HTTPD_IO_PER_POLL; ++round) {
    // With MSG_NOSIGNAL a vanished peer gives EPIPE instead of raising SIGPIPE.
    ssize_t n = send(conn->socket, conn->buffer + conn->position, conn->size - conn->position, MSG_NOSIGNAL);
    if (n > 0) {
      log_spamf(CH, "Wrote %d more bytes to %s.", static_cast<int>(n), conn->peer);
      conn->deadline = static_cast<int32_t>(now) + httpd_limits.idle_ms;
      conn->position += static_cast<uint32_t>(n);
      // Responses carry Connection: close, so the socket is closed as soon as the last byte is
      // sent.
      if (conn->position >= conn->size) {
        log_spamf(CH, "We've written the whole response to %s! Moving to close.", conn->peer);
        close_socket(conn);
        return;
      }
      continue;
    }
    // send returning 0 is retried at the next poll.
    if (n == 0) return;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (expired(conn->deadline, now)) {
        log_errorf(CH, "%s appears to have stalled out, dropping.", conn->peer);
        conn->state = HTTPD_CLOSE;
      }
      return;
    }
    log_errorf(CH, "%s socket write error (%s), dropping.", conn->peer, socket_error(e));
    conn->state = HTTPD_CLOSE;
    return;
  }
}

// A request record still attached, one not yet answered, is freed with the connection.
void free_connection(HttpServerConnection* conn) {
  std::free(conn->request);
  std::free(conn->buffer);
  std::free(conn);
  --server.connection_count;
}

// Appends to a growing response; `failed` sticks after an allocation failure.
struct Out {
  char* data;
  size_t len;
  size_t cap;
  bool failed;
};

// Capacity starts at 1024 and doubles until the bytes fit. Example: len 1000 and n 100 with cap
// 1024 grow it to 2048. After a failure every later append does nothing, so the caller checks
// failed once.
void out_put(Out* o, const char* bytes, size_t n) {
  if (o->failed) return;
  if (o->len + n > o->cap) {
    size_t cap = o->cap ? o->cap : 1024;
    while (cap < o->len + n) cap *= 2;
    char* grown = static_cast<char*>(std::realloc(o->data, cap));
    if (!grown) {
      o->failed = true;
      return;
    }
    o->data = grown;
    o->cap = cap;
  }
  std::memcpy(o->data + o->len, bytes, n);
  o->len += n;
}

void out_str(Out* o, const char* text) { out_put(o, text, std::strlen(text)); }

bool starts_nocase(const char* line, const char* prefix) {
  return SDL_strncasecmp(line, prefix, std::strlen(prefix)) == 0;
}

// Answers every connection still waiting and frees its request record. The record is saved first
// because httpd_respond clears conn->request; httpd_request_live then reports false for it.
void answer_all_waiting(int status, const char* body) {
  char type[] = "Content-Type: text/plain; charset=utf-8";
  char* lines[] = {type};
  for (HttpServerConnection* c = server.connections; c; c = c->next) {
    if (c->state != HTTPD_WAIT_RESPONSE) continue;
    HttpServerRequest* req = c->request;
    httpd_respond(c, status, lines, 1, body, std::strlen(body));
    std::free(req);
  }
}

}  // namespace

int httpd_init(uint16_t port, int allow_remote) {
  if (server.started) {
    log_infof(CH, "The web server is already running on port %u.", static_cast<unsigned>(server.port));
    return 1;
  }
  server.port = port;
  server.listener_count = 0;
  if (allow_remote) {
    listen_on("::", 1);  // dual stack: IPv4 clients arrive as mapped addresses
    // Falls back to IPv4 alone when no dual-stack socket could be opened.
    if (server.listener_count == 0) listen_on("0.0.0.0", 1);
  } else {
    // An ephemeral port free on ::1 may be held on 127.0.0.1 (by any socket,
    // a client's among them); the pair is chosen again until both listen.
    for (int attempt = 1;; ++attempt) {
      server.port_in_use = false;
      listen_on("::1", 1);
      listen_on("127.0.0.1", 2);
      if (!server.port_in_use) break;
      uint16_t taken = bound_port(server.listeners[0]);
      if (attempt == HTTPD_EPHEMERAL_ATTEMPTS) {
        log_errorf(CH, "Port %u is taken on 127.0.0.1, as was every ephemeral port tried; listening on ::1 only.",
                   static_cast<unsigned>(taken));
        break;
      }
      // Closing both lets the kernel pick a new ephemeral port for ::1 on the next attempt.
      close_listeners();
      log_debugf(CH, "Port %u is taken on 127.0.0.1; choosing another.", static_cast<unsigned>(taken));
    }
  }
  if (server.listener_count == 0) {
    log_errorf(CH, "Failed to create a listen socket on any reasonable interface.");
    return 0;
  }
  // The bound port replaces a requested 0, so httpd_port reports the real one.
  server.port = bound_port(server.listeners[0]);
  server.started = true;
  server.allow_remote = allow_remote ? 1 : 0;
  return 1;
}

// Each call advances every connection one step: HTTPD_READ_HEAD, HTTPD_READ_BODY,
// HTTPD_WAIT_RESPONSE (the game's turn), HTTPD_WRITE and HTTPD_FREE, with HTTPD_CLOSE as the early
// exit. It returns the requests completed in this call.
HttpServerRequest* httpd_poll() {
  if (server.listener_count == 0 && !server.connections) return nullptr;
  uint32_t now = SDL_GetTicks();
  accept_new(now);
  HttpServerRequest* results = nullptr;
  // A pointer to the link lets HTTPD_FREE nodes be unlinked in place.
  HttpServerConnection** link = &server.connections;
  while (HttpServerConnection* conn = *link) {
    switch (conn->state) {
      case HTTPD_READ_HEAD:
      case HTTPD_READ_BODY: read_step(conn, now, &results); break;
      case HTTPD_WAIT_RESPONSE: break;
      case HTTPD_WRITE: write_step(conn, now); break;
      // close_socket sets HTTPD_FREE, so the connection is freed on the next poll.
      case HTTPD_CLOSE: close_socket(conn); break;
      case HTTPD_FREE:
        log_spamf(CH, "%s cleaned up.", conn->peer);
        *link = conn->next;
        free_connection(conn);
        continue;
    }
    link = &conn->next;
  }
  return results;
}

void httpd_respond(HttpServerConnection* conn, int status, char** header_lines, uint32_t count, const char* body,
                   uint64_t body_len) {
  // One response per request: a second call, or one for a connection not waiting, is ignored.
  if (!conn || conn->state != HTTPD_WAIT_RESPONSE) return;
  // The request record's ownership returns to the caller; httpd_respond_and_free and
  // answer_all_waiting free it.
  conn->request = nullptr;
  if (status < HTTPD_STATUS_MIN || status > HTTPD_STATUS_MAX) {
    log_errorf(CH, "Response status %d for %s is outside %d..%d; sending 500 instead.", status, conn->peer,
               HTTPD_STATUS_MIN, HTTPD_STATUS_MAX);
    status = 500;
  }
  bool has_type = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (header_lines[i] && starts_nocase(header_lines[i], "Content-Type:")) has_type = true;
  }
  Out o{};
  char line[128];
  std::snprintf(line, sizeof line, "HTTP/1.0 %d %s\r\n", status, status >= 400 ? "sad face" : "happy face");
  out_str(&o, line);
  out_str(&o, "Server: quillbrook-httpd/" QBK_GIT_HASH "\r\n");
  if (!has_type) out_str(&o, "Content-Type: text/html; charset=utf-8\r\n");
  out_str(&o, "Cross-Origin-Embedder-Policy: require-corp\r\n");
  out_str(&o, "Cross-Origin-Opener-Policy: same-origin\r\n");
  std::snprintf(line, sizeof line, "Content-Length: %llu\r\n", static_cast<unsigned long long>(body_len));
  out_str(&o, line);
  out_str(&o, "Connection: close\r\n");
  for (uint32_t i = 0; i < count; ++i) {
    const char* h = header_lines[i];
    // Content-Length and Connection are always written above, so the caller's own copies are
    // dropped.
    if (!h || starts_nocase(h, "Content-Length:") || starts_nocase(h, "Connection:")) continue;
    // A line holding CR or LF would split into extra header lines, so it is dropped.
    if (std::strpbrk(h, "\r\n")) {
      log_errorf(CH, "Dropping a response header line for %s that holds a CR or LF.", conn->peer);
      continue;
    }
    out_str(&o, h);
    out_str(&o, "\r\n");
  }
  out_str(&o, "\r\n");
  // For HEAD, Content-Length still states body_len but the body is left out.
  if (!conn->is_head && body && body_len) out_put(&o, body, static_cast<size_t>(body_len));
  // conn->size is 32-bit, so a larger response is refused like an allocation failure.
  if (o.failed || o.len > UINT32_MAX) {
    log_errorf(CH, "Out of memory allocating response buffer!");
    std::free(o.data);
    conn->state = HTTPD_CLOSE;
    return;
  }
  // The request bytes are no longer needed; the response replaces them and is written from
  // position 0.
  std::free(conn->buffer);
  conn->buffer = o.data;
  conn->size = static_cast<uint32_t>(o.len);
  conn->position = 0;
  uint32_t now = SDL_GetTicks();
  conn->deadline = static_cast<int32_t>(now) + httpd_limits.idle_ms;
  conn->state = HTTPD_WRITE;
  // The first bytes go out at once (the socket never blocks); the rest, if
  // any, in the following polls.
  write_step(conn, now);
}

// Frees the record even when the connection was no longer waiting and nothing was sent.
void httpd_respond_and_free(HttpServerRequest* req, int status, char** header_lines, uint32_t count,
                            const char* body, uint64_t body_len) {
  if (!req) return;
  httpd_respond(req->connection, status, header_lines, count, body, body_len);
  std::free(req);
}

// Compares pointers only and never dereferences p, so any pointer that is not a waiting
// connection's request yields false.
bool httpd_request_live(const void* p) {
  if (!p) return false;
  for (HttpServerConnection* c = server.connections; c; c = c->next) {
    if (c->state == HTTPD_WAIT_RESPONSE && c->request == p) return true;
  }
  return false;
}

// Answers 503 to every request handed to the game and not yet answered.
void httpd_abandon_handed() { answer_all_waiting(503, "This server is shutting down, sorry.\n"); }

void httpd_shutdown() {
  if (!server.started) return;
  // Listeners close first, so the loop below only drains existing connections.
  close_listeners();
  uint32_t start = SDL_GetTicks();
  static const char k_body[] = "This server is shutting down, sorry.\n";
  while (server.connections) {
    // Requests that complete during shutdown are answered 503 at once.
    for (HttpServerRequest* req = httpd_poll(); req;) {
      HttpServerRequest* next = req->next;
      char type[] = "Content-Type: text/plain; charset=utf-8";
      char* lines[] = {type};
      httpd_respond_and_free(req, 503, lines, 1, k_body, sizeof k_body - 1);
      req = next;
    }
    answer_all_waiting(503, k_body);
    // Unsigned subtraction stays right across a tick wrap. Past HTTPD_SHUTDOWN_MS, the remaining
    // connections are closed and freed without finishing their writes.
    if (SDL_GetTicks() - start >= HTTPD_SHUTDOWN_MS) {
      while (HttpServerConnection* c = server.connections) {
        server.connections = c->next;
        // Connections already in HTTPD_FREE have socket -1 and were closed before.
        if (c->socket >= 0) close(c->socket);
        free_connection(c);
      }
      break;
    }
    SDL_Delay(10);
  }
  server.started = false;
  server.port = 0;
}

// 0 whenever the server is not started.
uint16_t httpd_port() { return server.started ? server.port : 0; }
bool httpd_started() { return server.started; }

// Fills at most max entries; a listener whose address cannot be read is skipped, so the count may
// be less than listener_count.
int httpd_listen_addresses(sockaddr_storage* out, int max) {
  int n = 0;
  for (int i = 0; i < server.listener_count && n < max; ++i) {
    socklen_t len = sizeof out[n];
    if (getsockname(server.listeners[i], reinterpret_cast<sockaddr*>(&out[n]), &len) == 0) ++n;
  }
  return n;
}
