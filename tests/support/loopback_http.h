// A small HTTP peer for the client's tests: listens on 127.0.0.1 on an
// ephemeral port, takes one connection at a time on its own thread, reads a
// request (head and Content-Length body, bounded in size and time), records
// it, and lets the test's handler write whatever bytes it likes.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct LoopbackRequest {
  std::string head;  // request line and header lines, up to the blank line
  std::string body;
};

class LoopbackHttp {
 public:
  // Gets the connection's socket and the request; the socket is closed after it returns.
  using Handler = std::function<void(LoopbackHttp& server, int fd, const LoopbackRequest& request)>;
  explicit LoopbackHttp(Handler handler);
  ~LoopbackHttp();
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string url(const std::string& path_and_query) const;
  std::vector<LoopbackRequest> requests() const;
  int connections() const { return connections_.load(); }
  bool stopping() const { return stop_.load(); }
  // Waits (polling, at most `ms`) while the test's server thread must stay idle.
  void idle(int ms) const;

  uint16_t port = 0;

 private:
  void run();
  Handler handler_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<LoopbackRequest> requests_;
  std::thread thread_;
};

// Writes every byte (blocking socket), ignoring a peer that went away.
void loopback_send(int fd, const std::string& bytes);
// A port on 127.0.0.1 that refuses connections for as long as this lives. A
// socket stays bound to it without listening, so no other socket (another
// test's listener, or a client's ephemeral port) can take it meanwhile.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  uint16_t port = 0;  // 0 when no socket could be bound

 private:
  int fd_ = -1;
};

// A port for another process to listen on by number: free on 127.0.0.1 and
// ::1 when chosen, and below the kernel's ephemeral range, so that no socket
// that asks for any port (a listener on port 0, a client's connect) is given
// it before that process binds it. Chosen at random among some thousands, so
// tests running in parallel do not pick the same one. 0 when none is free.
uint16_t loopback_port_for_child();
