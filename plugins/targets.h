#pragma once
// The worker-side halves of a plugin's search targets and commands.
#include "domain/records.h"
#include "plugins/worker_context.h"

#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarvell::plugins {

struct TargetEntry {
  std::string id;
  std::string title;
  std::string subtitle;
  std::string title_lower;
  std::string keywords_lower;
  std::optional<domain::Icon> icon;
  bool operator==(const TargetEntry&) const = default;
};

inline constexpr std::size_t kTargetCap = 256;
inline constexpr std::size_t kTargetTextLimit = 1024;

// A list shared between the worker (writer) and the readers behind a
// read-write lock.
template <class T>
struct SharedList {
  mutable std::shared_mutex mutex;
  std::vector<T> items;

  std::vector<T> snapshot() const {
    std::shared_lock lock(mutex);
    return items;
  }
  void replace(std::vector<T> next) {
    std::unique_lock lock(mutex);
    items.swap(next);
  }
};

using TargetList = SharedList<TargetEntry>;
using HomeQueries = SharedList<std::string>;

namespace worker {

// t[key] as text: a string unchanged, a number as its Lua text; absent for
// other values, failed reads, more than 1,024 bytes or invalid UTF-8.
std::optional<std::string> target_text(Context& ctx, int table, const char* key);

// Fills `targets` once from tarvell.targets.entries() (at most 256).
void harvest_targets(Context& ctx, TargetList& targets);
void open_target(Context& ctx, std::string_view id);
void run_command(Context& ctx, std::string_view name);

}  // namespace worker
}  // namespace tarvell::plugins
