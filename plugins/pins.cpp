// The registry's pins, home queries, call history and plugin key bindings.
#include "base/log.h"
#include "base/text.h"
#include "plugins/config_io.h"
#include "plugins/registry.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace tarvell::plugins {

namespace {

// Keeps the first position of a repeated text. An empty text is a real entry: it stands for a pin
// without a query.
void append_once(std::vector<std::string>& out, std::string_view text) {
  if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
}

// The entry is trimmed by split, but the other two arguments are compared as given, so the caller
// has to trim the query first.
bool entry_matches(std::string_view entry, std::string_view plugin, std::string_view trimmed_query) {
  PinEntry pin = PinEntry::split(entry);
  return pin.name == plugin && pin.query == trimmed_query;
}

// Parameters are taken by value because the detached task outlives the call that starts it. The
// try block sits inside the loop so that a failure for one plugin does not keep the next from
// loading.
asio::awaitable<void> load_history(std::vector<std::pair<std::string, std::size_t>> wanted,
                                   std::shared_ptr<domain::PluginCallHistory> history,
                                   std::weak_ptr<PluginRegistry> weak) {
  for (auto& [name, keep] : wanted) {
    try {
      auto recent = co_await history->recent(name, keep);
      if (!recent) {
        log::warn(kRegistryLog, "call history load failed", {{"plugin", name}, {"error", recent.error().message()}});
        continue;
      }
      // The registry is locked only after the wait, so a pending load does not keep it alive; if
      // it is gone, the result is dropped.
      if (auto registry = weak.lock()) registry->set_history(name, std::move(*recent));
    } catch (const std::exception& e) {
      log::warn(kRegistryLog, "call history load failed", {{"plugin", name}, {"error", e.what()}});
    }
  }
}

// Reads the list back after recording instead of editing the copy in memory, so order, duplicates
// and length are those the history itself reports. If either step fails, the home queries stay as
// they were.
asio::awaitable<void> record_and_reload(std::string plugin, std::string query,
                                        std::shared_ptr<domain::PluginCallHistory> history,
                                        std::weak_ptr<PluginRegistry> weak, std::size_t keep) {
  try {
    auto recorded = co_await history->record(plugin, query, keep);
    if (!recorded) {
      log::warn(kRegistryLog, "call history record failed", {{"plugin", plugin}, {"error", recorded.error().message()}});
      co_return;
    }
    auto recent = co_await history->recent(plugin, keep);
    if (!recent) {
      log::warn(kRegistryLog, "call history reload failed", {{"plugin", plugin}, {"error", recent.error().message()}});
      co_return;
    }
    if (auto registry = weak.lock()) registry->set_history(plugin, std::move(*recent));
  } catch (const std::exception& e) {
    log::warn(kRegistryLog, "call history record failed", {{"plugin", plugin}, {"error", e.what()}});
  }
}

}  // namespace

PinEntry PinEntry::split(std::string_view entry) {
  std::size_t colon = entry.find(':');
  if (colon == std::string_view::npos) return PinEntry{text::trim(entry), {}};
  return PinEntry{text::trim(entry.substr(0, colon)), text::trim(entry.substr(colon + 1))};
}

// Takes the entries as given, including those that name no loaded plugin: these are logged but
// stay pinned.
void PluginRegistry::set_pinned(std::vector<std::string> entries) {
  {
    // The lock must end with this block, since restamp_home takes the same mutex again through
    // home_queries_for and would otherwise deadlock. Assigning a copy leaves entries usable for
    // the warnings below.
    std::unique_lock lock(pinned_mutex_);
    pinned_ = entries;
  }
  restamp_home();
  View view = plugins();
  for (const std::string& entry : entries) {
    PinEntry pin = PinEntry::split(entry);
    if (view.find(pin.name) == nullptr) {
      log::warn(kRegistryLog, "[home] pinned names a plugin that isn't loaded", {{"plugin", pin.name}});
    }
  }
}

std::vector<std::string> PluginRegistry::pinned() const {
  std::shared_lock lock(pinned_mutex_);
  return pinned_;
}

bool PluginRegistry::is_pinned(std::string_view plugin, std::string_view query) {
  std::string_view q = text::trim(query);
  std::shared_lock lock(pinned_mutex_);
  return std::any_of(pinned_.begin(), pinned_.end(),
                     [&](const std::string& entry) { return entry_matches(entry, plugin, q); });
}

// Changes a copy, writes it to the config file and only then makes it current, so a failed write
// leaves the pins in memory untouched.
void PluginRegistry::toggle_pin(std::string_view plugin, std::string_view query) {
  std::string_view q = text::trim(query);
  std::string added = q.empty() ? std::string(plugin) : fmt::format("{}:{}", plugin, q);
  std::vector<std::string> next = pinned();
  // Every matching entry goes at once, for example both "currency:1 usd" and "currency : 1 usd".
  // An end iterator means that nothing matched and the pin is to be added.
  auto removed = std::remove_if(next.begin(), next.end(),
                                [&](const std::string& entry) { return entry_matches(entry, plugin, q); });
  if (removed == next.end()) {
    next.push_back(std::move(added));
  } else {
    next.erase(removed, next.end());
  }
  auto written = config_set_string_list(env_.config_path, "home", "pinned", next);
  if (!written) {
    log::warn(kRegistryLog, "could not write [home] pinned", {{"plugin", plugin}, {"error", written.error().message}});
    alerts_.send(domain::PluginAlert::error(std::string(plugin),
                                            fmt::format("could not update pins: {}", written.error().message)));
    return;
  }
  set_pinned(std::move(next));
}

// Pins come first in their order, then recent calls not yet listed: pins "a" and "b" with recent
// calls "c" and "a" give "a", "b", "c". The two mutexes are held one after the other, never
// together.
std::vector<std::string> PluginRegistry::home_queries_for(std::string_view plugin) const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(pinned_mutex_);
    for (const std::string& entry : pinned_) {
      PinEntry pin = PinEntry::split(entry);
      if (pin.name == plugin) append_once(out, pin.query);
    }
  }
  std::shared_lock lock(recent_mutex_);
  if (auto it = recent_calls_.find(std::string(plugin)); it != recent_calls_.end()) {
    for (const std::string& q : it->second) append_once(out, q);
  }
  return out;
}

// Recomputes the list of every loaded plugin and replaces it whole. Must be called with neither
// pinned_mutex_ nor recent_mutex_ held.
void PluginRegistry::restamp_home() {
  View view = plugins();
  for (const auto& p : view) p->worker.home_queries()->replace(home_queries_for(p->name()));
}

void PluginRegistry::set_history(std::string_view plugin, std::vector<std::string> recent) {
  {
    std::unique_lock lock(recent_mutex_);
    recent_calls_.insert_or_assign(std::string(plugin), std::move(recent));
  }
  restamp_home();
}

// An unknown plugin and one that keeps no history both give 0, which record_call takes as nothing
// to record.
std::size_t PluginRegistry::history_size(std::string_view plugin) const {
  View view = plugins();
  const LoadedPlugin* found = view.find(plugin);
  return found == nullptr ? 0 : found->history;
}

// Takes the shared pointer to derive the weak one that the tasks carry. Storing a strong reference
// in the registry's own member would form a cycle and keep it alive for good.
void PluginRegistry::attach_history(const std::shared_ptr<PluginRegistry>& registry,
                                    std::shared_ptr<domain::PluginCallHistory> history,
                                    asio::any_io_executor executor) {
  std::weak_ptr<PluginRegistry> weak = registry;
  {
    std::unique_lock lock(registry->history_mutex_);
    // Copies are stored here because history and weak are moved into the load below.
    registry->call_history_ = Attached{history, weak, executor};
  }
  std::vector<std::pair<std::string, std::size_t>> wanted;
  {
    View view = registry->plugins();
    for (const auto& p : view) {
      if (p->history > 0) wanted.emplace_back(p->name(), p->history);
    }
  }
  asio::co_spawn(executor, load_history(std::move(wanted), std::move(history), std::move(weak)), asio::detached);
}

// Returns without waiting for the history. Calls with a blank query, for a plugin without history
// or before attach_history are dropped silently.
void PluginRegistry::record_call(std::string_view plugin, std::string_view query) {
  std::size_t keep = history_size(plugin);
  std::string_view q = text::trim(query);
  if (keep == 0 || q.empty()) return;
  std::optional<Attached> attached;
  {
    std::shared_lock lock(history_mutex_);
    // Copied out so that the task is started without holding the lock.
    attached = call_history_;
  }
  if (!attached) return;
  asio::co_spawn(attached->executor,
                 record_and_reload(std::string(plugin), std::string(q), attached->history, attached->registry, keep),
                 asio::detached);
}

// Sorted by the first text and then the second, so the result does not depend on plugin order.
// Equal keys from different plugins all stay in.
std::vector<TextPair> PluginRegistry::default_bindings() const {
  std::vector<TextPair> out;
  {
    View view = plugins();
    for (const auto& p : view) out.insert(out.end(), p->bindings.begin(), p->bindings.end());
  }
  std::stable_sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvell::plugins
