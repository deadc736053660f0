// Activating rows: Enter or a click on the selected row, the row-number
// shortcuts, and the buttons and toggles of a row's widget. Application and
// file rows go to the operating system one hand-off at a time; plugin rows
// dispatch their primary action's invocation.
#include "async/current_runtime.h"
#include "base/log.h"
#include "base/text.h"
#include "ui/views/launcher.h"

#include <fmt/format.h>

namespace tarvell::ui::views {
namespace {

constexpr const char* kLogTarget = "tarvell_ui::launcher";

// The usage keys of files and the folder strings given to plugins pass through this conversion, so
// they are valid UTF-8 whatever bytes the path holds. The launcher itself gets the unconverted
// path.
std::string path_text(const std::filesystem::path& p) { return text::from_utf8_lossy(p.string()); }

// One port call on the runtime. The port's calls are coroutines of the port
// that keep only `this`; this frame holds the shared handle until the call's
// own frame is gone, so cancelling the UI task that awaits it (which drops
// the task's handle, perhaps the last one) frees nothing the runtime still
// resumes.
template <class Port, class Call>
auto holding(std::shared_ptr<Port> port, Call call) -> decltype(call(*port)) {
  // Both parameters are taken by value and so live in this coroutine's frame. That also keeps the
  // path or key captured by `call` alive while the port's coroutine runs, even if that coroutine
  // refers to it instead of copying it.
  auto work = call(*port);
  co_return co_await std::move(work);
}

// The hand-off on the UI thread. Everything it hands to the runtime is a
// value of its own frame; the view is reached only through the weak handle.
gui::Task<void> run_handoff(Handoff handoff, std::shared_ptr<domain::AppLauncher> launcher,
                            std::shared_ptr<frecency::FrecencyService> frecency, domain::AlertSender alerts,
                            bool resident, asio::any_io_executor runtime, gui::WeakEntity<LauncherView> view,
                            gui::App* app) {
  // Ends a successful hand-off: it lets the next one start and dismisses the launcher. It runs
  // once per success, before the usage record for a resident launcher and after it for one that is
  // not.
  auto finish = [&] {
    view.update(*app, [](LauncherView& v, gui::Cx<LauncherView>& cx) {
      v.handing_off = false;
      v.dismiss(cx);
    });
  };
  std::expected<void, domain::DomainError> opened;
  if (const auto* r = std::get_if<Handoff::Reveal>(&handoff.v)) {
    auto work = holding(launcher, [path = r->path](domain::AppLauncher& l) { return l.reveal_path(path); });
    opened = co_await gui::on_runtime(runtime, std::move(work));
  } else {
    // Reveal was handled above, so a hand-off that is not an App must be an Open and the second
    // std::get cannot throw.
    std::filesystem::path target = std::holds_alternative<Handoff::App>(handoff.v)
                                       ? std::get<Handoff::App>(handoff.v).app.path
                                       : std::get<Handoff::Open>(handoff.v).path;
    auto work = holding(launcher, [target = std::move(target)](domain::AppLauncher& l) { return l.open_path(target); });
    opened = co_await gui::on_runtime(runtime, std::move(work));
  }
  // A failed hand-off raises an alert and clears the flag, but neither dismisses the launcher nor
  // records a usage. The selection is left alone, so the user can try again or pick another row.
  if (!opened) {
    const std::string name = handoff.name();
    const std::string error = opened.error().message();
    log::error(kLogTarget, "handoff to the OS failed", {{"what", name}, {"error", error}});
    alerts.send(domain::PluginAlert::error("open", fmt::format("could not open {}: {}", name, error)));
    view.update(*app, [](LauncherView& v, gui::Cx<LauncherView>& cx) {
      v.handing_off = false;
      cx.notify();
    });
    co_return;
  }
  // A resident launcher closes at once, without waiting for the usage store. Otherwise dismissing
  // quits the app, which could cut off the record, so that case waits until the record below has
  // finished.
  if (resident) finish();
  // Stays empty for a reveal, which does not count as a launch. Applications are keyed by their id
  // and files by their path text, each under its own usage kind.
  std::optional<std::pair<domain::UsageKind, std::string>> usage;
  if (const auto* a = std::get_if<Handoff::App>(&handoff.v)) usage.emplace(domain::UsageKind::App, a->app.id.to_string());
  if (const auto* o = std::get_if<Handoff::Open>(&handoff.v)) usage.emplace(domain::UsageKind::File, path_text(o->path));
  if (usage && frecency) {
    auto work = holding(frecency, [kind = usage->first, key = usage->second](frecency::FrecencyService& f) {
      return f.record(kind, key);
    });
    auto recorded = co_await gui::on_runtime(runtime, std::move(work));
    // A failed record is only logged. The file or application is already open by now, so the
    // launcher is still dismissed as after a success.
    if (!recorded) log::warn(kLogTarget, "frecency record failed", {{"error", recorded.error().message()}});
  }
  if (!resident) finish();
}

// Takes its strings by value and the view as a weak handle, because it stays suspended for as long
// as the dialog is open, long after the row or the caller's arguments may have gone.
gui::Task<void> run_folder_picker(std::shared_ptr<gui::PathPrompt> prompt, std::string plugin, std::string callback,
                                  gui::WeakEntity<LauncherView> view, gui::App* app) {
  gui::PathPromptOptions opts;
  opts.files = false;
  opts.directories = true;
  opts.multiple = true;
  opts.accept_label = "Add";
  gui::PathPromptResult answer = co_await gui::prompt_for_paths(prompt, opts);
  view.update(*app, [&](LauncherView& v, gui::Cx<LauncherView>& cx) {
    // Cleared for every answer, a cancelled one included, so that the launcher does not go on
    // believing that a dialog is open.
    v.picking_folders = false;
    // Three layers are checked: the result itself, the optional inside it, which is empty when the
    // user cancels, and a list without entries. The plugin is called only when at least one folder
    // was chosen, and gets all of them in a single activation.
    if (answer && *answer && !(*answer)->empty() && v.deps.plugin_host) {
      domain::activation::Paths paths;
      for (const auto& p : **answer) paths.paths.push_back(path_text(p));
      v.deps.plugin_host->activate(plugin, callback, std::move(paths));
    }
    v.kickoff(cx);
    cx.notify();
  });
}

}  // namespace

// Tells activate() which invocations go into the plugin's call history. A Pick counts as soon as
// it is invoked, even if the user then cancels the dialog.
bool launcher::records_call(const domain::PluginInvocation& inv) {
  return std::holds_alternative<domain::invocation::Callback>(inv.kind) ||
         std::holds_alternative<domain::invocation::Pick>(inv.kind) ||
         std::holds_alternative<domain::invocation::Capture>(inv.kind);
}

std::string Handoff::name() const {
  if (const auto* a = std::get_if<App>(&v)) return a->app.display_name;
  const std::filesystem::path& p = std::holds_alternative<Open>(v) ? std::get<Open>(v).path : std::get<Reveal>(v).path;
  std::string whole = p.string();
  // Trailing slashes are cut because filename() is empty for "/a/docs/", while the trimmed
  // "/a/docs" gives "docs". A lone "/" is kept, has no filename and is returned whole below.
  std::string trimmed = whole;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::filesystem::path last = std::filesystem::path(trimmed).filename();
  if (last.empty() || last == "." || last == "..") return text::from_utf8_lossy(whole);
  return text::from_utf8_lossy(last.string());
}

// ---------------------------------------------------------------------------
// Rows

void LauncherView::activate(gui::Window& window, gui::Cx<LauncherView>& cx) {
  // The selection can point past the end, for instance when the list is empty, and then nothing is
  // activated.
  if (selected >= rows.size()) return;
  // Holds its own handle to the row, so the pointers into it below stay valid even if a call
  // replaces the list.
  const SharedRow row = rows[selected];
  const auto* plugin_row = std::get_if<domain::PluginRow>(&row->item);

  // A focused button or toggle takes precedence over the row's primary action. The focus counts
  // from 1; a number past the last element finds nothing and falls through to the primary action.
  if (widget_focus && plugin_row) {
    if (auto element = launcher::nth_interactive(plugin_row->widget, *widget_focus)) {
      if (const auto* t = std::get_if<domain::widget::Toggle>(&*element)) {
        // Sends the opposite of the value shown. The row itself is not changed here; the toggle
        // shows its new state once the re-query has delivered fresh rows.
        on_widget_toggle(plugin_row->plugin, t->callback, !t->value, window, cx);
      } else {
        const auto& b = std::get<domain::widget::Button>(*element);
        on_widget_button(plugin_row->plugin, b.callback, b.pick_folders, window, cx);
      }
      return;
    }
  }
  if (const auto* app = std::get_if<domain::Application>(&row->item)) {
    hand_off(Handoff{Handoff::App{*app}}, cx);
    return;
  }
  if (const auto* file = std::get_if<domain::IndexedFile>(&row->item)) {
    hand_off(Handoff{Handoff::Open{file->path}}, cx);
    return;
  }
  // Dereferenced without a check, since application and file rows have returned above. A further
  // kind of row would need its own branch before this line.
  const std::string plugin = plugin_row->plugin;
  const bool keep_open = plugin_row->keep_open;
  if (plugin_row->actions.empty()) {
    if (!keep_open) dismiss(cx);
    return;
  }
  const domain::PluginInvocation inv = plugin_row->actions.front().invocation;
  // Recorded before the invocation runs and before any dismissal, so the field still holds the
  // text that led to this row.
  if (launcher::records_call(inv)) record_plugin_call(plugin);
  // False means the invocation left the window to this method: a row that keeps open is re-queried
  // to show the effect, any other is dismissed. True means the invocation has already done what it
  // needs.
  if (!invoke_plugin_action(plugin, inv, window, cx)) {
    if (keep_open) {
      kickoff(cx);
    } else {
      dismiss(cx);
    }
  }
}

void LauncherView::activate_index(std::size_t index, gui::Window& window, gui::Cx<LauncherView>& cx) {
  if (index >= rows.size()) return;
  selection_moved = true;
  set_selected(index);
  activate(window, cx);
}

void LauncherView::on_widget_button(const std::string& plugin, const std::string& callback, bool pick_folders,
                                    gui::Window&, gui::Cx<LauncherView>& cx) {
  if (pick_folders) {
    pick_folders_then(plugin, callback, cx);
    return;
  }
  // Widget buttons and toggles never dismiss, whatever the row's keep_open says. The re-query
  // fetches the widget in its new state.
  if (deps.plugin_host) deps.plugin_host->activate(plugin, callback, domain::activation::None{});
  kickoff(cx);
}

void LauncherView::on_widget_toggle(const std::string& plugin, const std::string& callback, bool value,
                                    gui::Window&, gui::Cx<LauncherView>& cx) {
  if (deps.plugin_host) deps.plugin_host->activate(plugin, callback, domain::activation::Bool{value});
  kickoff(cx);
}

// ---------------------------------------------------------------------------
// Hand-off, plugin calls, the folder picker

void LauncherView::hand_off(Handoff handoff, gui::Cx<LauncherView>& cx) {
  // The flag is set before the task is spawned and cleared by run_handoff on success and on
  // failure, so a second Enter in between is dropped and not queued.
  if (handing_off) return;
  auto runtime = async::current_runtime();
  // This also covers a thread without a current runtime, although the message names only the
  // launcher. It returns before the flag is set, so later attempts are not blocked.
  if (!deps.launcher || !runtime) {
    log::error(kLogTarget, "no application launcher; nothing was opened");
    return;
  }
  handing_off = true;
  gui::spawn_task(cx.app().executor(),
                  run_handoff(std::move(handoff), deps.launcher, deps.frecency, deps.alerts, resident, *runtime,
                              cx.weak_entity(), &cx.app()))
      .detach();
}

void LauncherView::record_plugin_call(const std::string& plugin) {
  std::string_view q = text::trim(input.read().text());
  // A call made from an empty or blank field is not recorded, as there is no query to remember it
  // by.
  if (!q.empty() && deps.plugin_host) deps.plugin_host->record_call(plugin, q);
}

void LauncherView::pick_folders_then(const std::string& plugin, const std::string& callback,
                                     gui::Cx<LauncherView>& cx) {
  // Set before the dialog opens, because the dialog takes the focus and the launcher must not
  // dismiss itself when it loses it.
  picking_folders = true;
  gui::spawn_task(cx.app().executor(),
                  run_folder_picker(cx.app().path_prompt(), plugin, callback, cx.weak_entity(), &cx.app()))
      .detach();
}

// Runs one invocation and returns whether it has settled the window and the query itself.
// Callback, Command and Target return false, even without a plugin host, so that the caller closes
// or re-queries; the others return true.
bool LauncherView::invoke_plugin_action(const std::string& plugin, const domain::PluginInvocation& invocation,
                                        gui::Window& window, gui::Cx<LauncherView>& cx) {
  namespace inv = domain::invocation;
  domain::PluginHost* host = deps.plugin_host.get();
  return std::visit(
      [&](const auto& k) -> bool {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, inv::Callback>) {
          if (host) host->activate(plugin, k.key, domain::activation::None{});
          return false;
        } else if constexpr (std::is_same_v<T, inv::Command>) {
          if (host) host->run_command(plugin, k.name);
          return false;
        } else if constexpr (std::is_same_v<T, inv::Complete>) {
          std::string_view now = text::trim(input.read().text());
          std::string_view next = text::trim(k.text);
          // Compares the trimmed texts: a longer text that extends the current one goes a level
          // deeper, a shorter one that it extends goes back up. "sett" to "settings " adds 1,
          // "settings wifi" to "settings " takes 1 away, and "abc" to "xyz" changes nothing.
          if (next.size() > now.size() && next.starts_with(now)) {
            ++nav_depth;
          } else if (now.size() > next.size() && now.starts_with(next)) {
            --nav_depth;
          }
          // The untrimmed text goes into the field, so a completion such as "settings " keeps its
          // trailing space and the user can type on.
          std::string target = k.text;
          input.update(cx.app(), [&](QueryInput& q, gui::Cx<QueryInput>& qcx) { q.set_text_silent(target, qcx); });
          kickoff(cx);
          cx.notify();
          return true;
        } else if constexpr (std::is_same_v<T, inv::Target>) {
          if (host) host->open_target(plugin, k.id);
          return false;
        } else if constexpr (std::is_same_v<T, inv::Pick>) {
          pick_folders_then(plugin, k.key, cx);
          return true;
        } else if constexpr (std::is_same_v<T, inv::Capture>) {
          // Only notes which callback is waiting; the plugin is not called here.
          pending_capture = std::pair{plugin, k.key};
          cx.notify();
          return true;
        } else if constexpr (std::is_same_v<T, inv::Agent>) {
          send_turn(k.provider, k.prompt, cx);
          return true;
        } else if constexpr (std::is_same_v<T, inv::NewConversation>) {
          if (deps.agent_host) {
            deps.agent_host->new_conversation();
            kickoff(cx);
          }
          return true;
        } else {
          // The last branch takes the update choices. Another kind of invocation without a
          // `choice` member would fail to compile here, not be ignored at run time. Only Notes
          // closes the launcher.
          if (deps.update_host) {
            deps.update_host->choose(k.choice);
            if (k.choice == domain::UpdateChoice::Notes) dismiss(cx);
          }
          (void)window;
          return true;
        }
      },
      invocation.kind);
}

}  // namespace tarvell::ui::views
