#pragma once
// The updater: the one `UpdateHost` of the process. It keeps the update
// state, steps it for every event the update driver reports, announces each
// change as alerts from the source "updates", and carries out the user's
// choices against the update framework (through the driver's Session).
//
// Threads: `state` and `current_version` may be called from any thread;
// `report`, `choose` and `start_installed` only on the UI thread, because the
// driver's Session belongs to that thread.
#include "domain/alert.h"
#include "domain/records.h"
#include "domain/update.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvell::gui {
class App;
}

namespace tarvell::ui {

// The public page that lists the published releases; the update framework's
// settings may name another.
inline constexpr const char* kReleasesPage = "https://github.com/tarvell/tarvell/releases";

class Updater final : public domain::UpdateHost {
 public:
  // The updater of the running executable (/proc/self/exe); see `for_executable`.
  static std::shared_ptr<Updater> for_this_build(domain::AlertSender alerts, std::string version,
                                                 bool auto_check);
  // Nothing unless `executable` is <X>.app/Contents/MacOS/<name> (silently)
  // and <X>.app/Contents/Frameworks/Sparkle.framework can be read (an info
  // line otherwise). The first updater created becomes the process-wide one.
  static std::shared_ptr<Updater> for_executable(const std::filesystem::path& executable,
                                                 domain::AlertSender alerts, std::string version,
                                                 bool auto_check);

  // Applies one event: steps the state, logs a change of kind, announces.
  void report(domain::UpdateEvent event);

  domain::UpdateState state() override;
  std::string current_version() override { return version_; }
  void choose(domain::UpdateChoice choice) override;

  const std::filesystem::path& framework() const { return framework_; }
  const std::filesystem::path& executable() const { return executable_; }
  bool auto_check() const { return auto_check_; }

  // Runs `f(float& last_progress)` under its lock (taken after the state
  // lock whenever both are held).
  template <class F>
  decltype(auto) with_last_progress(F&& f) {
    std::lock_guard lock(progress_mu_);
    return f(last_progress_);
  }

  Updater(domain::AlertSender alerts, std::string version, std::filesystem::path executable,
          std::filesystem::path framework, bool auto_check);

 private:
  std::mutex state_mu_;
  domain::UpdateState state_ = domain::update_state::Idle{};
  std::mutex progress_mu_;
  float last_progress_ = 0.0f;
  domain::AlertSender alerts_;
  std::string version_;
  std::filesystem::path executable_;
  std::filesystem::path framework_;
  bool auto_check_ = false;
};

namespace updater {

// The alerts for one transition, in announcement order.
std::vector<domain::AlertKind> announce(const domain::UpdateState& previous, const domain::UpdateState& next,
                                        const std::optional<domain::Notice>& notice, const std::string& version);

// The first updater `for_executable` created, if any.
std::shared_ptr<Updater> instance();

// Starts the update framework for the process-wide updater, if there is one;
// a warning when it does not start. `app` is the UI framework the framework
// posts to, quits through and opens addresses with.
void start_installed(gui::App& app);

// The releases page the framework's settings name, else kReleasesPage.
std::string releases_page();

}  // namespace updater
}  // namespace tarvell::ui
