#pragma once
// The installed applications in the form the application source searches:
// one shared, read-only snapshot, loaded lazily from the repository and
// replaced whenever the application index changes. Loads and refreshes run
// one at a time, so a burst of first queries reads the repository once.
#include "async/mutex.h"
#include "domain/error.h"
#include "domain/ports.h"
#include "domain/records.h"
#include "search/fuzzy.h"

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::search {

// One text the matcher searches, prepared once per snapshot.
struct Haystack {
  fuzzy::Text text;
  // ASCII letters and digits of the text; all ones when it holds any
  // non-ASCII character.
  std::uint64_t mask = 0;

  // `Haystack::new`.
  static Haystack create(std::string_view text);
};

struct SearchableApp {
  domain::Application app;
  std::string lower_name;  // display name, lower-cased
  // Display name; bundle id when there is one; the bundle's file stem when it
  // can be read and differs from the display name.
  std::vector<Haystack> haystacks;
};

// The applications in repository order, never changed once built. Beside the
// list it keeps what scoring reads for every application packed side by side
// (haystack masks and texts, lower-cased names and their lengths), so a scan
// over all of them reads memory front to back.
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::vector<SearchableApp> apps);

  std::size_t size() const { return apps_.size(); }
  bool empty() const { return apps_.empty(); }
  const SearchableApp& operator[](std::size_t i) const { return apps_[i]; }
  std::vector<SearchableApp>::const_iterator begin() const { return apps_.begin(); }
  std::vector<SearchableApp>::const_iterator end() const { return apps_.end(); }

  // Application i's haystacks are corpus entries [first, last).
  const fuzzy::Corpus& corpus() const { return corpus_; }
  std::uint32_t first_haystack(std::size_t i) const { return first_[i]; }
  std::uint32_t last_haystack(std::size_t i) const { return first_[i + 1]; }
  std::string_view lower_name(std::size_t i) const {
    return std::string_view(names_).substr(name_at_[i], name_at_[i + 1] - name_at_[i]);
  }
  std::size_t lower_name_chars(std::size_t i) const { return name_chars_[i]; }

 private:
  std::vector<SearchableApp> apps_;
  fuzzy::Corpus corpus_;
  std::vector<std::uint32_t> first_;
  std::string names_;
  std::vector<std::size_t> name_at_;
  std::vector<std::uint32_t> name_chars_;
};

using SnapshotHandle = std::shared_ptr<const Snapshot>;

namespace app_cache {
// Builds a snapshot, keeping the order of `apps`.
SnapshotHandle index(const std::vector<domain::Application>& apps);
// The file stem of the path's last component; nothing when that is not a
// name or not valid UTF-8.
std::optional<std::string> file_stem(const std::filesystem::path& path);
}  // namespace app_cache

class AppCache {
 public:
  explicit AppCache(std::shared_ptr<domain::ApplicationRepository> repository)
      : repository_(std::move(repository)) {}

  // The current snapshot, loaded first when there is none yet.
  asio::awaitable<std::expected<SnapshotHandle, domain::DomainError>> get();
  // Reads every application and replaces the snapshot; on failure the
  // previous snapshot stays.
  asio::awaitable<std::expected<void, domain::DomainError>> refresh();

 private:
  asio::awaitable<std::optional<SnapshotHandle>> current();
  asio::awaitable<void> store(SnapshotHandle snapshot);

  std::shared_ptr<domain::ApplicationRepository> repository_;
  async::AsyncMutex load_lock_;
  async::AsyncRwLock snapshot_lock_;
  std::optional<SnapshotHandle> snapshot_;  // guarded by snapshot_lock_
};

}  // namespace tarvell::search
