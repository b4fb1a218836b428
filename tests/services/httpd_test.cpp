// The built-in HTTP server driven with raw loopback sockets: request heads
// and bodies as they arrive, refused Content-Length values, the exact
// response bytes, the loopback-only checks, handles from Ruby, and the 503
// answers of shutdown and reboot.
#include <gtest/gtest.h>
#include <SDL.h>
#include <arpa/inet.h>
#include <errno.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <mruby.h>
#include <mruby/variable.h>

#include "engine/core/log.h"
#include "engine/services/ffi_http.h"
#include "engine/services/ffi_register.h"
#include "engine/services/httpd.h"
#include "tests/support/log_capture.h"
#include "tests/support/ruby_harness.h"

// While `ipv4_holds_left` is above zero, each bind of a listener to a fixed
// IPv4 port first has another socket take that port, as a client's socket
// can when its ephemeral port happens to be the one a listener wants. Every
// such bind fails as taken: when the holder cannot have the port (a closed
// connection of this machine still holds it in TIME_WAIT, which a listener's
// SO_REUSEADDR would pass), the port is busy all the same and the bind is
// failed here, so each hold is seen by the server exactly once.
int ipv4_holds_left = 0;
// Sockets that took a port inside the bind override; they stay open, keeping the IPv4 port busy,
// until the test closes them after httpd_shutdown.
std::vector<int> ipv4_holders;

// Defined with C linkage in the test binary, this bind is found before the C library's, so the
// server's own binds pass through it. Only IPv4 binds to a nonzero port are touched: port 0 binds
// and every IPv6 bind go straight to the real call.
extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
  using BindFn = int (*)(int, const sockaddr*, socklen_t);
  // Static, so RTLD_NEXT is searched once, on the first bind; it resolves to the next bind after
  // this one, normally the C library's.
  static auto real_bind = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
  if (ipv4_holds_left > 0 && addr->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(addr)->sin_port != 0) {
    --ipv4_holds_left;
    // The holder binds through real_bind, not bind, so taking the port does not re-enter this
    // function and spend a second hold.
    int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Once the holder is bound, the real bind below meets a port that is already taken.
    if (real_bind(holder, addr, len) == 0) {
      ipv4_holders.push_back(holder);
    } else {
      close(holder);
      // The holder could not get the port, so the failure is made here; either way the server sees
      // exactly one EADDRINUSE per hold.
      errno = EADDRINUSE;
      return -1;
    }
  }
  // Reached when no hold applies and after a holder took the port.
  return real_bind(fd, addr, len);
}

namespace {

using Clock = std::chrono::steady_clock;

// Blocking connect to the loopback address of the chosen family. Returns -1 after closing the
// socket when nothing listens, which lets tests assert that a stopped server refuses connections.
int connect_to(uint16_t port, bool v6 = false) {
  int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
  }
  return fd;
}

// The whole string must leave in one send. MSG_NOSIGNAL turns a write to a peer that has closed
// into an error instead of SIGPIPE, which would end the test process. The ASSERT returns only from
// this helper.
void send_text(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }

// Polls the server until `want` requests came (at most 3 s).
std::vector<HttpServerRequest*> poll_for(size_t want, int ms = 3000) {
  // httpd_poll hands back a list linked through next, so one poll can add several requests and the
  // result can hold more than want. Each request stays open until httpd_respond_and_free is called
  // on it, which is why tests answer even the ones they expected not to get.
  std::vector<HttpServerRequest*> got;
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want && Clock::now() < until) {
    for (HttpServerRequest* r = httpd_poll(); r; r = r->next) got.push_back(r);
    // Sleeps only while still short, so a finished poll returns without delay.
    if (got.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return got;
}

// Everything the server writes until it closes (polling it meanwhile, at most 3 s).
std::string read_to_close(int fd, bool* closed = nullptr) {
  // httpd_poll runs every round so the server can progress while the test waits. recv never
  // blocks: 0 means an orderly close, and any error other than "no data yet" (a reset, for
  // instance) also ends the read. The fd is closed here in every case, so callers must not use it
  // again.
  std::string out;
  auto until = Clock::now() + std::chrono::seconds(3);
  char buf[4096];
  bool eof = false;
  while (!eof && Clock::now() < until) {
    httpd_poll();
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) eof = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (closed) *closed = eof;
  close(fd);
  return out;
}

// The response with the build's revision identifier replaced by "<rev>".
std::string without_revision(const std::string& response) {
  // Replaces only a run of exactly 40 lowercase hex characters followed by CRLF right after the
  // tag. Anything else is returned unchanged, so a response with a different revision format fails
  // the exact comparison instead of being hidden.
  const std::string tag = "quillbrook-httpd/";
  size_t at = response.find(tag);
  // at + tag + 42 leaves room for the 40 characters and the CRLF checked below.
  if (at == std::string::npos || response.size() < at + tag.size() + 42) return response;
  std::string rev = response.substr(at + tag.size(), 40);
  if (rev.find_first_not_of("0123456789abcdef") != std::string::npos || response.compare(at + tag.size() + 40, 2, "\r\n") != 0)
    return response;
  return response.substr(0, at + tag.size()) + "<rev>" + response.substr(at + tag.size() + 40);
}

// Each test gets a fresh server. Port 0 has it pick an ephemeral port, which httpd_port reports,
// and a return of 1 from httpd_init counts as started.
class Httpd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_preinit());
    ASSERT_EQ(httpd_init(0, 0), 1);
    port = httpd_port();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    // httpd_limits is a global that some tests shorten, so it is reset to the defaults before the
    // next test starts its server.
    httpd_limits = {HTTPD_IDLE_MS, HTTPD_HEAD_MS, HTTPD_REQUEST_MS};
    httpd_shutdown();
    EXPECT_FALSE(httpd_started());
    // Empties the captured log so the next test's log checks see only its own lines.
    log_drain();
  }
  // Sends `raw` on a new connection and returns the requests the server made of it.
  std::vector<HttpServerRequest*> send_request(const std::string& raw, int* fd_out) {
    // EXPECT rather than ASSERT, so a failed connect is reported and the test goes on with fd -1.
    int fd = connect_to(port);
    EXPECT_GE(fd, 0);
    send_text(fd, raw);
    *fd_out = fd;
    // Waits at most 500 ms for one request, so a row that expects none costs about that long.
    return poll_for(1, 500);
  }
  // Filled in by SetUp from httpd_port; every client in the test connects to it.
  uint16_t port = 0;
};

// The rows cover heads that end in bare LF and in CRLF, a lowercase method kept as sent, a request
// line with no version, and a body cut at its Content-Length so that the trailing EXTRA is not
// part of it.
TEST_F(Httpd, HeadsEndingWithBareOrCrLfBlankLinesAreSplitInPlace) {
  struct Row {
    const char* raw;
    const char* method;
    const char* path;
    std::vector<std::string> headers;
    const char* body;
  };
  const Row rows[] = {
      {"GET /x HTTP/1.0\n\n", "GET", "/x", {}, ""},
      {"GET /y?z=1 HTTP/1.0\r\nA: b\r\nC:d\r\n\r\n", "GET", "/y?z=1", {"A: b", "C:d"}, ""},
      {"POST /p HTTP/1.0\nContent-Length: 3\n\nabcEXTRA", "POST", "/p", {"Content-Length: 3"}, "abc"},
      {"head /h\r\n\r\n", "head", "/h", {}, ""},
  };
  for (const Row& row : rows) {
    int fd = -1;
    auto got = send_request(row.raw, &fd);
    ASSERT_EQ(got.size(), 1u) << row.raw;
    HttpServerRequest* r = got[0];
    EXPECT_STREQ(r->method, row.method);
    EXPECT_STREQ(r->path, row.path);
    EXPECT_STREQ(r->peer, "127.0.0.1");
    ASSERT_EQ(r->header_count, row.headers.size()) << row.raw;
    for (size_t i = 0; i < row.headers.size(); ++i) EXPECT_EQ(r->header_lines[i], row.headers[i]);
    EXPECT_EQ(std::string(r->body, r->body_len), row.body) << row.raw;
    httpd_respond_and_free(r, 200, nullptr, 0, "ok", 2);
    std::string answer = read_to_close(fd);
    // For the lowercase head row the answer ends in the CRLF of the blank line: the "ok" body is
    // left out, so the method is matched without regard to case.
    EXPECT_EQ(answer.substr(answer.size() - 2), std::string(row.method) == "head" ? "\r\n" : "ok") << row.raw;
  }
}

// The first send carries 4 of the 10 announced bytes, so the 200 ms poll must find nothing. The
// second completes the body, and its "tail" lies past Content-Length and is not part of it.
TEST_F(Httpd, ABodyInTwoReadsIsHandedOverOnlyWhenComplete) {
  int fd = connect_to(port);
  send_text(fd, "PUT /b HTTP/1.0\r\nContent-Length: 10\r\n\r\n1234");
  EXPECT_TRUE(poll_for(1, 200).empty());
  send_text(fd, "567890tail");
  auto got = poll_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::string(got[0]->body, got[0]->body_len), "1234567890");
  // A 204 with no headers and no body, answered only so the connection closes.
  httpd_respond_and_free(got[0], 204, nullptr, 0, nullptr, 0);
  read_to_close(fd);
}

// Each row is a head the server must neither hand to the game nor answer. An all-digit value too
// large to hold counts as too much, while one with any other character counts as bogus, even past
// the overflow point. A second Content-Length line is refused even when its value is the same.
TEST_F(Httpd, BadContentLengthsDropTheConnectionWithoutAnAnswer) {
  const char* bogus = "sent a bogus Content-Length! Dropping.";
  const char* too_much = "wants to send too much data! Dropping.";
  const char* two = "sent more than one Content-Length header! Dropping.";
  struct Row {
    std::string lines;
    const char* logged;  // after the peer
  };
  const Row rows[] = {
      {"Content-Length: -1\r\n", bogus},
      {"Content-Length: +5\r\n", bogus},
      {"Content-Length: 5x\r\n", bogus},
      {"Content-Length: 0x5\r\n", bogus},
      {"Content-Length:  \r\n", bogus},
      {"Content-Length:\r\n", bogus},
      {"content-length:\r\n", bogus},
      {"Content-Length\r\n", bogus},
      {"Content-Length: 99999999999999999999999x\r\n", bogus},
      {"Content-Length: 99999999999999999999999\r\n", too_much},
      {"Content-Length: 18446744073709551619\r\n", too_much},  // 3 once wrapped to 64 bits
      {"Content-Length: 18446744073709551616\r\n", too_much},  // 0 once wrapped
      {"Content-Length: 524288\r\n", too_much},
      {"Content-Length: 3\r\nContent-Length: 4\r\n", two},
      {"Content-Length: 3\r\ncontent-length:3 \r\n", two},  // also when it repeats the value
      {"Content-Length: 3\r\nContent-Length: x\r\n", two},
  };
  for (const Row& row : rows) {
    log_drain();
    int fd = -1;
    auto got = send_request("POST / HTTP/1.0\r\n" + row.lines + "\r\nabc", &fd);
    EXPECT_TRUE(got.empty()) << row.lines;
    bool closed = false;
    // An empty reply together with closed == true means the connection was ended without a single
    // response byte.
    EXPECT_EQ(read_to_close(fd, &closed), "") << row.lines;
    EXPECT_TRUE(closed) << row.lines;
    // The log line starts with the peer address, then the reason.
    EXPECT_TRUE(log_has_message(log_drain(), std::string("127.0.0.1 ") + row.logged)) << row.lines;
  }
}

// The limit is the request's own size: head, blank line and body of exactly
// HTTPD_MAX_REQUEST bytes reach the game whole, one byte more is dropped.
TEST_F(Httpd, ARequestOfExactlyTheLimitIsTakenAndOneByteMoreIsNot) {
  // HTTPD_MAX_REQUEST must be taken whole and one byte more must be refused; both use the same
  // head, so only the body length differs.
  for (uint32_t total : {HTTPD_MAX_REQUEST, HTTPD_MAX_REQUEST + 1}) {
    log_drain();
    // The six zeros hold the place of the length, so the head's size is known before the length is
    // written. The head is 46 bytes, so a total of 1000 would give a body of 954, written as
    // 000954; the leading zeros are accepted by the server.
    std::string head = "POST /big HTTP/1.0\r\nContent-Length: 000000\r\n\r\n";
    const size_t body_len = total - head.size();
    std::string digits = std::to_string(body_len);
    head.replace(head.find("000000"), 6, std::string(6 - digits.size(), '0') + digits);
    ASSERT_EQ(head.size() + body_len, total);
    std::string raw = head + std::string(body_len, 'b');
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // The server reads while the client writes: neither waits on the other.
    std::vector<HttpServerRequest*> got;
    std::vector<CapturedLine> lines;
    size_t sent = 0;
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until && got.empty()) {
      if (sent < raw.size()) {
        ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;  // dropped
      }
      for (HttpServerRequest* r = httpd_poll(); r; r = r->next) got.push_back(r);
      // Once everything is sent with no request in hand, the log is checked so the refused case
      // ends on its drop message instead of running the full 10 s. log_drain empties the log, so
      // lines gathers all drained entries for the final check.
      if (sent == raw.size() && got.empty()) {
        for (const CapturedLine& l : log_drain()) lines.push_back(l);
        if (log_has_message(lines, "127.0.0.1 wants to send too much data! Dropping.")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (total == HTTPD_MAX_REQUEST) {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0]->body_len, body_len);
      EXPECT_EQ(std::string(got[0]->body, got[0]->body_len), std::string(body_len, 'b'));
      httpd_respond_and_free(got[0], 200, nullptr, 0, "ok", 2);
      std::string answer = read_to_close(fd);
      // rfind(prefix, 0) == 0 checks that the answer starts with the status line.
      EXPECT_EQ(answer.rfind("HTTP/1.0 200 happy face\r\n", 0), 0u) << answer.substr(0, 40);
    } else {
      EXPECT_TRUE(got.empty());
      // Answers any request handed over against expectation so it does not leak into the next
      // round.
      for (HttpServerRequest* r : got) httpd_respond_and_free(r, 200, nullptr, 0, nullptr, 0);
      bool closed = false;
      EXPECT_EQ(read_to_close(fd, &closed), "");
      EXPECT_TRUE(closed);
      for (const CapturedLine& l : log_drain()) lines.push_back(l);
      EXPECT_TRUE(log_has_message(lines, "127.0.0.1 wants to send too much data! Dropping."));
    }
  }
}

TEST_F(Httpd, OversizedOrBogusRequestsAreDropped) {
  // 150 header lines, well past the line limit.
  std::string many = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 150; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  // The request line plus 100 headers makes 101 lines.
  std::string hundred = "GET / HTTP/1.0\r\n";  // with the request line, one line too many
  for (int i = 0; i < 100; ++i) hundred += "X-" + std::to_string(i) + ": 1\r\n";
  // The 600000-byte header has no line end at all. The remaining rows break the METHOD URI
  // [VERSION] form with doubled, leading or trailing spaces, tabs, an extra word, an empty URI, or
  // no space at all.
  const std::string rows[] = {
      many + "\r\n",
      hundred + "\r\n",
      "GET / HTTP/1.0\r\nX: " + std::string(600000, 'a'),
      "NOBLANKLINE\r\n\r\n",
      // Request lines that are not METHOD URI [VERSION].
      "\r\n",
      " GET /x HTTP/1.1\r\n\r\n",
      "GET  /x HTTP/1.1\r\n\r\n",
      "GET  /path\r\n\r\n",
      "GET  /\r\n\r\n",
      "GET /x  HTTP/1.1\r\n\r\n",
      "GET /x HTTP/1.1 \r\n\r\n",
      "GET /x HTTP/1.1 extra\r\n\r\n",
      "GET \r\n\r\n",
      "GET\t/x HTTP/1.1\r\n\r\n",
      "GET /x\tHTTP/1.1\r\n\r\n",
  };
  for (const std::string& raw : rows) {
    log_drain();
    int fd = connect_to(port);
    // Non-blocking send whose result is ignored: the server may stop reading the huge rows, and a
    // partial write is enough for it to refuse them.
    send(fd, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    auto got = poll_for(1, 300);
    EXPECT_TRUE(got.empty()) << raw.substr(0, 40);
    for (HttpServerRequest* r : got) httpd_respond_and_free(r, 200, nullptr, 0, nullptr, 0);
    bool closed = false;
    EXPECT_EQ(read_to_close(fd, &closed), "") << raw.substr(0, 40);
    EXPECT_TRUE(closed) << raw.substr(0, 40);
    // Rows of 40 bytes or more are the oversized ones, which are refused for their size, so only
    // the short rows are checked for the bogus request line message.
    if (raw.size() < 40) {
      EXPECT_TRUE(log_has_message(log_drain(), "127.0.0.1 sent a bogus request line, dropping.")) << raw;
    }
  }
}

// The first row shows that the game's Content-Length and Connection lines are replaced by the
// server's own, that a header with a CR or LF in it is left out, and that the fixed headers come
// before the game's. In the HEAD row the game's lowercase content-type takes the place of the
// default one, and Content-Length still gives 2 while no body is sent. The status line reads happy
// for 399 and sad for 400.
TEST_F(Httpd, ResponsesAreFormedExactly) {
  struct Row {
    const char* request;
    int status;
    std::vector<std::string> lines;
    const char* expected;
  };
  const Row rows[] = {
      {"GET / HTTP/1.0\r\n\r\n", 200,
       {"X-A: 1", "Content-Length: 99", "connection: keep-alive", "X-Bad: a\r\nInjected: 1", "X-Last: z"},
       "HTTP/1.0 200 happy face\r\nServer: quillbrook-httpd/<rev>\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Cross-Origin-Embedder-Policy: require-corp\r\nCross-Origin-Opener-Policy: same-origin\r\n"
       "Content-Length: 2\r\nConnection: close\r\nX-A: 1\r\nX-Last: z\r\n\r\nhi"},
      {"HEAD / HTTP/1.0\r\n\r\n", 399, {"content-type: text/plain"},
       "HTTP/1.0 399 happy face\r\nServer: quillbrook-httpd/<rev>\r\n"
       "Cross-Origin-Embedder-Policy: require-corp\r\nCross-Origin-Opener-Policy: same-origin\r\n"
       "Content-Length: 2\r\nConnection: close\r\ncontent-type: text/plain\r\n\r\n"},
      {"GET / HTTP/1.0\r\n\r\n", 400, {},
       "HTTP/1.0 400 sad face\r\nServer: quillbrook-httpd/<rev>\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Cross-Origin-Embedder-Policy: require-corp\r\nCross-Origin-Opener-Policy: same-origin\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\nhi"},
  };
  for (const Row& row : rows) {
    int fd = -1;
    auto got = send_request(row.request, &fd);
    ASSERT_EQ(got.size(), 1u);
    // httpd_respond_and_free takes non-const char*, so the const rows are copied into strings
    // whose buffers can be passed.
    std::vector<std::string> copies = row.lines;
    std::vector<char*> lines;
    for (std::string& s : copies) lines.push_back(s.data());
    httpd_respond_and_free(got[0], row.status, lines.data(), static_cast<uint32_t>(lines.size()), "hi", 2);
    EXPECT_EQ(without_revision(read_to_close(fd)), row.expected);
  }
  bool dropped_logged = false;
  for (const CapturedLine& l : log_drain())
    if (l.message.find("CR or LF") != std::string::npos) dropped_logged = true;
  // The header holding CR LF was dropped and logged, not sent.
  EXPECT_TRUE(dropped_logged);
}

TEST_F(Httpd, ListensOnLoopbackOnlyAndASecondStartChangesNothing) {
  sockaddr_storage addrs[4];
  int n = httpd_listen_addresses(addrs, 4);
  ASSERT_GE(n, 1);
  for (int i = 0; i < n; ++i) {
    char text[64] = {};
    if (addrs[i].ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addrs[i])->sin_addr, text, sizeof text);
    else
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addrs[i])->sin6_addr, text, sizeof text);
    EXPECT_TRUE(std::string(text) == "127.0.0.1" || std::string(text) == "::1") << text;
  }
  EXPECT_EQ(httpd_init(0, 1), 1);
  EXPECT_EQ(httpd_port(), port);
  EXPECT_EQ(httpd_listen_addresses(addrs, 4), n);
}

// "{port}" in a row stands for the server's port.
std::string with_port(std::string text, uint16_t port) {
  // Replaces every "{port}"; the search can restart from the start because the digits put in never
  // form "{port}" again.
  for (size_t at; (at = text.find("{port}")) != std::string::npos;) text.replace(at, 6, std::to_string(port));
  return text;
}

TEST_F(Httpd, RequestsForOtherHostsOrFromOtherPagesGet403AndNeverReachTheGame) {
  struct Row {
    const char* lines;
    bool handed;
  };
  const Row rows[] = {
      {"", true},
      {"Host: localhost:9001\r\n", true},
      {"Host: 127.0.0.1\r\n", true},
      {"Host: [::1]:80\r\nOrigin: http://localhost:{port}\r\n", true},
      {"Host: LOCALHOST\r\nOrigin: HTTP://127.0.0.1:{port}/\r\n", true},
      {"Origin: http://[::1]:{port}\r\nSec-Fetch-Site: same-origin\r\n", true},
      {"Referer: http://localhost:{port}/page.html?q=1#top\r\nSec-Fetch-Site: none\r\n", true},
      {"Host: evil.test\r\n", false},
      {"Host: localhost.evil.test\r\n", false},
      {"Host: localhost:80x\r\n", false},
      {"Host: 127.0.0.2\r\n", false},
      {"Host: localhost\r\nOrigin: http://evil.test\r\n", false},
      {"Host: localhost\r\nOrigin: null\r\n", false},
      // Another local port is another page, and so is a port left to its default.
      {"Host: [::1]:80\r\nOrigin: http://localhost:3000\r\n", false},
      {"Origin: https://127.0.0.1\r\n", false},
      {"Origin: http://localhost:{port}0\r\n", false},
      {"Origin: http://localhost:{port}/path\r\n", false},
      // A cross-site fetch may carry no Origin at all.
      {"Referer: https://evil.test/page\r\n", false},
      {"Referer: http://localhost:3000/\r\n", false},
      {"Referer: http://localhost:{port}.evil.test/\r\n", false},
      {"Referer: http://evil.test/http://localhost:{port}/\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\n", false},
      {"Sec-Fetch-Site: same-site\r\n", false},
  };
  for (const Row& row : rows) {
    std::string lines = with_port(row.lines, port);
    int fd = -1;
    auto got = send_request("GET / HTTP/1.1\r\n" + lines + "\r\n", &fd);
    EXPECT_EQ(got.size(), row.handed ? 1u : 0u) << lines;
    // Refused rows never reach the game, so the 403 comes from the server itself; accepted rows
    // get the 200 given here.
    if (!got.empty()) httpd_respond_and_free(got[0], 200, nullptr, 0, nullptr, 0);
    std::string answer = read_to_close(fd);
    EXPECT_EQ(answer.rfind(row.handed ? "HTTP/1.0 200 " : "HTTP/1.0 403 ", 0), 0u) << lines << answer;
  }
}

// Requests the loopback checks and the game could read differently.
TEST_F(Httpd, MalformedHeadsGet400AndNeverReachTheGame) {
  using namespace std::string_literals;
  // A second Host, Origin, Referer or Sec-Fetch-Site line is refused even when it repeats the
  // value or differs only in case. So are blanks or tabs before the colon, folded lines, NUL bytes
  // and a CR not followed by LF. The s suffix keeps the NUL bytes, which a plain literal would cut
  // the string at.
  const std::string rows[] = {
      "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.test\r\n\r\n",
      "GET / HTTP/1.1\r\nhost: localhost\r\nHOST: localhost\r\n\r\n",
      "GET / HTTP/1.1\r\nOrigin: http://localhost:{port}\r\norigin: http://evil.test\r\n\r\n",
      "GET / HTTP/1.1\r\nReferer: http://localhost:{port}/\r\nReferer: http://evil.test/\r\n\r\n",
      "GET / HTTP/1.1\r\nSec-Fetch-Site: none\r\nSec-Fetch-Site: cross-site\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : evil.test\r\n\r\n",
      "GET / HTTP/1.1\r\nX Y: z\r\n\r\n",
      "GET / HTTP/1.1\r\nOrigin\t: http://evil.test\r\n\r\n",
      "GET / HTTP/1.1\r\nX-A: 1\r\n Host: evil.test\r\n\r\n",
      "GET / HTTP/1.1\nX-A: 1\n\tmore\n\n",
      "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc",
      "GET /a\0b/../../etc HTTP/1.0\r\n\r\n"s,
      "GET / HTTP/1.0\r\nX-A: 1\0Host: evil.test\r\n\r\n"s,
      "GET /a\rSet-Cookie:x HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\nX-A: a\rHost: evil.com\r\n\r\n",
      "GET / HTTP/1.0\nX-A: a\r\r\n\r\n",
      "GET / HTTP/1.0\r\nX-A\r: a\r\n\r\n",
  };
  for (const std::string& row : rows) {
    std::string raw = with_port(row, port);
    int fd = -1;
    auto got = send_request(raw, &fd);
    EXPECT_TRUE(got.empty()) << raw;
    for (HttpServerRequest* r : got) httpd_respond_and_free(r, 200, nullptr, 0, nullptr, 0);
    std::string answer = read_to_close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.0 400 sad face\r\n", 0), 0u) << raw << answer;
    // The 400 body is the 34-byte sentence below.
    EXPECT_EQ(answer.substr(answer.size() - 34), "This request is malformed, sorry.\n") << raw;
  }
  std::vector<CapturedLine> lines = log_drain();
  // Each of these reasons must appear in the log for at least one of the rows.
  for (const char* why : {"a NUL byte", "a folded header line", "a blank in a header name", "a repeated Host",
                          "a CR without an LF after it"}) {
    bool logged = false;
    for (const CapturedLine& l : lines)
      logged = logged || l.message.find(std::string("sent a malformed request head (") + why) != std::string::npos;
    EXPECT_TRUE(logged) << why;
  }
}

// A body framed by chunks (with or without a Content-Length beside them) is
// refused rather than dropped or handed over raw.
TEST_F(Httpd, RequestBodiesWithATransferEncodingGet501) {
  // The rows give Transfer-Encoding alone, beside a Content-Length, and as a list in capitals with
  // no space after the colon; in each case the server answers 501 and the game gets nothing.
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  const std::string rows[] = {
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks,
      "POST / HTTP/1.1\r\nContent-Length: 15\r\ntransfer-encoding: chunked\r\n\r\n" + chunks,
      "POST / HTTP/1.1\r\nTRANSFER-ENCODING:gzip, chunked\r\nContent-Length: 15\r\n\r\n" + chunks,
  };
  for (const std::string& raw : rows) {
    int fd = -1;
    auto got = send_request(raw, &fd);
    EXPECT_TRUE(got.empty()) << raw;
    for (HttpServerRequest* r : got) httpd_respond_and_free(r, 200, nullptr, 0, nullptr, 0);
    std::string answer = read_to_close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.0 501 sad face\r\n", 0), 0u) << raw << answer;
  }
}

// Port 0 takes an ephemeral port on ::1 and the same on 127.0.0.1; when that
// one is held on 127.0.0.1, both are chosen again, so that clients of either
// address reach the server and never somebody else's socket.
TEST(HttpdPorts, AnEphemeralPortHeldOnIpv4IsChosenAgain) {
  // Not a fixture test, so each round starts and stops the server itself.
  ASSERT_TRUE(log_preinit());
  for (int holds : {1, 3, HTTPD_EPHEMERAL_ATTEMPTS}) {
    ipv4_holds_left = holds;
    log_drain();
    ASSERT_EQ(httpd_init(0, 0), 1) << holds;
    // Each IPv4 attempt spends one hold, so no holds left means the server tried at least as many
    // ports as there were holds.
    EXPECT_EQ(ipv4_holds_left, 0) << holds;
    // Only when every attempt is held does the server run on ::1 alone: one listener, IPv4
    // connects refused, and an error in the log.
    bool all_held = holds == HTTPD_EPHEMERAL_ATTEMPTS;
    sockaddr_storage addresses[2];
    EXPECT_EQ(httpd_listen_addresses(addresses, 2), all_held ? 1 : 2) << holds;
    for (bool v6 : {false, true}) {
      int fd = connect_to(httpd_port(), v6);
      EXPECT_EQ(fd >= 0, v6 || !all_held) << holds << " v6=" << v6;
      if (fd >= 0) close(fd);
    }
    bool logged = false;
    for (const CapturedLine& line : log_drain())
      logged |= line.level == LOG_ERROR && line.message.find("listening on ::1 only") != std::string::npos;
    EXPECT_EQ(logged, all_held) << holds;
    httpd_shutdown();
    // The holders are closed after shutdown so their ports are free for the next round.
    for (int fd : ipv4_holders) close(fd);
    ipv4_holders.clear();
  }
}

// A client that trickles its request a byte at a time is dropped once the
// head, or the whole request, has taken longer than its deadline.
TEST_F(Httpd, SlowHeadsAndSlowBodiesAreDroppedAtTheirDeadlines) {
  // limits are {idle, head, request} in milliseconds. The head row allows 200 ms for the head and
  // the body row 400 ms for the whole request; the other deadline is set to 60000 so only the one
  // under test can fire.
  struct Row {
    const char* first;  // sent at once
    HttpdLimits limits;
    const char* name;
  };
  const Row rows[] = {
      {"GET /slow HTTP/1.0\r\nX-A: ", {HTTPD_IDLE_MS, 200, 60000}, "head"},
      {"POST /slow HTTP/1.0\r\nContent-Length: 1000\r\n\r\n", {HTTPD_IDLE_MS, 60000, 400}, "body"},
  };
  for (const Row& row : rows) {
    httpd_limits = row.limits;
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    send_text(fd, row.first);
    // One byte every 20 ms, far more often than the idle limit, for at most 3 s.
    bool closed = false;
    auto until = Clock::now() + std::chrono::seconds(3);
    while (!closed && Clock::now() < until) {
      // The 20 ms poll sets the pace and checks that no request is handed over; at that pace the
      // body row cannot reach its 1000 bytes within 3 s.
      EXPECT_TRUE(poll_for(1, 20).empty()) << row.name;
      char c;
      // The drop shows up either as end of stream or an error on recv, or as a failed send once
      // the connection is reset.
      ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      else if (send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) closed = true;
    }
    // Bytes kept arriving well within the idle limit, so only the head or request deadline can
    // have closed the connection.
    EXPECT_TRUE(closed) << row.name;
    close(fd);
  }
  bool logged = false;
  for (const CapturedLine& l : log_drain()) logged = logged || l.message.find("is too slow sending its request") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(HttpdPeer, LoopbackPeersAreAllOf127AndV6LoopbackAndMapped) {
  struct Row {
    const char* text;
    bool loopback;
  };
  const Row rows[] = {{"127.0.0.1", true}, {"127.255.1.2", true}, {"::1", true}, {"::ffff:127.0.0.9", true},
                      {"10.0.0.1", false}, {"128.0.0.1", false}, {"::2", false},      {"::ffff:10.0.0.1", false}};
  for (const Row& row : rows) {
    sockaddr_storage ss{};
    if (std::string(row.text).find(':') == std::string::npos) {
      ss.ss_family = AF_INET;
      inet_pton(AF_INET, row.text, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr);
    } else {
      ss.ss_family = AF_INET6;
      inet_pton(AF_INET6, row.text, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr);
    }
    EXPECT_EQ(httpd_peer_is_loopback(&ss), row.loopback) << row.text;
  }
}

// Adds a Ruby runtime with the native classes registered. Taker records each argument list passed
// to its new_http_request and returns nil, and $m is the FFI::Misc object whose http_respond
// answers requests.
class HttpdRuby : public Httpd {
 protected:
  void SetUp() override {
    Httpd::SetUp();
    ASSERT_EQ(rb.load_framework_image(), "");
    ASSERT_EQ(rb.run([](mrb_state* mrb) { ffi_register_natives("game", "", mrb, nullptr); }), "");
    ASSERT_EQ(rb.eval("class Taker; attr_reader :got; def initialize; @got = []; end; "
                      "def new_http_request(*a); @got << a; nil; end; end; $t = Taker.new; $m = FFI::Misc.new; nil"),
              "nil");
  }
  // Polls until the runtime stand-in holds `n` requests (at most 3 s).
  bool hand_over(int n) {
    // Read once; $t stays the same object across the calls below.
    mrb_value taker = mrb_gv_get(rb.mrb, mrb_intern_lit(rb.mrb, "$t"));
    auto until = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < until) {
      // Passes any waiting requests to the taker's new_http_request, then compares the count of
      // recorded calls, read back as text, with n.
      httpd_hand_requests_to(rb.mrb, taker);
      if (rb.eval("$t.got.size") == std::to_string(n)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  RubyHarness rb;
};

TEST_F(HttpdRuby, RequestsReachRubyAndOnlyTheirOwnHandleAnswersThemOnce) {
  // An IPv6 client, so the peer handed to Ruby is "::1".
  int fd = connect_to(port, true);
  ASSERT_GE(fd, 0);
  send_text(fd, "POST /api?x=1 HTTP/1.0\r\nA:b\r\nC: d\r\nNoColon\r\nContent-Length: 4\r\n\r\nbody");
  ASSERT_TRUE(hand_over(1));
  // The arguments are peer, method, path, a header hash in which a line without a colon maps to
  // "", and the body; index 5 holds the handle.
  EXPECT_EQ(rb.eval("$t.got[0][0..4]"),
            "[\"::1\", \"POST\", \"/api?x=1\", {\"A\"=>\"b\", \"C\"=>\"d\", \"NoColon\"=>\"\", "
            "\"Content-Length\"=>\"4\"}, \"body\"]");
  EXPECT_EQ(rb.eval("$t.got[0][5].class"), "FFI::CPtr");
  int unrelated = 0;
  mrb_value foreign = ffi_cptr_wrap(rb.mrb, &unrelated);
  mrb_gv_set(rb.mrb, mrb_intern_lit(rb.mrb, "$foreign"), foreign);
  // A fresh CPtr, one wrapping an unrelated pointer, and a symbol are all refused, returning nil
  // and answering nothing.
  EXPECT_EQ(rb.eval("$m.http_respond(FFI::CPtr.new, 500, 'no', nil)"), "nil");
  EXPECT_EQ(rb.eval("$m.http_respond($foreign, 500, 'no', nil)"), "nil");
  EXPECT_EQ(rb.eval("$m.http_respond(:not_a_handle, 500, 'no', nil)"), "nil");
  EXPECT_EQ(rb.eval("$m.http_respond($t.got[0][5], 201, 'made', ['X-Y: z'])"), "nil");
  // A second answer on the same handle also returns nil; the answer read below still starts with
  // the 201, so it was not sent.
  EXPECT_EQ(rb.eval("$m.http_respond($t.got[0][5], 500, 'again', nil)"), "nil");
  std::string answer = read_to_close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.0 201 happy face\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nX-Y: z\r\n\r\nmade"), std::string::npos) << answer;
}

TEST_F(HttpdRuby, AStatusOutside100To999IsAnArgumentErrorAndTheRequestStaysAnswerable) {
  int fd = connect_to(port);
  send_text(fd, "GET /s HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(hand_over(1));
  // Out of range values fail before anything is sent, including values past 32 bits; -(2**32) +
  // 200 is -4294967096, which would become 200 if cut to 32 bits. The message shows the value as
  // Ruby computes it.
  for (const char* status : {"-5", "0", "99", "1000", "2**31", "2**40", "-(2**32) + 200"}) {
    EXPECT_EQ(rb.eval(std::string("$m.http_respond($t.got[0][5], ") + status + ", 'x', nil)"),
              std::string("ArgumentError: HTTP status ") + rb.eval(status) + " is outside 100..999")
        << status;
  }
  // After the errors the handle still answers, and 999 is in range with the sad reason.
  EXPECT_EQ(rb.eval("$m.http_respond($t.got[0][5], 999, 'late', nil)"), "nil");
  std::string answer = read_to_close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.0 999 sad face\r\n", 0), 0u) << answer;
}

TEST_F(HttpdRuby, ARebootAnswersHandedRequestsWith503) {
  int fd = connect_to(port);
  send_text(fd, "GET /wait HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(hand_over(1));
  // Runs before the Ruby state closes: handed requests are answered with 503 there, so the later
  // http_respond returns nil and the client sees only the 503 with its 37-byte body.
  ffi_http_before_close(rb.mrb);
  EXPECT_EQ(rb.eval("$m.http_respond($t.got[0][5], 200, 'late', nil)"), "nil");
  std::string answer = read_to_close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.0 503 sad face\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 37), "This server is shutting down, sorry.\n");
}

TEST_F(Httpd, ShutdownAnswersWaitingRequestsAndClosesHalfSentOnesQuickly) {
  // waiting was handed over and never answered, half stops inside a header, and late gets its
  // final blank line just before shutdown, so its head completes only while shutting down.
  int waiting = connect_to(port);
  send_text(waiting, "GET /w HTTP/1.0\r\n\r\n");
  ASSERT_EQ(poll_for(1).size(), 1u);  // handed to the game, never answered
  int half = connect_to(port);
  send_text(half, "GET /half HTTP/1.0\r\nHost: loc");
  int late = connect_to(port);
  send_text(late, "GET /late HTTP/1.0\r\n");
  // This poll must find neither half nor late, since both heads are still incomplete.
  EXPECT_TRUE(poll_for(1, 100).empty());  // accepted, head not complete yet
  send_text(late, "\r\n");
  auto begin = Clock::now();
  httpd_shutdown();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin).count();
  // It does not wait for the half-sent head's own deadline (a bound far
  // above the shutdown budget, so that a loaded machine does not matter).
  EXPECT_LT(took, HTTPD_HEAD_MS / 2);
  // Both complete requests get a plain-text 503 with a 37-byte body, whether or not the game had
  // seen them.
  for (int fd : {waiting, late}) {
    std::string answer = read_to_close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.0 503 sad face\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_EQ(answer.substr(answer.size() - 37), "This server is shutting down, sorry.\n");
  }
  // The half-sent head gets no bytes, only a close.
  bool closed = false;
  EXPECT_EQ(read_to_close(half, &closed), "");
  EXPECT_TRUE(closed);
  // After shutdown the listener is gone, so a new connect is refused.
  EXPECT_LT(connect_to(port), 0);
}

}  // namespace

// Outside the fixture with its own Ruby runtime. Each value outside 1 to 65535 makes
// httpserver_init return nil, leave the server stopped and log why; httpd_shutdown runs each round
// so the next one starts from a stopped server.
TEST(HttpdStart, NumbersThatAreNoTcpPortStartNothing) {
  ASSERT_TRUE(log_preinit());
  RubyHarness rb;
  ASSERT_EQ(rb.load_framework_image(), "");
  ASSERT_EQ(rb.run([](mrb_state* mrb) { ffi_register_natives("game", "", mrb, nullptr); }), "");
  for (const char* port : {"65536", "99999999", "-1", "-65535"}) {
    log_drain();
    EXPECT_EQ(rb.eval(std::string("FFI::Misc.new.httpserver_init(") + port + ", false)"), "nil") << port;
    EXPECT_FALSE(httpd_started()) << port;
    httpd_shutdown();
    EXPECT_TRUE(log_has_message(log_drain(), std::string("Not starting the web server: ") + port +
                                                 " is not a TCP port (1 to 65535)."))
        << port;
  }
}
