#pragma once
// File-system change notification: events as the watcher delivers them, and
// a platform notifier that watches paths recursively (inotify on Linux).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvell::indexing::platform {

enum class EventKind { Any, Access, Create, Modify, Remove, Other };
enum class ModifyKind { Any, Data, Metadata, Name, Other };

struct FsEvent {
  EventKind kind = EventKind::Any;
  ModifyKind modify = ModifyKind::Any;  // only for EventKind::Modify
  std::vector<std::filesystem::path> paths;
  bool need_rescan = false;  // the platform lost events; rescan the whole tree
};

// Called on the notifier's own thread, for every event or run-time error.
using FsHandler = std::function<void(std::expected<FsEvent, std::string>)>;

class FsNotifier {
 public:
  virtual ~FsNotifier() = default;  // stops the thread; no handler call after it returns
  // Watches `path` and, when it is a folder, every folder below it; folders
  // created later are added as they appear. Errors are display texts.
  virtual std::expected<void, std::string> watch_recursive(const std::filesystem::path& path) = 0;
};

std::expected<std::unique_ptr<FsNotifier>, std::string> make_fs_notifier(FsHandler handler);

}  // namespace tarvell::indexing::platform
