// A virtual X server of the benchmark's own, a connection to it, and what a
// benchmark of the real executable needs from it: the moment a window of a
// given class is mapped, and keys typed with xdotool.
#pragma once

#include <QImage>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/process.h"

namespace tarvell::bench {

class XvfbSession {
 public:
  XvfbSession() {
    process::SpawnOptions o;
    o.program = "Xvfb";
    o.search_path = true;
    o.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
    o.capture_stdout = true;
    auto x = process::spawn(o);
    if (!x) throw std::runtime_error("cannot start Xvfb: " + x.error());
    server_.emplace(std::move(*x));
    // The server writes its display number and a newline once it accepts clients.
    std::string number;
    while (number.empty() || number.back() != '\n') {
      pollfd p{server_->stdout_fd().get(), POLLIN, 0};
      char c = 0;
      if (::poll(&p, 1, 60000) <= 0 || ::read(p.fd, &c, 1) != 1) throw std::runtime_error("Xvfb did not start");
      number += c;
    }
    number.pop_back();
    display_ = ":" + number;
    int screen = 0;
    conn_ = xcb_connect(display_.c_str(), &screen);
    if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot connect to " + display_);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
    // Map notifications of every top-level window come to us as events.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(conn_);
    // The first XTEST key moves the core keyboard to that device; spend it now.
    xdotool({"key", "shift"});
  }
  ~XvfbSession() {
    if (conn_ != nullptr) xcb_disconnect(conn_);
    server_->kill(SIGTERM);
    server_->wait();
  }
  XvfbSession(const XvfbSession&) = delete;
  XvfbSession& operator=(const XvfbSession&) = delete;

  const std::string& display() const { return display_; }

  // The instance part of WM_CLASS; Qt sets it to the program's name.
  std::string window_class(xcb_window_t w) const {
    auto* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
    std::string name;
    if (r != nullptr) {
      name = std::string(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r))
                 .c_str();
    }
    free(r);
    return name;
  }

  // Drops the notifications that came before, so that wait_mapped sees only
  // what happens after this call.
  void drain_events() {
    while (auto* e = xcb_poll_for_event(conn_)) free(e);
  }

  struct Mapped {
    xcb_window_t window;
    std::chrono::steady_clock::time_point at;
  };

  // Waits for a top-level window of class `name` to be mapped; the window and
  // the moment its notification was read, or nothing past the deadline.
  std::optional<Mapped> wait_mapped(const std::string& name, std::chrono::steady_clock::duration limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (auto* e = xcb_poll_for_event(conn_)) {
        const auto at = std::chrono::steady_clock::now();
        std::optional<xcb_window_t> mapped;
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) mapped = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
        free(e);
        if (mapped && window_class(*mapped) == name) return Mapped{*mapped, at};
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    }
  }

  // Whether the input focus is on `w` or one of its children.
  bool focused(xcb_window_t w) const {
    auto* f = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
    xcb_window_t at = f != nullptr ? f->focus : 0;
    free(f);
    while (at != 0 && at != root_ && at != w) {
      auto* t = xcb_query_tree_reply(conn_, xcb_query_tree(conn_, at), nullptr);
      at = t != nullptr ? t->parent : 0;
      free(t);
    }
    return at == w;
  }

  // What the window shows now (a null image when it is gone).
  QImage screenshot(xcb_window_t w) const {
    auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
    if (g == nullptr) return {};
    const int width = g->width;
    const int height = g->height;
    free(g);
    auto* r = xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
    if (r == nullptr) return {};
    QImage shot = QImage(xcb_get_image_data(r), width, height, width * 4, QImage::Format_RGB32).copy();
    free(r);
    return shot;
  }

  bool xdotool(std::vector<std::string> args) const {
    process::SpawnOptions o;
    o.program = "xdotool";
    o.search_path = true;
    o.args = std::move(args);
    o.env = std::vector<std::string>{"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
    auto out = process::run(o, 1 << 16, std::chrono::milliseconds(120000));
    return out && out->status.success();
  }

 private:
  std::optional<process::Child> server_;
  std::string display_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace tarvell::bench
