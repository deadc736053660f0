/*
 * Converts between keystroke text such as "ctrl-shift-a", Qt key events and the Keystroke
 * structure, using one set of key names for both directions. For an event, fixed names are tried
 * first, then the key's unshifted symbol in the active X11 layout, and last Qt's own key code. The
 * layout comes from one shared keymap, loaded at the first lookup that needs it and fetched again
 * when it disagrees with the server. The modifiers and the typed text are stored beside the key
 * name, so the name itself stays free of Shift.
 */
#include "gui/keys.h"

#include <QGuiApplication>
#include <QKeyEvent>

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <mutex>

#include <array>
#include <cstring>
#include <vector>

namespace tarvell::gui {

namespace {

constexpr std::array<std::string_view, 17> kNamedKeys = {
    "space", "enter", "escape", "tab", "backspace", "delete", "left", "right", "up",
    "down", "home", "end", "pageup", "pagedown", "insert", "menu", "capslock"};

// Space is left out because it has the name "space".
bool printable_ascii(char c) { return c > 0x20 && c < 0x7f; }

// The active layout's keymap, read from the X server over Qt's own
// connection. Refetched when the server's keysym for a pressed key is not
// in it (the layout was switched).
class XkbKeys {
 public:
  static XkbKeys& get() {
    static XkbKeys k;
    return k;
  }
  // The level-0 keysym of the key in the event's layout; 0 without a keymap.
  xkb_keysym_t level0(const QKeyEvent& ev) {
    // On X11 this is the keycode that xkb uses. Events built without native data have 0 here, and
    // the caller then falls back to Qt's key code.
    uint32_t code = ev.nativeScanCode();
    if (code == 0) return 0;
    // Null on platforms other than X11, where no keymap can be read.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return 0;
    std::lock_guard lk(mu_);
    // XKB puts the active layout in bits 13 and 14 of the X state: a state of 0x2000 gives layout
    // 1, the second one.
    auto layout = static_cast<xkb_layout_index_t>((ev.nativeModifiers() >> 13) & 3);
    xkb_keysym_t ks = lookup(code, layout, ev.nativeVirtualKey());
    // The first lookup demands that the server's keysym be on the key; after a reload any keysym
    // is accepted, so one event causes at most one reload. If the reload fails, the result stays
    // NoSymbol.
    if (ks == XKB_KEY_NoSymbol && load(x11->connection())) ks = lookup(code, layout, 0);
    return ks;
  }

 private:
  ~XkbKeys() {
    if (keymap_) xkb_keymap_unref(keymap_);
    if (ctx_) xkb_context_unref(ctx_);
  }
  // NoSymbol when the keymap is missing, or when `seen` (the server's keysym,
  // 0 for any) is on no level of the key.
  xkb_keysym_t lookup(uint32_t code, xkb_layout_index_t layout, uint32_t seen) {
    if (!keymap_) return XKB_KEY_NoSymbol;
    xkb_layout_index_t n = xkb_keymap_num_layouts_for_key(keymap_, code);
    if (n == 0) return XKB_KEY_NoSymbol;
    // A key may have fewer layouts than the keyboard, for example one shared by all; its first
    // layout then applies.
    if (layout >= n) layout = 0;
    // Shift+A reports "A", found on a higher level of the key, and the lookup still goes on to
    // return level 0, "a". If the keymap has "y" on a key for which the server reports "z", no
    // level matches and the caller reloads.
    if (seen != 0) {
      bool found = false;
      xkb_level_index_t levels = xkb_keymap_num_levels_for_key(keymap_, code, layout);
      for (xkb_level_index_t l = 0; l < levels && !found; ++l) {
        const xkb_keysym_t* syms = nullptr;
        int c = xkb_keymap_key_get_syms_by_level(keymap_, code, layout, l, &syms);
        // Compared without case too, so a letter matches however Shift or Caps Lock changed it.
        for (int i = 0; i < c; ++i) found = found || syms[i] == seen || xkb_keysym_to_lower(syms[i]) == xkb_keysym_to_lower(seen);
      }
      if (!found) return XKB_KEY_NoSymbol;
    }
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_key_get_syms_by_level(keymap_, code, layout, 0, &syms) < 1) return XKB_KEY_NoSymbol;
    return syms[0];
  }
  // The caller holds mu_. Each step that fails returns false and leaves the earlier keymap in
  // place, and the next call tries again.
  bool load(xcb_connection_t* conn) {
    if (!ctx_) ctx_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    if (!ctx_) return false;
    // The extension is set up once for the connection; the flag stays false after a failure.
    if (!setup_) {
      setup_ = xkb_x11_setup_xkb_extension(conn, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                           XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr,
                                           nullptr) == 1;
      if (!setup_) return false;
    }
    int32_t dev = xkb_x11_get_core_keyboard_device_id(conn);
    if (dev < 0) return false;
    xkb_keymap* km = xkb_x11_keymap_new_from_device(ctx_, conn, dev, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!km) return false;
    // The old keymap is released only once its replacement exists.
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = km;
    return true;
  }
  // Guards the three fields below; level0 takes it for the whole lookup and reload.
  std::mutex mu_;
  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  bool setup_ = false;
};

// Dead keys name the mark they put on the next letter.
std::optional<std::string> dead_key_name(xkb_keysym_t ks) {
  switch (ks) {
    case XKB_KEY_dead_grave: return "`";
    case XKB_KEY_dead_acute: return "\u00b4";
    case XKB_KEY_dead_circumflex: return "^";
    case XKB_KEY_dead_tilde: return "~";
    case XKB_KEY_dead_diaeresis: return "\u00a8";
    case XKB_KEY_dead_cedilla: return "\u00b8";
    case XKB_KEY_dead_abovering: return "\u00b0";
    case XKB_KEY_dead_caron: return "\u02c7";
    case XKB_KEY_dead_macron: return "\u00af";
    case XKB_KEY_dead_breve: return "\u02d8";
    case XKB_KEY_dead_abovedot: return "\u02d9";
    case XKB_KEY_dead_doubleacute: return "\u02dd";
    case XKB_KEY_dead_ogonek: return "\u02db";
    default: return std::nullopt;
  }
}

// The name of a character key in the active layout, from its level-0 keysym.
std::optional<std::string> layout_key_name(const QKeyEvent& ev) {
  xkb_keysym_t ks = XkbKeys::get().level0(ev);
  if (ks == XKB_KEY_NoSymbol) return std::nullopt;
  // Comes before the Unicode conversion so that a dead key gets its spacing mark: dead_acute gives
  // U+00B4.
  if (auto d = dead_key_name(ks)) return d;
  uint32_t cp = xkb_keysym_to_utf32(xkb_keysym_to_lower(ks));
  // Drops keysyms without a character (0), the space and both control ranges; the caller then
  // tries Qt's key code.
  if (cp <= 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return std::nullopt;
  char32_t c = static_cast<char32_t>(cp);
  return QString::fromUcs4(&c, 1).toLower().toStdString();
}

}  // namespace

// Accepts just the names a Keystroke may carry, and parse_keystroke relies on it to refuse an
// empty or malformed key.
bool is_key_name(std::string_view key) {
  if (key.empty()) return false;
  if (key.size() == 1) {
    char c = key[0];
    // Capitals are refused because Shift is a modifier of its own: "shift-a" is valid, "A" is not.
    return printable_ascii(c) && !(c >= 'A' && c <= 'Z');
  }
  for (auto k : kNamedKeys)
    if (k == key) return true;
  // Covers f1 to f24. For "f12" n goes 1, then 12; "f05" fails on its leading zero and "f25" on
  // the range. Two digits at most, so n cannot overflow.
  if (key[0] == 'f' && key.size() <= 3) {
    int n = 0;
    for (size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return false;
      n = n * 10 + (key[i] - '0');
    }
    return key[1] != '0' && n >= 1 && n <= 24;
  }
  // One non-ASCII character (a key of another layout), given as UTF-8.
  unsigned char c0 = static_cast<unsigned char>(key[0]);
  // The lead byte tells the length: 0xC3 announces 2 bytes, so a two-byte "é" passes. ASCII and
  // continuation bytes give 0, which no non-empty key matches, so an unknown word is refused.
  size_t len = c0 >= 0xf0 ? 4 : c0 >= 0xe0 ? 3 : c0 >= 0xc0 ? 2 : 0;
  return len == key.size();
}

// The order of the modifiers is fixed, while parsing takes them in any order: "shift-ctrl-a" is
// written back as "ctrl-shift-a". The typed text in key_char is not part of it.
std::string Keystroke::text() const {
  std::string out;
  if (mods.control) out += "ctrl-";
  if (mods.alt) out += "alt-";
  if (mods.shift) out += "shift-";
  if (mods.platform) out += "cmd-";
  if (mods.function) out += "fn-";
  out += key;
  return out;
}

std::optional<Keystroke> parse_keystroke(std::string_view text) {
  if (text.empty()) return std::nullopt;
  Keystroke ks;
  std::string_view rest = text;
  // Takes one modifier off the front at each turn. "ctrl-shift-a" sets control, then shift, and
  // leaves "a" as the key.
  for (;;) {
    auto dash = rest.find('-');
    // The last component is the key; "cmd--" has the key "-".
    if (dash == std::string_view::npos || dash == 0) break;
    std::string_view part = rest.substr(0, dash);
    bool* flag = part == "ctrl"    ? &ks.mods.control
                 : part == "alt"   ? &ks.mods.alt
                 : part == "shift" ? &ks.mods.shift
                 : part == "cmd"   ? &ks.mods.platform
                 : part == "fn"    ? &ks.mods.function
                                   : nullptr;
    // An unknown modifier or a repeated one, as in "ctrl-ctrl-a", makes the whole text invalid.
    if (!flag || *flag) return std::nullopt;
    *flag = true;
    rest = rest.substr(dash + 1);
  }
  // Text that ends after a modifier, such as "ctrl-", leaves an empty rest and is refused here.
  if (!is_key_name(rest)) return std::nullopt;
  ks.key = std::string(rest);
  return ks;
}

std::optional<char> unshift_us(char c) {
  // The two strings pair up by position and must keep the same length: "?" is at index 19, where
  // the other has "/".
  static constexpr std::string_view shifted = "!@#$%^&*()_+{}|:\"<>?~";
  static constexpr std::string_view plain = "1234567890-=[]\\;',./`";
  auto i = shifted.find(c);
  if (i == std::string_view::npos) return std::nullopt;
  return plain[i];
}

// The function flag is not set from Qt's modifiers; in this code it comes only from parsed text.
Modifiers modifiers_from_qt(int m) {
  Modifiers mods;
  mods.control = m & Qt::ControlModifier;
  mods.alt = m & Qt::AltModifier;
  mods.shift = m & Qt::ShiftModifier;
  mods.platform = m & Qt::MetaModifier;
  return mods;
}

// These keys make no keystroke alone, so pressing Shift and then A yields one keystroke with the
// shift flag.
bool is_modifier_key(int k) {
  switch (k) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
    case Qt::Key_Mode_switch:
      return true;
    default:
      return false;
  }
}

std::optional<Keystroke> keystroke_from_qt(const QKeyEvent& ev) {
  int k = ev.key();
  if (is_modifier_key(k) || k == 0 || k == Qt::Key_unknown) return std::nullopt;
  Keystroke ks;
  // Set before the switch, since the Backtab case adds Shift to it.
  ks.mods = modifiers_from_qt(ev.modifiers());
  switch (k) {
    case Qt::Key_Space: ks.key = "space"; break;
    case Qt::Key_Return:
    case Qt::Key_Enter: ks.key = "enter"; break;
    case Qt::Key_Escape: ks.key = "escape"; break;
    case Qt::Key_Tab: ks.key = "tab"; break;
    // Shift+Tab arrives as Backtab.
    case Qt::Key_Backtab: ks.key = "tab"; ks.mods.shift = true; break;
    case Qt::Key_Backspace: ks.key = "backspace"; break;
    case Qt::Key_Delete: ks.key = "delete"; break;
    case Qt::Key_Left: ks.key = "left"; break;
    case Qt::Key_Right: ks.key = "right"; break;
    case Qt::Key_Up: ks.key = "up"; break;
    case Qt::Key_Down: ks.key = "down"; break;
    case Qt::Key_Home: ks.key = "home"; break;
    case Qt::Key_End: ks.key = "end"; break;
    case Qt::Key_PageUp: ks.key = "pageup"; break;
    case Qt::Key_PageDown: ks.key = "pagedown"; break;
    case Qt::Key_Insert: ks.key = "insert"; break;
    case Qt::Key_Menu: ks.key = "menu"; break;
    default:
      if (k >= Qt::Key_F1 && k <= Qt::Key_F24) {
        // Qt numbers the function keys in sequence, so F5 gives 4 + 1 and the name "f5".
        ks.key = "f" + std::to_string(k - Qt::Key_F1 + 1);
      } else if (auto name = layout_key_name(ev)) {
        // The key itself in the active layout (on a German keyboard the key
        // left of Backspace is the acute accent), never its shifted symbol.
        ks.key = *name;
      } else if (k >= Qt::Key_A && k <= Qt::Key_Z) {
        // Reached when the keymap gave no name. Qt's codes for letters are the capitals, with or
        // without Shift.
        ks.key = std::string(1, static_cast<char>('a' + (k - Qt::Key_A)));
      } else if (k > 0x20 && k < 0x7f) {
        char c = static_cast<char>(k);
        // Qt names the shifted symbol; the key is its unshifted one.
        if (auto u = unshift_us(c)) c = *u;
        ks.key = std::string(1, c);
      } else if (k < 0x110000) {
        // Below this bound Qt's code is the character's Unicode value, so 0xC4 becomes "ä". Qt's
        // codes for special keys start higher, and those without a name above give no keystroke.
        char32_t cp = static_cast<char32_t>(k);
        QString s = QString::fromUcs4(&cp, 1).toLower();
        ks.key = s.toStdString();
      } else {
        return std::nullopt;
      }
  }
  QString t = ev.text();
  // Ctrl+A produces the text U+0001 and Enter a carriage return. Such text is not typed input, so
  // key_char stays unset while the key is still reported.
  bool control_char = false;
  for (QChar c : t)
    if (c.category() == QChar::Other_Control) control_char = true;
  // Keeps what was really typed: Shift+A has the key "a" and the key_char "A".
  if (!t.isEmpty() && !control_char) ks.key_char = t.toStdString();
  return ks;
}

}  // namespace tarvell::gui
