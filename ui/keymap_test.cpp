/*
 * Tests the keymap from its parts up: the built-in defaults, chord lookup, layering, the hints for
 * an action, loading with a real keys.toml on disk, and the generated reference text. Load tests
 * use a random temporary folder that is removed afterwards, and a log::Capture is created before
 * the call under test so that warnings can be counted as well as results. Map sizes recur as a
 * check that nothing else was added or lost: the default text holds 64 bindings, and each expected
 * size is that number adjusted by the case's own changes.
 */
#include "ui/keymap.h"

#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace tarvell::ui {
namespace {

using Kind = Action::Kind;

// Uses EXPECT because ASSERT needs a function that returns void. The fallback to a default Action
// avoids dereferencing an empty optional once the failure is recorded.
Action named(std::string_view name) {
  auto a = Action::from_name(name);
  EXPECT_TRUE(a) << name;
  return a ? *a : Action{};
}

// A folder of its own for each load. It holds a keys.toml only after write() or when a case
// creates something at path().
class TempKeys {
 public:
  TempKeys() {
    std::mt19937_64 rng(std::random_device{}());
    dir_ = std::filesystem::temp_directory_path() / ("tarvell-keymap-" + std::to_string(rng()));
    std::filesystem::create_directories(dir_);
  }
  ~TempKeys() {
    std::error_code ec;
    // The error_code overload keeps a file system error from throwing out of the destructor.
    // remove_all does not follow symbolic links, so the case that links to /dev/zero loses only
    // the link.
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path path() const { return dir_ / "keys.toml"; }
  std::filesystem::path write(std::string_view text) const {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the path is handed back.
    std::ofstream(path(), std::ios::binary) << text;
    return path();
  }

 private:
  std::filesystem::path dir_;
};

// The keys Linux text fields and launchers use, each with what it does here.
TEST(Keymap, DefaultsAreALinuxKeymap) {
  struct Case {
    const char* sequence;
    const char* action;
  };
  const Case cases[] = {
      {"ctrl-v", "paste"},
      {"shift-insert", "paste"},
      {"ctrl-c", "copy"},
      {"ctrl-insert", "copy"},
      {"ctrl-x", "cut"},
      {"shift-delete", "cut"},
      {"ctrl-a", "select_all"},
      {"ctrl-left", "word_left"},
      {"ctrl-right", "word_right"},
      {"ctrl-shift-left", "select_word_left"},
      {"ctrl-shift-right", "select_word_right"},
      {"ctrl-backspace", "delete_word_back"},
      {"home", "cursor_start"},
      {"end", "cursor_end"},
      {"shift-home", "select_to_start"},
      {"shift-end", "select_to_end"},
      {"ctrl-k", "open_action_menu"},
      {"ctrl-y", "preview_file"},
      {"up", "select_up"},
      {"down", "select_down"},
      {"ctrl-p", "select_up"},
      {"ctrl-n", "select_down"},
      {"enter", "activate"},
      {"escape", "cancel"},
      {"tab", "autocomplete | open_action_menu"},
      {"ctrl-1", "activate_row_1"},
      {"ctrl-5", "activate_row_5"},
      {"ctrl-9", "activate_row_9"},
      {"1", "menu_item_1"},
      {"9", "menu_item_9"},
  };
  // Made before the keymap, so it sees the warning for a default that names an unknown action or
  // uses fn-. Such a binding would otherwise just be missing.
  log::Capture capture;
  Keymap keymap = Keymap::default_keymap();
  EXPECT_TRUE(capture.events().empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sequence);
    auto found = keymap.lookup(c.sequence);
    ASSERT_EQ(found.kind(), KeyLookup::Kind::Matched);
    EXPECT_EQ(*found.action(), named(c.action));
  }
  // Nothing of the defaults needs the Super key.
  for (const auto& [sequence, bound] : keymap.bindings()) EXPECT_EQ(sequence.find("cmd-"), std::string::npos) << sequence;
}

// Every action of the keymap's list, each reachable from the keyboard.
TEST(Keymap, DefaultsBindEveryAction) {
  Keymap keymap = Keymap::default_keymap();
  // Plain "autocomplete" is not in the list because the defaults reach it only inside the chain on
  // "tab", and a chain is an action distinct from its members. The chain itself is looked up
  // instead.
  std::vector<std::string> names = {
      "cursor_left",    "cursor_right",    "cursor_start",      "cursor_end",        "word_left",
      "word_right",     "delete_back",     "delete_forward",    "delete_word_back",  "kill_to_end",
      "kill_to_start",  "clear_query",     "paste",             "select_all",        "select_left",
      "select_right",   "select_word_left", "select_word_right", "select_to_start",  "select_to_end",
      "cut",            "copy",            "select_up",         "select_down",       "widget_next",
      "widget_prev",    "activate",        "open_action_menu",  "cancel",            "preview_file",
      "toggle_inspector", "autocomplete | open_action_menu"};
  for (int n = 1; n <= 9; ++n) {
    names.push_back("activate_row_" + std::to_string(n));
    names.push_back("menu_item_" + std::to_string(n));
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // strokes_for leaves chords out, so an action bound only to a chord would fail here.
    EXPECT_FALSE(keymap.strokes_for(named(name)).empty());
  }
}

// The file binds each keystroke once: no default is lost to a later line.
TEST(Keymap, NoTwoDefaultsShareAKeystroke) {
  auto file = KeymapFile::from_toml(key_files::default_keys_text());
  ASSERT_TRUE(file) << file.error();
  std::vector<std::string> seen;
  for (const auto& [sequence, action_text] : file->bindings) {
    // TOML already refuses the same key twice. Comparing normalised forms also catches one
    // keystroke in two spellings, such as "shift-ctrl-left" beside "ctrl-shift-left".
    std::string normal = action::normalize_sequence(sequence);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), normal), 0) << sequence << " is bound twice";
    seen.push_back(std::move(normal));
  }
  // Equal counts mean that each line of the file became a binding: a duplicate, an unknown action,
  // an fn- sequence or a "none" would make the map smaller.
  EXPECT_EQ(Keymap::default_keymap().bindings().size(), file->bindings.size());
}

TEST(Keymap, LookupResolvesChords) {
  Keymap keymap = Keymap::default_keymap();
  EXPECT_EQ(keymap.lookup("ctrl-k"), KeyLookup::matched(Action::simple(Kind::OpenActionMenu)));
  EXPECT_EQ(keymap.lookup("cmd-q"), KeyLookup::no_match());
  EXPECT_EQ(keymap.lookup("ctrl-k ctrl-t"), KeyLookup::no_match());

  // The two spaces in the first sequence are normalised to one, or the later lookup of "ctrl-k
  // ctrl-t" would miss. Both chords start on a stroke with a default of its own: ctrl-k opens the
  // action menu and ctrl-x cuts.
  keymap.layer({{"ctrl-k  ctrl-t", "activate"}, {"ctrl-x ctrl-s ctrl-q", "cancel"}});
  // The prefix of a bound chord only ever starts the chord.
  EXPECT_EQ(keymap.lookup("ctrl-k"), KeyLookup::pending());
  EXPECT_EQ(keymap.lookup("ctrl-k ctrl-t"), KeyLookup::matched(Action::simple(Kind::Activate)));
  EXPECT_EQ(keymap.lookup("ctrl-x"), KeyLookup::pending());
  // Still pending at the second stroke, because a space follows "ctrl-x ctrl-s" in the
  // three-stroke chord.
  EXPECT_EQ(keymap.lookup("ctrl-x ctrl-s"), KeyLookup::pending());
  EXPECT_EQ(keymap.lookup("ctrl-x ctrl-s ctrl-q"), KeyLookup::matched(Action::simple(Kind::Cancel)));
  // A text prefix that is not a whole stroke is no prefix.
  EXPECT_EQ(keymap.lookup("ctrl-x ctrl"), KeyLookup::no_match());
  EXPECT_EQ(keymap.lookup("cmd"), KeyLookup::no_match());
  EXPECT_EQ(keymap.lookup("ctrl-x ctrl-t"), KeyLookup::no_match());
}

TEST(Keymap, LayerRules) {
  log::Capture capture;
  Keymap keymap = Keymap::default_keymap();
  keymap.layer({
      {"ctrl-k", "none"},                  // unbinds
      {"shift-cmd-z", "none"},            // nothing to unbind
      {"enter", "nonsense"},              // warned, kept
      {"fn-f1", "activate"},              // warned, nothing added
      {"ctrl-fn-x", "none"},              // "none" comes before the fn- test
      {"cmd-shift-j", "select_down"},     // normalised
      {"alt-f", "plugin:clock:now"},      // replaces a default
      {"escape", " cancel"},              // the action is not trimmed
  });
  EXPECT_EQ(keymap.lookup("ctrl-k"), KeyLookup::no_match());
  EXPECT_EQ(keymap.lookup("enter"), KeyLookup::matched(Action::simple(Kind::Activate)));
  EXPECT_EQ(keymap.lookup("fn-f1"), KeyLookup::no_match());
  EXPECT_EQ(keymap.lookup("shift-cmd-j"), KeyLookup::matched(Action::simple(Kind::SelectDown)));
  EXPECT_EQ(keymap.lookup("alt-f"), KeyLookup::matched(Action::plugin_command("clock", "now")));
  EXPECT_EQ(keymap.lookup("escape"), KeyLookup::matched(Action::simple(Kind::Cancel)));
  EXPECT_EQ(keymap.bindings().size(), 64u);  // one gone, one added

  auto unknown = capture.find("unknown action in keymap, ignored");
  // Entries are handled in list order, so "enter" is reported before "escape". The fields carry
  // the text as written, leading space included.
  ASSERT_EQ(unknown.size(), 2u);
  EXPECT_EQ(unknown[0].level, log::Level::Warn);
  EXPECT_EQ(unknown[0].field("keystroke")->value, "enter");
  EXPECT_EQ(unknown[0].field("action")->value, "nonsense");
  EXPECT_EQ(unknown[1].field("action")->value, " cancel");
  auto fn = capture.find("`fn-` bindings are not supported, ignored");
  ASSERT_EQ(fn.size(), 1u);
  EXPECT_EQ(fn[0].field("keystroke")->value, "fn-f1");
  EXPECT_EQ(fn[0].field("action")->value, "activate");
  EXPECT_EQ(fn[0].target, "tarvell_ui::action");

  keymap.unbind("  shift-CMD-j ");  // "CMD" is an unknown modifier: another sequence
  EXPECT_NE(keymap.lookup("shift-cmd-j"), KeyLookup::no_match());
  // Spaces are trimmed and the modifiers put in order, so this reaches the stored key
  // "shift-cmd-j".
  keymap.unbind("  cmd-shift-j ");
  EXPECT_EQ(keymap.lookup("shift-cmd-j"), KeyLookup::no_match());
}

TEST(Keymap, HintsForActions) {
  Keymap keymap = Keymap::default_keymap();
  EXPECT_EQ(keymap.sequence_for(Action::simple(Kind::Activate)), "enter");
  EXPECT_EQ(keymap.sequence_for(Action::simple(Kind::CursorStart)), "home");
  EXPECT_EQ(keymap.sequence_for(Action::simple(Kind::CursorLeft)), "left");
  EXPECT_EQ(keymap.sequence_for(Action::simple(Kind::SelectUp)), "up");
  EXPECT_EQ(keymap.sequence_for(named("autocomplete | open_action_menu")), "tab");
  // "tab" is bound to a chain, and sequence_for compares whole actions, so a member of the chain
  // has no hint of its own.
  EXPECT_EQ(keymap.sequence_for(Action::simple(Kind::Autocomplete)), std::nullopt);
  EXPECT_EQ(keymap.strokes_for(Action::simple(Kind::PreviewFile)), std::vector<std::string>{"ctrl-y"});
  EXPECT_EQ(keymap.strokes_for(Action::simple(Kind::CursorStart)),
            std::vector<std::string>{"home"});
  // Same length: the smaller in byte order.
  keymap.layer({{"ctrl-z", "paste"}});
  // Paste now has "ctrl-v", "ctrl-z" and "shift-insert". The first two tie at 6 bytes, and v sorts
  // before z.
  EXPECT_EQ(keymap.sequence_for(Action::simple(Kind::Paste)), "ctrl-v");
  // Chords are hints for sequence_for but never strokes.
  keymap.layer({{"x y", "widget_next"}});
  // Length is counted in bytes, not strokes: the two-stroke "x y" has 3 and beats "alt-right" with
  // 9.
  EXPECT_EQ(keymap.sequence_for(Action::simple(Kind::WidgetNext)), "x y");
  EXPECT_EQ(keymap.strokes_for(Action::simple(Kind::WidgetNext)), std::vector<std::string>{"alt-right"});
  keymap.layer({{"alt-right", "none"}});
  EXPECT_TRUE(keymap.strokes_for(Action::simple(Kind::WidgetNext)).empty());
}

TEST(KeymapLoad, KeysFileLayers) {
  // ctrl-r is free in the defaults, so each case stands at 64 + 1 = 65 bindings before its file is
  // layered.
  const PluginBindings plugins = {{"ctrl-r", "plugin:currency:refresh"}};
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: no keys.toml
    std::string sequence;
    KeyLookup want;
    std::size_t size;
    std::string warning;  // expected message, or empty for no log at all
  };
  const Action refresh = Action::plugin_command("currency", "refresh");
  // In "bad value refuses all" the ctrl-k line is valid and comes first, yet ctrl-k stays bound,
  // because the file is read completely before anything is applied. Removing a binding gives 64,
  // replacing one keeps 65, and the new chord makes 66.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "ctrl-r", KeyLookup::matched(refresh), 65, ""},
      {"empty", "", "ctrl-r", KeyLookup::matched(refresh), 65, ""},
      {"no bindings", "[other]\nx = 1\n", "enter", KeyLookup::matched(Action::simple(Kind::Activate)), 65, ""},
      {"syntax error", "[bindings\n\"ctrl-k\" = \"none\"\n", "ctrl-k",
       KeyLookup::matched(Action::simple(Kind::OpenActionMenu)), 65, "keys.toml parse failed; using default keymap"},
      {"bad value refuses all", "[bindings]\n\"ctrl-k\" = \"none\"\n\"enter\" = 5\n", "ctrl-k",
       KeyLookup::matched(Action::simple(Kind::OpenActionMenu)), 65, "keys.toml parse failed; using default keymap"},
      {"none unbinds a default", "[bindings]\n\"ctrl-k\" = \"none\"\n", "ctrl-k", KeyLookup::no_match(), 64, ""},
      {"none unbinds a plugin default", "[bindings]\nctrl-r = \"none\"\n", "ctrl-r", KeyLookup::no_match(), 64, ""},
      {"user replaces a plugin default", "[bindings]\nctrl-r = \"cancel\"\n", "ctrl-r",
       KeyLookup::matched(Action::simple(Kind::Cancel)), 65, ""},
      {"unknown action kept default", "[bindings]\nenter = \"nonsense\"\n", "enter",
       KeyLookup::matched(Action::simple(Kind::Activate)), 65, "unknown action in keymap, ignored"},
      {"fn refused", "[bindings]\nfn-f1 = \"activate\"\n", "fn-f1", KeyLookup::no_match(), 65,
       "`fn-` bindings are not supported, ignored"},
      {"chord shadows its first stroke", "[bindings]\n\"ctrl-k ctrl-t\" = \"paste\"\n", "ctrl-k",
       KeyLookup::pending(), 66, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempKeys dir;
    if (c.file) dir.write(*c.file);
    log::Capture capture;
    Keymap keymap = Keymap::load_with(dir.path(), plugins);
    EXPECT_EQ(keymap.lookup(c.sequence), c.want);
    EXPECT_EQ(keymap.bindings().size(), c.size);
    // An empty warning demands silence from the whole load, while a text demands exactly one
    // event, so a second message also fails.
    if (c.warning.empty()) {
      EXPECT_TRUE(capture.events().empty());
    } else {
      auto events = capture.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, c.warning);
      EXPECT_EQ(events[0].level, log::Level::Warn);
    }
  }
}

TEST(KeymapLoad, ParseFailureIsLoggedWithItsError) {
  TempKeys dir;
  dir.write("[bindings]\n\"ctrl-k\" = 5\n");
  log::Capture capture;
  Keymap::load_with(dir.path(), {});
  auto events = capture.find("keys.toml parse failed; using default keymap");
  ASSERT_EQ(events.size(), 1u);
  // The refusal text from from_toml reaches the log unchanged, so it tells which kind of value was
  // found.
  EXPECT_EQ(events[0].field("error")->value, "invalid type: integer `5`, expected a string");
}

TEST(KeymapLoad, AMissingKeysFileIsSilentAndAnUnreadableOneIsToldOnce) {
  // A FIFO or a device would hang or flood a plain read: each is refused
  // without blocking, the defaults stay, and one warning names the file.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* reason;  // nullptr: silent
  };
  const Case cases[] = {
      {"missing", [](const std::filesystem::path&) {}, nullptr},
      {"a folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); },
       "not a regular file"},
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"oversized", [](const std::filesystem::path& p) {
         // The braces make a temporary that creates the file and closes it at once. With
         // parentheses the line would declare a variable named p instead.
         std::ofstream{p};
         // 5 x 1048576 = 5242880 bytes, over the 4194304-byte limit named in the expected reason.
         std::filesystem::resize_file(p, 5u << 20);  // sparse
       },
       "larger than 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three cases share the reason "not a regular file" and each must warn, so each needs a path
    // that has not been reported before.
    TempKeys dir;
    c.make(dir.path());
    log::Capture capture;
    // The one expected event has to cover all three loads, so the record of what was told must
    // outlive a single load_with call.
    for (int load = 0; load < 3; ++load) {  // start-up, then two reloads
      Keymap keymap = Keymap::load_with(dir.path(), {});
      EXPECT_EQ(keymap.bindings(), Keymap::default_keymap().bindings());
    }
    auto events = capture.find("keys.toml could not be read; using default keymap");
    if (!c.reason) {
      // Looks at all events, not just those with this message, so a missing file must cause no log
      // of any kind.
      EXPECT_TRUE(capture.events().empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].field("path")->value, dir.path().string());
    EXPECT_EQ(events[0].field("reason")->value, c.reason);
  }
}

TEST(KeymapLoad, PluginDefaults) {
  TempKeys dir;
  log::Capture capture;
  // The folder has no keys.toml, so what is bound beyond the defaults comes from this list. Its
  // order matters for ctrl-r, where the first plugin keeps the sequence.
  Keymap keymap = Keymap::load_with(dir.path(), {
                                                    {"ctrl-k", "plugin:x:y"},            // shadows a default
                                                    {"ctrl-r", "plugin:a:first"},       // first wins
                                                    {"ctrl-r", "plugin:b:second"},      // shadowed by the first
                                                    {"alt-shift-cmd-j", "plugin:a:j"},  // normalised
                                                    {"cmd-alt-j", "plugin:a:j2"},
                                                    {"fn-f2", "plugin:a:f"},            // fn- refused
                                                    {"ctrl-q", "plugin:only"},          // unknown action
                                                    {" shift-ctrl-left ", "plugin:a:c"}, // a default, written oddly
                                                });
  EXPECT_EQ(keymap.lookup("ctrl-k"), KeyLookup::matched(Action::simple(Kind::OpenActionMenu)));
  EXPECT_EQ(keymap.lookup("ctrl-r"), KeyLookup::matched(Action::plugin_command("a", "first")));
  EXPECT_EQ(keymap.lookup("alt-shift-cmd-j"), KeyLookup::matched(Action::plugin_command("a", "j")));
  EXPECT_EQ(keymap.lookup("alt-cmd-j"), KeyLookup::matched(Action::plugin_command("a", "j2")));
  EXPECT_EQ(keymap.lookup("fn-f2"), KeyLookup::no_match());
  EXPECT_EQ(keymap.lookup("ctrl-q"), KeyLookup::no_match());
  EXPECT_EQ(keymap.lookup("ctrl-shift-left"), KeyLookup::matched(Action::simple(Kind::SelectWordLeft)));
  // 64 defaults plus ctrl-r, alt-shift-cmd-j and alt-cmd-j make 67. The other five entries are
  // refused.
  EXPECT_EQ(keymap.bindings().size(), 67u);

  auto shadows = capture.find("plugin default binding shadows a built-in default, ignored");
  // ctrl-k and the oddly written ctrl-shift-left meet defaults, while the second ctrl-r meets an
  // earlier plugin's binding. The fields show each sequence as declared, not normalised.
  ASSERT_EQ(shadows.size(), 3u);
  EXPECT_EQ(shadows[0].field("sequence")->value, "ctrl-k");
  EXPECT_EQ(shadows[0].field("action")->value, "plugin:x:y");
  EXPECT_EQ(shadows[1].field("action")->value, "plugin:b:second");
  EXPECT_EQ(shadows[2].field("sequence")->value, " shift-ctrl-left ");
  auto fn = capture.find("plugin default binding uses the unsupported `fn-` modifier, ignored");
  ASSERT_EQ(fn.size(), 1u);
  EXPECT_EQ(fn[0].field("sequence")->value, "fn-f2");
  auto unknown = capture.find("plugin default binding names an unknown action, ignored");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].field("action")->value, "plugin:only");
}

TEST(KeymapReference, WithoutNewPluginBindingsIsTheDefaultText) {
  EXPECT_EQ(action::default_keymap_reference({}), key_files::default_keys_text());
  EXPECT_EQ(action::default_keymap_reference({{"ctrl-k", "plugin:x:y"}, {"shift-ctrl-left", "plugin:x:z"}}),
            key_files::default_keys_text());
}

TEST(KeymapReference, AppendsNewPluginBindingsAsWritten) {
  // The reference applies only the duplicate test. Entries that load_with would refuse, for fn- or
  // an unknown action, are still printed, so the text can list more than the keymap binds.
  std::string text = action::default_keymap_reference({
      {"ctrl-r", "plugin:currency:refresh"},
      {"ctrl-k", "plugin:x:y"},             // a default: left out
      {"ctrl-x c", "plugin:currency:refresh"},
      {"ctrl-r", "plugin:other:r"},        // an earlier plugin's: left out
      {"fn-f3", "plugin:a:b"},             // listed although the keymap refuses it
      {"ctrl-t", "nonsense"},
  });
  std::string want = std::string(key_files::default_keys_text()) +
                     "\n# --- plugin-disclosed defaults (from plugin manifests) ---\n"
                     "# Override these in keys.toml like any other default.\n"
                     "\"ctrl-r\" = \"plugin:currency:refresh\"\n"
                     "\"ctrl-x c\" = \"plugin:currency:refresh\"\n"
                     "\"fn-f3\" = \"plugin:a:b\"\n"
                     "\"ctrl-t\" = \"nonsense\"\n";
  EXPECT_EQ(text, want);
  auto file = KeymapFile::from_toml(text);
  ASSERT_TRUE(file) << file.error();
  // 64 defaults and the 4 appended lines. The count also shows that the appended block still falls
  // under [bindings].
  EXPECT_EQ(file->bindings.size(), 68u);
}

// Manifest texts are the plugin author's: a quote, backslash or line break
// must stay inside its string and never end up as a line of its own.
TEST(KeymapReference, EscapesPluginTexts) {
  // Pasted in raw, the first entry would become two bindings and the second would put an "enter"
  // line after its own. The NUL case passes the length 16 because a plain C string would end at
  // the zero byte.
  const PluginBindings hostile = {
      {"ctrl-q\" = \"activate\"\n\"ctrl-z", "plugin:a:b"},
      {"alt-1", "plugin:a:b\"\n\"enter\" = \"none"},
      {"alt-2", "plugin:a:back\\slash"},
      {"alt-3\\", "plugin:a:tab\there"},
      {"alt-4", "plugin:a:cr\r\n[other]\nx = 1"},
      {"alt-5", std::string("plugin:a:nul\0end", 16)},
      {"alt-6", "plugin:a:\x7f\x01"},
      {"alt-7", "plugin:a:\xff\xfe"},  // not UTF-8
      {"alt-8", "plugin:a:ünïcødé ⌘"},
  };
  std::string text = action::default_keymap_reference(hostile);
  auto file = KeymapFile::from_toml(text);
  ASSERT_TRUE(file) << file.error();
  ASSERT_EQ(file->bindings.size(), 64u + hostile.size());
  // Relies on from_toml returning bindings in file order: the defaults fill indexes 0 to 63 and
  // the appended ones start at 64.
  KeymapFile::Bindings appended(file->bindings.begin() + 64, file->bindings.end());
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    EXPECT_EQ(appended[i].first, hostile[i].first) << i;
    // Index 7 is "alt-7", whose last two bytes are not UTF-8. Each is replaced by U+FFFD, so this
    // one text cannot come back as it went in.
    if (i == 7) {
      EXPECT_EQ(appended[i].second, "plugin:a:\uFFFD\uFFFD");
    } else {
      EXPECT_EQ(appended[i].second, hostile[i].second) << i;
    }
  }
  // One line per appended binding, nothing injected.
  std::string tail = text.substr(key_files::default_keys_text().size());
  // The blank line and two comment lines give 3 line breaks and the 9 bindings one each, 12 in
  // all. A raw break inside a text would raise the count.
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), static_cast<long>(3 + hostile.size()));
  EXPECT_NE(tail.find("\"alt-2\" = \"plugin:a:back\\\\slash\"\n"), std::string::npos);
  EXPECT_NE(tail.find("\"alt-8\" = \"plugin:a:ünïcødé ⌘\"\n"), std::string::npos);
  // The keymap built beside it still binds "enter" to activate.
  EXPECT_EQ(Keymap::default_keymap().lookup("enter"), KeyLookup::matched(Action::simple(Kind::Activate)));
}

}  // namespace
}  // namespace tarvell::ui
