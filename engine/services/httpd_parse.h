// The built-in HTTP server's request-head parsing, apart from the sockets so
// it can be tested and fuzzed on its own: finding the end of a head and its
// Content-Length, splitting a complete request in place, and the checks
// that keep a loopback-only server loopback-only (peer address, Host and
// Origin).
#pragma once
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct HttpServerConnection;

// One complete request; every text points into the connection's buffer.
struct HttpServerRequest {
  const char* peer;
  const char* method;
  const char* path;
  char** header_lines;  // header_count pointers, stored right behind the record
  uint32_t header_count;
  const char* body;
  uint64_t body_len;
  HttpServerConnection* connection;
  HttpServerRequest* next;
};

enum HttpdHeadResult {
  HTTPD_HEAD_INCOMPLETE,    // no blank line yet
  HTTPD_HEAD_OK,
  HTTPD_HEAD_TWO_LENGTHS,   // a second Content-Length line, whatever its value
  HTTPD_HEAD_BAD_LENGTH,    // a Content-Length that is not digits only (an empty one too)
  HTTPD_HEAD_TOO_LARGE,     // head and body together beyond the cap
  HTTPD_HEAD_TOO_MANY_LINES,
  HTTPD_HEAD_MALFORMED,          // a head the checks and the game could read differently
  HTTPD_HEAD_TRANSFER_ENCODING,  // a body framed other than by Content-Length
};

struct HttpdHeadInfo {
  uint32_t line_count;     // lines before the blank line, the request line included
  uint64_t expected;       // bytes up to and including the blank line's LF, plus the body
  const char* problem;     // what is wrong with a malformed head (static text)
};

// Looks at the `len` bytes read so far. `max_length` caps the whole request
// (head, blank line and body), `max_lines` the lines of the head. A head is
// malformed when it holds a NUL byte, a CR that is not followed by an LF, a
// folded (continued) line, a header name with a blank in it, or more than one
// Host, Origin, Referer or Sec-Fetch-Site line: the loopback checks read one
// header and the game would see another.
HttpdHeadResult httpd_scan_head(const char* buf, size_t len, uint64_t max_length, uint32_t max_lines,
                                HttpdHeadInfo* out);

// Splits a complete request in place (`buf` holds `len` bytes followed by a
// NUL; `req` has room for `line_count` header pointers behind it). False for
// a request line that is not "METHOD URI" or "METHOD URI VERSION" with one
// blank between the words (an empty one among them).
bool httpd_split_request(char* buf, size_t len, const HttpdHeadInfo& info, HttpServerRequest* req);

// A Host value naming this machine's loopback interface (any port).
bool httpd_host_is_local(const char* value);
// An Origin (scheme://authority) or Referer (a URL) of a page served from this
// machine's loopback interface on `port` itself; a missing port is 80 for
// http and 443 for https.
bool httpd_origin_is_local(const char* value, uint16_t port);
bool httpd_referer_is_local(const char* value, uint16_t port);
// A Sec-Fetch-Site value saying the request comes from another site or
// another origin of this site ("cross-site", "same-site").
bool httpd_fetch_site_is_foreign(const char* value);
// The value of the header `name` among the request's lines (leading blanks
// skipped), null when absent.
const char* httpd_request_header(const HttpServerRequest* req, const char* name);
// 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool httpd_peer_is_loopback(const sockaddr_storage* addr);
