/*
 * Connects an update framework to the application in both directions. Events come in through
 * report(), which steps the stored state and sends the alerts that announce() derives from the old
 * and new states; the user's decisions go back through choose(), which calls the replies kept in
 * the shared Session. The factories give an Updater only to an executable inside an app bundle,
 * and the first one becomes the process-wide instance, which must exist before start_installed()
 * can start anything.
 */
#include "ui/updater.h"

#include "base/log.h"
#include "gui/app.h"
#include "ui/updater_macos.h"

#include <fmt/format.h>

#include <functional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tarvell::ui {

namespace fs = std::filesystem;
namespace us = domain::update_state;
namespace ue = domain::update_event;

namespace {

constexpr const char* kTarget = "tarvell_ui::updater";

// Guards g_instance alone; the state of an Updater has a mutex of its own.
std::mutex g_instance_mu;
std::shared_ptr<Updater> g_instance;

// The label of a state's task row.
std::optional<std::string> label(const domain::UpdateState& state) {
  // A check that was not asked for gets no label, so it runs without a task row.
  if (const auto* s = std::get_if<us::Checking>(&state); s != nullptr && s->asked) {
    return std::string("Checking for updates");
  }
  if (const auto* s = std::get_if<us::Downloading>(&state)) return fmt::format("Downloading tarvell {}", s->version);
  return std::nullopt;
}

// Whether the launcher can keep its rows: a download's progress and a repeat
// of the same state change nothing it lists.
bool rows_unchanged(const domain::UpdateState& previous, const domain::UpdateState& next) {
  if (previous.index() != next.index()) return false;
  // Two Downloading states count as equal here even when their fractions differ; the kinds not
  // named on this line are compared by value.
  if (std::holds_alternative<us::Idle>(next) || std::holds_alternative<us::Downloading>(next)) return true;
  return previous == next;
}

}  // namespace

Updater::Updater(domain::AlertSender alerts, std::string version, fs::path executable, fs::path framework,
                 bool auto_check)
    : alerts_(std::move(alerts)),
      version_(std::move(version)),
      executable_(std::move(executable)),
      framework_(std::move(framework)),
      auto_check_(auto_check) {}

std::shared_ptr<Updater> Updater::for_this_build(domain::AlertSender alerts, std::string version, bool auto_check) {
  std::error_code ec;
  // The link names the running executable itself, however the program was started.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return nullptr;
  return for_executable(exe, std::move(alerts), std::move(version), auto_check);
}

std::shared_ptr<Updater> Updater::for_executable(const fs::path& executable, domain::AlertSender alerts,
                                                 std::string version, bool auto_check) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  // For example, /opt/T.app/Contents/MacOS/t passes, with T.app as the bundle, while /usr/bin/t
  // gives null and so no updater.
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app") {
    return nullptr;
  }
  fs::path framework = contents / "Frameworks" / "Sparkle.framework";
  std::error_code ec;
  (void)fs::status(framework, ec);
  if (ec) {
    log::info(kTarget, "no update framework in the bundle; updates are off", {{"path", framework.string()}});
    return nullptr;
  }
  auto updater = std::make_shared<Updater>(std::move(alerts), std::move(version), executable, std::move(framework),
                                           auto_check);
  std::lock_guard lock(g_instance_mu);
  // A later call still returns its own new Updater, but instance() goes on giving the first.
  if (!g_instance) g_instance = updater;
  return updater;
}

domain::UpdateState Updater::state() {
  std::lock_guard lock(state_mu_);
  return state_;
}

void Updater::report(domain::UpdateEvent event) {
  // Held until the alerts are sent, so that when two threads report, their alerts go out in the
  // order in which the states changed.
  std::lock_guard lock(state_mu_);
  // The copy is taken before the step because the log, and announce() below, need both the old and
  // the new state.
  domain::UpdateState previous = state_;
  auto [next, notice] = domain::step(state_, std::move(event));
  state_ = next;
  // Only the kind of state is compared, so the many progress steps of one download do not fill the
  // log.
  if (next.index() != previous.index()) {
    log::info(kTarget, "update state", {{"next", domain::debug_form(next)}});
  }
  // While a download has no fraction yet, the remembered progress goes back to 0, so a figure from
  // an earlier download does not carry over.
  if (const auto* d = std::get_if<us::Downloading>(&next); d != nullptr && !d->fraction) {
    with_last_progress([](float& last) { last = 0.0f; });
  }
  for (domain::AlertKind& kind : updater::announce(previous, next, notice, version_)) {
    alerts_.send(domain::PluginAlert{"updates", std::move(kind)});
  }
}

// Install, Later and Skip all use up the same reply, so the first of them decides and a second one
// does nothing. Relaunch answers a separate reply, kept for an update that is ready.
void Updater::choose(domain::UpdateChoice choice) {
  using domain::UpdateChoice;
  namespace fw = update_fw;
  updater_macos::Session& session = updater_macos::session();
  // Takes a kept reply out of the Session before calling it: the reply may
  // reach the driver, which changes the Session.
  auto answer = [](std::optional<fw::Reply>& slot, fw::UserUpdateChoice value) {
    // The exchange empties the slot, which makes each reply usable once; an empty slot is passed
    // over silently.
    std::optional<fw::Reply> reply = std::exchange(slot, std::nullopt);
    if (reply && *reply) (*reply)(value);
  };
  switch (choice) {
    case UpdateChoice::Check:
      if (auto sparkle = session.sparkle; sparkle && sparkle->can_check_for_updates()) sparkle->check_for_updates();
      break;
    case UpdateChoice::Install: answer(session.found_reply, fw::UserUpdateChoice::Install); break;
    case UpdateChoice::Later: answer(session.found_reply, fw::UserUpdateChoice::Dismiss); break;
    case UpdateChoice::Skip: answer(session.found_reply, fw::UserUpdateChoice::Skip); break;
    case UpdateChoice::Relaunch: answer(session.ready_reply, fw::UserUpdateChoice::Install); break;
    case UpdateChoice::Notes: {
      // Without a notes address the releases page is opened instead, and it goes through the same
      // scheme check.
      const std::string address = session.notes_url.value_or(updater::releases_page());
      fw::UrlPtr url = fw::Url::with_string(updater_macos::nsstring(address));
      if (!url) break;
      // The address comes from a remote feed: anything but a web page could
      // open local files or start other programs.
      if (url->scheme() != "http" && url->scheme() != "https") {
        log::warn(kTarget, "release notes address is not http or https; not opened", {{"url", address}});
        break;
      }
      // Opens the parsed address whose scheme was just checked, not the raw string.
      if (session.app != nullptr) session.app->open_url(url->absolute_string()->bytes());
      break;
    }
    case UpdateChoice::Highlights: updater_macos::report(ue::ToggleNotes{}); break;
  }
}

namespace updater {

// Works from its arguments alone, so the caller must pass both states of one step. Going from a
// download without a fraction to 0.4 of the same version gives only TaskProgress, since neither
// label nor rows change. Going from an asked check to Idle with an UpToDate notice gives TaskDone,
// Refresh and Info, in that order.
std::vector<domain::AlertKind> announce(const domain::UpdateState& previous, const domain::UpdateState& next,
                                        const std::optional<domain::Notice>& notice, const std::string& version) {
  namespace alert = domain::alert;
  const std::optional<std::string> before = label(previous);
  const std::optional<std::string> after = label(next);
  const auto* downloading = std::get_if<us::Downloading>(&next);
  const auto* failed = notice ? std::get_if<domain::notice::Failed>(&*notice) : nullptr;

  // One rule per alert, in announcement order.
  struct Rule {
    bool when;
    // A function rather than a finished alert, because several bodies dereference an optional or a
    // pointer that is set only when the rule's condition holds.
    std::function<domain::AlertKind()> alert;
  };
  const Rule rules[] = {
      {after && before != after, [&] { return domain::AlertKind{alert::TaskStarted{*after}}; }},
      {downloading != nullptr && downloading->fraction.has_value(),
       [&] { return domain::AlertKind{alert::TaskProgress{*downloading->fraction}}; }},
      {!after && before.has_value(), [] { return domain::AlertKind{alert::TaskDone{}}; }},
      {!rows_unchanged(previous, next), [] { return domain::AlertKind{alert::Refresh{}}; }},
      {notice && std::holds_alternative<domain::notice::UpToDate>(*notice),
       [&] { return domain::AlertKind{alert::Info{fmt::format("tarvell {} is the newest version", version)}}; }},
      {failed != nullptr, [&] { return domain::AlertKind{alert::Error{failed->message}}; }},
  };
  std::vector<domain::AlertKind> out;
  for (const Rule& rule : rules) {
    if (rule.when) out.push_back(rule.alert());
  }
  return out;
}

std::shared_ptr<Updater> instance() {
  std::lock_guard lock(g_instance_mu);
  // The returned copy shares ownership, so the Updater stays alive for the caller after the lock
  // is released. It is null until for_executable() has succeeded once.
  return g_instance;
}

void start_installed(gui::App& app) {
  std::shared_ptr<Updater> updater = instance();
  // Having no instance is normal outside a bundle, so this returns without a warning.
  if (!updater) return;
  update_fw::Environment env;
  env.app = &app;
  env.state_file = update_fw::Environment::default_state_file();
  if (!updater_macos::start(updater, std::move(env))) {
    log::warn(kTarget, "the updater did not start; updates are off for this run");
  }
}

std::string releases_page() {
  // An address set in the Session takes precedence over the built-in one.
  return updater_macos::session().releases_page.value_or(kReleasesPage);
}

}  // namespace updater
}  // namespace tarvell::ui
