/*
 * Runs a private X server for tests of real windows and answers questions about those windows over
 * one xcb connection, mostly by blocking request and reply. Map notifications arrive on the same
 * connection and queue there until drain_events or wait_mapped takes them off; drain_events has to
 * come first, since it is what asks the server for them. Separately, a child program's output is
 * gathered by a reader thread into a string under a mutex, which the waiting calls search by
 * polling.
 */
#include "gui/testing/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace tarvell::gui::testing {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Tests the predicate at least once, even with a zero limit; a result may be noticed some 20 ms
// late.
template <class F>
bool poll_until(F&& pred, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}
}  // namespace

Xvfb::Xvfb() {
  process::SpawnOptions o;
  o.program = "Xvfb";
  o.search_path = true;
  // With -displayfd 1 the server picks a free display itself and reports it on the captured
  // stdout. Depth 24 gives the four-byte pixels that grab() relies on.
  o.args = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
  o.capture_stdout = true;
  auto x = process::spawn(o);
  if (!x) throw std::runtime_error("cannot start Xvfb: " + x.error());
  server_.emplace(std::move(*x));
  // The server writes its display number and a newline once it accepts clients.
  std::string number;
  // Reads byte by byte up to the newline, so "99\n" becomes ":99". The 60 seconds apply to each
  // byte, and a server that exits early ends the loop through a read of 0.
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
  // xcb_connect returns a non-null pointer even on failure, so the error has to be asked for.
  if (xcb_connection_has_error(conn_)) throw std::runtime_error("cannot connect to " + display_);
  root_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root;
  // The server moves its core keyboard to the XTEST device at that device's
  // first key and announces a new keymap; spend that now, before any client
  // grabs or reads keys, so that no key of the caller's is lost to it.
  xdotool({"key", "shift"});
}

Xvfb::~Xvfb() {
  if (conn_ != nullptr) xcb_disconnect(conn_);
  server_->kill(SIGTERM);
  server_->wait();
}

// WM_CLASS holds two NUL-terminated strings, so "app\0App\0" yields "app". A window that has gone
// gives no reply and thus an empty name.
std::string Xvfb::window_class(xcb_window_t w) const {
  auto* r = xcb_get_property_reply(
      conn_, xcb_get_property(conn_, 0, w, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), nullptr);
  std::string name;
  if (r != nullptr) {
    // The instance name ends at the first NUL.
    name = std::string(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r)).c_str();
  }
  free(r);
  return name;
}

bool Xvfb::viewable(xcb_window_t w) const {
  auto* a = xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, w), nullptr);
  const bool v = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
  free(a);
  return v;
}

namespace {
std::vector<xcb_window_t> children(xcb_connection_t* conn, xcb_window_t root) {
  std::vector<xcb_window_t> out;
  auto* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr);
  if (tree == nullptr) return out;
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  out.assign(kids, kids + xcb_query_tree_children_length(tree));
  free(tree);
  return out;
}
}  // namespace

std::vector<xcb_window_t> Xvfb::top_level(std::string_view name) const {
  std::vector<xcb_window_t> out;
  for (xcb_window_t w : children(conn_, root_))
    if (window_class(w) == name) out.push_back(w);
  return out;
}

std::string Xvfb::window_tree() const {
  std::string out;
  for (xcb_window_t w : children(conn_, root_))
    out += std::to_string(w) + " \"" + window_class(w) + "\"" + (viewable(w) ? " viewable\n" : "\n");
  return out.empty() ? "no windows" : out;
}

// Walks from the focused window up through its parents until it meets `w`, the root or a failed
// query, since a toolkit may focus an inner window.
bool Xvfb::focused(xcb_window_t w) const {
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

QImage Xvfb::grab(xcb_window_t w) const {
  auto* g = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr);
  if (g == nullptr) return {};
  const int width = g->width;
  const int height = g->height;
  free(g);
  auto* r = xcb_get_image_reply(
      conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, width, height, ~0u), nullptr);
  if (r == nullptr) return {};
  // QImage only wraps the reply's buffer, so the deep copy has to be made before the free.
  QImage shot = QImage(xcb_get_image_data(r), width, height, width * 4, QImage::Format_RGB32).copy();
  free(r);
  return shot;
}

void Xvfb::drain_events() {
  if (!watching_) {
    // Map notifications of every top-level window come to us as events.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    // The server handles a connection's requests in order, so this reply proves that the event
    // mask has been applied.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // in force from here on
    watching_ = true;
  }
  while (auto* e = xcb_poll_for_event(conn_)) free(e);
}

std::optional<Xvfb::Mapped> Xvfb::wait_mapped(const std::string& name, Clock::duration limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    // Empties xcb's own queue before sleeping: an event already read off the socket, say during a
    // round trip in window_class, would not wake poll().
    while (auto* e = xcb_poll_for_event(conn_)) {
      // Taken before window_class, whose round trip would otherwise count towards the measured
      // time.
      const auto at = Clock::now();
      std::optional<xcb_window_t> mapped;
      // The top bit marks events sent by another client; masking it off turns 0x93 into 0x13, a
      // MapNotify.
      if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) mapped = reinterpret_cast<xcb_map_notify_event_t*>(e)->window;
      free(e);
      if (mapped && window_class(*mapped) == name) return Mapped{*mapped, at};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
  }
}

bool Xvfb::run(std::string program, std::vector<std::string> args) const {
  process::SpawnOptions o;
  o.program = std::move(program);
  o.search_path = true;
  o.args = std::move(args);
  o.env = std::vector<std::string>{"DISPLAY=" + display_, "PATH=/usr/bin:/bin"};
  auto out = process::run(o, 1 << 16, std::chrono::milliseconds(120000));
  return out && out->status.success();
}

LoggedChild::LoggedChild(process::SpawnOptions o) {
  o.capture_stdout = true;
  auto c = process::spawn(o);
  if (!c) throw std::runtime_error("cannot start " + o.program + ": " + c.error());
  // The child has to be in place before the thread starts, because the thread reads from it.
  child_.emplace(std::move(*c));
  reader_ = std::thread([this] {
    char buf[4096];
    // The blocking read happens outside the lock, so out() and logged() never wait on a silent
    // child. End of file or an error ends the thread.
    for (ssize_t n; (n = ::read(child_->stdout_fd().get(), buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

LoggedChild::~LoggedChild() {
  if (!child_->reaped()) {
    child_->kill(SIGKILL);
    child_->wait();
  }
  // Joined last: the kill closes the child's end of the pipe, which lets the read finish, and the
  // mutex and text must outlive the thread.
  reader_.join();
}

std::string LoggedChild::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

// Matches any substring, not a whole line: "ready" is also found in "not ready".
bool LoggedChild::logged(std::string_view line) const {
  std::lock_guard lock(mu_);
  return out_.find(line) != std::string::npos;
}

// Polling also stops when the child has ended, so the closing logged() tells a found line from an
// exit. reaped() is asked before try_wait() because an earlier call may already have collected the
// status.
bool LoggedChild::wait_logged(std::string_view line, Clock::duration limit) {
  return poll_until([&] { return logged(line) || child_->reaped() || child_->try_wait().has_value(); }, limit) &&
         logged(line);
}

// The predicate stores each try_wait() result, so `status` is still empty if the limit passes; the
// child is left running then.
std::optional<process::ExitStatus> LoggedChild::wait_end(Clock::duration limit) {
  std::optional<process::ExitStatus> status;
  poll_until([&] { return (status = child_->try_wait()).has_value(); }, limit);
  return status;
}

}  // namespace tarvell::gui::testing
