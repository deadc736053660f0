/*
 * Turns hotkey text such as "ctrl+KeyK" into a modifier mask and an X keysym. parse_hotkey splits
 * the text at the plus signs, trims the pieces, then looks up the last piece as the main key and
 * the ones before it as modifiers. Both lookups compare an upper-cased copy, which is what makes
 * the spelling case-blind. A keysym of 0 means "no such key" inside the lookup, and parse_hotkey
 * turns it into an error text. Nothing is kept between calls.
 */
#include "ui/hotkey.h"

#include "base/text.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvell::ui {

namespace {

// Changes ASCII letters only, whatever the locale. Bytes of a multi-byte UTF-8 character lie
// outside a to z and pass through untouched.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A row's name must be upper case because the lookup upper-cases its input and then compares
// exactly; a mixed-case row would never match.
struct Named {
  std::string_view name;  // upper case
  uint32_t keysym;
};

// W3C `code` names (upper-cased) and the shorter names, with their X keysyms.
// Letters, digits and F-keys are computed below.
constexpr Named kNames[] = {
    {"BACKQUOTE", XKB_KEY_grave}, {"BACKSLASH", XKB_KEY_backslash},
    {"BRACKETLEFT", XKB_KEY_bracketleft}, {"BRACKETRIGHT", XKB_KEY_bracketright},
    {"COMMA", XKB_KEY_comma}, {"EQUAL", XKB_KEY_equal}, {"MINUS", XKB_KEY_minus},
    {"PERIOD", XKB_KEY_period}, {"QUOTE", XKB_KEY_apostrophe}, {"SEMICOLON", XKB_KEY_semicolon},
    {"SLASH", XKB_KEY_slash}, {"INTLBACKSLASH", XKB_KEY_less}, {"INTLRO", XKB_KEY_backslash},
    {"INTLYEN", XKB_KEY_yen},
    {"SPACE", XKB_KEY_space}, {"ENTER", XKB_KEY_Return}, {"RETURN", XKB_KEY_Return},
    {"TAB", XKB_KEY_Tab}, {"BACKSPACE", XKB_KEY_BackSpace}, {"ESCAPE", XKB_KEY_Escape},
    {"ESC", XKB_KEY_Escape}, {"DELETE", XKB_KEY_Delete}, {"INSERT", XKB_KEY_Insert},
    {"HOME", XKB_KEY_Home}, {"END", XKB_KEY_End}, {"PAGEUP", XKB_KEY_Prior},
    {"PAGEDOWN", XKB_KEY_Next}, {"ARROWUP", XKB_KEY_Up}, {"ARROWDOWN", XKB_KEY_Down},
    {"ARROWLEFT", XKB_KEY_Left}, {"ARROWRIGHT", XKB_KEY_Right}, {"UP", XKB_KEY_Up},
    {"DOWN", XKB_KEY_Down}, {"LEFT", XKB_KEY_Left}, {"RIGHT", XKB_KEY_Right},
    {"CAPSLOCK", XKB_KEY_Caps_Lock}, {"NUMLOCK", XKB_KEY_Num_Lock},
    {"SCROLLLOCK", XKB_KEY_Scroll_Lock}, {"PRINTSCREEN", XKB_KEY_Print}, {"PAUSE", XKB_KEY_Pause},
    {"CONTEXTMENU", XKB_KEY_Menu}, {"HELP", XKB_KEY_Help},
    {"NUMPADADD", XKB_KEY_KP_Add}, {"NUMPADSUBTRACT", XKB_KEY_KP_Subtract},
    {"NUMPADMULTIPLY", XKB_KEY_KP_Multiply}, {"NUMPADDIVIDE", XKB_KEY_KP_Divide},
    {"NUMPADDECIMAL", XKB_KEY_KP_Decimal}, {"NUMPADENTER", XKB_KEY_KP_Enter},
    {"NUMPADEQUAL", XKB_KEY_KP_Equal}, {"NUMPADCOMMA", XKB_KEY_KP_Separator},
    {"NUMADD", XKB_KEY_KP_Add}, {"NUMSUBTRACT", XKB_KEY_KP_Subtract},
    {"NUMMULTIPLY", XKB_KEY_KP_Multiply}, {"NUMDIVIDE", XKB_KEY_KP_Divide},
    {"NUMDECIMAL", XKB_KEY_KP_Decimal}, {"NUMENTER", XKB_KEY_KP_Enter},
    {"NUMEQUAL", XKB_KEY_KP_Equal},
    {"AUDIOVOLUMEUP", XKB_KEY_XF86AudioRaiseVolume}, {"AUDIOVOLUMEDOWN", XKB_KEY_XF86AudioLowerVolume},
    {"AUDIOVOLUMEMUTE", XKB_KEY_XF86AudioMute}, {"VOLUMEUP", XKB_KEY_XF86AudioRaiseVolume},
    {"VOLUMEDOWN", XKB_KEY_XF86AudioLowerVolume}, {"VOLUMEMUTE", XKB_KEY_XF86AudioMute},
    {"MEDIAPLAYPAUSE", XKB_KEY_XF86AudioPlay}, {"MEDIASTOP", XKB_KEY_XF86AudioStop},
    {"MEDIATRACKNEXT", XKB_KEY_XF86AudioNext}, {"MEDIATRACKPREVIOUS", XKB_KEY_XF86AudioPrev},
    {"MEDIASELECT", XKB_KEY_XF86AudioMedia}, {"MEDIAPLAY", XKB_KEY_XF86AudioPlay},
    {"MEDIAPAUSE", XKB_KEY_XF86AudioPause}, {"MEDIARECORD", XKB_KEY_XF86AudioRecord},
    {"MEDIAREWIND", XKB_KEY_XF86AudioRewind}, {"MEDIAFASTFORWARD", XKB_KEY_XF86AudioForward},
    {"LAUNCHMAIL", XKB_KEY_XF86Mail}, {"LAUNCHAPP1", XKB_KEY_XF86MyComputer},
    {"LAUNCHAPP2", XKB_KEY_XF86Calculator}, {"BROWSERBACK", XKB_KEY_XF86Back},
    {"BROWSERFORWARD", XKB_KEY_XF86Forward}, {"BROWSERHOME", XKB_KEY_XF86HomePage},
    {"BROWSERREFRESH", XKB_KEY_XF86Refresh}, {"BROWSERSEARCH", XKB_KEY_XF86Search},
    {"BROWSERSTOP", XKB_KEY_XF86Stop}, {"BROWSERFAVORITES", XKB_KEY_XF86Favorites},
    {"POWER", XKB_KEY_XF86PowerOff}, {"SLEEP", XKB_KEY_XF86Sleep}, {"WAKEUP", XKB_KEY_XF86WakeUp},
    {"EJECT", XKB_KEY_XF86Eject}, {"CONVERT", XKB_KEY_Henkan}, {"NONCONVERT", XKB_KEY_Muhenkan},
    {"KANAMODE", XKB_KEY_Hiragana_Katakana}, {"LANG1", XKB_KEY_Hangul}, {"LANG2", XKB_KEY_Hangul_Hanja},
};

// An empty result means "not a modifier word". parse_hotkey uses it to refuse a leading piece, and
// also to tell a modifier standing in the key's place from an unknown key.
std::optional<uint8_t> modifier_of(std::string_view word) {
  std::string w = upper(word);
  if (w == "OPTION" || w == "ALT") return kModOption;
  if (w == "CONTROL" || w == "CTRL") return kModControl;
  if (w == "SHIFT") return kModShift;
  // These spellings share one bit, so "CmdOrCtrl" asks for the command modifier and not for
  // control.
  static constexpr std::array<std::string_view, 8> command = {
      "COMMAND", "CMD", "SUPER", "META", "CMDORCTRL", "CMDORCONTROL", "COMMANDORCTRL", "COMMANDORCONTROL"};
  for (auto c : command)
    if (w == c) return kModCommand;
  return std::nullopt;
}

// "5" or "12" as a number in [lo, hi]; 0 otherwise.
int number_in(std::string_view digits, int lo, int hi) {
  // At most two digits keeps n below 100, so the sum cannot overflow. Refusing a leading zero
  // rules out "F0" and "F05".
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    // For "24", n goes from 0 to 2 to 24.
    n = n * 10 + (c - '0');
  }
  // 0 can stand for failure only while lo is at least 1; the caller below passes 1 to 24.
  return n >= lo && n <= hi ? n : 0;
}

}  // namespace

// Tries single characters, then the patterned names, then the table, and returns at the first
// match. An empty name matches nothing and gives 0.
uint32_t hotkey_keysym(std::string_view name) {
  std::string n = upper(name);
  if (n.size() == 1) {
    char c = n[0];
    // "k" and "K" both arrive here as 'K' and give the keysym of the small letter, so a capital
    // does not imply shift.
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A' + 'a');
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c);
    // Latin-1 keysyms equal their characters.
    static constexpr std::string_view punct = "',-./;=[\\]`";
    // Characters outside this list, such as "!", end as 0 without a table search.
    if (punct.find(c) != std::string_view::npos) return static_cast<uint32_t>(c);
    return 0;
  }
  // v points into n, so n must stay alive and unchanged for the rest of the function.
  std::string_view v = n;
  if (v.size() == 4 && v.starts_with("KEY") && v[3] >= 'A' && v[3] <= 'Z')
    return static_cast<uint32_t>(v[3] - 'A' + 'a');
  if (v.size() == 6 && v.starts_with("DIGIT") && v[5] >= '0' && v[5] <= '9') return static_cast<uint32_t>(v[5]);
  // The length test allows exactly one digit after the prefix. "NUMPAD7" gives XKB_KEY_KP_0 + 7,
  // while "NUMPADADD" fits neither prefix and goes on to the table.
  for (std::string_view prefix : {std::string_view("NUMPAD"), std::string_view("NUM")})
    if (v.size() == prefix.size() + 1 && v.starts_with(prefix) && v.back() >= '0' && v.back() <= '9')
      return XKB_KEY_KP_0 + static_cast<uint32_t>(v.back() - '0');
  // F-key keysyms are consecutive, so "F12" gives XKB_KEY_F1 + 11. "FN" and "F25" make number_in
  // return 0 and fall through to the table.
  if (v.starts_with("F"))
    if (int f = number_in(v.substr(1), 1, 24)) return XKB_KEY_F1 + static_cast<uint32_t>(f - 1);
  for (const auto& e : kNames)
    if (e.name == v) return e.keysym;
  return 0;
}

// The pieces are views into the caller's text, while error texts copy what they quote and so
// outlive it.
std::expected<Hotkey, std::string> parse_hotkey(std::string_view text) {
  std::vector<std::string_view> pieces;
  // Yields at least one piece, even for empty text, so pieces.back() below is valid. "cmd+" gives
  // "cmd" and an empty piece, since a search or substr starting at the very end is allowed.
  for (size_t start = 0;;) {
    size_t plus = text.find('+', start);
    pieces.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Hotkey hk;
  if (pieces.size() > 1) {
    for (auto& p : pieces) {
      // The parameter named text does not hide the namespace here, because lookup of a name before
      // :: ignores variables.
      p = text::trim(p);
      if (p.empty()) return std::unexpected(std::string("empty piece in hotkey"));
    }
  } else {
    pieces[0] = text::trim(pieces[0]);
    if (pieces[0].empty()) return std::unexpected(std::string("empty hotkey"));
  }
  // Writing i + 1 < size leaves out the last piece, and a lone key skips the loop.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    auto m = modifier_of(pieces[i]);
    if (!m) {
      // Reached by "space+cmd": SPACE is no modifier but has a keysym, so the message can name the
      // wrong order instead of an unknown word.
      if (hotkey_keysym(pieces[i])) return std::unexpected("the main key must come last: " + std::string(pieces[i]));
      return std::unexpected("unknown modifier: " + std::string(pieces[i]));
    }
    // With OR a repeated modifier changes nothing: "alt+control+ctrl+shift" gives 4 | 2 | 2 | 1 =
    // 7.
    hk.modifiers |= *m;
  }
  std::string_view key = pieces.back();
  hk.keysym = hotkey_keysym(key);
  if (hk.keysym == 0) {
    // Modifier words have no entry among the key names, so "cmd+shift" gets keysym 0 and is told
    // apart from a misspelt key here.
    if (modifier_of(key)) return std::unexpected(std::string("no main key"));
    return std::unexpected("unknown key: " + std::string(key));
  }
  return hk;
}

}  // namespace tarvell::ui
