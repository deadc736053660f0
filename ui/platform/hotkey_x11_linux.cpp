/*
 * Grabs one key combination on the X root window and reports its presses and releases to a
 * handler. Callers register and release from their own threads, while a single thread loops in
 * run(), reading events and grabbing again when the keyboard mapping changes. Both sides meet in
 * State, whose mutex covers the grabs, the held keys, the handler and, once the thread runs, the
 * keysym table. create() must finish the connection, table and wake window before starting the
 * thread, and the destructor must stop and join it before State closes the connection.
 */
#include "ui/platform/hotkey_x11.h"

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
// xkb.h names a field `explicit`, which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace tarvell::ui::platform {

struct X11HotkeyRegistrar::State {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_window_t wake = 0;  // our own window: a message to it stops the thread
  xcb_atom_t stop_atom = 0;
  // Sits above the mutex but needs it too once the thread runs: run() refreshes or replaces the
  // table while register_hotkey() may be reading it.
  xcb_key_symbols_t* syms = nullptr;
  uint8_t xkb_event_base = 0;
  bool have_xkb = false;
  std::thread thread;

  std::mutex mu;  // guards everything below
  std::optional<Hotkey> hotkey;
  // Exactly the keycode and modifier pairs the server accepted, so ungrab_locked() knows what to
  // release.
  std::vector<std::pair<xcb_keycode_t, uint16_t>> grabs;
  // Keycodes pressed and not yet released; a press of one already here is an auto-repeat.
  std::set<xcb_keycode_t> down;
  std::function<void(HotkeyEvent)> handler;
  uint64_t presses_seen = 0;

  // Runs with no thread left: either create() failed before starting it, or the registrar's
  // destructor has joined it. The table goes first because it was made from the connection.
  ~State() {
    if (syms) xcb_key_symbols_free(syms);
    if (conn) xcb_disconnect(conn);
  }

  // The modifier bit that carries one of `keysyms` in the server's modifier map.
  uint16_t mask_of(std::initializer_list<xcb_keysym_t> keysyms) {
    // The reply is eight rows, one per modifier, of `per` keycodes each, with 0 for an empty slot.
    // With per = 4, a NumLock keycode at index 16 is in row 4, giving 1 << 4 = 16 (Mod2). The
    // result is 0 if no row holds the key or the request fails.
    auto* reply = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
    if (!reply) return 0;
    uint16_t mask = 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
    int per = reply->keycodes_per_modifier;
    for (xcb_keysym_t ks : keysyms) {
      xcb_keycode_t* wanted = xcb_key_symbols_get_keycode(syms, ks);
      for (int mod = 0; mod < 8 && wanted; ++mod)
        for (int i = 0; i < per; ++i)
          for (xcb_keycode_t* w = wanted; *w; ++w)
            if (codes[mod * per + i] != 0 && codes[mod * per + i] == *w) mask |= static_cast<uint16_t>(1u << mod);
      free(wanted);
    }
    free(reply);
    return mask;
  }

  // The caller holds mu. The flush matters because xcb buffers requests, and the keys stay grabbed
  // until the server gets these.
  void ungrab_locked() {
    for (auto [code, mods] : grabs) xcb_ungrab_key(conn, code, root, mods);
    grabs.clear();
    xcb_flush(conn);
  }

  // The caller holds mu and has released the earlier grabs, since this appends to `grabs`. It
  // leaves `hotkey` alone; that is the caller's to set.
  std::expected<void, std::string> grab_locked(const Hotkey& hk) {
    uint16_t mods = 0;
    if (hk.modifiers & kModShift) mods |= XCB_MOD_MASK_SHIFT;
    if (hk.modifiers & kModControl) mods |= XCB_MOD_MASK_CONTROL;
    if (hk.modifiers & kModOption) mods |= XCB_MOD_MASK_1;
    if (hk.modifiers & kModCommand) {
      // The modifier that carries Super: what the UI layer reads as "cmd".
      uint16_t super = mask_of({XKB_KEY_Super_L, XKB_KEY_Super_R});
      mods |= super ? super : uint16_t{XCB_MOD_MASK_4};
    }
    uint16_t num = mask_of({XKB_KEY_Num_Lock});
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, hk.keysym);
    if (!codes || !*codes) {
      free(codes);
      return std::unexpected(std::string("the key has no keycode in the current keyboard mapping"));
    }
    std::vector<std::pair<xcb_keycode_t, uint16_t>> wanted;
    // For ctrl+alt, mods is 4 | 8 = 12; with NumLock on Mod2 (16) the four masks are 12, 14, 28
    // and 30. If NumLock has no modifier, num is 0 and the list repeats itself, so the search
    // below leaves only 12 and 14.
    const uint16_t locks[] = {0, XCB_MOD_MASK_LOCK, num, static_cast<uint16_t>(XCB_MOD_MASK_LOCK | num)};
    for (xcb_keycode_t* c = codes; *c; ++c)
      for (uint16_t lock : locks) {
        std::pair<xcb_keycode_t, uint16_t> g{*c, static_cast<uint16_t>(mods | lock)};
        if (std::find(wanted.begin(), wanted.end(), g) == wanted.end()) wanted.push_back(g);
      }
    free(codes);
    // All grabs are sent before the first answer is awaited. Being checked requests, their errors
    // come back through xcb_request_check and not as events in run().
    std::vector<xcb_void_cookie_t> cookies;
    for (auto [code, m] : wanted)
      cookies.push_back(xcb_grab_key_checked(conn, 1, root, m, code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::string err;
    for (size_t i = 0; i < cookies.size(); ++i) {
      xcb_generic_error_t* e = xcb_request_check(conn, cookies[i]);
      if (!e) {
        grabs.push_back(wanted[i]);
        continue;
      }
      // Only the first error is reported, but the loop goes on so that every grab that succeeded
      // is recorded and can be undone below.
      if (err.empty())
        err = e->error_code == XCB_ACCESS ? std::string("the key combination is grabbed by another X client")
                                          : "X error " + std::to_string(e->error_code) + " on the key grab";
      free(e);
    }
    if (!err.empty()) {
      ungrab_locked();
      return std::unexpected(err);
    }
    return {};
  }

  // Takes mu itself, so the caller must not hold it. `hotkey` survives a failed regrab, which lets
  // the next mapping change try again.
  void mapping_changed() {
    std::lock_guard lk(mu);
    if (!hotkey) return;
    ungrab_locked();
    // A release may not reach us once its grab is gone, and a keycode left here would make the
    // next real press look like a repeat.
    down.clear();
    // The same hotkey under its new keycodes; failing here leaves it off.
    (void)grab_locked(*hotkey);
    xcb_flush(conn);
  }

  void run() {
    // Blocks until an event comes; null means the connection has failed, which also ends the
    // thread.
    while (xcb_generic_event_t* ev = xcb_wait_for_event(conn)) {
      // The top bit marks events sent by a client, as the stop message is, so it is masked off
      // before comparing.
      uint8_t type = ev->response_type & 0x7f;
      if (type == XCB_CLIENT_MESSAGE) {
        auto* cm = reinterpret_cast<xcb_client_message_event_t*>(ev);
        bool stop = cm->window == wake && cm->type == stop_atom;
        free(ev);
        if (stop) return;
        continue;
      }
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        bool pressed = type == XCB_KEY_PRESS;
        std::function<void(HotkeyEvent)> fn;
        {
          std::lock_guard lk(mu);
          // A held key arriving as press, press, press, release adds 3 to presses_seen, but the
          // handler gets one press and one release: only the first insert succeeds.
          bool repeat = false;
          if (pressed) ++presses_seen;
          if (pressed)
            repeat = !down.insert(k->detail).second;
          else
            down.erase(k->detail);
          if (!repeat) fn = handler;
        }
        HotkeyEvent he{pressed, k->time};
        free(ev);
        // Called on a copy with mu released, so the handler can call back into register_hotkey()
        // or presses_seen() without deadlock.
        if (fn) fn(he);
        continue;
      }
      if (type == XCB_MAPPING_NOTIFY) {
        auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
        if (m->request != XCB_MAPPING_POINTER) {
          {
            // The inner block drops mu before mapping_changed() locks it again; std::mutex is not
            // recursive.
            std::lock_guard lk(mu);
            xcb_refresh_keyboard_mapping(syms, m);
          }
          mapping_changed();
        }
        free(ev);
        continue;
      }
      // XKB events share one event code and carry their kind in the second byte. have_xkb is
      // tested because the base is otherwise 0, the type that X errors arrive with.
      if (have_xkb && type == xkb_event_base) {
        // XKB-aware clients hear of a new keymap here (setxkbmap).
        uint8_t xkb_type = reinterpret_cast<uint8_t*>(ev)[1];
        free(ev);
        if (xkb_type == XCB_XKB_NEW_KEYBOARD_NOTIFY || xkb_type == XCB_XKB_MAP_NOTIFY) {
          {
            std::lock_guard lk(mu);
            xcb_key_symbols_free(syms);
            syms = xcb_key_symbols_alloc(conn);
          }
          mapping_changed();
        }
        continue;
      }
      free(ev);
    }
  }
};

std::expected<std::unique_ptr<X11HotkeyRegistrar>, std::string> X11HotkeyRegistrar::create(const char* display) {
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if (wl && *wl) return std::unexpected(std::string("Wayland desktop: global hotkeys are not available to X11 applications"));
  const char* d = display ? display : std::getenv("DISPLAY");
  if (!d || !*d) return std::unexpected(std::string("no X display"));
  auto s = std::make_unique<State>();
  int screen_num = 0;
  s->conn = xcb_connect(d, &screen_num);
  // xcb_connect returns an object even on failure, and ~State still has to disconnect it.
  if (xcb_connection_has_error(s->conn)) return std::unexpected("cannot connect to the X display " + std::string(d));
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(s->conn));
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return std::unexpected(std::string("the X display has no screen"));
  s->root = it.data->root;
  s->syms = xcb_key_symbols_alloc(s->conn);
  if (!s->syms) return std::unexpected(std::string("cannot read the keyboard mapping"));

  // Detectable auto-repeat: a held key sends presses but no releases between.
  if (auto* ext = xcb_get_extension_data(s->conn, &xcb_xkb_id); ext && ext->present) {
    auto* ue = xcb_xkb_use_extension_reply(s->conn, xcb_xkb_use_extension(s->conn, 1, 0), nullptr);
    if (ue && ue->supported) {
      s->have_xkb = true;
      s->xkb_event_base = ext->first_event;
      uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
      free(xcb_xkb_per_client_flags_reply(
          s->conn, xcb_xkb_per_client_flags(s->conn, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
      uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
      xcb_xkb_select_events(s->conn, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, 0xff, 0xff, nullptr);
    }
    free(ue);
  }

  // xcb_wait_for_event has no timeout, so the thread needs an event of its own to wake it. This
  // window is never mapped and exists only to receive that message.
  s->wake = xcb_generate_id(s->conn);
  xcb_create_window(s->conn, XCB_COPY_FROM_PARENT, s->wake, s->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  static constexpr char kStop[] = "_TARVELL_HOTKEY_STOP";
  auto* atom = xcb_intern_atom_reply(s->conn, xcb_intern_atom(s->conn, 0, sizeof kStop - 1, kStop), nullptr);
  if (atom) s->stop_atom = atom->atom;
  free(atom);
  xcb_flush(s->conn);
  // The thread keeps a plain pointer; moving the unique_ptr below does not move the State it owns.
  State* raw = s.get();
  s->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11HotkeyRegistrar>(new X11HotkeyRegistrar(std::move(s)));
}

X11HotkeyRegistrar::X11HotkeyRegistrar(std::unique_ptr<State> s) : s_(std::move(s)) {}

X11HotkeyRegistrar::~X11HotkeyRegistrar() {
  {
    std::lock_guard lk(s_->mu);
    s_->ungrab_locked();
  }
  xcb_client_message_event_t cm{};
  cm.response_type = XCB_CLIENT_MESSAGE;
  cm.format = 32;
  cm.window = s_->wake;
  cm.type = s_->stop_atom;
  // With an empty event mask the server delivers the message to the client that created the
  // window, which is this connection.
  xcb_send_event(s_->conn, 0, s_->wake, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&cm));
  xcb_flush(s_->conn);
  // Waits for a handler call in progress, so whatever the handler uses must outlive this
  // destructor.
  if (s_->thread.joinable()) s_->thread.join();
}

std::expected<void, std::string> X11HotkeyRegistrar::register_hotkey(const Hotkey& hk) {
  std::lock_guard lk(s_->mu);
  // The old hotkey goes before the new one is tried, so a refusal leaves neither. `hotkey` is set
  // only on success, or a mapping change would grab a refused combination.
  s_->ungrab_locked();
  s_->hotkey.reset();
  auto r = s_->grab_locked(hk);
  if (r) s_->hotkey = hk;
  return r;
}

uint64_t X11HotkeyRegistrar::presses_seen() const {
  std::lock_guard lk(s_->mu);
  return s_->presses_seen;
}

bool X11HotkeyRegistrar::set_handler(std::function<void(HotkeyEvent)> fn) {
  std::lock_guard lk(s_->mu);
  // An empty function counts as no handler. Presses that come before one is installed are counted
  // but not delivered later.
  if (s_->handler) return false;
  s_->handler = std::move(fn);
  return true;
}

}  // namespace tarvell::ui::platform
