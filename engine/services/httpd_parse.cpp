// Request-head parsing and the loopback checks of the built-in server.
#include "engine/services/httpd_parse.h"

#include <SDL.h>
#include <netinet/in.h>

#include <cstring>

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

enum class Length { ok, bogus, too_large };

// Digits only (blanks around them allowed); a number above `max` is too large.
Length parse_length(const char* p, const char* end, uint64_t max, uint64_t* out) {
  while (p < end && blank(*p)) ++p;
  while (end > p && blank(end[-1])) --end;
  if (p == end) return Length::bogus;
  uint64_t v = 0;
  bool too_large = false;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return Length::bogus;
    if (too_large) continue;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    too_large = v > max;
  }
  *out = v;
  return too_large ? Length::too_large : Length::ok;
}

// "localhost", "127.0.0.1" or "[::1]", then an optional ":digits" (at most
// 65535, stored in *port; -1 without one); the text ends at `end`.
bool local_authority(const char* p, const char* end, int32_t* port) {
  static const char* const k_names[] = {"localhost", "127.0.0.1", "[::1]"};
  for (const char* name : k_names) {
    size_t n = std::strlen(name);
    if (static_cast<size_t>(end - p) < n || SDL_strncasecmp(p, name, n) != 0) continue;
    const char* rest = p + n;
    if (rest == end) {
      *port = -1;
      return true;
    }
    if (*rest != ':') continue;
    ++rest;
    if (rest == end || end - rest > 5) return false;
    int32_t v = 0;
    for (; rest < end; ++rest) {
      if (*rest < '0' || *rest > '9') return false;
      v = v * 10 + (*rest - '0');
    }
    if (v > 65535) return false;
    *port = v;
    return true;
  }
  return false;
}

// The header lines whose first occurrence the loopback checks read: one of
// each at most.
constexpr const char* k_single_headers[] = {"Host:", "Origin:", "Referer:", "Sec-Fetch-Site:"};
constexpr size_t k_single_count = sizeof(k_single_headers) / sizeof(k_single_headers[0]);

const char* trimmed_end(const char* value);

}  // namespace

HttpdHeadResult httpd_scan_head(const char* buf, size_t len, uint64_t max_length, uint32_t max_lines,
                                HttpdHeadInfo* out) {
  size_t start = 0;
  uint32_t lines = 0;
  bool have_length = false;
  uint64_t length = 0;
  bool seen_single[k_single_count] = {};
  out->problem = nullptr;
  auto malformed = [out](const char* problem) {
    out->problem = problem;
    return HTTPD_HEAD_MALFORMED;
  };
  while (start < len) {
    const char* lf = static_cast<const char*>(std::memchr(buf + start, '\n', len - start));
    if (!lf) return HTTPD_HEAD_INCOMPLETE;
    size_t end = static_cast<size_t>(lf - buf);
    size_t content_end = (end > start && buf[end - 1] == '\r') ? end - 1 : end;
    if (content_end == start) {
      out->line_count = lines;
      out->expected = end + 1 + (have_length ? length : 0);
      if (out->expected > max_length) return HTTPD_HEAD_TOO_LARGE;
      return HTTPD_HEAD_OK;
    }
    if (++lines > max_lines) return HTTPD_HEAD_TOO_MANY_LINES;
    const char* line = buf + start;
    size_t line_len = content_end - start;
    start = end + 1;
    // C strings end at a NUL: "/a\0/../x" would reach the game as "/a".
    if (std::memchr(line, '\0', line_len)) return malformed("a NUL byte");
    // A CR ends a line for some readers and not for others: only CR LF does.
    if (std::memchr(line, '\r', line_len)) return malformed("a CR without an LF after it");
    if (lines == 1) continue;  // the request line
    if (blank(*line)) return malformed("a folded header line");
    const char* colon = static_cast<const char*>(std::memchr(line, ':', line_len));
    size_t name_len = colon ? static_cast<size_t>(colon - line) : line_len;
    for (size_t i = 0; i < name_len; ++i) {
      if (blank(line[i])) return malformed("a blank in a header name");
    }
    // Whatever the game would read as a Content-Length must be one: an empty
    // value, or the name without a colon, is not a length of zero.
    if (name_len == 14 && SDL_strncasecmp(line, "Content-Length", 14) == 0) {
      if (have_length) return HTTPD_HEAD_TWO_LENGTHS;
      uint64_t v = 0;
      switch (parse_length(line + name_len + (colon ? 1 : 0), line + line_len, max_length, &v)) {
        case Length::ok: break;
        case Length::bogus: return HTTPD_HEAD_BAD_LENGTH;
        case Length::too_large: return HTTPD_HEAD_TOO_LARGE;
      }
      have_length = true;
      length = v;
    }
    if (!colon) continue;
    for (size_t i = 0; i < k_single_count; ++i) {
      size_t n = std::strlen(k_single_headers[i]);
      if (name_len + 1 != n || SDL_strncasecmp(line, k_single_headers[i], n) != 0) continue;
      if (seen_single[i]) return malformed("a repeated Host, Origin, Referer or Sec-Fetch-Site line");
      seen_single[i] = true;
    }
    if (name_len == 17 && SDL_strncasecmp(line, "Transfer-Encoding", 17) == 0) return HTTPD_HEAD_TRANSFER_ENCODING;
  }
  return HTTPD_HEAD_INCOMPLETE;
}

bool httpd_split_request(char* buf, size_t len, const HttpdHeadInfo& info, HttpServerRequest* req) {
  req->header_lines = reinterpret_cast<char**>(req + 1);
  req->header_count = 0;
  req->body = nullptr;
  req->body_len = 0;
  size_t start = 0;
  bool first = true;
  char* request_line = nullptr;
  while (start < len) {
    char* lf = static_cast<char*>(std::memchr(buf + start, '\n', len - start));
    if (!lf) break;
    size_t end = static_cast<size_t>(lf - buf);
    *lf = '\0';
    if (end > start && buf[end - 1] == '\r') buf[end - 1] = '\0';
    char* line = buf + start;
    start = end + 1;
    if (first) {
      request_line = line;
      first = false;
      continue;
    }
    if (*line == '\0') {
      req->body = buf + start;
      uint64_t avail = len - start;
      uint64_t want = info.expected > start ? info.expected - start : 0;
      req->body_len = want < avail ? want : avail;
      break;
    }
    if (req->header_count < info.line_count) req->header_lines[req->header_count++] = line;
  }
  if (!request_line) return false;
  // METHOD URI [VERSION]: words of at least one character, one blank between
  // them, none before or after and no tab anywhere. Anything else would hand
  // the game an empty method or URI, or a URI that is really the method.
  if (std::strchr(request_line, '\t')) return false;
  char* space = std::strchr(request_line, ' ');
  if (!space || space == request_line) return false;
  char* uri = space + 1;
  char* next = std::strchr(uri, ' ');
  if (next == uri || *uri == '\0') return false;
  if (next && (next[1] == '\0' || std::strchr(next + 1, ' '))) return false;
  *space = '\0';
  if (next) *next = '\0';
  req->method = request_line;
  req->path = uri;
  return true;
}

namespace {
const char* trimmed_end(const char* value) {
  const char* end = value + std::strlen(value);
  while (end > value && blank(end[-1])) --end;
  return end;
}
}  // namespace

bool httpd_host_is_local(const char* value) {
  int32_t port = -1;
  return local_authority(value, trimmed_end(value), &port);
}

namespace {

// `value` up to `end` is scheme://authority, on this machine and on `port`.
bool local_origin_text(const char* value, const char* end, uint16_t port) {
  const char* rest = nullptr;
  int32_t default_port = 0;
  if (SDL_strncasecmp(value, "http://", 7) == 0) {
    rest = value + 7;
    default_port = 80;
  } else if (SDL_strncasecmp(value, "https://", 8) == 0) {
    rest = value + 8;
    default_port = 443;
  }
  if (!rest || rest > end) return false;
  int32_t got = -1;
  if (!local_authority(rest, end, &got)) return false;
  return (got < 0 ? default_port : got) == static_cast<int32_t>(port);
}

}  // namespace

bool httpd_origin_is_local(const char* value, uint16_t port) {
  const char* end = trimmed_end(value);
  if (end > value && end[-1] == '/') --end;
  return local_origin_text(value, end, port);
}

bool httpd_referer_is_local(const char* value, uint16_t port) {
  const char* end = trimmed_end(value);
  const char* sep = std::strstr(value, "://");
  if (!sep) return false;
  const char* authority = sep + 3;
  const char* authority_end = authority + std::strcspn(authority, "/?#");
  if (authority_end < end) end = authority_end;
  return local_origin_text(value, end, port);
}

bool httpd_fetch_site_is_foreign(const char* value) {
  const char* end = trimmed_end(value);
  size_t n = static_cast<size_t>(end - value);
  return (n == 10 && SDL_strncasecmp(value, "cross-site", 10) == 0) ||
         (n == 9 && SDL_strncasecmp(value, "same-site", 9) == 0);
}

const char* httpd_request_header(const HttpServerRequest* req, const char* name) {
  size_t n = std::strlen(name);
  for (uint32_t i = 0; i < req->header_count; ++i) {
    const char* line = req->header_lines[i];
    if (SDL_strncasecmp(line, name, n) == 0 && line[n] == ':') {
      const char* v = line + n + 1;
      while (blank(*v)) ++v;
      return v;
    }
  }
  return nullptr;
}

bool httpd_peer_is_loopback(const sockaddr_storage* addr) {
  if (addr->ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}
