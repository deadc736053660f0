/*
 * Keeps the last told reason for each path in one locked map and lets a warning through only when
 * that reason is new. Both tell_drop forms ask first_told before they log; forget_drop erases the
 * entry, so the next problem counts as new.
 */
#include "base/drop_notice.h"

#include "base/log.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvell {

namespace {

struct Told {
  std::mutex mu;
  std::unordered_map<std::string, std::string> reason_by_path;
};

Told& told() {
  static Told* t = new Told;  // never destroyed: detached threads may still ask at exit
  return *t;
}

}  // namespace

bool first_told(const std::filesystem::path& path, std::string_view reason) {
  Told& t = told();
  std::lock_guard lock(t.mu);
  // try_emplace leaves an existing reason as it was, for the comparison below.
  auto [it, inserted] = t.reason_by_path.try_emplace(path.string(), reason);
  if (inserted) return true;
  if (it->second == reason) return false;
  it->second = reason;
  return true;
}

bool tell_drop(std::string_view target, std::string_view message, const std::filesystem::path& path,
               std::string_view reason) {
  // The reason is recorded even when the log filter then drops the line.
  if (!first_told(path, reason)) return false;
  log::warn(target, message, {{"path", path.string()}, {"reason", reason}});
  return true;
}

bool tell_drop(std::string_view target, std::string_view message, const ReadFileError& error) {
  return tell_drop(target, message, error.path, error.reason);
}

void forget_drop(const std::filesystem::path& path) {
  Told& t = told();
  std::lock_guard lock(t.mu);
  t.reason_by_path.erase(path.string());
}

}  // namespace tarvell
