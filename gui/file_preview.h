#pragma once
// The layer's own file previewer, for desktops without a system one: an
// ordinary decorated window titled with the file's name, at most 640 x 480
// and within the screen, that takes the keyboard when it shows a file.
//
// It shows images through the layer's path images, text (a regular file
// whose first 64 KiB hold no NUL byte) as UTF-8 in a monospace font, wrapped,
// and for everything else a card: the name, the MIME type's description, the
// size and the modification time. Files are looked at off the UI thread, and
// only regular files are ever opened, so a FIFO or a device shows its card.
//
// A press of one of the closing keys (not a repeat) closes the preview and
// gives the keyboard back to the window that asked for it.
#include "gui/window.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvell::gui {

inline constexpr std::size_t kPreviewTextCap = 64u << 10;
inline constexpr Size kPreviewMaxSize{640, 480};

// What a preview shows. Any thread; never blocks on a FIFO.
struct PreviewContent {
  enum class Kind { Image, Text, Card };
  Kind kind = Kind::Card;
  std::string name;
  std::string text;  // Text: what the file starts with, invalid UTF-8 replaced
  std::string mime_description;
  std::optional<std::uintmax_t> size;
  std::optional<std::string> modified;  // local time, "yyyy-MM-dd HH:mm"
};
PreviewContent inspect_for_preview(const std::filesystem::path& path);

struct PreviewView;

class PreviewWindow final : public FilePreview {
 public:
  // `owner` is the window that asks for previews; it outlives this.
  PreviewWindow(App& app, Window& owner);
  ~PreviewWindow() override;

  bool available() const override { return true; }
  void preview(const std::filesystem::path& path, std::vector<Keystroke> closing_keys) override;
  // Shown.
  bool exists() const override;
  // The window with the keyboard.
  bool is_key() const override;
  void close() override;

  // The preview's window (null before the first preview), for tests.
  Window* window() { return window_.get(); }
  // The content shown now (none while the file is being looked at).
  const std::optional<PreviewContent>& content() const;

 private:
  friend struct PreviewView;
  void key_down(const KeyDownEvent& ev, EventCx& ecx);

  App& app_;
  Window& owner_;
  std::unique_ptr<Window> window_;
  Entity<PreviewView> view_;
  std::vector<Keystroke> closing_;
  TaskHandle load_;
};

}  // namespace tarvell::gui
