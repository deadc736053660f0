#pragma once
// What tests and benchmarks of real windows need from X: a virtual server of
// their own with a connection to it, questions about its top-level windows,
// screenshots, X tools run on its display, and a program whose log is read
// as it runs.
#include "base/process.h"

#include <QImage>

#include <xcb/xcb.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarvell::gui::testing {

// An Xvfb started for the caller (its display number read back from
// -displayfd), killed when this goes. The constructor throws when the server
// does not start or cannot be reached.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return root_; }

  // The instance part of WM_CLASS; Qt sets it to the program's name.
  std::string window_class(xcb_window_t w) const;
  bool viewable(xcb_window_t w) const;
  // The top-level windows of class `name`, in stacking order.
  std::vector<xcb_window_t> top_level(std::string_view name) const;
  // Every top-level window with its class and state, for failure messages.
  std::string window_tree() const;
  // Whether the input focus is on `w` or one of its children.
  bool focused(xcb_window_t w) const;
  // What the window shows now (a null image when it is gone).
  QImage grab(xcb_window_t w) const;

  // Starts watching top-level windows being mapped (on the first call) and
  // drops what came before, so that wait_mapped sees only what follows.
  void drain_events();
  struct Mapped {
    xcb_window_t window;
    std::chrono::steady_clock::time_point at;
  };
  // Waits for a top-level window of class `name` to be mapped: the window and
  // the moment its notification was read, or nothing past the deadline.
  std::optional<Mapped> wait_mapped(const std::string& name, std::chrono::steady_clock::duration limit);

  // Runs an X tool with DISPLAY set to this server; true when it succeeds.
  bool run(std::string program, std::vector<std::string> args) const;
  bool xdotool(std::vector<std::string> args) const { return run("xdotool", std::move(args)); }

 private:
  std::optional<process::Child> server_;
  std::string display_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  bool watching_ = false;
};

// A child whose standard output (its log) is collected as it comes; killed
// when this goes if it still runs. Throws when it cannot be started.
class LoggedChild {
 public:
  explicit LoggedChild(process::SpawnOptions o);
  ~LoggedChild();
  LoggedChild(const LoggedChild&) = delete;
  LoggedChild& operator=(const LoggedChild&) = delete;

  std::string out() const;
  bool logged(std::string_view line) const;
  // Until `line` is logged; false past the deadline or when the child ended without it.
  bool wait_logged(std::string_view line, std::chrono::steady_clock::duration limit);
  // Until the child ends: its status, or nothing past the deadline.
  std::optional<process::ExitStatus> wait_end(std::chrono::steady_clock::duration limit);
  process::Child& child() { return *child_; }

 private:
  std::optional<process::Child> child_;
  mutable std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

}  // namespace tarvell::gui::testing
