// The HTTP client's request records, start-up, events and dispatch.
#include "engine/services/http_client.h"

#include <SDL.h>
#include <curl/curl.h>
#include <physfs.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/core/cvar.h"
#include "engine/core/log.h"
#include "engine/core/msgbuf.h"
#include "engine/core/msgqueue.h"
#include "engine/core/util.h"
#include "engine/core/vfs.h"
#include "engine/services/http_transport.h"

// Read by http_client_dispatch: dispatch_events caps how many events one call applies, and
// resume_events is the queue length below which a paused transport is woken.
HttpClientLimits http_client_limits = {30000, 60, {}};

namespace {

constexpr const char* CH = "HTTP";

// Shared by every request: the user agent is built on the first start that needs it, one queue
// carries the events of every request to the thread that dispatches them, and next_id numbers
// requests for the log starting from 1.
struct HttpClientState {
  char* user_agent;
  MessageQueue* queue;
  uint32_t next_id;
};
HttpClientState client;

// Every record that still exists, for orphaning and shutdown.
std::mutex registry_lock;
// Doubly linked through reg_prev and reg_next with the newest first; the list and registry_count
// change only while registry_lock is held.
HttpRequest* registry_head;
int registry_count;

// True when the first strlen(prefix) bytes of `text` match `prefix` in any letter case; a text
// shorter than the prefix gives false.
bool ascii_prefix_nocase(const char* text, size_t len, const char* prefix) {
  size_t n = std::strlen(prefix);
  return len >= n && SDL_strncasecmp(text, prefix, n) == 0;
}

struct HeaderRow {
  const char* name;
};
// Headers whose values are known to be harmless: the log shows them. Every
// other header's value is hidden, whatever its name: a list of secret names
// is never complete (X-Pwd, X-PIN, X-Bearer...), while these are the
// standard headers about the content, its caching and the connection.
constexpr HeaderRow k_shown_headers[] = {
    {"Accept"},
    {"Accept-Charset"},
    {"Accept-Encoding"},
    {"Accept-Language"},
    {"Accept-Ranges"},
    {"Access-Control-Allow-Credentials"},
    {"Access-Control-Allow-Headers"},
    {"Access-Control-Allow-Methods"},
    {"Access-Control-Allow-Origin"},
    {"Access-Control-Expose-Headers"},
    {"Access-Control-Max-Age"},
    {"Access-Control-Request-Headers"},
    {"Access-Control-Request-Method"},
    {"Age"},
    {"Allow"},
    {"Cache-Control"},
    {"Connection"},
    {"Content-Disposition"},
    {"Content-Encoding"},
    {"Content-Language"},
    {"Content-Length"},
    {"Content-Range"},
    {"Content-Type"},
    {"Date"},
    {"ETag"},
    {"Expect"},
    {"Expires"},
    {"Host"},
    {"If-Match"},
    {"If-Modified-Since"},
    {"If-None-Match"},
    {"If-Range"},
    {"If-Unmodified-Since"},
    {"Keep-Alive"},
    {"Last-Modified"},
    {"Pragma"},
    {"Range"},
    {"Retry-After"},
    {"Server"},
    {"TE"},
    {"Trailer"},
    {"Transfer-Encoding"},
    {"Upgrade"},
    {"User-Agent"},
    {"Vary"},
    {"Via"},
    {"X-Content-Type-Options"},
};
// Headers whose values are URLs: shown as the request's URL is.
constexpr HeaderRow k_url_headers[] = {{"Location"}, {"Content-Location"}, {"Referer"}, {"Origin"}};
constexpr const char* k_redacted = "[redacted]";

// `name` (blanks around it ignored) is one of `rows`, in any letter case.
template <size_t N>
bool named_in(const HeaderRow (&rows)[N], const char* name, size_t name_len) {
  while (name_len && (name[name_len - 1] == ' ' || name[name_len - 1] == '\t')) --name_len;
  while (name_len && (*name == ' ' || *name == '\t')) ++name, --name_len;
  // The lengths must match exactly, so "Accept" does not match "Accept-Ranges"; " Age\t" trims to
  // "Age", length 3, and matches its row.
  for (const HeaderRow& row : rows) {
    if (std::strlen(row.name) == name_len && SDL_strncasecmp(row.name, name, name_len) == 0) return true;
  }
  return false;
}

// `text` with the value of every "name=value" part replaced by "[redacted]",
// the names and the separators ('&', ';') kept; a part without '=' has no
// value to hide.
void append_redacted_values(std::string& out, const std::string& text, size_t from, size_t to) {
  size_t at = from;
  // `to` is an exclusive end, and the loop runs while at <= to so that the last part, which ends
  // at `to` instead of at a separator, is handled. For example, "a=1&b&c=2" becomes
  // "a=[redacted]&b&c=[redacted]".
  while (at <= to) {
    size_t stop = text.find_first_of("&;", at);
    if (stop == std::string::npos || stop > to) stop = to;
    size_t eq = text.find('=', at);
    // The '=' is searched for without a bound, so it counts only when it lies before the end of
    // this part.
    if (eq < stop) {
      out.append(text, at, eq + 1 - at);
      out += k_redacted;
    } else {
      out.append(text, at, stop - at);
    }
    if (stop < to) out += text[stop];
    at = stop + 1;
  }
}

// The URL with every query and fragment value replaced. The query runs from
// the first '?' to the fragment's '#' (a '#' before any '?' leaves no query);
// the fragment from the first '#' to the end. Names are kept as written.
std::string redact_query(const std::string& url) {
  size_t start = url.find_first_of("?#");
  if (start == std::string::npos) return url;
  std::string out(url, 0, start + 1);
  size_t hash = url[start] == '#' ? start : url.find('#', start);
  // When the first mark is '#', `out` already ends with it, so only the fragment pass runs.
  if (url[start] == '?') {
    size_t end = hash == std::string::npos ? url.size() : hash;
    append_redacted_values(out, url, start + 1, end);
    if (hash == std::string::npos) return out;
    out += '#';
  }
  append_redacted_values(out, url, hash + 1, url.size());
  return out;
}

// The user information is what libcurl finds when it parses the URL with
// the flags the transfer uses (split_url): that is the part the transfer
// sends as credentials, wherever an '@' may appear in the path or query. A
// URL libcurl cannot parse is refused before any transfer; where its user
// information would end cannot be told, so everything from its authority up
// to its last '@' is hidden.
std::string redact_user_info(const char* url) {
  // Any scheme is accepted here, with the same flag split_url uses, so both find the same user
  // information.
  if (CURLU* u = curl_url()) {
    bool parsed = curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    std::string out;
    if (parsed) {
      char* part = nullptr;
      bool user = curl_url_get(u, CURLUPART_USER, &part, 0) == CURLUE_OK;
      curl_free(part);
      part = nullptr;
      bool password = curl_url_get(u, CURLUPART_PASSWORD, &part, 0) == CURLUE_OK;
      curl_free(part);
      part = nullptr;
      // With no user and no password the URL is returned exactly as given, not as libcurl would
      // rebuild it.
      if (!user && !password) {
        out = url;
      } else {
        // The user becomes "***", the password and login options are cleared, and the rebuilt URL
        // is returned; any failure in this chain falls through to the text fallback below.
        parsed = curl_url_set(u, CURLUPART_USER, "***", 0) == CURLUE_OK &&
                 curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
                 curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK &&
                 curl_url_get(u, CURLUPART_URL, &part, 0) == CURLUE_OK;
        if (parsed) out = part;
        curl_free(part);
      }
    }
    curl_url_cleanup(u);
    if (parsed) return out;
  }
  // Not parsed: the authority starts after "scheme:" and its slashes.
  const char* authority = url;
  const char* p = url;
  // A scheme is a letter followed by letters, digits, '+', '-' or '.', and slashes or backslashes
  // after its colon are skipped; without a scheme the whole text is taken as the authority.
  if (std::isalpha(static_cast<unsigned char>(*p))) {
    while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-' || *p == '.') ++p;
    if (*p == ':') {
      authority = p + 1;
      while (*authority == '/' || *authority == '\\') ++authority;
    }
  }
  const char* at = std::strrchr(authority, '@');
  if (!at) return url;
  return std::string(url, static_cast<size_t>(authority - url)) + "***" + at;
}

// The header line for the log, as http_client_loggable_header_value shows it.
std::string loggable_header_line(const char* line) {
  // The name, the colon and the blanks are kept as written, and only the value goes through the
  // header rules. For example, "X-Token: abc" logs as "X-Token: [redacted]".
  const char* colon = std::strchr(line, ':');
  if (!colon) return k_redacted;  // no name to tell a harmless value by
  const char* value = colon + 1;
  while (*value == ' ' || *value == '\t') ++value;
  return std::string(line, static_cast<size_t>(value - line)) +
         http_client_loggable_header_value(line, static_cast<size_t>(colon - line), value, std::strlen(value));
}

// A cvar that is missing becomes an empty part of the string; false comes only when the result
// cannot be allocated, and the copies are freed in both cases.
bool build_user_agent() {
  char* devid = cvar_string_copy("game_metadata.devid");
  char* gameid = cvar_string_copy("game_metadata.gameid");
  char* version = cvar_string_copy("game_metadata.version");
  client.user_agent = util_asprintf("Quillbrook-%s-%s/%s (%s)", devid ? devid : "", gameid ? gameid : "",
                                    version ? version : "", SDL_GetPlatform());
  SDL_free(devid);
  SDL_free(gameid);
  SDL_free(version);
  if (!client.user_agent) return false;
  log_debugf(CH, "User agent: '%s'", client.user_agent);
  return true;
}

// Runs when the last reference goes: it unlinks under the lock, then gives back an unused
// completion buffer and the request's hold on the queue outside the lock.
void unlink_and_free(HttpRequest* req) {
  registry_lock.lock();
  if (req->reg_prev) req->reg_prev->reg_next = req->reg_next;
  else registry_head = req->reg_next;
  if (req->reg_next) req->reg_next->reg_prev = req->reg_prev;
  --registry_count;
  registry_lock.unlock();
  if (req->done_event) msgbuf_release(req->done_event);
  if (req->queue) msgqueue_release(req->queue);
  std::free(req);
}

// Gives an event's buffer back to the pool. A body chunk grew its block past
// the size of a new buffer, and the pool keeps blocks as they are: the block
// shrinks first, so a long download leaves no grown blocks behind.
void release_event(MessageBuffer* buf) {
  if (buf->capacity > MSGBUF_INITIAL_CAPACITY) {
    // If the shrink fails, the grown block is released as it is.
    if (void* small = SDL_realloc(buf->data, static_cast<size_t>(MSGBUF_INITIAL_CAPACITY))) {
      buf->data = static_cast<uint8_t*>(small);
      buf->capacity = MSGBUF_INITIAL_CAPACITY;
    }
  }
  msgbuf_release(buf);
}

// Takes a buffer and writes the event head; null when none can be had.
MessageBuffer* event_begin(HttpRequest* req, int32_t code) {
  // Each event starts with the request pointer and the event code, the order in which
  // http_client_dispatch reads them back.
  MessageBuffer* buf = msgbuf_acquire();
  if (!buf) return nullptr;
  msgbuf_write_ptr(buf, req);
  msgbuf_write_i32(buf, code);
  return buf;
}

// If there is no buffer, the buffer carries an error flag, or the request has no queue, the
// request is ended as failed; false tells the caller that the event was not delivered.
bool event_push(HttpRequest* req, MessageBuffer* buf) {
  if (!buf) {
    http_client_queue_complete(req, true);
    return false;
  }
  if (buf->error || !req->queue) {
    release_event(buf);
    http_client_queue_complete(req, true);
    return false;
  }
  // The reference is taken before the push so the record cannot be freed while its event waits in
  // the queue; dispatch or shutdown drops it.
  http_client_request_retain(req);
  msgqueue_push(req->queue, buf);
  return true;
}

// Written as two 32-bit halves with the low half first: 0x100000002 goes as 2, then 1.
void write_i64(MessageBuffer* buf, int64_t v) {
  msgbuf_write_i32(buf, static_cast<int32_t>(static_cast<uint64_t>(v) & 0xffffffffu));
  msgbuf_write_i32(buf, static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
}

int64_t read_i64(MessageBuffer* buf) {
  // Each half is read as unsigned so a low half with its top bit set does not sign-extend into the
  // high bits.
  uint64_t lo = static_cast<uint32_t>(msgbuf_read_i32(buf));
  uint64_t hi = static_cast<uint32_t>(msgbuf_read_i32(buf));
  return static_cast<int64_t>(lo | (hi << 32));
}

void log_progress(const HttpRequest* req) {
  log_spamf(CH, "[%u] PROGRESS: ul=%lld/%lld dl=%lld/%lld", req->id, static_cast<long long>(req->request_written),
            static_cast<long long>(req->request_total), static_cast<long long>(req->response_read),
            static_cast<long long>(req->response_total));
}

// The completion seen by the simulation thread: the transfer is told to stop
// (it may still be running after an abort) and the caller hears the end.
void http_client_release_handles(HttpRequest* req) {
  // With live cleared, dispatch drops this request's later events, and cancel plus the wake tell
  // the transport to stop. The current header and data pointers pointed into event buffers, so
  // they are cleared.
  http_atomic_set(&req->live, 0);
  http_atomic_set(&req->cancel, 1);
  http_transport_wake();
  req->current_name = nullptr;
  req->current_value = nullptr;
  req->current_name_len = 0;
  req->current_value_len = 0;
}

void apply_event(HttpRequest* req, int32_t code, MessageBuffer* buf) {
  switch (code) {
    // Bytes written arrive as increments and are added to the running total.
    case HTTP_EVENT_BYTES_WRITTEN:
      req->request_written += static_cast<uint64_t>(read_i64(buf));
      log_progress(req);
      break;
    case HTTP_EVENT_RESPONSE_CODE:
      req->response_code = msgbuf_read_i32(buf);
      log_spamf(CH, "[%u] RESPONSE CODE: %d", req->id, req->response_code);
      break;
    case HTTP_EVENT_CONTENT_LENGTH:
      req->response_total = static_cast<uint64_t>(read_i64(buf));
      log_progress(req);
      break;
    // The name and value point into `buf` and stay valid only while this event is applied;
    // on_header reads them through the current_* fields, and they are cleared after the switch.
    case HTTP_EVENT_HEADER: {
      uint32_t nlen = 0, vlen = 0;
      const char* name = msgbuf_read_string(buf, &nlen);
      const char* value = msgbuf_read_string(buf, &vlen);
      req->current_name = name;
      req->current_name_len = name ? nlen : 0;
      req->current_value = value;
      req->current_value_len = value ? vlen : 0;
      log_spamf(CH, "[%u] RESPONSE HEADER: %s: %s", req->id, name ? name : "",
                http_client_loggable_header_value(name ? name : "", name ? nlen : 0, value ? value : "",
                                                  value ? vlen : 0)
                    .c_str());
      // A false from on_header aborts: the request is marked and a failed completion is queued,
      // which also sets cancel for the transport.
      if (req->on_header && !req->on_header(req)) {
        log_errorf(CH, "[%u] Callback requested abort!", req->id);
        req->aborted = 1;
        http_client_queue_complete(req, true);
      }
      break;
    }
    case HTTP_EVENT_DATA: {
      uint32_t len = 0;
      const char* data = msgbuf_read_string(buf, &len);
      req->current_value = data;
      req->current_value_len = data ? len : 0;
      req->current_name = nullptr;
      req->current_name_len = 0;
      // The bytes read count every chunk, including one the callback then refuses.
      req->response_read += req->current_value_len;
      log_progress(req);
      if (req->on_data && !req->on_data(req)) {
        log_errorf(CH, "[%u] Callback requested abort!", req->id);
        req->aborted = 1;
        http_client_queue_complete(req, true);
      }
      break;
    }
    case HTTP_EVENT_COMPLETE: {
      // An abort wins over an end the transfer had already queued.
      if (msgbuf_read_i32(buf) != 0 || req->aborted) req->response_code = -1;
      log_infof(CH, "[%u] Transaction is complete (result=%d)", req->id, req->response_code);
      req->complete = 1;
      http_client_release_handles(req);
      // on_done runs after the handles are released, so it sees complete set and no current header
      // or data.
      if (req->on_done) req->on_done(req);
      break;
    }
    default:
      break;
  }
  req->current_name = nullptr;
  req->current_value = nullptr;
}

// Leaves the request complete with code -1 and returns 0, the start functions' failure value; the
// queue reference taken for this start is given back.
int start_failed(HttpRequest* req) {
  req->complete = 1;
  req->response_code = -1;
  http_atomic_set(&req->live, 0);
  if (req->queue) {
    msgqueue_release(req->queue);
    req->queue = nullptr;
  }
  return 0;
}

// Splits user information off the URL; false when libcurl cannot parse it.
bool split_url(const char* url, HttpClientHandles* h) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    ok = std::strcmp(part, "http") == 0 || std::strcmp(part, "https") == 0;
    h->https = std::strcmp(part, "https") == 0;
    curl_free(part);
  } else {
    ok = false;
  }
  if (ok && curl_url_get(u, CURLUPART_USER, &part, CURLU_URLDECODE) == CURLUE_OK) {
    h->user = part;
    curl_free(part);
  }
  if (ok && curl_url_get(u, CURLUPART_PASSWORD, &part, CURLU_URLDECODE) == CURLUE_OK) {
    h->password = part;
    curl_free(part);
  }
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  if (ok && curl_url_get(u, CURLUPART_URL, &part, 0) == CURLUE_OK) {
    h->url = part;
    curl_free(part);
  } else {
    ok = false;
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

HttpRequest* http_client_request_alloc() {
  // calloc zeroes every field, so flags, counters and links start at zero. The single starting
  // reference belongs to the caller, which caller_ref records, and the record goes to the head of
  // the registry, where orphaning and the live count see it.
  auto* req = static_cast<HttpRequest*>(std::calloc(1, sizeof(HttpRequest)));
  if (!req) return nullptr;
  req->user = &req->binding;
  http_atomic_set(&req->refs, 1);
  req->caller_ref = 1;
  registry_lock.lock();
  req->reg_next = registry_head;
  if (registry_head) registry_head->reg_prev = req;
  registry_head = req;
  ++registry_count;
  registry_lock.unlock();
  return req;
}

// Relaxed ordering is enough, because only a holder of an existing reference takes a new one.
void http_client_request_retain(HttpRequest* req) { __atomic_fetch_add(&req->refs, 1, __ATOMIC_RELAXED); }

void http_client_request_unref(HttpRequest* req) {
  // Acquire-release orders every holder's writes before the record is freed.
  if (__atomic_sub_fetch(&req->refs, 1, __ATOMIC_ACQ_REL) == 0) unlink_and_free(req);
}

void http_client_request_release(HttpRequest* req) {
  // caller_ref makes the release happen once: a second release, or one after
  // http_client_orphan_all released the request, does nothing.
  if (!req || !req->caller_ref) return;
  req->caller_ref = 0;
  http_client_request_unref(req);
}

// Counts records not yet freed, including finished ones that events or their caller still hold.
int http_client_live_requests() {
  registry_lock.lock();
  int n = registry_count;
  registry_lock.unlock();
  return n;
}

// Each queue function builds one event and passes it to event_push; when no buffer can be had, the
// request ends as failed.
bool http_client_queue_i32(HttpRequest* req, int32_t code, int32_t value) {
  MessageBuffer* buf = event_begin(req, code);
  if (buf) msgbuf_write_i32(buf, value);
  return event_push(req, buf);
}

bool http_client_queue_i64(HttpRequest* req, int32_t code, int64_t value) {
  MessageBuffer* buf = event_begin(req, code);
  if (buf) write_i64(buf, value);
  return event_push(req, buf);
}

bool http_client_queue_header(HttpRequest* req, const char* name, uint32_t name_len, const char* value,
                              uint32_t value_len) {
  MessageBuffer* buf = event_begin(req, HTTP_EVENT_HEADER);
  if (buf) {
    msgbuf_write_string_n(buf, name, name_len);
    msgbuf_write_string_n(buf, value, value_len);
  }
  return event_push(req, buf);
}

bool http_client_queue_data(HttpRequest* req, const char* data, uint32_t len) {
  MessageBuffer* buf = event_begin(req, HTTP_EVENT_DATA);
  if (buf) msgbuf_write_string_n(buf, data, len);
  return event_push(req, buf);
}

// The compare-exchange lets only the first caller queue the completion, whether it comes from the
// transfer's end, a failed event push or an abort. The buffer was reserved at start so the final
// event needs no allocation, and cancel is set in every case.
void http_client_queue_complete(HttpRequest* req, bool failed) {
  int32_t expected = 0;
  if (!__atomic_compare_exchange_n(&req->completion_queued, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
    return;
  MessageBuffer* buf = req->done_event;
  req->done_event = nullptr;
  http_atomic_set(&req->cancel, 1);
  // Without a queue the reserved buffer is released and no completion event will arrive.
  if (!buf || !req->queue) {
    if (buf) msgbuf_release(buf);
    return;
  }
  msgbuf_write_ptr(buf, req);
  msgbuf_write_i32(buf, HTTP_EVENT_COMPLETE);
  msgbuf_write_i32(buf, failed ? 1 : 0);
  http_client_request_retain(req);
  msgqueue_push(req->queue, buf);
}

// Refuses every control byte, the space and DEL; bytes above 0x7f pass.
bool http_client_url_acceptable(const char* url) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p) {
    if (*p <= 0x20 || *p == 0x7f) return false;
  }
  return true;
}

// A CR or LF would split one header line into several, so either one refuses the line.
bool http_client_header_acceptable(const char* line, size_t len) {
  return std::memchr(line, '\r', len) == nullptr && std::memchr(line, '\n', len) == nullptr;
}

// Percent-encodes every byte outside letters, digits and "-._~" with capital hex digits, so a
// space becomes "%20", never '+'. For example, "a b/é" in UTF-8 gives "a%20b%2F%C3%A9".
std::string http_client_url_encode(const char* text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  size_t n = std::strlen(text);
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string http_client_form_encode(char** fields) {
  std::string out;
  // `fields` alternates names and values and ends at a null name; a null value ends the list after
  // "name=". For example, {"q", "a b", "n", null} gives "q=a%20b&n=".
  for (size_t i = 0; fields[i]; i += 2) {
    if (i) out += '&';
    out += http_client_url_encode(fields[i]);
    out += '=';
    if (!fields[i + 1]) break;
    out += http_client_url_encode(fields[i + 1]);
  }
  return out;
}

// The user information is hidden first, and the query values are then hidden in the URL as that
// step returned it.
std::string http_client_redact_url(const char* url) { return redact_query(redact_user_info(url)); }

bool http_client_header_shown(const char* name, size_t name_len) {
  return named_in(k_shown_headers, name, name_len);
}

// A Refresh value is a delay, then optionally "; url=" and the URL (the
// "url=" may be left out, the URL may be quoted).
std::string loggable_refresh(const std::string& value) {
  size_t semi = value.find_first_of(";,");
  // Without ';' or ',' the whole value goes to URL redaction, so a bare delay such as "5" is kept.
  if (semi == std::string::npos) return http_client_redact_url(value.c_str());
  size_t at = semi + 1;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  size_t url = at;
  if (value.size() - at >= 3 && SDL_strncasecmp(value.c_str() + at, "url", 3) == 0) {
    size_t eq = at + 3;
    while (eq < value.size() && (value[eq] == ' ' || value[eq] == '\t')) ++eq;
    if (eq < value.size() && value[eq] == '=') {
      url = eq + 1;
      while (url < value.size() && (value[url] == ' ' || value[url] == '\t')) ++url;
    }
  }
  if (url < value.size() && (value[url] == '\'' || value[url] == '"')) ++url;
  return value.substr(0, url) + http_client_redact_url(value.c_str() + url);
}

std::string http_client_loggable_header_value(const char* name, size_t name_len, const char* value,
                                              size_t value_len) {
  std::string text(value, value_len);
  // URL headers are checked first, then Refresh, then the shown list; every other name, including
  // an unknown one such as Set-Cookie, logs "[redacted]".
  if (named_in(k_url_headers, name, name_len)) return http_client_redact_url(text.c_str());
  static constexpr HeaderRow refresh[] = {{"Refresh"}};
  if (named_in(refresh, name, name_len)) return loggable_refresh(text);
  if (http_client_header_shown(name, name_len)) return text;
  return k_redacted;
}

bool http_client_redirect_downgrade(const char* from_url, const char* location, size_t location_len) {
  // True only when an https URL redirects to a Location starting with "http:" in any case after
  // leading blanks; a relative Location, or https to https, gives false.
  if (SDL_strncasecmp(from_url, "https:", 6) != 0) return false;
  while (location_len && (*location == ' ' || *location == '\t')) ++location, --location_len;
  return ascii_prefix_nocase(location, location_len, "http:");
}

int http_client_start(int32_t method, const char* method_text, const char* url, char** headers,
                      const void* body, uint64_t body_len, HttpRequest* req) {
  if (!req) {
    log_infof(CH, "[%u] Starting HTTP %s for '%s'", 0u, method_text,
              url ? http_client_redact_url(url).c_str() : "(null)");
    log_errorf(CH, "[0] callback struct is NULL.");
    return 0;
  }
  // The id is given and the request is marked complete with -1 before any check, so every early
  // return leaves a finished, failed request whose id appears in the log.
  req->id = ++client.next_id;
  req->complete = 1;
  req->response_code = -1;
  log_infof(CH, "[%u] Starting HTTP %s for '%s'", req->id, method_text,
            url ? http_client_redact_url(url).c_str() : "(null)");
  if (!url) {
    log_errorf(CH, "[%u] Bogus URL requested.", req->id);
    return 0;
  }
  // This prefix check is literal and case-sensitive; split_url checks the parsed scheme again.
  if (std::strncmp(url, "https://", 8) != 0 && std::strncmp(url, "http://", 7) != 0) {
    log_errorf(CH, "[%u] Refusing to access URL that doesn't start with 'https://' or 'http://'", req->id);
    return 0;
  }
  // The user agent and the queue are made once, by the first start that needs them, and kept for
  // later requests until shutdown.
  if (!client.user_agent && !build_user_agent()) {
    log_errorf(CH, "Out of memory!");
    return 0;
  }
  if (!client.queue && !(client.queue = msgqueue_create())) {
    log_errorf(CH, "Threadstream queue creation failed.");
    return 0;
  }
  if (!http_transport_start()) return 0;

  req->complete = 0;
  req->response_code = 0;
  req->request_written = req->request_total = req->response_read = req->response_total = 0;
  req->current_name = req->current_value = nullptr;
  req->method = method;
  req->queue = client.queue;
  // The request holds its own reference to the queue, which start_failed or the freeing of the
  // record gives back.
  msgqueue_retain(client.queue);
  http_atomic_set(&req->live, 1);

  bool has_type = false;
  for (char** h = headers; h && *h; ++h) {
    log_debugf(CH, "[%u] Request header: '%s'", req->id, loggable_header_line(*h).c_str());
    // Only a header starting with "Content-Type:" in any case counts. Without one, a default is
    // added: form-encoded for POST_FORM and octet-stream for every other method, GET and HEAD
    // included.
    if (SDL_strncasecmp(*h, "Content-Type:", 13) == 0) {
      const char* type = *h + 13;
      while (*type == ' ' || *type == '\t') ++type;
      log_debugf(CH, "[%u] Request mimetype: '%s'", req->id, type);
      has_type = true;
    }
  }
  const char* default_type = method == HTTP_METHOD_POST_FORM ? "application/x-www-form-urlencoded"
                                                             : "application/octet-stream";
  if (!has_type) log_debugf(CH, "[%u] Request mimetype: '%s'", req->id, default_type);

  // The completion buffer is reserved now so that the end can always be queued.
  req->done_event = msgbuf_acquire();
  auto* h = new (std::nothrow) HttpClientHandles{};
  if (!h || !req->done_event) {
    delete h;
    return start_failed(req);
  }
  h->req = req;
  http_client_request_retain(req);  // the transfer's reference

  bool ok = split_url(url, h);
  if (!ok) log_errorf(CH, "[%u] Cannot make sense of the URL.", req->id);
  // For PUT, `body` is a file path; a path that the file calls would not see is reported as not
  // found before any open.
  if (ok && method == HTTP_METHOD_PUT) {
    // Read as every file call reads: the same spellings, and the engine's own files are not there.
    const char* path = static_cast<const char*>(body);
    char* at = vfs_readable_path(path);
    if (!at) PHYSFS_setErrorCode(PHYSFS_ERR_NOT_FOUND);
    h->put_file = at ? PHYSFS_openRead(at) : nullptr;
    SDL_free(at);
    PHYSFS_sint64 size = h->put_file ? PHYSFS_fileLength(h->put_file) : -1;
    // A length that cannot be read fails the start just as a missing file does.
    ok = size >= 0;
    if (ok) {
      h->put_left = req->request_total = static_cast<uint64_t>(size);
    } else {
      // At most 256 bytes of the name: a log line stays readable.
      const PHYSFS_ErrorCode code = PHYSFS_getLastErrorCode();
      log_errorf(CH, "[%u] Cannot upload '%.256s': %s", req->id, path ? path : "(null)",
                 h->put_file ? "its length cannot be read" : PHYSFS_getErrorByCode(code));
    }
  } else if (ok && method == HTTP_METHOD_POST_FORM) {
    // POST_FORM needs a field list, while POST_BODY takes a null body as an empty one.
    ok = body != nullptr;
    if (ok) {
      h->body = http_client_form_encode(static_cast<char**>(const_cast<void*>(body)));
      req->request_total = h->body.size();
    }
  } else if (ok && method == HTTP_METHOD_POST_BODY) {
    h->body.assign(static_cast<const char*>(body), body ? body_len : 0);
    req->request_total = h->body.size();
  }
  if (ok) {
    // The headers are appended in the caller's order, and a failed append stops the loop and fails
    // the start.
    for (char** line = headers; line && *line && ok; ++line) {
      curl_slist* next = curl_slist_append(h->header_list, *line);
      if (next) h->header_list = next;
      else ok = false;
    }
    if (ok && !has_type) {
      std::string type_line = std::string("Content-Type: ") + default_type;
      curl_slist* next = curl_slist_append(h->header_list, type_line.c_str());
      if (next) h->header_list = next;
      else ok = false;
    }
    if (ok) {
      // An empty "Expect:" header keeps libcurl from sending "Expect: 100-continue" and waiting
      // for the server before it sends a body.
      curl_slist* next = curl_slist_append(h->header_list, "Expect:");
      if (next) h->header_list = next;
      else ok = false;
    }
  }
  // On any failure the handles are given to http_transport_free and no transfer starts; the caller
  // gets 0 and a complete request with code -1.
  if (!ok) {
    http_transport_free(h);
    return start_failed(req);
  }
  http_transport_submit(h);
  return 1;
}

int http_client_get(const char* url, char** headers, HttpRequest* req) {
  return http_client_start(HTTP_METHOD_GET, "GET", url, headers, nullptr, 0, req);
}
int http_client_head(const char* url, char** headers, HttpRequest* req) {
  return http_client_start(HTTP_METHOD_HEAD, "HEAD", url, headers, nullptr, 0, req);
}
// For POST_FORM the field list travels through the body pointer, and for PUT the file path does.
int http_client_post_form(const char* url, char** headers, char** fields, HttpRequest* req) {
  return http_client_start(HTTP_METHOD_POST_FORM, "POST", url, headers, fields, 0, req);
}
int http_client_post_body(const char* url, char** headers, const char* body, uint64_t len, HttpRequest* req) {
  return http_client_start(HTTP_METHOD_POST_BODY, "POST (with body)", url, headers, body, len, req);
}
int http_client_put_file(const char* url, char** headers, const char* path, HttpRequest* req) {
  return http_client_start(HTTP_METHOD_PUT, "PUT", url, headers, path, 0, req);
}

void http_client_dispatch() {
  if (!client.queue) return;
  // The rest waits for the next tick; a transfer whose events pile up pauses.
  for (int32_t n = 0; n < http_client_limits.dispatch_events; ++n) {
    MessageBuffer* buf = msgqueue_pop(client.queue);
    if (!buf) break;
    auto* req = static_cast<HttpRequest*>(msgbuf_read_ptr(buf));
    int32_t code = msgbuf_read_i32(buf);
    if (req) {
      // Events of a request that completed or was orphaned are dropped unread, but each one still
      // gives back the reference taken when it was queued.
      if (http_atomic_get(&req->live) && !req->orphaned) apply_event(req, code, buf);
      http_client_request_unref(req);  // the event's reference
    }
    release_event(buf);
  }
  // Once the backlog falls below resume_events, a paused transport is woken to produce more.
  if (http_transport_paused() && msgqueue_count(client.queue) < http_client_limits.resume_events) http_transport_wake();
}

int32_t http_client_queued_events() { return client.queue ? msgqueue_count(client.queue) : 0; }

void http_client_orphan_all(mrb_state* mrb) {
  std::vector<HttpRequest*> cut;
  registry_lock.lock();
  for (HttpRequest* r = registry_head; r; r = r->reg_next) {
    // With a null `mrb` every request its caller still holds is cut; otherwise only those bound to
    // that interpreter are. Event delivery and the transfer stop at once.
    if (r->caller_ref && !r->orphaned && (!mrb || r->binding.mrb == mrb)) {
      r->orphaned = 1;
      http_atomic_set(&r->live, 0);
      http_atomic_set(&r->cancel, 1);
      cut.push_back(r);
    }
  }
  registry_lock.unlock();
  // The Ruby values kept from the collector are unregistered and the caller's reference is dropped
  // outside the lock, because freeing a record takes registry_lock again.
  for (HttpRequest* r : cut) {
    if (r->binding.mrb) {
      mrb_gc_unregister(r->binding.mrb, r->binding.progress);
      mrb_gc_unregister(r->binding.mrb, r->binding.receiver);
      r->binding.mrb = nullptr;
    }
    http_client_request_release(r);
  }
  if (!cut.empty()) http_transport_wake();
}

void http_client_shutdown() {
  // The transport stops first so nothing more is queued. The events still waiting are then
  // released together with their references, every request is orphaned, and the client's hold on
  // the queue and the user agent are freed, so a later start builds them again.
  http_transport_stop();
  if (client.queue) {
    while (MessageBuffer* buf = msgqueue_pop(client.queue)) {
      auto* req = static_cast<HttpRequest*>(msgbuf_read_ptr(buf));
      release_event(buf);
      if (req) http_client_request_unref(req);
    }
  }
  http_client_orphan_all(nullptr);
  if (client.queue) {
    msgqueue_release(client.queue);
    client.queue = nullptr;
  }
  SDL_free(client.user_agent);
  client.user_agent = nullptr;
}

// Null before the first start that needed it and after shutdown.
const char* http_client_user_agent() { return client.user_agent; }
