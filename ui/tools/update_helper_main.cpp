// tarvell-update-helper: installs a staged update once tarvell has ended.
//
//   tarvell-update-helper <pid> <bundle> <staged bundle> <executable name>
//
// Waits (at most 60 s) for process <pid> to end, so that the new process
// finds the instance lock free; then swaps <bundle> and <staged bundle> in
// one atomic exchange, removes the old bundle and its staging folder, and
// starts <bundle>/Contents/MacOS/<executable name> in a session of its own.
// If the process does not end in time nothing is changed. Exit status 0 when
// the new program started, 1 when the update was not installed, 2 for a
// wrong command line.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/process.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWaitMs = 60'000;

void say(const std::string& message) { std::fprintf(stderr, "tarvell-update-helper: %s\n", message.c_str()); }

// True once the process has ended (or never existed).
bool wait_for_exit(pid_t pid) {
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno == ESRCH;
  pollfd p{static_cast<int>(fd), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, kWaitMs);  // a restarted wait may last longer; it still ends
  } while (r < 0 && errno == EINTR);
  ::close(static_cast<int>(fd));
  return r > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: tarvell-update-helper <pid> <bundle> <staged bundle> <executable name>\n", stderr);
    return 2;
  }
  const std::string_view pid_text = argv[1];
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  const fs::path bundle = argv[2];
  const fs::path staged = argv[3];
  const std::string_view name = argv[4];
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0 || !bundle.is_absolute() ||
      !staged.is_absolute() || name.empty() || name == "." || name == ".." ||
      name.find('/') != std::string_view::npos) {
    std::fputs("tarvell-update-helper: bad arguments\n", stderr);
    return 2;
  }

  if (!wait_for_exit(pid)) {
    say("tarvell did not end in time; the update is left as it was");
    return 1;
  }
  if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0) {
    say("cannot swap in the update: " + std::system_category().message(errno));
    return 1;
  }
  // The old bundle now sits where the staged one was.
  std::error_code rm;
  fs::remove_all(staged, rm);
  if (rm) say("cannot remove the old bundle: " + rm.message());
  fs::remove(staged.parent_path(), rm);  // the staging folder, once empty

  tarvell::process::SpawnOptions opts;
  opts.program = (bundle / "Contents" / "MacOS" / std::string(name)).string();
  opts.new_session = true;
  auto child = tarvell::process::spawn(opts);
  if (!child) {
    say("cannot start " + opts.program + ": " + child.error());
    return 1;
  }
  return 0;
}
