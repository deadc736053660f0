/*
 * Turns the repository's application list into an immutable snapshot and shares it between
 * coroutines. The index function prepares each application's search texts, and the Snapshot
 * constructor then packs texts and lower-cased names into flat arrays addressed by offsets. A get
 * serves the stored snapshot without touching load_lock_ and loads one only when none is stored.
 * Whoever reads the repository holds load_lock_ throughout, but snapshot_lock_ only for the swap,
 * so a slow refresh does not hold up readers of the old snapshot.
 */
#include "search/app_cache.h"

#include "base/text.h"

#include <utility>

namespace tarvell::search {

Haystack Haystack::create(std::string_view text) {
  Haystack h;
  h.mask = fuzzy::haystack_mask(text);
  h.text = fuzzy::Text(text);
  return h;
}

namespace app_cache {

std::optional<std::string> file_stem(const std::filesystem::path& path) {
  // The last non-empty component: a trailing separator does not hide the name.
  std::optional<std::filesystem::path> last;
  for (const auto& part : path) {
    if (!part.empty()) last = part;
  }
  if (!last || last->has_root_directory() || last->has_root_name() || *last == ".") {
    return std::nullopt;
  }
  const std::string name = last->string();
  std::string stem = name;
  // For ".." the last dot is at 1 and the cut would leave ".", so that name is kept whole. A dot
  // at 0 starts no extension, and "b.c.app" loses only ".app".
  if (name != "..") {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  }
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

SnapshotHandle index(const std::vector<domain::Application>& apps) {
  std::vector<SearchableApp> list;
  list.reserve(apps.size());
  for (const domain::Application& app : apps) {
    SearchableApp entry;
    entry.app = app;
    entry.lower_name = text::to_lower(app.display_name);
    entry.haystacks.push_back(Haystack::create(app.display_name));
    if (app.bundle_id) entry.haystacks.push_back(Haystack::create(*app.bundle_id));
    if (auto stem = file_stem(app.path); stem && *stem != app.display_name) {
      entry.haystacks.push_back(Haystack::create(*stem));
    }
    list.push_back(std::move(entry));
  }
  return std::make_shared<const Snapshot>(std::move(list));
}

}  // namespace app_cache

Snapshot::Snapshot(std::vector<SearchableApp> apps) : apps_(std::move(apps)) {
  std::size_t texts = 0;
  for (const SearchableApp& a : apps_) texts += a.haystacks.size();
  corpus_.reserve(texts, texts * 24);
  first_.reserve(apps_.size() + 1);
  name_at_.reserve(apps_.size() + 1);
  name_chars_.reserve(apps_.size());
  for (const SearchableApp& a : apps_) {
    first_.push_back(static_cast<std::uint32_t>(corpus_.size()));
    for (const Haystack& h : a.haystacks) corpus_.add(h.text);
    name_at_.push_back(names_.size());
    names_ += a.lower_name;
    name_chars_.push_back(static_cast<std::uint32_t>(text::count_chars(a.lower_name)));
  }
  // A closing offset lets the end of application i be read as entry i + 1, for the last one too:
  // haystack counts 1 and 2 give {0, 1, 3}.
  first_.push_back(static_cast<std::uint32_t>(corpus_.size()));
  name_at_.push_back(names_.size());
}

asio::awaitable<std::optional<SnapshotHandle>> AppCache::current() {
  auto guard = co_await snapshot_lock_.read();
  co_return snapshot_;
}

asio::awaitable<void> AppCache::store(SnapshotHandle snapshot) {
  auto guard = co_await snapshot_lock_.write();
  snapshot_ = std::move(snapshot);
}

asio::awaitable<std::expected<SnapshotHandle, domain::DomainError>> AppCache::get() {
  if (auto ready = co_await current()) co_return std::move(*ready);
  auto loading = co_await load_lock_.lock();
  // Someone else may have loaded it while we waited.
  if (auto ready = co_await current()) co_return std::move(*ready);
  auto apps = co_await repository_->all();
  // Nothing is stored on failure, so the next get reads the repository again.
  if (!apps) co_return std::unexpected(apps.error());
  SnapshotHandle snapshot = app_cache::index(*apps);
  co_await store(snapshot);
  co_return snapshot;
}

asio::awaitable<std::expected<void, domain::DomainError>> AppCache::refresh() {
  // Reading under the lock keeps an older, slower read from overwriting the result of a newer one.
  auto loading = co_await load_lock_.lock();
  auto apps = co_await repository_->all();
  if (!apps) co_return std::unexpected(apps.error());
  co_await store(app_cache::index(*apps));
  co_return std::expected<void, domain::DomainError>{};
}

}  // namespace tarvell::search
