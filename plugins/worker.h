#pragma once
// One plugin's worker thread: its handle (PluginWorker), the thread body
// (worker::run) with its request loop, and the end-of-request guard.
#include "domain/alert.h"
#include "plugins/bindings.h"
#include "plugins/lua_machine.h"
#include "plugins/manifest.h"
#include "plugins/request.h"
#include "plugins/stall.h"
#include "plugins/targets.h"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace tarvell::plugins {

// Set once a worker thread has finished, its Lua machine closed.
class WorkerExit {
 public:
  void set();
  bool done() const;
  // True when the thread finished within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

namespace worker {

// Reports the end of a long task that the request announced and did not end.
class TaskDoneGuard {
 public:
  TaskDoneGuard(SharedFlag announced, SharedFlag extended, domain::AlertSender alerts, std::string plugin);
  TaskDoneGuard(const TaskDoneGuard&) = delete;
  TaskDoneGuard& operator=(const TaskDoneGuard&) = delete;
  ~TaskDoneGuard();

 private:
  SharedFlag announced_;
  SharedFlag extended_;
  domain::AlertSender alerts_;
  std::string plugin_;
};

// The Lua text run as "tarvell-sdk" before every plugin's main.lua.
std::string_view sdk_source();

// The thread body: builds and loads the machine, then serves requests until
// Shutdown or until every sender is gone. An error is what ended the worker.
std::expected<void, std::string> run(std::shared_ptr<const PluginManifest> manifest, HostEnv env,
                                     domain::AlertSender alerts, RequestReceiver receiver,
                                     std::shared_ptr<ParkedSlot> parked, SharedFlag stop, SharedFlag announced,
                                     std::shared_ptr<TargetList> targets, std::shared_ptr<HomeQueries> home_queries,
                                     std::shared_ptr<WorkerBusy> busy = nullptr);

// The OS thread name: "tarvell-plugin-" + name does not fit Linux's 15
// bytes, so the OS gets "tp-" + the longest prefix of the name that fits.
std::string os_thread_name(std::string_view plugin);

}  // namespace worker

class PluginWorker {
 public:
  // Starts a thread; the default uses std::thread. Replaceable so that a
  // refused thread start can be exercised.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  static std::expected<PluginWorker, std::error_code> spawn(PluginManifest manifest, HostEnv env,
                                                            const domain::AlertSender& alerts,
                                                            ThreadStarter start_thread = {});

  PluginWorker(PluginWorker&&) noexcept = default;
  PluginWorker& operator=(PluginWorker&&) noexcept;
  PluginWorker(const PluginWorker&) = delete;
  PluginWorker& operator=(const PluginWorker&) = delete;
  // Sets stop, posts Shutdown without waiting, detaches the thread.
  ~PluginWorker();

  const std::string& name() const { return name_; }
  const Mailbox& mailbox() const { return *mailbox_; }
  const std::shared_ptr<TargetList>& targets() const { return targets_; }
  const std::shared_ptr<HomeQueries>& home_queries() const { return home_queries_; }
  const std::shared_ptr<const PluginManifest>& manifest() const { return manifest_; }
  // Outlives the handle; lets a shutdown wait a little for the thread.
  const std::shared_ptr<WorkerExit>& exit_signal() const { return exit_; }

 private:
  PluginWorker() = default;
  void shut_down();

  std::string name_;
  std::optional<RequestSender> sender_;
  std::unique_ptr<Mailbox> mailbox_;
  SharedFlag stop_;
  std::shared_ptr<TargetList> targets_;
  std::shared_ptr<HomeQueries> home_queries_;
  std::shared_ptr<const PluginManifest> manifest_;
  std::thread thread_;
  std::shared_ptr<WorkerExit> exit_;
};

}  // namespace tarvell::plugins
