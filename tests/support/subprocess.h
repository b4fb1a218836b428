// Runs a program as a child process for end-to-end tests: arguments,
// environment and working directory in, exit status and everything it wrote to
// standard output and standard error out, with a time limit. A signal can be
// sent after a delay, or once a text appears on either stream, a file
// appears (optionally holding a text) or a test's condition holds, or an
// action of the test run then. Its standard output can be made slow, as a
// file on a slow disk is: every write to it waits before it is done.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct ProcessSpec {
  std::vector<std::string> args;           // args[0] is the program's path
  std::map<std::string, std::string> env;  // set over the current environment
  std::vector<std::string> unset_env;      // removed from it
  std::string cwd;                         // "" keeps the current directory
  std::vector<int> ignored_signals;        // the child starts with these ignored (a shell's background job)
  int timeout_ms = 30000;                  // then the child is killed (SIGKILL)

  int signal = 0;                          // sent once, when a trigger below fires
  int signal_after_ms = -1;                // after this long
  std::string signal_when_output;          // once stdout or stderr holds this text
  std::string signal_when_file;            // once this file exists ...
  std::string signal_when_file_contains;   // ... and holds this text
  std::function<bool()> signal_when;       // once this returns true (asked every few milliseconds)
  int signal_delay_ms = 0;                 // wait this long after the trigger
  int signal_again_after_ms = -1;          // send it a second time this long after the first
  std::function<void()> action;            // run once when a trigger fires (with or instead of the signal)
  std::string close_out_when_output;       // close our end of its stdout once either stream holds this
  bool leave_out_unread = false;           // never read its stdout (the pipe fills up)
  bool leave_err_unread = false;           // never read its stderr
  std::string read_out_when_file;          // read its stdout only once this file exists ...
  std::string read_out_when_file_contains; // ... and holds this text (a reader that comes late)
  std::string stdout_path;                 // opened as its stdout in place of our pipe (a terminal's device, a file)
  std::string stderr_path;                 // the same for its stderr
  size_t out_read_bytes_per_s = 0;         // read its stdout at most this fast (a slow reader); 0: as it comes
  std::vector<int> closed_fds;             // closed when it starts, as a shell's `>&-` does (0, 1 or 2)
  // Each write(2) or writev(2) to its descriptor 1 waits this long for every
  // started 64 KiB before it runs (a slow disk), one write at a time: a
  // seccomp filter hands those calls to a thread of the test. 0: none.
  int out_write_ms_per_64k = 0;
};

struct ProcessResult {
  int exit_code = -1;   // -1 when the child did not exit normally
  int term_signal = 0;  // the signal that ended it, if any
  bool timed_out = false;
  bool signal_sent = false;  // the trigger fired: the signal was sent, the action run
  bool started = false;  // false when the program could not be run
  std::string setup_error;  // why it could not (the slow output's filter refused, ...)
  std::string out;
  std::string err;
};

ProcessResult run_process(const ProcessSpec& spec);

// Reads a whole file; "" when it is missing.
std::string read_file(const std::string& path);
