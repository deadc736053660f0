#pragma once
// Child processes: posix_spawn with standard input from /dev/null, every
// descriptor but the requested pipes closed in the child, optional new
// process group. Descriptors we hold are close-on-exec.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvell::process {

// An owned file descriptor (closed on destruction).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  explicit operator bool() const { return fd_ >= 0; }
 private:
  int fd_ = -1;
};

struct SpawnOptions {
  std::string program;                 // absolute/relative path; looked up on PATH only when search_path
  std::vector<std::string> args;       // argv[1..]; passed as-is, never through a shell
  bool search_path = false;
  std::optional<std::filesystem::path> cwd;
  bool new_process_group = false;
  bool new_session = false;            // setsid: detached from our session and terminal (leads its group too)
  bool capture_stdout = false;         // else /dev/null
  bool capture_stderr = false;         // else /dev/null
  std::optional<std::vector<std::string>> env;   // "KEY=VALUE"; absent: inherit ours
};

struct ExitStatus {
  std::optional<int> code;     // exited normally
  std::optional<int> signal;   // killed by this signal
  bool success() const { return code && *code == 0; }
};

class Child {
 public:
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }    // -1 when the kernel has no pidfd_open
  Fd& stdout_fd() { return out_; }
  Fd& stderr_fd() { return err_; }
  bool reaped() const { return reaped_; }
  // Blocks until the child ends and reaps it (once; later calls return the same status).
  ExitStatus wait();
  // Non-blocking reap; nothing while it still runs.
  std::optional<ExitStatus> try_wait();
  // Signals the child (or its group when it leads one) only while it has not
  // been reaped, so a reused pid is never hit. False when nothing was sent.
  bool kill(int sig, bool whole_group = false);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();   // does not wait; an unreaped child is left to whoever reaps it
 private:
  friend std::expected<Child, std::string> spawn(const SpawnOptions&);
  Child() = default;
  void set_reaped(int wstatus);
  pid_t pid_ = -1;
  Fd pidfd_, out_, err_;
  bool leads_group_ = false;
  bool reaped_ = false;
  ExitStatus status_{};
};

// The error text is the system error's message (for example "No such file or directory").
std::expected<Child, std::string> spawn(const SpawnOptions& opts);

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};
// Spawns with both outputs captured, reads each up to `max_bytes` (the rest is
// drained and dropped), waits and reaps. A timeout kills the child (SIGKILL)
// and reports it as signal 9.
std::expected<Output, std::string> run(SpawnOptions opts, std::size_t max_bytes = 1 << 20,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace tarvell::process
