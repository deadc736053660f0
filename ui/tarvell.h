#pragma once
// The UI library's root: the summon hotkey, and the launcher window's
// origin and fade as the launcher view sees them.
//
// Screen space is points with the origin at the bottom-left corner of the
// primary screen and y upwards (what gui::screen_frames and
// gui::mouse_location use); a window's origin is the bottom-left corner of its
// frame. "The window" is the first window of the App, looked up at each call.
// Main thread only, except where said.
#include "async/channel.h"
#include "gui/app.h"
#include "gui/fonts.h"
#include "gui/host.h"
#include "ui/app.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

namespace tarvell::gui {
class WakeObserver;
}

namespace tarvell::ui {

// The UI host: opens the launcher window over `deps` and runs the UI loop on
// the calling (main) thread until the application quits.
void run(AppDeps deps);

// One press of the summon hotkey, with the X server's time of the press
// (activation uses it, so focus-stealing prevention lets the window in).
struct SummonRequest {
  uint32_t x_time = 0;
};

// Parses and registers the summon hotkey; the receiver of one request per
// press, or nothing (logged) when the text is empty, unparsable, there is no
// registrar, or the combination is taken: the process is then non-resident.
// A registrar that registered is kept for the life of the process.
std::optional<async::Receiver<SummonRequest>> register_summon_hotkey(std::string_view text);

std::optional<gui::PointD> window_origin(gui::App& app);
void set_window_origin(gui::App& app, double x, double y);
void set_window_fade(gui::App& app, bool on);
// Activates the window after a summon with the press's time (0: none).
void activate_window(gui::App& app, uint32_t x_time);
// True when the window system already gives the window the keyboard, which
// the toolkit may not have heard yet; false where that cannot be asked.
bool window_holds_focus(gui::App& app);

// The fonts built into the program (none when the build found no font files).
std::vector<gui::FontData> embedded_fonts();
// Adds the fonts in one call and the substitutions for the families themes
// name; false (logged) when that fails, and the framework's fonts stay.
bool install_fonts(std::span<const gui::FontData> fonts);

// A wake observer on the system bus (or `bus_address`); without a bus, one
// info line and nothing.
std::unique_ptr<gui::WakeObserver> observe_wake(std::function<void()> on_wake,
                                                std::optional<std::string> bus_address = std::nullopt);

}  // namespace tarvell::ui
