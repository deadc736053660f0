#include "ui/platform/window_x11.h"

#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarvell::ui::platform {

namespace {

xcb_connection_t* qt_connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

// An atom stays the same for the life of the connection: each name is asked
// for once, and the names a call needs go out together, so that a call costs
// one round trip to the server however many it needs. Only the UI thread,
// which owns Qt's connection, comes here.
std::vector<xcb_atom_t> atoms(xcb_connection_t* c, std::initializer_list<std::string_view> names) {
  static xcb_connection_t* known_on = nullptr;
  static std::unordered_map<std::string, xcb_atom_t> known;
  if (known_on != c) {
    known.clear();
    known_on = c;
  }
  std::vector<xcb_atom_t> out(names.size(), XCB_ATOM_NONE);
  std::vector<std::pair<std::size_t, xcb_intern_atom_cookie_t>> asked;  // (index in names, its request)
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view n = names.begin()[i];
    if (auto found = known.find(std::string(n)); found != known.end())
      out[i] = found->second;
    else
      asked.emplace_back(i, xcb_intern_atom(c, 0, static_cast<uint16_t>(n.size()), n.data()));
  }
  for (const auto& [i, cookie] : asked) {
    auto* r = xcb_intern_atom_reply(c, cookie, nullptr);
    if (r) {  // a failed lookup stays XCB_ATOM_NONE and is asked again next time
      out[i] = r->atom;
      known.emplace(std::string(names.begin()[i]), r->atom);
    }
    free(r);
  }
  return out;
}

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) { return atoms(c, {name}).front(); }

xcb_window_t root_of(xcb_connection_t* c, xcb_window_t w) {
  auto* r = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
  xcb_window_t root = r ? r->root : xcb_window_t{XCB_WINDOW_NONE};
  free(r);
  return root;
}

// `supported` is the atom _NET_SUPPORTED.
bool wm_supports(xcb_connection_t* c, xcb_window_t root, xcb_atom_t supported, xcb_atom_t what) {
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr);
  bool found = false;
  if (r && r->format == 32) {
    auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(r));
    int n = xcb_get_property_value_length(r) / 4;
    for (int i = 0; i < n; ++i) found = found || atoms[i] == what;
  }
  free(r);
  return found;
}

}  // namespace

bool on_x11() { return qt_connection() != nullptr; }

bool compositing() {
  xcb_connection_t* c = qt_connection();
  if (!c) return true;
  // Qt's windows live on the connection's first screen.
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom(c, "_NET_WM_CM_S0")), nullptr);
  bool owned = r && r->owner != XCB_WINDOW_NONE;
  free(r);
  return owned;
}

void flush() {
  if (xcb_connection_t* c = qt_connection()) xcb_flush(c);
}

void apply_window_traits(QWindow& w, gui::WindowKind kind, gui::ActivationPolicy policy) {
  xcb_connection_t* c = qt_connection();
  if (!c || !w.handle() || kind != gui::WindowKind::PopUp) return;
  auto win = static_cast<xcb_window_t>(w.winId());
  const auto named = atoms(c, {"_NET_WM_STATE", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                               "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "_NET_WM_DESKTOP"});
  xcb_atom_t state = named[0];
  // Keep the states Qt or the window manager set; replace only ours.
  std::vector<xcb_atom_t> ours(named.begin() + 1, named.begin() + 5);
  std::vector<xcb_atom_t> states;
  auto* r = xcb_get_property_reply(c, xcb_get_property(c, 0, win, state, XCB_ATOM_ATOM, 0, 64), nullptr);
  if (r && r->format == 32) {
    auto* a = static_cast<xcb_atom_t*>(xcb_get_property_value(r));
    for (int i = 0, n = xcb_get_property_value_length(r) / 4; i < n; ++i)
      if (std::find(ours.begin(), ours.end(), a[i]) == ours.end()) states.push_back(a[i]);
  }
  free(r);
  states.push_back(ours[0]);
  states.push_back(ours[1]);
  if (policy == gui::ActivationPolicy::Accessory) {
    states.push_back(ours[2]);
    states.push_back(ours[3]);
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, state, XCB_ATOM_ATOM, 32, static_cast<uint32_t>(states.size()),
                      states.data());
  uint32_t all = 0xFFFFFFFF;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, named[5], XCB_ATOM_CARDINAL, 32, 1, &all);
  xcb_flush(c);
}

void activate_with_time(QWindow& w, uint32_t x_time) {
  xcb_connection_t* c = qt_connection();
  if (!c || !w.handle()) {
    w.requestActivate();
    return;
  }
  auto win = static_cast<xcb_window_t>(w.winId());
  xcb_window_t root = root_of(c, win);
  const auto named = atoms(c, {"_NET_ACTIVE_WINDOW", "_NET_WM_USER_TIME", "_NET_SUPPORTED"});
  xcb_atom_t active = named[0];
  uint32_t t = x_time ? x_time : XCB_CURRENT_TIME;
  // The press's time also becomes the window's user time.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, named[1], XCB_ATOM_CARDINAL, 32, 1, &t);
  if (root && wm_supports(c, root, named[2], active)) {
    xcb_client_message_event_t cm{};
    cm.response_type = XCB_CLIENT_MESSAGE;
    cm.format = 32;
    cm.window = win;
    cm.type = active;
    cm.data.data32[0] = 1;  // source: application
    cm.data.data32[1] = t;
    cm.data.data32[2] = XCB_WINDOW_NONE;
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&cm));
  } else {
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, win, t);
  }
  xcb_flush(c);
}

std::optional<bool> holds_input_focus(QWindow& w) {
  xcb_connection_t* c = qt_connection();
  if (!c || !w.handle()) return std::nullopt;
  const auto win = static_cast<xcb_window_t>(w.winId());
  auto* f = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  xcb_window_t at = f ? f->focus : xcb_window_t{XCB_WINDOW_NONE};
  free(f);
  // The focus may sit on a child of the window; walk up to the root.
  while (at != XCB_WINDOW_NONE && at != XCB_INPUT_FOCUS_POINTER_ROOT && at != win) {
    auto* t = xcb_query_tree_reply(c, xcb_query_tree(c, at), nullptr);
    const bool top = !t || t->parent == XCB_WINDOW_NONE || t->parent == t->root;
    at = top ? xcb_window_t{XCB_WINDOW_NONE} : t->parent;
    free(t);
  }
  return at == win;
}

}  // namespace tarvell::ui::platform
