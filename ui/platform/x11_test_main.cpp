// The ui_x11 test program: starts its own Xvfb, then runs the tests on Qt's
// xcb platform against it.
#include "ui/platform/x11_test_support.h"

#include "gui/testing/xvfb.h"

#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>

namespace tarvell::ui::x11_test {

namespace {
// Set once by main before the tests run and read by the helpers below. The connection and root
// belong to main's Xvfb object; the key symbol table is owned here and freed at the end of main.
std::string g_display;
xcb_connection_t* g_conn = nullptr;
xcb_window_t g_root = 0;
xcb_key_symbols_t* g_syms = nullptr;
}  // namespace

const std::string& display() { return g_display; }
xcb_connection_t* conn() { return g_conn; }
xcb_window_t root() { return g_root; }

xcb_atom_t atom(const std::string& name) {
  // With only_if_exists 0 the server makes an atom it does not know yet, so NONE comes back just
  // when the request fails.
  auto* r = xcb_intern_atom_reply(g_conn, xcb_intern_atom(g_conn, 0, static_cast<uint16_t>(name.size()), name.data()),
                                  nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  free(r);
  return a;
}

// The condition is tested before the clock, so one that already holds returns true without running
// any events.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // Wakes at the latest after 10 ms to look at the condition again.
    QTimer::singleShot(10, [] {});
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// The focus answer is thrown away. The server handles one connection's requests in order, so a
// reply to this one means the earlier ones are done.
void sync() { free(xcb_get_input_focus_reply(g_conn, xcb_get_input_focus(g_conn), nullptr)); }

// Rebuilds the symbol table on each call, so a keymap changed since the last call is seen. Gives
// the first matching keycode, or 0 when no key produces the keysym.
xcb_keycode_t keycode_of(uint32_t keysym) {
  xcb_key_symbols_free(g_syms);
  g_syms = xcb_key_symbols_alloc(g_conn);
  xcb_keycode_t* codes = xcb_key_symbols_get_keycode(g_syms, keysym);
  xcb_keycode_t c = codes ? codes[0] : 0;
  free(codes);
  return c;
}

void press(xcb_keycode_t code) {
  xcb_test_fake_input(g_conn, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}
void release(xcb_keycode_t code) {
  xcb_test_fake_input(g_conn, XCB_KEY_RELEASE, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  sync();
}
void tap(std::vector<xcb_keycode_t> mods, xcb_keycode_t key) {
  for (auto m : mods) press(m);
  press(key);
  release(key);
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) release(*it);
}

// Empty when the property is missing, the request fails or the format is not 32 bits. Reads at
// most 256 values.
std::vector<uint32_t> property32(xcb_window_t w, const std::string& name) {
  std::vector<uint32_t> out;
  auto* r = xcb_get_property_reply(g_conn, xcb_get_property(g_conn, 0, w, atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
                                   nullptr);
  if (r && r->format == 32) {
    auto* v = static_cast<uint32_t*>(xcb_get_property_value(r));
    // The length is in bytes: 8 bytes make two values.
    out.assign(v, v + xcb_get_property_value_length(r) / 4);
  }
  free(r);
  return out;
}

QImage grab_screen() {
  auto* r = xcb_get_image_reply(
      g_conn, xcb_get_image(g_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, g_root, 0, 0, kScreenW, kScreenH, ~0u), nullptr);
  if (!r) return {};
  // Takes the reply as 4 bytes a pixel without row padding, 5120 bytes a row.
  QImage img(xcb_get_image_data(r), kScreenW, kScreenH, kScreenW * 4, QImage::Format_RGB32);
  // The first QImage only borrows the reply's memory, so the pixels are copied before it is freed.
  QImage copy = img.copy();
  free(r);
  return copy;
}

Helper::Helper(std::string program, std::vector<std::string> args, bool capture_stdout) {
  process::SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.search_path = true;
  o.capture_stdout = capture_stdout;
  auto c = process::spawn(o);
  if (!c) throw std::runtime_error("cannot start " + o.program + ": " + c.error());
  child_.emplace(std::move(*c));
}

// Waits after the signal so the child is reaped before the object goes.
Helper::~Helper() {
  if (child_) {
    child_->kill(SIGTERM);
    child_->wait();
  }
}

// Bytes past the newline stay in buf_ for the next call. An empty result can mean a blank line,
// the end of output, a read error or the 60-second deadline.
std::string Helper::read_line() {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (std::chrono::steady_clock::now() > end) return {};
    pollfd p{child_->stdout_fd().get(), POLLIN, 0};
    // Polls for a second at most, so the deadline is looked at again even when the child stays
    // silent.
    if (poll(&p, 1, 1000) <= 0) continue;
    char tmp[256];
    ssize_t n = read(p.fd, tmp, sizeof tmp);
    if (n <= 0) return {};
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

bool run_tool(std::string program, std::vector<std::string> args) {
  process::SpawnOptions o;
  o.program = std::move(program);
  o.args = std::move(args);
  o.search_path = true;
  auto out = process::run(o, 1 << 16, std::chrono::milliseconds(120000));
  return out && out->status.success();
}

}  // namespace tarvell::ui::x11_test

int main(int argc, char** argv) {
  using namespace tarvell::ui::x11_test;
  // Declared outside the block below so that the server outlives the QApplication and the tests.
  std::optional<tarvell::gui::testing::Xvfb> xvfb;
  try {
    xvfb.emplace();
  } catch (const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  g_display = xvfb->display();
  // The environment has to be complete before the QApplication is built, because Qt picks its
  // platform and display then.
  setenv("DISPLAY", g_display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  // No session bus: the tray is the XEmbed one, and nothing autolaunches.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tarvell-test-bus", 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  g_conn = xvfb->conn();
  g_root = xvfb->root();
  g_syms = xcb_key_symbols_alloc(g_conn);
  int rc = 0;
  {
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    rc = RUN_ALL_TESTS();
  }
  xcb_key_symbols_free(g_syms);
  return rc;
}
