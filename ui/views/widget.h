#pragma once
// The renderer of plugin widget trees: labels, buttons, toggles, rows,
// columns, tables, images, icons, canvases and markdown, drawn from the theme
// inside a result row.
//
// Buttons and toggles are numbered from 1 in render order (depth first,
// children in order); the launcher's widget focus uses the same numbering.
// The renderer only registers the click callbacks the view context gives;
// what they run is the launcher's.
//
// Images from bytes are decoded by the UI layer's own image cache (lazily,
// under its allocation limit), never here; this cache keys them by the byte
// block's address so a redraw of the same row never hashes. Path images load
// only from regular files, off the UI thread; until then they draw nothing.
//
// UI thread only; the caches and the motion frame are borrowed for one frame.
#include "domain/records.h"
#include "gui/element.h"
#include "gui/image.h"
#include "ui/markdown.h"
#include "ui/stream_motion.h"
#include "ui/theme.h"
#include "ui/views/path_cache.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

namespace tarvell::ui {

struct ImageEntry {
  domain::ImageBytes bytes;
  std::uint64_t hash = 0;                // XXH3-64 of the bytes
  std::optional<gui::ImageSource> image;  // none: the bytes were not recognised
  std::uint64_t stamp = 0;               // the last frame that drew it
};

// The widget images of the last drawn list, owned by the launcher view.
class ImageCache {
 public:
  // `decoded` is the UI layer's cache of decoded surfaces.
  explicit ImageCache(gui::ImageCache& decoded) : decoded_(&decoded) {}

  std::unordered_map<std::uintptr_t, ImageEntry> entries;
  std::uint64_t stamp = 0;

  // Around the drawing of a list: afterwards, only what it drew stays.
  void begin_frame() { ++stamp; }
  void end_frame() {
    std::erase_if(entries, [&](const auto& kv) { return kv.second.stamp != stamp; });
  }
  gui::ImageCache& decoded() { return *decoded_; }

 private:
  gui::ImageCache* decoded_;
};

// Per-frame animation state that the launcher keeps and lends.
struct MotionFrame {
  std::optional<Reveal> reveal;
  gui::Instant now{};
  std::optional<gui::Instant> pulse_epoch;
  bool agent_running = false;
  bool reveal_used = false;
  bool pulse_used = false;
  bool animating = false;  // keep repainting every 33 ms

  // Before the list is drawn.
  void begin(gui::Instant frame_now, bool running) {
    now = frame_now;
    agent_running = running;
    reveal_used = pulse_used = animating = false;
  }
  // After it: what no widget used goes.
  void end() {
    if (!reveal_used) reveal.reset();
    if (!pulse_used) pulse_epoch.reset();
  }
};

// The clicks a widget body hands to the launcher.
struct ViewContext {
  // plugin name, callback key, pick folders
  std::function<void(const std::string&, const std::string&, bool)> on_button;
  // plugin name, callback key, the new value
  std::function<void(const std::string&, const std::string&, bool)> on_toggle;
};

// What the launcher lends a row for one frame.
struct Lent {
  views::PathCache& paths;
  MarkdownCache& markdown;
  MotionFrame& motion;
  ImageCache& images;
  const ViewContext& view;
  // The row is drawn selected, on the selection fill.
  bool on_selection = false;
};

namespace widget {

inline constexpr std::string_view kUnrecognizedImage = "[unrecognized image data]";

// Draws one widget tree; `counter` counts the interactive elements drawn so
// far in this row, and `focus` names the focused one.
gui::Element render(const domain::PluginWidget& widget, const Theme& theme, const std::string& plugin,
                    const std::string& row_key, unsigned& counter, std::optional<unsigned> focus, Lent& lent);

gui::Element render_image(const domain::widget::Image& image, const Theme& theme, views::PathCache& paths,
                          ImageCache& images);

// The format of image bytes by their leading bytes; none when unrecognised.
std::optional<gui::ImageFormat> recognize_image(std::span<const std::uint8_t> bytes);
// The lower-cased extension of a path's last component; none without one.
std::optional<std::string> image_extension(const std::filesystem::path& path);
bool is_image_extension(std::string_view ext);
std::string missing_image_text(const std::filesystem::path& path);
std::string unsupported_image_text(const std::optional<std::string>& ext);

}  // namespace widget
}  // namespace tarvell::ui
