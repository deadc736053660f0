#pragma once
// The ui_x11 program's ground: the Xvfb its main started, a test connection
// of its own for XTEST presses, properties and screen grabs, and waiting for
// a condition while the Qt event loop runs.
#include "base/process.h"

#include <QImage>

#include <xcb/xcb.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvell::ui::x11_test {

inline constexpr int kScreenW = 1280, kScreenH = 800;

// The display of the Xvfb under test (":N").
const std::string& display();
xcb_connection_t* conn();
xcb_window_t root();
xcb_atom_t atom(const std::string& name);

// Runs the Qt event loop until `pred` holds or the (generous) deadline ends.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds deadline = std::chrono::seconds(60));
// Round trip: every request of ours has reached the server.
void sync();

xcb_keycode_t keycode_of(uint32_t keysym);
void press(xcb_keycode_t code);
void release(xcb_keycode_t code);
// Presses the modifiers' keys, then the key, then releases all in reverse.
void tap(std::vector<xcb_keycode_t> mods, xcb_keycode_t key);

std::vector<uint32_t> property32(xcb_window_t w, const std::string& name);
// The root window's pixels as the server shows them.
QImage grab_screen();

// A program started beside the test, killed when this goes.
class Helper {
 public:
  Helper(std::string program, std::vector<std::string> args, bool capture_stdout = false);
  ~Helper();
  process::Child& child() { return *child_; }
  // One line of the child's standard output (waits for it).
  std::string read_line();

 private:
  std::optional<process::Child> child_;
  std::string buf_;
};

// Runs a tool with our DISPLAY; true when it exits with success.
bool run_tool(std::string program, std::vector<std::string> args);

}  // namespace tarvell::ui::x11_test
