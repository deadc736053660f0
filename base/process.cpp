/*
 * Starts children through posix_spawn and follows them to their end. spawn() prepares pipes, file
 * actions, attributes and argument arrays, then hands the parent's read ends to a Child; run()
 * builds on it, polling both pipes until they close or the deadline passes, and then reaps. The
 * pid and the reaped flag in a Child govern wait, try_wait and kill: once reaped, the pid is
 * neither waited for nor signalled again. A caller that captures output should read it before a
 * blocking wait(), since a child writing to a full pipe stops there.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

extern char** environ;

namespace tarvell::process {
namespace {

std::string error_text(int err) { return std::system_category().message(err); }

// Gives -1 when the headers lack the call or the kernel refuses it; the Fd built from that is
// empty, and kill() then falls back to the plain pid.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by definition
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

// Owns the posix_spawn helper objects for one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and then keep its dead number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with pid -1 and marked reaped, so its wait and kill return at once and only
// the new object can reap or signal the process.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      leads_group_(o.leads_group_),
      reaped_(std::exchange(o.reaped_, true)),
      status_(o.status_) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    leads_group_ = o.leads_group_;
    reaped_ = std::exchange(o.reaped_, true);
    status_ = o.status_;
  }
  return *this;
}

Child::~Child() = default;

// waitpid is called without WUNTRACED, so it reports only ended children and one of the two fields
// gets set: "exit 3" gives code 3, a SIGKILL gives signal 9.
void Child::set_reaped(int wstatus) {
  reaped_ = true;
  status_ = {};
  if (WIFEXITED(wstatus)) status_.code = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) status_.signal = WTERMSIG(wstatus);
}

ExitStatus Child::wait() {
  if (reaped_ || pid_ <= 0) return status_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) {
      set_reaped(st);
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    // ECHILD: reaped elsewhere; nothing more to learn, and the pid is no longer ours.
    reaped_ = true;
    break;
  }
  return status_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (reaped_ || pid_ <= 0) return status_;
  int st = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // Zero means the child exists but has not ended, which is the one case that yields nothing.
    if (r == 0) return std::nullopt;
    if (r == pid_) {
      set_reaped(st);
      return status_;
    }
    if (r < 0 && errno == EINTR) continue;
    // As in wait(), the status stays without code or signal here, so success() is false.
    reaped_ = true;
    return status_;
  }
}

bool Child::kill(int sig, bool whole_group) {
  if (reaped_ || pid_ <= 0) return false;  // an unreaped child (even a zombie) keeps its pid
  // A negative pid addresses a process group, and the group's id equals the child's pid because
  // the child leads it.
  if (whole_group && leads_group_) return ::kill(-pid_, sig) == 0;
#ifdef SYS_pidfd_send_signal
  if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0;
#endif
  return ::kill(pid_, sig) == 0;
}

std::expected<Child, std::string> spawn(const SpawnOptions& opts) {
  // The write ends stay local and close when this function returns. If the parent kept one,
  // reading the pipe would never reach end of stream, even after the child had exited.
  Fd out_r, out_w, err_r, err_w;
  auto make_pipe = [](Fd& r, Fd& w) -> int {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return errno;
    r = Fd(p[0]);
    w = Fd(p[1]);
    return 0;
  };
  if (opts.capture_stdout)
    if (int e = make_pipe(out_r, out_w)) return std::unexpected(error_text(e));
  if (opts.capture_stderr)
    if (int e = make_pipe(err_r, err_w)) return std::unexpected(error_text(e));

  SpawnSetup setup;
  auto* fa = &setup.actions;
  // The child performs these actions in the order they are added. The dup2 calls must come before
  // the closefrom, which closes the original pipe ends; the copies on 1 and 2 do not inherit
  // close-on-exec. After a first failure rc stays set and the remaining steps are skipped.
  int rc = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0)
    rc = opts.capture_stdout ? posix_spawn_file_actions_adddup2(fa, out_w.get(), 1)
                             : posix_spawn_file_actions_addopen(fa, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0)
    rc = opts.capture_stderr ? posix_spawn_file_actions_adddup2(fa, err_w.get(), 2)
                             : posix_spawn_file_actions_addopen(fa, 2, "/dev/null", O_WRONLY, 0);
  // Only 0, 1 and 2 survive into the child, whatever else this process holds open.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
  // This happens before the exec, so a relative program path is resolved from the new directory.
  if (rc == 0 && opts.cwd) rc = posix_spawn_file_actions_addchdir_np(fa, opts.cwd->c_str());
  if (rc != 0) return std::unexpected(error_text(rc));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attr, &none);   // runtime threads may block signals
  posix_spawnattr_setsigdefault(&setup.attr, &all);  // and ignore SIGPIPE
  // A new session wins when both options are set, as setsid already makes the child leader of its
  // own group.
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 stands for the child's own pid.
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> arg_store;
  arg_store.reserve(opts.args.size() + 1);
  arg_store.push_back(opts.program);
  for (const auto& a : opts.args) arg_store.push_back(a);
  // The pointers are taken only once arg_store is complete: short strings keep their characters
  // inside the string object, so a later reallocation would leave argv dangling.
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  std::vector<char*> envp;
  char** env = environ;
  // An engaged but empty list gives the child an empty environment, unlike an absent one, which
  // passes ours on.
  if (opts.env) {
    env_store = *opts.env;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  rc = opts.search_path ? ::posix_spawnp(&pid, opts.program.c_str(), fa, &setup.attr, argv.data(), env)
                        : ::posix_spawn(&pid, opts.program.c_str(), fa, &setup.attr, argv.data(), env);
  // The error is the return value, not errno, and it also covers a chdir or exec that failed in
  // the child.
  if (rc != 0) return std::unexpected(error_text(rc));

  Child child;
  child.pid_ = pid;
  child.pidfd_ = Fd(open_pidfd(pid));
  child.out_ = std::move(out_r);
  child.err_ = std::move(err_r);
  child.leads_group_ = opts.new_process_group || opts.new_session;
  return child;
}

std::expected<Output, std::string> run(SpawnOptions opts, std::size_t max_bytes,
                                       std::optional<std::chrono::milliseconds> timeout) {
  opts.capture_stdout = true;
  opts.capture_stderr = true;
  auto spawned = spawn(opts);
  if (!spawned) return std::unexpected(spawned.error());
  Child& child = *spawned;
  Output result;

  struct Stream {
    Fd* fd;
    std::string* text;
  };
  Stream streams[2] = {{&child.stdout_fd(), &result.out}, {&child.stderr_fd(), &result.err}};
  // A fixed point in time, so that interrupted polls and steady output do not prolong the timeout.
  auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout) : std::nullopt;
  bool timed_out = false;
  char buf[16384];
  for (;;) {
    pollfd fds[2];
    int n = 0;
    Stream* which[2];
    for (auto& s : streams) {
      if (*s.fd) {
        fds[n] = {s.fd->get(), POLLIN, 0};
        which[n++] = &s;
      }
    }
    // The loop ends when both pipes are closed, not when the child exits, so output still buffered
    // after its exit is read as well.
    if (n == 0) break;
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      // The cast to milliseconds rounds down, so one is added to avoid waking early: 2.7 ms left
      // becomes 2 and waits 3. The upper bound keeps the value within int; a poll that ends there
      // just goes round again.
      wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      child.kill(SIGKILL, true);
      child.wait();
      return std::unexpected(error_text(e));
    }
    for (int i = 0; i < n; ++i) {
      // A hangup can arrive with data still in the pipe, so it leads to a read too, and only a
      // read of zero or an error closes the stream.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        *which[i]->fd = Fd();  // end of stream (or an error: nothing more to read)
        continue;
      }
      // With max_bytes 1000 and 900 bytes held, a read of 300 appends 100; later reads append
      // nothing.
      std::string& text = *which[i]->text;
      if (text.size() < max_bytes)  // past the cut the rest is drained and dropped
        text.append(buf, std::min(static_cast<std::size_t>(got), max_bytes - text.size()));
    }
  }
  if (timed_out) {
    child.kill(SIGKILL, true);
    // Stop reading: a grandchild may hold the pipes open long after.
    child.stdout_fd() = Fd();
    child.stderr_fd() = Fd();
    child.wait();
    // Set regardless of what wait() returned, so a timeout looks the same even if the child ended
    // just before the kill.
    result.status = ExitStatus{std::nullopt, SIGKILL};
    return result;
  }
  result.status = child.wait();
  return result;
}

}  // namespace tarvell::process
