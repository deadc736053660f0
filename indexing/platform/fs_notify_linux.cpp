// inotify backend. Read and open events (IN_ACCESS, IN_OPEN,
// IN_CLOSE_NOWRITE) are never subscribed: a plugin reload reads every plugin
// file, and its own reads would trigger the next reload.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "indexing/platform/fs_notify.h"

namespace tarvell::indexing::platform {

namespace {

namespace fs = std::filesystem;
// Log target passed with the watch-limit warning.
constexpr std::string_view kTarget = "tarvell_indexing::watcher";
// IN_EXCL_UNLINK keeps a file that was unlinked but is still open from sending further events
// through its folder's watch.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK;

// Takes the error number as an argument because a later system call could overwrite errno. For
// ENOENT it gives "No such file or directory (os error 2)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Two threads meet here: callers add watches through watch_recursive, while run and dispatch work
// on thread_ and add watches for new folders. Both go through add_watch, so paths_ is touched only
// under mu_. The handler is called without that lock, so it may call watch_recursive itself.
class InotifyNotifier : public FsNotifier {
 public:
  InotifyNotifier(int fd, int stop_fd, FsHandler handler) : fd_(fd), stop_fd_(stop_fd), handler_(std::move(handler)) {}

  // Kept out of the constructor because thread_ is declared before mu_ and paths_: a thread
  // started while members are initialised could use them before they exist.
  void start() { thread_ = std::thread([this] { run(); }); }

  // The handler must not destroy the notifier, since the thread would then have to join itself.
  ~InotifyNotifier() override {
    std::uint64_t one = 1;
    // Makes stop_fd_ readable, which wakes the poll in run. The join must come before the closes,
    // or the thread could poll a closed descriptor.
    [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(stop_fd_);
  }

  std::expected<void, std::string> watch_recursive(const fs::path& path) override {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    // No extra flags here, so the root may be a file or a symbolic link to a folder. Folders found
    // below it are added with stricter flags.
    if (auto r = add_watch(path, 0); !r) return r;
    // The folder is watched before it is listed, so a subfolder made in between still raises an
    // event.
    if (fs::is_directory(st)) add_subtree(path);
    return {};
  }

 private:
  std::expected<void, std::string> add_watch(const fs::path& dir, std::uint32_t extra) {
    // inotify returns the same descriptor for an inode already watched. Adding a renamed folder
    // again therefore replaces its old path in paths_.
    int wd = ::inotify_add_watch(fd_, dir.c_str(), kMask | extra);
    if (wd < 0) {
      // errno is saved first because logging may change it.
      const int err = errno;
      if (err == ENOSPC) warn_limit_once();
      return std::unexpected(os_error(err));
    }
    std::lock_guard lock(mu_);
    paths_[wd] = dir;
    return {};
  }

  // Every folder below `dir`, symbolic links not followed.
  void add_subtree(const fs::path& dir) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // symlink_status looks at the link itself, so a link to a folder is skipped. A failed lookup
      // gives a type that is not a directory and is skipped as well.
      if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
      (void)add_watch(it->path(), IN_ONLYDIR | IN_DONT_FOLLOW);
    }
  }

  void warn_limit_once() {
    // exchange returns the previous value, so just one caller gets past this line even when both
    // threads reach the limit together.
    if (limit_warned_.exchange(true)) return;
    log::warn(kTarget, "inotify watch limit reached; some folders are not watched",
              {{"limit", "fs.inotify.max_user_watches"}});
  }

  void run() {
    pthread_setname_np(pthread_self(), "tv-fs-notify");
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        handler_(std::unexpected(os_error(errno)));
        return;
      }
      // The stop signal is tested before reading, so pending events are dropped at shutdown.
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        handler_(std::unexpected(os_error(errno)));
        return;
      }
      // Records vary in length. With a 16-byte header and ev.len of 16 for "a.txt" plus padding,
      // the next record starts 32 bytes on.
      for (ssize_t pos = 0; pos + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + pos, sizeof ev);
        const std::size_t total = sizeof(inotify_event) + ev.len;
        if (pos + static_cast<ssize_t>(total) > n) break;
        std::string name(buf + pos + sizeof(inotify_event), ev.len);
        // The kernel pads names with NULs; cutting at the first one keeps them out of the path.
        name.resize(std::strlen(name.c_str()));
        pos += static_cast<ssize_t>(total);
        dispatch(ev, name);
      }
    }
  }

  void dispatch(const inotify_event& ev, const std::string& name) {
    // Handled before the lookup because an overflow event carries descriptor -1, which has no
    // entry in paths_.
    if (ev.mask & IN_Q_OVERFLOW) {
      FsEvent e;
      e.kind = EventKind::Other;
      e.need_rescan = true;
      handler_(std::move(e));
      return;
    }
    fs::path base;
    {
      // The lock ends with this block: add_watch below takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) return;
      base = it->second;
      // The kernel has dropped this watch, so its entry must go too.
      if (ev.mask & IN_IGNORED) {
        paths_.erase(it);
        return;
      }
    }
    // An event about the watched item itself has no name and reports the stored path.
    const fs::path path = name.empty() ? base : base / name;
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      // A new or moved-in folder may already have subfolders, whose creation raised no event here,
      // so its tree is walked as well.
      if (add_watch(path, IN_ONLYDIR | IN_DONT_FOLLOW)) add_subtree(path);
    }
    FsEvent e;
    e.paths.push_back(path);
    // Deleting a watched subfolder can report Remove twice, from its parent's watch and from its
    // own. A rename inside the tree likewise arrives as separate Name events for the old and the
    // new path.
    if (ev.mask & IN_CREATE) {
      e.kind = EventKind::Create;
    } else if (ev.mask & (IN_DELETE | IN_DELETE_SELF)) {
      e.kind = EventKind::Remove;
    } else if (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) {
      e.kind = EventKind::Modify;
      e.modify = ModifyKind::Name;
    } else if (ev.mask & IN_MODIFY) {
      e.kind = EventKind::Modify;
      e.modify = ModifyKind::Data;
    } else if (ev.mask & IN_ATTRIB) {
      e.kind = EventKind::Modify;
      e.modify = ModifyKind::Metadata;
    } else if (ev.mask & IN_CLOSE_WRITE) {
      e.kind = EventKind::Access;
    } else {
      return;
    }
    handler_(std::move(e));
  }

  int fd_;
  int stop_fd_;
  FsHandler handler_;
  std::thread thread_;
  std::mutex mu_;
  std::unordered_map<int, fs::path> paths_;
  std::atomic<bool> limit_warned_{false};
};

}  // namespace

std::expected<std::unique_ptr<FsNotifier>, std::string> make_fs_notifier(FsHandler handler) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  auto n = std::make_unique<InotifyNotifier>(fd, stop, std::move(handler));
  try {
    n->start();
  } catch (const std::system_error& e) {
    // Returning destroys n, whose destructor closes both descriptors and skips the join, as no
    // thread was started.
    return std::unexpected(std::string(e.what()));
  }
  return n;
}

}  // namespace tarvell::indexing::platform
