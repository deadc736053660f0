/*
 * Ties the app to the desktop: a global hotkey whose presses arrive through a channel, the
 * position, fade and focus of the app's first window, the embedded fonts and the wake observer.
 * Window calls do nothing, or report nothing, while there is no window. Failures to set up the
 * hotkey, add the fonts or create the observer are logged and come back as an empty or false
 * result.
 */
#include "ui/tarvell.h"

#include "base/log.h"
#include "base/text.h"
#include "gui/fonts.h"
#include "gui/wake.h"
#include "gui/window.h"
#include "ui/hotkey.h"
#include "ui/platform/hotkey_x11.h"
#include "ui/platform/window_x11.h"
#include "ui/snap_macos.h"

#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <cmath>
#include <vector>

namespace tarvell::ui {

namespace {

constexpr std::string_view kTarget = "tarvell_ui";

// Pop-up traits that Qt has no flag for, for every window the layer opens.
const bool kNativeHookInstalled = [] {
  // These calls run as the initialiser of a constant, for their side effects;
  // register_summon_hotkey names the constant so that it counts as used.
  gui::set_native_window_hook(platform::apply_window_traits);
  gui::set_native_flush_hook(platform::flush);
  gui::set_native_compositing_query(platform::compositing);
  return true;
}();

QWindow* first_window(gui::App& app) { return snap_macos::launcher_window(app); }

}  // namespace

// An empty result means running non-resident. Blank text turns the hotkey off on purpose and is
// logged as information; a failure to parse, to create the registrar or to register is a warning.
std::optional<async::Receiver<SummonRequest>> register_summon_hotkey(std::string_view text) {
  (void)kNativeHookInstalled;
  std::string spec(text::trim(text));
  if (spec.empty()) {
    log::info(kTarget, "summon hotkey disabled; running non-resident");
    return std::nullopt;
  }
  auto hk = parse_hotkey(spec);
  if (!hk) {
    log::warn(kTarget, "could not parse summon hotkey; running non-resident", {{"spec", spec}, {"error", hk.error()}});
    return std::nullopt;
  }
  auto reg = platform::X11HotkeyRegistrar::create();
  if (!reg) {
    log::warn(kTarget, "hotkey manager unavailable; running non-resident", {{"error", reg.error()}});
    return std::nullopt;
  }
  if (auto r = (*reg)->register_hotkey(*hk); !r) {
    log::warn(kTarget, "could not register summon hotkey (already taken?); running non-resident",
              {{"spec", spec}, {"error", r.error()}});
    return std::nullopt;
  }
  auto [tx, rx] = async::unbounded_channel<SummonRequest>();
  (*reg)->set_handler([tx = std::move(tx)](platform::HotkeyEvent ev) {
    // A send after the receiver is gone is dropped.
    if (ev.pressed) tx.try_send(SummonRequest{ev.time});
  });
  // Kept for the life of the process, so the grab stays; held by a static so
  // it stays reachable (and leak checks know it is meant to live on).
  // The holder is never destroyed, so it outlives the exit-time leak check.
  static auto* kept = new std::vector<platform::X11HotkeyRegistrar*>();
  // release gives up ownership, so the registrar, and the sender inside its handler, outlive this
  // call and the channel stays open.
  kept->push_back(reg->release());
  log::info(kTarget, "summon hotkey registered; running resident", {{"spec", spec}});
  return std::move(rx);
}

// Gives the bottom-left corner with y up: with a screen bottom of 1080, a window at y = 100 and
// 300 high yields 1080 - 400 = 680.
std::optional<gui::PointD> window_origin(gui::App& app) {
  QWindow* w = first_window(app);
  if (!w) return std::nullopt;
  // Frameless: the frame is the window.
  return gui::PointD{static_cast<double>(w->x()), gui::primary_screen_bottom() - (w->y() + w->height())};
}

void set_window_origin(gui::App& app, double x, double y) {
  QWindow* w = first_window(app);
  if (!w) return;
  // The inverse of window_origin: y = 680 with the same height and screen bottom gives a top of
  // 100 again.
  double top = gui::primary_screen_bottom() - y - w->height();
  w->setPosition(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(top)));
}

void set_window_fade(gui::App& app, bool on) {
  if (app.windows().empty()) return;
  app.windows().front()->set_fade(on);
}

void activate_window(gui::App& app, uint32_t x_time) {
  if (QWindow* w = first_window(app)) platform::activate_with_time(*w, x_time);
}

bool window_holds_focus(gui::App& app) {
  QWindow* w = first_window(app);
  // A focus query without an answer counts as not holding focus.
  return w && platform::holds_input_focus(*w).value_or(false);
}

std::vector<gui::FontData> embedded_fonts() {
  std::vector<gui::FontData> fonts;
  for (std::string_view name : {"Inter-Regular.otf", "Inter-SemiBold.otf", "JetBrainsMono-Regular.ttf"}) {
    QFile f(QStringLiteral(":/tarvell/fonts/") + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
    // A font whose resource does not open is left out, so the result can be shorter than the list
    // of names.
    if (f.open(QIODevice::ReadOnly)) fonts.push_back({std::string(name), f.readAll()});
  }
  return fonts;
}

bool install_fonts(std::span<const gui::FontData> fonts) {
  // The fonts go in before the substitutions that point to them, and a failure returns before any
  // substitution is set.
  if (auto r = gui::add_fonts(fonts); !r) {
    log::error(kTarget, "adding the fonts to the text system failed", {{"error", r.error()}});
    return false;
  }
  // Themes written for the original faces get the stand-ins.
  gui::add_family_substitution("IBM Plex Sans", "Inter");
  gui::add_family_substitution("IBM Plex Sans SmBld", "Inter");
  gui::add_family_substitution("Lilex", "JetBrains Mono");
  return true;
}

std::unique_ptr<gui::WakeObserver> observe_wake(std::function<void()> on_wake, std::optional<std::string> bus_address) {
  std::string error;
  auto obs = gui::WakeObserver::create(std::move(on_wake), std::move(bus_address), &error);
  // Logged as information only: the caller gets null and has to run without wake notices.
  if (!obs) log::info(kTarget, "no system bus; no wake observer", {{"error", error}});
  return obs;
}

}  // namespace tarvell::ui
