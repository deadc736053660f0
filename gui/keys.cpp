#include "gui/keys.h"

#include <QKeyEvent>

#include <array>
#include <cstring>
#include <vector>

namespace tarvell::gui {

namespace {

constexpr std::array<std::string_view, 17> kNamedKeys = {
    "space", "enter", "escape", "tab", "backspace", "delete", "left", "right", "up",
    "down", "home", "end", "pageup", "pagedown", "insert", "menu", "capslock"};

bool printable_ascii(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

bool is_key_name(std::string_view key) {
  if (key.empty()) return false;
  if (key.size() == 1) {
    char c = key[0];
    return printable_ascii(c) && !(c >= 'A' && c <= 'Z');
  }
  for (auto k : kNamedKeys)
    if (k == key) return true;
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
  size_t len = c0 >= 0xf0 ? 4 : c0 >= 0xe0 ? 3 : c0 >= 0xc0 ? 2 : 0;
  return len == key.size();
}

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
    if (!flag || *flag) return std::nullopt;
    *flag = true;
    rest = rest.substr(dash + 1);
  }
  if (!is_key_name(rest)) return std::nullopt;
  ks.key = std::string(rest);
  return ks;
}

std::optional<char> unshift_us(char c) {
  static constexpr std::string_view shifted = "!@#$%^&*()_+{}|:\"<>?~";
  static constexpr std::string_view plain = "1234567890-=[]\\;',./`";
  auto i = shifted.find(c);
  if (i == std::string_view::npos) return std::nullopt;
  return plain[i];
}

Modifiers modifiers_from_qt(int m) {
  Modifiers mods;
  mods.control = m & Qt::ControlModifier;
  mods.alt = m & Qt::AltModifier;
  mods.shift = m & Qt::ShiftModifier;
  mods.platform = m & Qt::MetaModifier;
  return mods;
}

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
        ks.key = "f" + std::to_string(k - Qt::Key_F1 + 1);
      } else if (k >= Qt::Key_A && k <= Qt::Key_Z) {
        ks.key = std::string(1, static_cast<char>('a' + (k - Qt::Key_A)));
      } else if (k > 0x20 && k < 0x7f) {
        char c = static_cast<char>(k);
        // Qt names the shifted symbol; the key is its unshifted one.
        if (auto u = unshift_us(c)) c = *u;
        ks.key = std::string(1, c);
      } else if (k < 0x110000) {
        char32_t cp = static_cast<char32_t>(k);
        QString s = QString::fromUcs4(&cp, 1).toLower();
        ks.key = s.toStdString();
      } else {
        return std::nullopt;
      }
  }
  QString t = ev.text();
  bool control_char = false;
  for (QChar c : t)
    if (c.category() == QChar::Other_Control) control_char = true;
  if (!t.isEmpty() && !control_char) ks.key_char = t.toStdString();
  return ks;
}

}  // namespace tarvell::gui
