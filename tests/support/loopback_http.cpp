#include "tests/support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

int listen_loopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads until `done` says the request is complete: at most 4 MiB and 5 s.
bool read_request(int fd, LoopbackRequest* out) {
  std::string data;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t head_end = std::string::npos;
  size_t want = 0;
  char buf[16384];
  while (std::chrono::steady_clock::now() < until && data.size() < (4u << 20)) {
    if (head_end == std::string::npos) {
      size_t p = data.find("\r\n\r\n");
      if (p != std::string::npos) {
        head_end = p + 4;
        out->head = data.substr(0, p);
        std::string lower = out->head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The head is lowercased so the header matches in any case, and the leading newline keeps
        // the request line from matching; the 16 characters skipped are exactly the key, and
        // strtoull skips spaces after the colon. Without the header the body is empty.
        size_t cl = lower.find("\ncontent-length:");
        want = cl == std::string::npos ? 0 : std::strtoull(lower.c_str() + cl + 16, nullptr, 10);
      }
    }
    // Checked before each read, so buffered bytes can finish the request: with head_end 40 and
    // Content-Length 5, 45 bytes suffice and extra bytes are dropped.
    if (head_end != std::string::npos && data.size() >= head_end + want) {
      out->body = data.substr(head_end, want);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    // The 50 ms poll keeps the 5 s deadline checked while the client sends nothing.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A peer that closes (0) or a receive error before completion fails the read.
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
  return false;
}

}  // namespace

LoopbackHttp::LoopbackHttp(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_loopback(&port);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

LoopbackHttp::~LoopbackHttp() {
  stop_ = true;
  // The run loop sees stop_ within one 50 ms poll; the listening socket closes only after the
  // join, so the thread never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string LoopbackHttp::url(const std::string& path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port) + path_and_query;
}

std::vector<LoopbackRequest> LoopbackHttp::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void LoopbackHttp::idle(int ms) const {
  // Checking stop_ every 10 ms lets a handler idling here end early during destruction, so the
  // join is not held up for the full wait.
  for (int waited = 0; waited < ms && !stop_; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void LoopbackHttp::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    LoopbackRequest req;
    if (read_request(fd, &req)) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the handler runs, so a test can see the request while the handler is
        // still writing or idling.
        requests_.push_back(req);
      }
      handler_(*this, fd, req);
    }
    close(fd);
  }
}

void loopback_send(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return rather than SIGPIPE, and
    // the loop stops there.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

RefusingLoopbackPort::RefusingLoopbackPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Bound and never listening: a connection to it is refused.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port = ntohs(a.sin_port);
}

RefusingLoopbackPort::~RefusingLoopbackPort() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// True when nothing holds `port` on the loopback address of `family` (an
// address family the machine lacks holds nothing).
bool port_free_on(int family, uint16_t port) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A machine without IPv6 sockets counts as free on that family; an IPv4 socket failure counts as
  // taken.
  if (fd < 0) return family == AF_INET6;
  int rc;
  if (family == AF_INET6) {
    int only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int err = errno;
  close(fd);
  if (rc == 0) return true;
  // EADDRNOTAVAIL on ::1 means that address is not configured, so nothing holds the port there.
  return family == AF_INET6 && err == EADDRNOTAVAIL;
}

}  // namespace

uint16_t loopback_port_for_child() {
  // The ephemeral range's first port (32768 unless the machine says otherwise).
  unsigned first_ephemeral = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    unsigned lo = 0, hi = 0;
    if (std::fscanf(f, "%u %u", &lo, &hi) == 2 && lo > 0) first_ephemeral = lo;
    std::fclose(f);
  }
  const unsigned low = 10000;
  // With the ephemeral range starting at 11000 or lower, at most 1000 candidates remain and none
  // is offered.
  if (first_ephemeral <= low + 1000) return 0;
  const unsigned span = first_ephemeral - low;
  std::random_device seed;
  std::mt19937 pick(seed() ^ static_cast<unsigned>(getpid()));
  for (int tries = 0; tries < 500; ++tries) {
    // Ports fall in [10000, first_ephemeral); with the default 32768 the span is 22768, so a draw
    // of 50000 gives 10000 + 4464 = 14464.
    auto port = static_cast<uint16_t>(low + pick() % span);
    if (port_free_on(AF_INET, port) && port_free_on(AF_INET6, port)) return port;
  }
  return 0;
}
