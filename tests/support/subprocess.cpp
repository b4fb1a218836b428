/*
 * Runs a child process for tests and collects its output. run_process prepares argv and the
 * environment before fork, points the child's standard streams at pipes or at given paths, and
 * then polls both pipes in one loop. The same loop fires the configured signal or action, applies
 * the reader behaviours (late, slow, closed or unread streams) and enforces the time limit. After
 * the streams close it waits for the child and records its exit code or signal. For slow output,
 * the child installs a seccomp filter and sends its listener over a socket pair; a parent thread
 * in serve_slow_writes delays and then releases each stdout write, and a scope guard stops and
 * joins that thread when run_process returns.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

// Binary read; a missing or unreadable file gives "", the same as an empty one.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Copies the parent's environment into a sorted map, removes the unset_env names and then applies
// env, so a name in both lists ends up set. Entries without = are dropped.
std::vector<std::string> build_environment(const ProcessSpec& spec) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (const std::string& name : spec.unset_env) env.erase(name);
  for (const auto& [name, value] : spec.env) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// Any single trigger is enough. They are checked in this order: elapsed time, the test's
// condition, text on either stream, then the file. The caller stops asking once a trigger has
// fired.
bool trigger_fired(const ProcessSpec& spec, const ProcessResult& r, long elapsed_ms) {
  if (spec.signal_after_ms >= 0 && elapsed_ms >= spec.signal_after_ms) return true;
  if (spec.signal_when && spec.signal_when()) return true;
  if (!spec.signal_when_output.empty() &&
      (r.out.find(spec.signal_when_output) != std::string::npos ||
       r.err.find(spec.signal_when_output) != std::string::npos)) {
    return true;
  }
  if (!spec.signal_when_file.empty() && access(spec.signal_when_file.c_str(), F_OK) == 0) {
    // An empty signal_when_file_contains means the file's existence alone fires the trigger.
    if (spec.signal_when_file_contains.empty()) return true;
    return read_file(spec.signal_when_file).find(spec.signal_when_file_contains) != std::string::npos;
  }
  return false;
}

// The slow standard output: in the child, before exec, a seccomp filter that
// hands every write(2) and writev(2) to descriptor 1 to a listener, whose
// descriptor goes to the parent over `channel`. Only async-signal-safe calls.
bool slow_output_filter(int channel) {
  // Only on x86-64: write and writev whose first argument is exactly 1 (low word 1, high word 0)
  // become user notifications; every other call is allowed, as is every call on another
  // architecture.
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_writev, 0, 4),
      // The descriptor: its low word, then the high one (both must be 0 and 1).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STDOUT_FILENO, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0]) + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  // PR_SET_NO_NEW_PRIVS is required before an unprivileged process may install a seccomp filter.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  // With SECCOMP_FILTER_FLAG_NEW_LISTENER, the call returns a descriptor for receiving this
  // filter's notifications.
  const int listener =
      static_cast<int>(syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  if (listener < 0) return false;
  // SCM_RIGHTS needs at least one data byte alongside it, and the receiver checks for exactly one.
  char byte = 0;
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &listener, sizeof(int));
  const bool sent = sendmsg(channel, &msg, 0) == 1;
  // The descriptor now travels in the message, so the child's own copy is closed before exec.
  close(listener);
  return sent;
}

// The listener the child sent, or -1.
int receive_listener(int channel) {
  char byte = 0;
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(channel, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  return fd;
}

// Lets each write to the child's standard output run after its wait, one
// at a time, until the child is gone (or `stop`).
void serve_slow_writes(int listener, int ms_per_64k, const std::atomic<bool>* stop) {
  // The buffers are sized from the kernel's reported notification sizes and are never smaller than
  // the structures compiled in, because the kernel may use larger ones.
  seccomp_notif_sizes sizes = {};
  if (syscall(__NR_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
  std::vector<char> request_bytes(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
  std::vector<char> response_bytes(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
  auto* request = reinterpret_cast<seccomp_notif*>(request_bytes.data());
  auto* response = reinterpret_cast<seccomp_notif_resp*>(response_bytes.data());
  while (!stop->load()) {
    pollfd p = {listener, POLLIN, 0};
    // The 100 ms limit means stop is checked at least that often even when no write arrives.
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (ready < 0) return;
      continue;
    }
    if (!(p.revents & POLLIN)) return;  // the filter's last process ended
    std::fill(request_bytes.begin(), request_bytes.end(), 0);
    // ENOENT means the notified call went away before it was received, so that request is skipped.
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      return;
    }
    // write(2) says its size; a writev(2) counts as one piece.
    const uint64_t bytes = request->data.nr == __NR_write ? request->data.args[2] : 1;
    // Counts started 64 KiB pieces, at least one. A 1-byte write and a 65536-byte write are each 1
    // piece, and 65537 bytes are 2, so at 10 ms per 64k the last one waits 20 ms.
    const uint64_t pieces = std::max<uint64_t>(1, (bytes + 65535) / 65536);
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(ms_per_64k) * pieces));
    std::fill(response_bytes.begin(), response_bytes.end(), 0);
    response->id = request->id;
    // CONTINUE makes the kernel run the original call once it is released, so the data still
    // reaches descriptor 1 unchanged.
    response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);  // ENOENT: the call was interrupted meanwhile
  }
}

}  // namespace

// Returns with started false when args is empty or when the pipes or fork fail. Otherwise it runs
// until the streams close and the child is reaped, or until the timeout kills it.
ProcessResult run_process(const ProcessSpec& spec) {
  ProcessResult r;
  if (spec.args.empty()) return r;

  // Everything the child needs is prepared before fork: after it, the child
  // only calls what is safe in a forked copy of a threaded process.
  std::vector<std::string> env_strings = build_environment(spec);
  // argv and envp point into local string copies made before fork, so the child uses them without
  // allocating.
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings = spec.args;
  std::vector<char*> argv;
  for (std::string& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // The pipes are close-on-exec, so in the child only the dup2 copies on descriptors 1 and 2
  // survive execve.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return r;
  }
  const bool slow_output = spec.out_write_ms_per_64k > 0;
  int channel[2] = {-1, -1};  // the slow output's listener goes from the child to us
  if (slow_output && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
    r.setup_error = "socketpair failed";
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    return r;
  }

  pid_t pid = fork();
  if (pid == 0) {
    // Every failure before execve exits with 127, the same status as a program that could not be
    // run; 126 is used only for the filter.
    if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(127);
    if (spec.stdout_path.empty()) {
      dup2(out_pipe[1], STDOUT_FILENO);
    } else {
      // There is no O_CREAT, so the path must already exist, such as a terminal device or a
      // prepared file.
      int out = open(spec.stdout_path.c_str(), O_WRONLY | O_NOCTTY);
      if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
      close(out);
    }
    if (spec.stderr_path.empty()) {
      dup2(err_pipe[1], STDERR_FILENO);
    } else {
      int err = open(spec.stderr_path.c_str(), O_WRONLY | O_NOCTTY);
      if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
      close(err);
    }
    // stdin is /dev/null so the child never waits on the test's input.
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    for (int sig : spec.ignored_signals) signal(sig, SIG_IGN);  // kept across execve
    // Runs after the redirections, so closing 1 or 2 removes that stream. The other write end is
    // close-on-exec, so the parent then reads end of file on it.
    for (int fd : spec.closed_fds) close(fd);
    // Installed just before execve; the child exits with 126 if the filter or the handover of its
    // listener fails.
    if (slow_output && !slow_output_filter(channel[1])) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent drops its write ends so that a read returns end of file once the child's copies are
  // gone.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (slow_output) close(channel[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (slow_output) close(channel[0]);
    return r;
  }
  // From here on the child exists, so every path below waits for it.
  r.started = true;
  std::atomic<bool> slow_stop{false};
  std::thread slow_writes;
  if (slow_output) {
    // Blocks until the child sends the listener or its end of the socket closes; that end is
    // close-on-exec, so exec or exit closes it.
    const int listener = receive_listener(channel[0]);
    close(channel[0]);
    if (listener < 0) {
      // The run goes on, and the child's status is collected as usual.
      r.setup_error = "the slow output's seccomp filter could not be installed";
    } else {
      // The thread captures spec and slow_stop by reference, and the guard below joins it before
      // either goes away.
      slow_writes = std::thread([listener, &spec, &slow_stop] {
        serve_slow_writes(listener, spec.out_write_ms_per_64k, &slow_stop);
        close(listener);
      });
    }
  }
  // Ends the slow output's thread once the child is gone.
  struct SlowWritesEnd {
    std::atomic<bool>& stop;
    std::thread& thread;
    // Sets stop and joins, so the thread is finished on both returns below; the serving loop
    // notices stop within one 100 ms poll, or after any sleep it is in.
    ~SlowWritesEnd() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } slow_writes_end{slow_stop, slow_writes};

  auto start = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  long fired_at = -1;
  long sent_at = -1;
  bool sent_again = false;
  // A trigger is watched only when there is a signal or an action to deliver.
  bool want_signal = spec.signal != 0 || spec.action;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_streams = 2;
  // With events 0, POLLHUP and POLLERR are still reported, and the read loop reads on them, so the
  // stream is drained and closed once the child's end is gone.
  if (spec.leave_out_unread) fds[0].events = 0;  // kept open, never read
  if (spec.leave_err_unread) fds[1].events = 0;
  bool out_waits = !spec.leave_out_unread && !spec.read_out_when_file.empty();
  if (out_waits) fds[0].events = 0;  // until the file says so
  char chunk[4096];
  int status = 0;
  bool reaped = false;
  // A child with both streams closed (`>&- 2>&-`) still gets its signal.
  auto signals_pending = [&] {
    // True while the first delivery is due, or while a second signal is due under
    // signal_again_after_ms.
    return (want_signal && !r.signal_sent) ||
           (r.signal_sent && spec.signal != 0 && spec.signal_again_after_ms >= 0 && !sent_again);
  };
  // Once both streams are closed, a round only checks whether the child has ended and leaves the
  // loop when it is reaped.
  while (open_streams > 0 || signals_pending()) {
    if (open_streams == 0 && waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    // The clock starts after the slow output's setup. On expiry the child is killed and the loop
    // ends without draining the pipes.
    if (elapsed_ms() >= spec.timeout_ms) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
    if (want_signal && !r.signal_sent) {
      // fired_at records the first round in which a trigger held, and signal_delay_ms counts from
      // it even if the condition later stops holding. For example, output at 300 ms with a 200 ms
      // delay gives the signal at about 500 ms.
      if (fired_at < 0 && trigger_fired(spec, r, elapsed_ms())) fired_at = elapsed_ms();
      if (fired_at >= 0 && elapsed_ms() - fired_at >= spec.signal_delay_ms) {
        // The signal and the action go out in the same round, and signal_sent is set even when
        // there is only an action.
        if (spec.signal != 0) kill(pid, spec.signal);
        if (spec.action) spec.action();
        r.signal_sent = true;
        sent_at = elapsed_ms();
      }
    } else if (r.signal_sent && spec.signal != 0 && spec.signal_again_after_ms >= 0 && !sent_again &&
               elapsed_ms() - sent_at >= spec.signal_again_after_ms) {
      // Only the signal is repeated, never the action; the wait is timed from the first sending.
      kill(pid, spec.signal);
      sent_again = true;
    }
    // The text may appear on either stream. Closing our read end makes the child's later writes to
    // that pipe fail with EPIPE or SIGPIPE.
    if (!spec.close_out_when_output.empty() && fds[0].fd >= 0 &&
        (r.out.find(spec.close_out_when_output) != std::string::npos ||
         r.err.find(spec.close_out_when_output) != std::string::npos)) {
      close(fds[0].fd);
      fds[0].fd = -1;
      --open_streams;
    }
    // The file is read every round until it holds the text; an empty read_out_when_file_contains
    // matches as soon as the file exists.
    if (out_waits && access(spec.read_out_when_file.c_str(), F_OK) == 0 &&
        read_file(spec.read_out_when_file).find(spec.read_out_when_file_contains) != std::string::npos) {
      out_waits = false;
      fds[0].events = POLLIN;
    }
    if (spec.out_read_bytes_per_s > 0 && !spec.leave_out_unread && !out_waits && fds[0].fd >= 0) {
      // A slow reader: reads only while it is behind its rate.
      const double allowed = static_cast<double>(spec.out_read_bytes_per_s) * elapsed_ms() / 1000.0;
      fds[0].events = static_cast<double>(r.out.size()) < allowed ? POLLIN : 0;
    }
    // The 10 ms limit keeps the trigger, timeout and rate checks running while the child is quiet.
    int ready = poll(fds, 2, 10);
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A stream not wanted right now is still read on hangup or error, so its end is noticed.
      if (fds[i].events == 0 && !(fds[i].revents & (POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(chunk, static_cast<size_t>(n));
      } else {
        // End of file or a read error closes that stream and counts it off.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  // Streams left open, as after a timeout, are closed here.
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }

  // The streams closed; the child may still be shutting down.
  while (!reaped) {
    // Polls every 5 ms. The time limit still applies, so a child that closed its streams but keeps
    // running is killed. If waitpid fails, the result is returned without an exit code.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return r;
    if (elapsed_ms() >= spec.timeout_ms && !r.timed_out) {
      kill(pid, SIGKILL);
      r.timed_out = true;
    }
    usleep(5000);
  }
  // exit_code stays -1 and term_signal stays 0 unless the matching status holds.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}
