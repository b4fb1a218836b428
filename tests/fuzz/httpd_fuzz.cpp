// Fuzzes the built-in server's request-head scan and in-place split, and the
// Host / Origin / Referer / Sec-Fetch-Site checks over every header value.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "engine/services/httpd_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<char> buf(data, data + size);
  buf.push_back('\0');
  HttpdHeadInfo info{};
  HttpdHeadResult result = httpd_scan_head(buf.data(), size, 524288, 100, &info);
  if (result == HTTPD_HEAD_MALFORMED && !info.problem) abort();
  if (result != HTTPD_HEAD_OK) return 0;
  if (info.line_count > 100 || info.expected > 524288) abort();
  std::vector<char> record(sizeof(HttpServerRequest) + sizeof(char*) * (info.line_count + 1));
  auto* req = reinterpret_cast<HttpServerRequest*>(record.data());
  if (!httpd_split_request(buf.data(), size, info, req)) return 0;
  const char* begin = buf.data();
  const char* end = begin + buf.size();
  auto inside = [&](const char* p) { return p >= begin && p < end; };
  if (!inside(req->method) || !inside(req->path) || req->header_count > info.line_count) abort();
  // What the game reads holds no CR: a lone one is refused by the scan.
  if (std::strchr(req->method, '\r') || std::strchr(req->path, '\r')) abort();
  // The game gets a method and a URI, each one word.
  if (!*req->method || !*req->path || std::strpbrk(req->method, " \t") || std::strpbrk(req->path, " \t")) abort();
  if (req->body && (req->body < begin || req->body + req->body_len > begin + size)) abort();
  for (uint32_t i = 0; i < req->header_count; ++i) {
    if (!inside(req->header_lines[i])) abort();
    if (std::strchr(req->header_lines[i], '\r')) abort();
    // A Content-Length the game reads is digits.
    const char* v = req->header_lines[i] + 14;
    if (strncasecmp(req->header_lines[i], "Content-Length", 14) == 0 && (*v == ':' || *v == '\0')) {
      if (*v == '\0') abort();
      v += 1 + std::strspn(v + 1, " \t");
      if (*v < '0' || *v > '9') abort();
    }
    httpd_host_is_local(req->header_lines[i]);
    httpd_origin_is_local(req->header_lines[i], 9001);
    httpd_referer_is_local(req->header_lines[i], 9001);
    httpd_fetch_site_is_foreign(req->header_lines[i]);
  }
  httpd_request_header(req, "Host");
  return 0;
}
