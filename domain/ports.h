#pragma once
// The interfaces through which the parts reach each other. Implementations are
// shared (std::shared_ptr) between threads and guard their own state.
// Asynchronous operations take their arguments by value and run on the async
// runtime; synchronous ones return at once.
#include "async/cancellation.h"
#include "async/channel.h"
#include "domain/error.h"
#include "domain/records.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvell::domain {

// The bounded batch queue of one query.
using BatchSender = async::Sender<ResultBatch>;
using BatchReceiver = async::Receiver<ResultBatch>;

// One source of result rows.
class ResultSource {
 public:
  virtual ~ResultSource() = default;
  // "apps", "files", "recents", "updates", "plugins", "plugin-launcher",
  // "commands", "targets", "agent".
  virtual std::string_view id() const = 0;
  // Sends at most one batch (the plugin source one per plugin). Checks the
  // token when it starts and after slow steps; sends nothing once it is set.
  // Every await inside must end promptly when the operation is cancelled.
  virtual asio::awaitable<void> query(SearchQuery query, async::CancellationToken cancel,
                                      BatchSender sender) = 0;
};

class ApplicationRepository {
 public:
  virtual ~ApplicationRepository() = default;
  virtual asio::awaitable<std::expected<void, DomainError>> upsert(Application app) = 0;
  // All or none are written.
  virtual asio::awaitable<std::expected<void, DomainError>> upsert_all(
      std::vector<Application> apps) = 0;
  // `delete` in the port's own terms.
  virtual asio::awaitable<std::expected<void, DomainError>> remove(AppId id) = 0;
  virtual asio::awaitable<std::expected<std::vector<Application>, DomainError>> all() = 0;
};

class FileIndex {
 public:
  virtual ~FileIndex() = default;
  // Afterwards the index holds exactly the files at `paths`.
  virtual asio::awaitable<std::expected<void, DomainError>> replace_all(FilePaths paths) = 0;
  // Up to `limit` File rows, best first; empty for an empty query text or a
  // cancelled token.
  virtual asio::awaitable<std::expected<std::vector<RankedResult>, DomainError>> search(
      SearchQuery query, std::size_t limit, async::CancellationToken cancel) = 0;
};

class FrecencyStore {
 public:
  virtual ~FrecencyStore() = default;
  // Counts one launch now.
  virtual asio::awaitable<std::expected<void, DomainError>> record(UsageKind kind,
                                                                    std::string key) = 0;
  // In [0, 1]; 0 for a key never launched.
  virtual asio::awaitable<std::expected<float, DomainError>> boost(UsageKind kind,
                                                                   std::string key) = 0;
  // Most launches first, then most recent; `kind` absent means every kind.
  virtual asio::awaitable<std::expected<std::vector<UsageEntry>, DomainError>> top(
      std::optional<UsageKind> kind, std::size_t limit) = 0;
};

// Each plugin's durable key/value store. Synchronous: runs on the calling
// plugin worker thread.
class PluginStateStore {
 public:
  virtual ~PluginStateStore() = default;
  virtual std::expected<std::optional<std::string>, DomainError> get(std::string_view plugin,
                                                                     std::string_view key) = 0;
  virtual std::expected<void, DomainError> set(std::string_view plugin, std::string_view key,
                                               std::string_view value) = 0;
  // Removing an unset key is no error.
  virtual std::expected<void, DomainError> remove(std::string_view plugin,
                                                  std::string_view key) = 0;
};

class PluginCallHistory {
 public:
  virtual ~PluginCallHistory() = default;
  // Keeps the newest `keep` entries of that plugin.
  virtual asio::awaitable<std::expected<void, DomainError>> record(std::string plugin,
                                                                    std::string query,
                                                                    std::size_t keep) = 0;
  // Newest first.
  virtual asio::awaitable<std::expected<std::vector<std::string>, DomainError>> recent(
      std::string plugin, std::size_t limit) = 0;
};

class ApplicationScanner {
 public:
  virtual ~ApplicationScanner() = default;
  virtual asio::awaitable<std::expected<std::vector<Application>, DomainError>> scan() = 0;
};

// Synchronous.
class IconProvider {
 public:
  virtual ~IconProvider() = default;
  // A PNG that shows the path's icon, or nothing when none can be made.
  virtual std::optional<std::filesystem::path> icon_for_path(const std::filesystem::path& path) = 0;
};

class AppLauncher {
 public:
  virtual ~AppLauncher() = default;
  // NotFound when the path does not exist.
  virtual asio::awaitable<std::expected<void, DomainError>> open_path(
      std::filesystem::path path) = 0;
  virtual asio::awaitable<std::expected<void, DomainError>> reveal_path(
      std::filesystem::path path) = 0;
};

namespace activation {
struct None { bool operator==(const None&) const = default; };
struct Bool { bool value = false; bool operator==(const Bool&) const = default; };
struct Paths { std::vector<std::string> paths{}; bool operator==(const Paths&) const = default; };
struct Text { std::string text{}; bool operator==(const Text&) const = default; };
}  // namespace activation

// What PluginHost::activate hands to a plugin callback: None, Bool, Paths, Text.
using ActivationArg = std::variant<activation::None, activation::Bool, activation::Paths,
                                   activation::Text>;

// What the UI asks of the plugins. Synchronous: the plugin's work runs later
// on its worker thread.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  virtual void activate(std::string_view plugin, std::string_view callback,
                        ActivationArg arg) = 0;
  virtual void run_command(std::string_view plugin, std::string_view command) = 0;
  virtual void open_target(std::string_view plugin, std::string_view target) = 0;
  virtual std::optional<std::uint64_t> refresh_ms(std::string_view plugin) = 0;
  // Sorted.
  virtual std::vector<MenuCommand> menu_commands() = 0;
  virtual bool is_pinned(std::string_view plugin, std::string_view query) = 0;
  virtual void toggle_pin(std::string_view plugin, std::string_view query) = 0;
  // Recorded in the background.
  virtual void record_call(std::string_view plugin, std::string_view query) = 0;
};

}  // namespace tarvell::domain
