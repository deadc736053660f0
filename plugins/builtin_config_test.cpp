// The built-in configuration plugins (settings, keys, clock, theme, pin) as
// the product runs them: the table's texts in plugins/bundled/ of a temporary
// data folder, real workers, real config.toml and keys.toml files with
// comments and unrelated keys, queries through the plugin result source and
// actions through PluginHost::activate, the way the launcher runs them.
#include <gtest/gtest.h>

#include "base/read_file.h"
#include "plugins/builtin.h"
#include "plugins/host_test_support.h"
#include "plugins/result_source.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>

namespace tarvell::plugins {
namespace {

using namespace testing;
namespace w = domain::widget;
using domain::RankedResult;

// Second label of the confirmation rows in both settings and keys; for an unknown action keys puts
// a remark before it.
const std::string kSaveHint = "enter to save · applies in seconds";

// config.toml and keys.toml as a user leaves them: every write must keep all
// of this that it does not change, byte for byte.
const std::string kConfig = R"(# tarvell test configuration: comments, blank lines and unrelated keys stay

[index]
# how deep the file walk goes
max_depth = 6   # the default
custom = "keep me"

[home]
count = 50 # the most
show_recents = true

[appearance]
theme = "dark"

# a plugin's own table
[plugins.weather]
city = "Lisbon"
)";

// The binding has a quoted key, uneven spacing and a trailing comment, and another table follows.
// An edit has to keep these, and a new binding has to land inside [bindings], not at the end of
// the file.
const std::string kKeys = R"(# my bindings

[bindings]
# keep this comment
"ctrl-r" = "paste"   # r for paste

[other]
note = "unrelated"
)";

// A small reference file in the shape the shell writes.
const std::string kKeyDefaults = R"(# Reference only: generated from the copy stored in the executable and
# rewritten at every launch, so edits here are lost. Put overrides in keys.toml
# next to this file, same syntax; map a sequence to "none" to disable a default.

[bindings]
# --- text cursor ---
"left" = "cursor_left"
"ctrl-a" = "cursor_start"

# --- text editing ---
"cmd-v" = "paste"
"ctrl-y" = "paste"

# --- action menu ---
"1" = "menu_item_1"

# --- activation ---
"enter" = "activate"
"cmd-k" = "open_action_menu"
"tab" = "autocomplete | open_action_menu"
)";

// The four list defaults start-up registers.
const std::vector<std::string> kAppFolders = {"/Applications", "/System/Applications",
                                              "/System/Library/CoreServices/Applications", "/Users/ada/Applications"};
// The main view shows the size of this list, so adding or removing an item here changes the "53
// entries" expected there, and the "54 entries" expected after one is added.
const std::vector<std::string> kExtensions = {
    "pdf", "doc", "docx", "txt", "md", "rtf", "rtfd", "pages", "key", "numbers", "odt", "csv", "epub", "png",
    "jpg", "jpeg", "gif", "webp", "heic", "svg", "tiff", "bmp", "rs", "py", "js", "ts", "tsx", "jsx",
    "go", "c", "cpp", "cc", "h", "hpp", "java", "rb", "swift", "lua", "toml", "json", "yaml", "yml",
    "sh", "html", "css", "sql", "kt", "php", "zip", "tar", "gz", "dmg", "7z"};
// Its size is shown too, as "18 entries (defaults)".
const std::vector<std::string> kIgnoreDirs = {
    ".git", "node_modules", "target", "build", ".build", "DerivedData", "__pycache__", ".venv", "venv",
    ".cache", "Pods", ".gradle", ".idea", ".next", "dist", "$RECYCLE.BIN", "System Volume Information", "AppData"};

// home.pinned has no entry here, and the main view then shows it as "0 entries (defaults)".
ListDefaults start_up_list_defaults() {
  return {{"index.paths", {"~/Documents", "~/Desktop"}},
          {"index.app_paths", kAppFolders},
          {"index.extensions", kExtensions},
          {"index.ignore_dirs", kIgnoreDirs}};
}

// `["a", "b"]`, the editor's form of a fresh list of texts.
std::string toml_list(const std::vector<std::string>& items) {
  // For a and b the first pass adds "a" in quotes and the second adds a comma, a space and "b"; an
  // empty list gives []. Items are not escaped, so they must not contain quotes or backslashes.
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
  return out + "]";
}

// `text` with its one occurrence of `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced, so `from` has to be long enough to be unique in the text.
  // When it is missing, the failure names it and the text comes back unchanged.
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// std::get throws when the result is of another kind, so this is for plugin rows only.
const domain::PluginRow& row_of(const RankedResult& r) { return std::get<domain::PluginRow>(r.item); }

// Calls `f` on every widget of the tree, depth first, in reading order.
template <class F>
void walk(const domain::PluginWidget& widget, F&& f) {
  f(widget);
  // Rows and columns are the only kinds whose children are visited; any other widget is treated as
  // a leaf.
  const std::vector<domain::PluginWidget>* children = nullptr;
  if (const auto* r = std::get_if<w::Row>(&widget.kind)) children = &r->children;
  if (const auto* c = std::get_if<w::Column>(&widget.kind)) children = &c->children;
  if (children) {
    for (const auto& child : *children) walk(child, f);
  }
}

// Every label text and button label of the row, in reading order.
std::vector<std::string> texts_of(const RankedResult& r) {
  std::vector<std::string> out;
  // Toggles add no text of their own, so a toggle setting gives just its title. A stepper gives
  // title, "−", value and "+", which is why tests read its value at index 2.
  walk(row_of(r).widget, [&](const domain::PluginWidget& node) {
    if (const auto* l = std::get_if<w::Label>(&node.kind)) out.push_back(l->text);
    if (const auto* b = std::get_if<w::Button>(&node.kind)) out.push_back(b->label);
  });
  return out;
}

// Gives the first toggle in reading order, or null. The pointer leads into `r`: with a temporary
// row, as in toggle_of(row(...))->value, it is good only until the end of that expression.
const w::Toggle* toggle_of(const RankedResult& r) {
  const w::Toggle* found = nullptr;
  walk(row_of(r).widget, [&](const domain::PluginWidget& node) {
    if (const auto* t = std::get_if<w::Toggle>(&node.kind); t && !found) found = t;
  });
  return found;
}

// The button labelled `label`; with `beside`, the one in the row that also
// shows that text (a list entry's remove button).
const w::Button* button_of(const RankedResult& r, const std::string& label, const std::string& beside = "") {
  const w::Button* found = nullptr;
  walk(row_of(r).widget, [&](const domain::PluginWidget& node) {
    // Only buttons that are direct children of a row widget are found, because `beside` is
    // compared with the labels among the same children. In the application folders card, "−"
    // beside "/System/Applications" picks that entry's button among several with the same label.
    const auto* row = std::get_if<w::Row>(&node.kind);
    if (found || !row) return;
    const w::Button* button = nullptr;
    // Without `beside` the condition holds from the start, and the first row widget with the
    // button wins.
    bool has_beside = beside.empty();
    for (const auto& c : row->children) {
      if (const auto* b = std::get_if<w::Button>(&c.kind); b && b->label == label && !button) button = b;
      if (const auto* l = std::get_if<w::Label>(&c.kind); l && l->text == beside) has_beside = true;
    }
    if (button && has_beside) found = button;
  });
  return found;
}

// Positions match row.actions, so the index of a label here is the index that act() takes.
std::vector<std::string> action_labels(const RankedResult& r) {
  std::vector<std::string> out;
  for (const auto& a : row_of(r).actions) out.push_back(a.label);
  return out;
}

std::vector<std::string> action_queries(const RankedResult& r) {
  std::vector<std::string> out;
  for (const auto& a : row_of(r).actions) {
    // An action of another kind keeps its place in the list as a marker, so the positions still
    // match the row's actions.
    const auto* c = std::get_if<domain::invocation::Complete>(&a.invocation.kind);
    out.push_back(c ? c->text : "<not a query>");
  }
  return out;
}

// The renames onto files of one folder: every atomic write ends in one.
// Creations are watched too, so that two writes in a row never queue two
// identical events, which inotify would fold into one.
class WriteCounter {
 public:
  // Non-blocking, so that take() can empty the queue and return instead of waiting for the next
  // event. Close-on-exec keeps the descriptor out of programs started during the test.
  explicit WriteCounter(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    // The watch covers the folder's own entries and not its subfolders, and it counts from this
    // moment on.
    EXPECT_GE(::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CREATE), 0);
  }
  ~WriteCounter() { ::close(fd_); }
  WriteCounter(const WriteCounter&) = delete;
  WriteCounter& operator=(const WriteCounter&) = delete;

  // Writes of `name` since the last call.
  int take(const std::string& name) {
    // Events are read in place through a cast, so the buffer needs the alignment of the event
    // struct.
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      // One read can return many events. The loop goes on until the queue is empty, when the
      // non-blocking read returns -1.
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      // Records differ in length: each is the fixed struct followed by `len` bytes of name and
      // padding, so the next one starts after both.
      for (char* p = buffer; p < buffer + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Creations are watched but not counted. Only a rename onto a name is a finished write.
        if (ev->len > 0 && (ev->mask & IN_MOVED_TO)) ++seen_[ev->name];
        p += sizeof(inotify_event) + ev->len;
      }
    }
    // Only the count asked for is reset. Renames of other files seen in the same pass stay in the
    // map until their own take().
    return std::exchange(seen_[name], 0);
  }

 private:
  int fd_;
  std::map<std::string, int> seen_;
};

// Runs the plugins against files in a temporary data folder. A test calls start(), asks for rows
// with query() or row(), runs them with act(), press() or fire(), and then compares the files as
// text and the number of writes.
class ConfigPluginsTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    write_builtin_plugins(bundled_root());
    // The defaults have to be in env_ before start() loads the plugins; the tests see them
    // wherever config.toml lacks the key.
    env_ = env_.with_list_defaults(start_up_list_defaults());
    put(config_path(), kConfig);
    put(keys_path(), kKeys);
    put(base_ / "keys-default.toml", kKeyDefaults);
    // Created after the files above, so the counter starts with an empty queue.
    writes_.emplace(base_);
  }
  void TearDown() override {
    source_.reset();  // it holds the registry
    HostFixture::TearDown();
  }

  // Kept out of SetUp so that a test can first put its own config, themes or plugins in place. The
  // source is made after load() because it takes the registry.
  void start() {
    load();
    source_.emplace(registry_);
  }

  fs::path config_path() const { return base_ / "config.toml"; }
  fs::path keys_path() const { return base_ / "keys.toml"; }
  // Writes straight to the path, without a rename, so WriteCounter does not count what a test puts
  // there itself.
  static void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Reads with a limit of 1 << 20, that is 1048576 bytes. A file that cannot be read gives a
  // marker text, so a comparison fails with a visible reason.
  static std::string text_of(const fs::path& path) { return read_file(path, 1 << 20).value_or("<unreadable>"); }
  std::string config() const { return text_of(config_path()); }
  std::string keys() const { return text_of(keys_path()); }

  // The rows `plugin` answers to `text`, best first.
  std::vector<RankedResult> query(const std::string& plugin, const std::string& text) {
    std::vector<RankedResult> out;
    // The source answers for the installed plugins together, so rows of other plugins are dropped
    // here.
    for (auto& batch : run_source(runtime_, *source_, text)) {
      for (auto& r : batch.results) {
        if (row_of(r).plugin == plugin) out.push_back(std::move(r));
      }
    }
    // The sort is stable: rows with equal scores keep the order in which the plugin gave them,
    // which the id comparisons rely on.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    return out;
  }

  // The row `id` of the answer to `text`; a failure when it is missing.
  RankedResult row(const std::string& plugin, const std::string& text, const std::string& id) {
    for (auto& r : query(plugin, text)) {
      if (row_of(r).id == id) return r;
    }
    // The test goes on with an empty row, so this message explains the failures that follow it.
    ADD_FAILURE() << "no row " << id << " for '" << text << "'";
    return RankedResult{domain::PluginRow{}, 0};
  }

  static std::vector<std::string> ids(const std::vector<RankedResult>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(row_of(r).id.value_or("<none>"));
    return out;
  }

  // Runs the row's action `index` as the launcher does: the callback, folder
  // pick or shortcut capture through PluginHost::activate with `arg`.
  void act(const RankedResult& r, std::size_t index, domain::ActivationArg arg = domain::activation::None{}) {
    // The ASSERT macros return from act() only; the calling test carries on after a failure here.
    const auto& row = row_of(r);
    ASSERT_LT(index, row.actions.size());
    std::string key = std::visit(
        [](const auto& inv) -> std::string {
          using T = std::decay_t<decltype(inv)>;
          // These three kinds carry a key into the plugin's code. Other kinds, such as an action
          // that only completes a query, give an empty key and fail below.
          if constexpr (std::is_same_v<T, domain::invocation::Callback> ||
                        std::is_same_v<T, domain::invocation::Pick> ||
                        std::is_same_v<T, domain::invocation::Capture>) {
            return inv.key;
          } else {
            return "";
          }
        },
        row.actions[index].invocation.kind);
    ASSERT_FALSE(key.empty()) << "action " << index << " runs no plugin code";
    fire(row.plugin, key, std::move(arg));
  }

  // Clicks a widget (button or toggle) by its callback key.
  void fire(const std::string& plugin, const std::string& key, domain::ActivationArg arg = domain::activation::None{}) {
    // The query that follows is also a new answer, and a new answer replaces the plugin's
    // callbacks. Rows fetched before a click are therefore stale afterwards, and tests ask for
    // them again before the next action.
    registry_->activate(plugin, key, std::move(arg));
    // The mailbox keeps its order, so once this query is answered the click has run.
    query(plugin, kPrefix.at(plugin));
  }

  void press(const RankedResult& r, const std::string& label, const std::string& beside = "",
             domain::ActivationArg arg = domain::activation::None{}) {
    const auto* b = button_of(r, label, beside);
    // Stops a missing button here, before its callback is read.
    ASSERT_NE(b, nullptr) << label << " " << beside;
    fire(row_of(r).plugin, b->callback, std::move(arg));
  }

  // The query that fire() sends to wait for a click. The clock answers to "time", not to its own
  // name. at() throws for a plugin that is not listed, so a new plugin under test needs an entry.
  const std::map<std::string, std::string> kPrefix = {
      {"settings", "settings"}, {"keys", "keys"}, {"clock", "time"}, {"theme", "theme"}, {"pin", "pin"}};
  async::Runtime runtime_{2};
  // Optional because the source can only be built once load() has run; the counter likewise waits
  // for the folder it watches.
  std::optional<PluginResultSource> source_;
  std::optional<WriteCounter> writes_;
};

// ------------------------------------------------------------------ settings

TEST_F(ConfigPluginsTest, SettingsMainViewShowsEveryValueInOrder) {
  start();
  struct Row {
    std::string id;
    float score;
    std::vector<std::string> texts;
    std::string action;
  };
  // kConfig has no [hotkey] table, so the Ctrl+Space shown with this hint is the value used when
  // the key is missing.
  const std::string summon_hint = "   ·   enter to record · settings set hotkey.summon = <value>";
  // The scores fix the order: single settings step down by 0.001 from 1.0, and list pages start at
  // 0.69 and step down by 0.01. "(defaults)" appears because kConfig sets none of the five lists.
  const std::vector<Row> want = {
      {"settings:theme:nav", 1.0f, {"Theme", "dark", "›"}, "Open Theme"},
      {"setting:home.show_recents", 0.999f, {"Show most-used apps on empty query"}, "Turn off"},
      {"setting:home.count", 0.998f, {"Most-used apps to show", "−", "  50  ", "+"}, "Increase most-used apps to show"},
      {"setting:startup.launch_at_login", 0.997f, {"Launch at login"}, "Turn on"},
      {"setting:hotkey.summon", 0.996f, {"Summon shortcut", "Ctrl+Space" + summon_hint}, "Record summon shortcut"},
      {"setting:index.max_depth", 0.995f, {"File index max depth", "−", "  6  ", "+"}, "Increase file index max depth"},
      {"settings:paths:nav", 0.69f, {"File scan folders", "2 folders (defaults)", "›"}, "Open File scan folders"},
      {"settings:apps:nav", 0.68f, {"Application folders", "4 folders (defaults)", "›"}, "Open Application folders"},
      {"settings:types:nav", 0.67f, {"Indexed file types", "53 entries (defaults)", "›"}, "Open Indexed file types"},
      {"settings:ignore:nav", 0.66f, {"Ignored folders", "18 entries (defaults)", "›"}, "Open Ignored folders"},
      {"settings:pinned:nav", 0.65f, {"Pinned plugins", "0 entries (defaults)", "›"}, "Open Pinned plugins"},
  };
  auto rows = query("settings", "settings");
  // Stops on a wrong count, since the loop indexes both lists, and prints the ids that did arrive.
  ASSERT_EQ(rows.size(), want.size()) << ::testing::PrintToString(ids(rows));
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(row_of(rows[i]).id, want[i].id);
    EXPECT_FLOAT_EQ(rows[i].score, want[i].score);
    EXPECT_EQ(texts_of(rows[i]), want[i].texts);
    EXPECT_EQ(action_labels(rows[i]), std::vector<std::string>{want[i].action});
    EXPECT_TRUE(row_of(rows[i]).keep_open);
  }
  // show_recents is true in kConfig, while launch_at_login is missing there and reads as off.
  EXPECT_TRUE(toggle_of(rows[1])->value);
  EXPECT_FALSE(toggle_of(rows[3])->value);
  EXPECT_EQ(action_queries(rows[0]), std::vector<std::string>{"settings theme"});
  EXPECT_EQ(action_queries(rows[7]), std::vector<std::string>{"settings apps"});
  // Recording the shortcut is a capture, which gets its text from the launcher, and not a plain
  // callback.
  EXPECT_TRUE(std::holds_alternative<domain::invocation::Capture>(row_of(rows[4]).actions[0].invocation.kind));

  // The same ids on the next query: the launcher's selection follows them.
  EXPECT_EQ(ids(query("settings", "settings ")), ids(rows));
  EXPECT_TRUE(errors_of("settings").empty());
}

TEST_F(ConfigPluginsTest, SettingsFiltersAndNoticeRows) {
  start();
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::vector<std::string> texts = {};  // of the first row, when given
  };
  // "folders" matches the titles of three list pages. A word such as foo is a filter when it
  // stands alone and a list name when "add" follows. A list cannot be changed through "set", so
  // index.paths counts as unknown there. The value "." loses its leading dot and leaves nothing to
  // add.
  const std::vector<Case> cases = {
      {"settings depth", {"setting:index.max_depth"}},
      {"settings login", {"setting:startup.launch_at_login"}},
      {"settings folders", {"settings:paths:nav", "settings:apps:nav", "settings:ignore:nav"}},
      {"settings  summon shortcut ", {"setting:hotkey.summon"}},
      {"settings xyz", {"empty"}, {"No setting matches 'xyz'"}},
      {"settings foo", {"empty"}, {"No setting matches 'foo'"}},
      {"settings foo add x", {"empty"}, {"Unknown list 'foo'"}},
      {"settings set nosuch.key = 1", {"empty"}, {"Unknown setting 'nosuch.key' — see the settings list"}},
      {"settings set index.paths = ~/x", {"empty"}, {"Unknown setting 'index.paths' — see the settings list"}},
      {"settings types add .", {"empty"}, {"Nothing to add"}},
      {"settings paths add Documents", {"settings:add:invalid"}, {"Paths must start with ~/ or / — got 'Documents'"}},
      {"settings apps add Applications/Foo", {"settings:add:invalid"},
       {"Paths must start with ~/ or / — got 'Applications/Foo'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = query("settings", c.query);
    EXPECT_EQ(ids(rows), c.ids);
    if (!c.texts.empty() && !rows.empty()) {
      EXPECT_EQ(texts_of(rows[0]), c.texts);
      // Notices and refused input have no action, so Enter cannot write anything from them.
      EXPECT_TRUE(row_of(rows[0]).actions.empty());
    }
  }
  EXPECT_TRUE(errors_of("settings").empty());
}

TEST_F(ConfigPluginsTest, SettingsStepperClampsAndEnterWraps) {
  start();
  // Fetched anew for each step, because the callbacks of an earlier answer no longer apply after a
  // click.
  auto count_row = [&] { return row("settings", "settings", "setting:home.count"); };
  struct Step {
    std::string how;  // "+", "−" or "enter"
    int after;
  };
  // From 50: "+" keeps 50, Enter wraps to 0, "−" at 0 keeps 0.
  const std::vector<Step> steps = {{"+", 50}, {"enter", 0}, {"−", 0}, {"+", 1}, {"enter", 2}, {"−", 1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.how + " to " + std::to_string(s.after));
    auto r = count_row();
    if (s.how == "enter") {
      act(r, 0);
    } else {
      press(r, s.how);
    }
    // One write is expected even where the value stays the same, as for "+" at 50 or "−" at 0.
    EXPECT_EQ(writes_->take("config.toml"), 1);
    std::string n = std::to_string(s.after);
    // Built from the original text each time, so it also shows that earlier steps left nothing
    // else behind and that the trailing comment is kept.
    EXPECT_EQ(config(), replaced(kConfig, "count = 50 #", "count = " + n + " #"));
    EXPECT_EQ(texts_of(count_row())[2], "  " + n + "  ");
  }
  EXPECT_TRUE(errors_of("settings").empty());
}

TEST_F(ConfigPluginsTest, SettingsTogglesWriteBooleans) {
  start();
  auto recents = [&] { return row("settings", "settings", "setting:home.show_recents"); };
  // The toggle passes the new value itself, while the row's own action further down takes no
  // argument and flips what is stored.
  fire("settings", toggle_of(recents())->callback, domain::activation::Bool{false});
  EXPECT_EQ(config(), replaced(kConfig, "show_recents = true", "show_recents = false"));
  EXPECT_FALSE(toggle_of(recents())->value);
  EXPECT_EQ(action_labels(recents()), std::vector<std::string>{"Turn on"});
  act(recents(), 0);
  // Switching back must restore the file byte for byte, not just the value.
  EXPECT_EQ(config(), kConfig);

  // A section the file does not have yet comes after the rest.
  act(row("settings", "settings", "setting:startup.launch_at_login"), 0);
  EXPECT_EQ(config(), kConfig + "\n[startup]\nlaunch_at_login = true\n");
  EXPECT_TRUE(toggle_of(row("settings", "settings", "setting:startup.launch_at_login"))->value);
  // Off, on again, and the new section: one write for each action.
  EXPECT_EQ(writes_->take("config.toml"), 3);
  EXPECT_TRUE(errors_of("settings").empty());
}

TEST_F(ConfigPluginsTest, SettingsSetConfirmationsCoerceTheirValue) {
  start();
  struct Case {
    std::string query;
    std::string title;
  };
  // Numbers are cut to whole ones and held in range: -1 becomes 1, 99 becomes 30 and 12.7 becomes
  // 12. Text that is no number gives 6, the value the file already has. YES is read as true
  // without regard to case, and "maybe" becomes false. The shortcut only loses its outer spaces.
  const std::vector<Case> cases = {
      {"settings set index.max_depth = -1", "Set  index.max_depth  =  1"},
      {"settings set index.max_depth = abc", "Set  index.max_depth  =  6"},
      {"settings set index.max_depth=99", "Set  index.max_depth  =  30"},
      {"settings set index.max_depth = 12.7", "Set  index.max_depth  =  12"},
      {"settings set home.show_recents = off", "Set  home.show_recents  =  false"},
      {"settings set home.show_recents = YES", "Set  home.show_recents  =  true"},
      {"settings set home.show_recents = maybe", "Set  home.show_recents  =  false"},
      {"settings set hotkey.summon =  ctrl+alt+space ", "Set  hotkey.summon  =  ctrl+alt+space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = query("settings", c.query);
    ASSERT_EQ(ids(rows), std::vector<std::string>{"settings:set"});
    EXPECT_EQ(texts_of(rows[0]), (std::vector<std::string>{c.title, kSaveHint}));
    EXPECT_EQ(action_labels(rows[0]), std::vector<std::string>{"Save"});
    EXPECT_TRUE(row_of(rows[0]).keep_open);
  }
  // Showing a confirmation, even with a corrected value, writes nothing; only the action does.
  EXPECT_EQ(writes_->take("config.toml"), 0);

  act(query("settings", "settings set index.max_depth = -1")[0], 0);
  EXPECT_EQ(config(), replaced(kConfig, "max_depth = 6 ", "max_depth = 1 "));
  EXPECT_EQ(texts_of(row("settings", "settings depth", "setting:index.max_depth"))[2], "  1  ");
  act(query("settings", "settings set home.show_recents = off")[0], 0);
  act(query("settings", "settings set hotkey.summon =  ctrl+alt+space ")[0], 0);
  // The two known keys change in place, and the shortcut's missing table is added at the end of
  // the file.
  EXPECT_EQ(config(), replaced(replaced(kConfig, "max_depth = 6 ", "max_depth = 1 "), "show_recents = true",
                               "show_recents = false") +
                          "\n[hotkey]\nsummon = \"ctrl+alt+space\"\n");
  EXPECT_TRUE(errors_of("settings").empty());
}

TEST_F(ConfigPluginsTest, SettingsAddsToListsOnlyWhatIsNew) {
  start();
  struct Case {
    std::string query;
    std::string title;
    std::string label;
  };
  // File types lose their leading dot and become lower-case, so .PDF and PDF are both pdf. Folder
  // names keep their case and inner spaces. Without a list name, "add" goes to the file scan
  // folders. A lone ~ is accepted although it has no slash after it.
  const std::vector<Case> cases = {
      {"settings types add .PDF", "Add  pdf  to indexed file types", "Add pdf"},
      {"settings types add PDF", "Add  pdf  to indexed file types", "Add pdf"},
      {"settings add ~/Documents", "Add  ~/Documents  to file scan folders", "Add ~/Documents"},
      {"settings paths add ~", "Add  ~  to file scan folders", "Add ~"},
      {"settings apps add /opt/Apps", "Add  /opt/Apps  to application folders", "Add /opt/Apps"},
      {"settings ignore add  Build Output ", "Add  Build Output  to ignored folders", "Add Build Output"},
      {"settings pinned add clock", "Add  clock  to pinned plugins", "Add clock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = query("settings", c.query);
    ASSERT_EQ(ids(rows), std::vector<std::string>{"settings:add"});
    EXPECT_EQ(texts_of(rows[0]), (std::vector<std::string>{c.title, kSaveHint}));
    EXPECT_EQ(action_labels(rows[0]), std::vector<std::string>{c.label});
  }

  // pdf is among the defaults and ~/Documents among the folders: nothing to write.
  act(query("settings", "settings types add .PDF")[0], 0);
  act(query("settings", "settings add ~/Documents")[0], 0);
  EXPECT_EQ(writes_->take("config.toml"), 0);
  EXPECT_EQ(config(), kConfig);

  // The first edit writes the whole list, starting from the defaults.
  act(query("settings", "settings types add .Heic2")[0], 0);
  // The new entry goes after the 53 defaults, and the key is placed after the last one in [index],
  // before the blank line that ends the table.
  std::vector<std::string> types = kExtensions;
  types.push_back("heic2");
  std::string written = replaced(kConfig, "custom = \"keep me\"\n",
                                 "custom = \"keep me\"\nextensions = " + toml_list(types) + "\n");
  EXPECT_EQ(config(), written);
  // The "(defaults)" mark is gone because the list now stands in the file.
  EXPECT_EQ(texts_of(row("settings", "settings", "settings:types:nav"))[1], "54 entries");
  act(query("settings", "settings types add heic2")[0], 0);
  EXPECT_EQ(config(), written);
  // Counts from the check above, so it covers both later adds: the first wrote the file, and the
  // repeated heic2 did not.
  EXPECT_EQ(writes_->take("config.toml"), 1);
  EXPECT_TRUE(errors_of("settings").empty());
}

TEST_F(ConfigPluginsTest, SettingsListCardOfDefaultsAndRemovingFromIt) {
  start();
  auto card = query("settings", "settings apps");
  ASSERT_EQ(ids(card), (std::vector<std::string>{"settings:apps:card", "settings:back"}));
  std::vector<std::string> texts = {"Application folders (defaults)"};
  // Each folder adds two texts, the label of its remove button and then its path.
  for (const auto& f : kAppFolders) texts.insert(texts.end(), {"−", f});
  texts.insert(texts.end(), {"+ Add folder…", "or: settings apps add <path> · applies in seconds"});
  EXPECT_EQ(texts_of(card[0]), texts);
  EXPECT_FLOAT_EQ(card[0].score, 1.0f);
  EXPECT_EQ(action_labels(card[0]), std::vector<std::string>{"Add folder (opens picker)…"});
  EXPECT_TRUE(std::holds_alternative<domain::invocation::Pick>(row_of(card[0]).actions[0].invocation.kind));
  EXPECT_FLOAT_EQ(card[1].score, 0.5f);
  EXPECT_EQ(texts_of(card[1]), std::vector<std::string>{"‹  Settings"});
  EXPECT_EQ(action_labels(card[1]), std::vector<std::string>{"Back to Settings"});
  EXPECT_EQ(action_queries(card[1]), std::vector<std::string>{"settings "});

  // The list was still the defaults, so removing one entry writes the remaining three as the
  // user's own list.
  press(card[0], "−", "/System/Applications");
  std::vector<std::string> rest = {kAppFolders[0], kAppFolders[2], kAppFolders[3]};
  EXPECT_EQ(config(), replaced(kConfig, "custom = \"keep me\"\n",
                               "custom = \"keep me\"\napp_paths = " + toml_list(rest) + "\n"));
  card = query("settings", "settings apps");
  ASSERT_FALSE(card.empty());
  EXPECT_EQ(texts_of(card[0])[0], "Application folders");
  // One title, two texts for each folder left and the two closing lines: 1 + 2 * 3 + 2 = 9.
  EXPECT_EQ(texts_of(card[0]).size(), 1 + 2 * rest.size() + 2);
  EXPECT_EQ(texts_of(row("settings", "settings", "settings:apps:nav"))[1], "3 folders");
  EXPECT_TRUE(errors_of("settings").empty());
}

TEST_F(ConfigPluginsTest, SettingsEmptyListCards) {
  // The keys are present but empty, which differs from missing keys: the defaults are not listed,
  // and the titles do not say "(defaults)".
  put(config_path(), "[index]\npaths = []\nextensions = []\n\n[home]\npinned = []\n");
  start();
  struct Case {
    std::string word;
    std::vector<std::string> texts;
    std::size_t actions;
  };
  // The meaning of an empty list depends on the list: no folders means that nothing is indexed,
  // while no file types means that the built-in ones apply. Only the folder list has a picker,
  // hence its single action.
  const std::vector<Case> cases = {
      {"paths",
       {"File scan folders", "Empty — nothing indexed", "+ Add folder…",
        "or: settings paths add <path> · applies in seconds"},
       1},
      {"types",
       {"Indexed file types", "Empty — using built-in defaults",
        "add with: settings types add <value> · applies in seconds"},
       0},
      {"pinned", {"Pinned plugins", "Empty", "add with: settings pinned add <value> · applies in seconds"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto card = query("settings", "settings " + c.word);
    ASSERT_EQ(ids(card), (std::vector<std::string>{"settings:" + c.word + ":card", "settings:back"}));
    EXPECT_EQ(texts_of(card[0]), c.texts);
    EXPECT_EQ(row_of(card[0]).actions.size(), c.actions);
  }
  EXPECT_EQ(texts_of(row("settings", "settings", "settings:paths:nav"))[1], "0 folders");
}

TEST_F(ConfigPluginsTest, SettingsFolderPickerAppendsOnlyNewFoldersAndWritesOnce) {
  start();
  auto card = query("settings", "settings paths");
  ASSERT_FALSE(card.empty());
  // Of the four picked folders two are added. ~/Desktop is already among the defaults, and the
  // second /srv/a repeats the first. The picked folders are saved together in one write.
  act(card[0], 0, domain::activation::Paths{{"/srv/a", "~/Desktop", "/srv/a", "/srv/b"}});
  EXPECT_EQ(writes_->take("config.toml"), 1);
  std::vector<std::string> paths = {"~/Documents", "~/Desktop", "/srv/a", "/srv/b"};
  // Holds `paths` by reference, so the later push_back changes what the next call expects.
  auto with_paths = [&] {
    return replaced(kConfig, "custom = \"keep me\"\n", "custom = \"keep me\"\npaths = " + toml_list(paths) + "\n");
  };
  EXPECT_EQ(config(), with_paths());

  // The card's own button runs the same picker.
  press(query("settings", "settings paths")[0], "+ Add folder…", "", domain::activation::Paths{{"/srv/c", "/srv/b"}});
  EXPECT_EQ(writes_->take("config.toml"), 1);
  paths.push_back("/srv/c");
  EXPECT_EQ(config(), with_paths());
  EXPECT_EQ(texts_of(row("settings", "settings", "settings:paths:nav"))[1], "5 folders");
  EXPECT_TRUE(errors_of("settings").empty());
}

// The captured text is stored as captured, and read with the names the keys
// carry here.
TEST_F(ConfigPluginsTest, SettingsShortcutCaptureWritesTheCapturedText) {
  struct Case {
    std::string captured;
    std::string shown;
  };
  // The shown form starts the names with capitals and calls cmd Super, in the captured order:
  // shift+cmd+k reads Shift+Super+K.
  const Case cases[] = {
      {"ctrl+alt+space", "Ctrl+Alt+Space"},
      {"shift+cmd+k", "Shift+Super+K"},
      {"ctrl+f5", "Ctrl+F5"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.captured);
    act(row("settings", "settings", "setting:hotkey.summon"), 0, domain::activation::Text{c.captured});
    // The expected text has a single [hotkey] table in each pass: the first capture creates it,
    // and later ones replace the value in it.
    EXPECT_EQ(config(), kConfig + "\n[hotkey]\nsummon = \"" + c.captured + "\"\n");
    EXPECT_EQ(texts_of(row("settings", "settings", "setting:hotkey.summon"))[1],
              c.shown + "   ·   enter to record · settings set hotkey.summon = <value>");
  }
  EXPECT_TRUE(errors_of("settings").empty());
}

TEST_F(ConfigPluginsTest, SettingsThemePickerMarksAndSwitches) {
  // A file in themes/ is enough for its name to be offered after dark and light.
  put(base_ / "themes" / "ocean.toml", "[colors]\n");
  start();
  auto rows = query("settings", "settings theme");
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"settings:theme:dark", "settings:theme:light", "settings:theme:ocean",
                                                 "settings:back"}));
  EXPECT_EQ(texts_of(rows[0]), (std::vector<std::string>{"dark", "active"}));
  EXPECT_EQ(action_labels(rows[0]), std::vector<std::string>{"Keep dark"});
  EXPECT_EQ(texts_of(rows[2]), std::vector<std::string>{"ocean"});
  EXPECT_EQ(action_labels(rows[2]), std::vector<std::string>{"Switch to ocean"});
  // The way back scores lowest here, so it stays below the themes.
  EXPECT_FLOAT_EQ(rows[3].score, 0.01f);
  EXPECT_EQ(action_queries(rows[3]), std::vector<std::string>{"settings "});

  // The filter applies to themes only; the way back remains, even below the notice when nothing
  // matches.
  EXPECT_EQ(ids(query("settings", "settings theme oc")),
            (std::vector<std::string>{"settings:theme:ocean", "settings:back"}));
  auto none = query("settings", "settings theme zzz");
  ASSERT_EQ(ids(none), (std::vector<std::string>{"empty", "settings:back"}));
  EXPECT_EQ(texts_of(none[0]), std::vector<std::string>{"No theme matches 'zzz'"});

  // Each answer replaces the callbacks of the one before: act on the latest.
  act(query("settings", "settings theme")[2], 0);
  EXPECT_EQ(config(), replaced(kConfig, "theme = \"dark\"", "theme = \"ocean\""));
  rows = query("settings", "settings theme");
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(texts_of(rows[2]), (std::vector<std::string>{"ocean", "active"}));
  EXPECT_EQ(action_labels(rows[2]), std::vector<std::string>{"Keep ocean"});
  EXPECT_EQ(action_labels(rows[0]), std::vector<std::string>{"Switch to dark"});
  EXPECT_EQ(texts_of(row("settings", "settings", "settings:theme:nav"))[1], "ocean");
  EXPECT_TRUE(errors_of("settings").empty());
}

// ------------------------------------------------------------------ keys

TEST_F(ConfigPluginsTest, KeysListsOverridesAndDefaults) {
  start();
  auto rows = query("keys", "keys");
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"keys:ctrl-r", "keys:hint"}));
  EXPECT_FLOAT_EQ(rows[0].score, 0.8f);
  EXPECT_EQ(texts_of(rows[0]), (std::vector<std::string>{"ctrl-r", "→  paste"}));
  EXPECT_EQ(action_labels(rows[0]), (std::vector<std::string>{"Remove override (restore default)…", "Change binding…",
                                                              "Disable key (bind to none)…"}));
  // These actions only put a command into the query. "keys set ctrl-r = " ends open so that the
  // user can type the new action, and nothing is written until that command's own row is run.
  EXPECT_EQ(action_queries(rows[0]),
            (std::vector<std::string>{"keys remove ctrl-r", "keys set ctrl-r = ", "keys unbind ctrl-r"}));
  EXPECT_FLOAT_EQ(rows[1].score, 0.1f);
  EXPECT_EQ(texts_of(rows[1]), std::vector<std::string>{"keys set <keys> = <action> · keys unbind <keys> · "
                                                        "keys remove <keys>  ·  applies in seconds"});

  auto defaults = query("keys", "keys defaults paste");
  // The filter also looks at the action, so "paste" finds two different keys, in the order of the
  // defaults file.
  ASSERT_EQ(ids(defaults), (std::vector<std::string>{"keys:default:cmd-v", "keys:default:ctrl-y", "keys:hint"}));
  EXPECT_EQ(texts_of(defaults[0]), (std::vector<std::string>{"cmd-v", "→  paste  (default)"}));
  EXPECT_EQ(action_labels(defaults[0]), (std::vector<std::string>{"Override…", "Disable…"}));
  EXPECT_EQ(action_queries(defaults[0]), (std::vector<std::string>{"keys set cmd-v = ", "keys unbind cmd-v"}));
  // The eight bindings of kKeyDefaults and the hint.
  EXPECT_EQ(query("keys", "keys defaults").size(), 9u);

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::string notice = {};
  };
  // Filters ignore case, as PASTE shows, but command words do not: "Doctor" is a filter. A command
  // must also be a whole word, so "setting" does not start "set".
  const std::vector<Case> cases = {
      {"keys ctrl", {"keys:ctrl-r", "keys:hint"}},
      {"keys PASTE", {"keys:ctrl-r", "keys:hint"}},
      {"keys Doctor", {"empty", "keys:hint"}, "No overrides matching 'Doctor'"},
      {"keys defaults zzz", {"empty", "keys:hint"}, "No defaults matching 'zzz'"},
      {"keys setting", {"empty", "keys:hint"}, "No overrides matching 'setting'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto got = query("keys", c.query);
    EXPECT_EQ(ids(got), c.ids);
    if (!c.notice.empty() && !got.empty()) EXPECT_EQ(texts_of(got[0]), std::vector<std::string>{c.notice});
  }

  // The file is looked up again for each query, and a missing one counts as having no overrides.
  fs::remove(keys_path());
  auto empty = query("keys", "keys");
  ASSERT_EQ(ids(empty), (std::vector<std::string>{"empty", "keys:hint"}));
  EXPECT_EQ(texts_of(empty[0]), std::vector<std::string>{"No keybinding overrides in keys.toml"});
  EXPECT_TRUE(errors_of("keys").empty());
}

TEST_F(ConfigPluginsTest, KeysCommandRows) {
  start();
  const std::string example = "e.g. keys set ctrl-r = paste · actions: keys defaults";
  const std::string unknown = "not an action in the default keymap · " + kSaveHint;
  struct Case {
    std::string query;
    std::string id;
    std::vector<std::string> texts;
    std::vector<std::string> actions;
  };
  // A binding is complete once it has keys and a single action; "paste | cancel" is still treated
  // as being typed. An unknown action gets a remark but can be saved. Names are compared with
  // case, so Paste is unknown. "autocomplete" is known although the defaults only have it inside
  // "autocomplete | open_action_menu", so alternatives count one by one.
  const std::vector<Case> cases = {
      // the set command, still being typed
      {"keys set", "keys:set", {"keys set <keys> = <action>", example}, {}},
      {"keys set ctrl-r", "keys:set", {"keys set ctrl-r = <action>", example}, {}},
      {"keys set ctrl-r =", "keys:set", {"keys set ctrl-r = <action>", example}, {}},
      {"keys set = x", "keys:set", {"keys set = x <action>", example}, {}},
      {"keys set  ctrl-x  ctrl-s ", "keys:set", {"keys set ctrl-x  ctrl-s = <action>", example}, {}},
      {"keys set ctrl-r = paste | cancel", "keys:set", {"keys set ctrl-r = paste | cancel <action>", example}, {}},
      // complete commands
      {"keys set ctrl-r = paste", "keys:set", {"Bind  ctrl-r  →  paste", kSaveHint}, {"Save binding"}},
      {"keys set ctrl-r = pastee", "keys:set", {"Bind  ctrl-r  →  pastee", unknown}, {"Save binding"}},
      {"keys set ctrl-r = plugin:currency:refresh", "keys:set", {"Bind  ctrl-r  →  plugin:currency:refresh", kSaveHint},
       {"Save binding"}},
      {"keys set ctrl-x ctrl-s = none", "keys:set", {"Bind  ctrl-x ctrl-s  →  none", kSaveHint}, {"Save binding"}},
      {"keys set ctrl-r = autocomplete", "keys:set", {"Bind  ctrl-r  →  autocomplete", kSaveHint}, {"Save binding"}},
      {"keys set cmd-k = Paste", "keys:set", {"Bind  cmd-k  →  Paste", unknown}, {"Save binding"}},
      {"keys unbind ctrl-k ", "keys:unbind", {"Disable  ctrl-k  (bind to none)", kSaveHint},
       {"Disable  ctrl-k  (bind to none)"}},
      {"keys remove ctrl-r", "keys:remove", {"Remove override on  ctrl-r", kSaveHint}, {"Remove override on  ctrl-r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rows = query("keys", c.query);
    ASSERT_EQ(ids(rows), std::vector<std::string>{c.id});
    EXPECT_EQ(texts_of(rows[0]), c.texts);
    EXPECT_EQ(action_labels(rows[0]), c.actions);
    EXPECT_FLOAT_EQ(rows[0].score, 1.0f);
    EXPECT_TRUE(row_of(rows[0]).keep_open);
  }
  // None of these answers may touch the file, not even those that offer to save.
  EXPECT_EQ(writes_->take("keys.toml"), 0);
  EXPECT_EQ(keys(), kKeys);
  EXPECT_TRUE(errors_of("keys").empty());
}

TEST_F(ConfigPluginsTest, KeysWritesOnlyOnEnterAndKeepsTheFile) {
  start();
  query("keys", "keys set ctrl-r = cancel");
  query("keys", "keys unbind ctrl-k");
  EXPECT_EQ(keys(), kKeys);

  act(query("keys", "keys set ctrl-r = cancel")[0], 0);
  // Only the value changes; the quotes round the key and the comment after it stay.
  std::string now = replaced(kKeys, "\"ctrl-r\" = \"paste\"", "\"ctrl-r\" = \"cancel\"");
  EXPECT_EQ(keys(), now);
  act(query("keys", "keys unbind ctrl-k")[0], 0);
  // The new binding comes after the last one in [bindings], not after [other], and its key is
  // written without quotes.
  now = replaced(now, "# r for paste\n", "# r for paste\nctrl-k = \"none\"\n");
  EXPECT_EQ(keys(), now);
  EXPECT_EQ(ids(query("keys", "keys")), (std::vector<std::string>{"keys:ctrl-r", "keys:ctrl-k", "keys:hint"}));

  act(query("keys", "keys remove ctrl-r")[0], 0);
  // Removing an override takes its whole line, including the trailing comment, and leaves the
  // comment line above it.
  EXPECT_EQ(keys(), replaced(now, "\"ctrl-r\" = \"cancel\"   # r for paste\n", ""));
  EXPECT_EQ(ids(query("keys", "keys")), (std::vector<std::string>{"keys:ctrl-k", "keys:hint"}));
  EXPECT_EQ(writes_->take("keys.toml"), 3);
  EXPECT_EQ(config(), kConfig);
  EXPECT_TRUE(errors_of("keys").empty());
}

TEST_F(ConfigPluginsTest, KeysDoctorListsShadowedBindingsInTextOrder) {
  start();
  // The defaults bind the bare key 1, but to menu_item_1, so the keymap still counts as healthy.
  auto ok = query("keys", "keys doctor");
  ASSERT_EQ(ids(ok), std::vector<std::string>{"keys:doctor:ok"});
  EXPECT_EQ(texts_of(ok[0]), std::vector<std::string>{"Keymap is healthy — no shadowed bindings"});
  EXPECT_EQ(row_of(ok[0]).icon, domain::Icon::from_name("check-circle"));
  EXPECT_TRUE(std::get<w::Label>(row_of(ok[0]).widget.kind).bold);

  // Bare letters, digits and punctuation shadow typing, except the menu's
  // number keys; a chord shadows the binding of its first stroke.
  put(base_ / "keys-default.toml", kKeyDefaults + "\"j\" = \"select_down\"\n\"/\" = \"cancel\"\n"
                                                  "\"2\" = \"paste\"\n\"3\" = \"menu_item_3\"\n\"k\" = \"select_up\"\n");
  // The override "k" = "none" switches off the default select_up, so k is not reported. "ctrl-x
  // ctrl-c" is not reported either, because nothing is bound to ctrl-x alone.
  put(keys_path(), R"([bindings]
"k" = "none"
"cmd-k cmd-t" = "cancel"
"ctrl-x ctrl-c" = "cancel"
"tab x" = "paste"
)");
  auto rows = query("keys", "keys doctor ");
  // Sorted by the text of the message: the quote comes before the letter c, so typing conflicts
  // precede chords, and '/' precedes '2', which precedes 'j'. "3" is missing because it is bound
  // to a menu item.
  const std::vector<std::string> want = {
      "'/' = cancel shadows typing the character '/'",
      "'2' = paste shadows typing the character '2'",
      "'j' = select_down shadows typing the character 'j'",
      "chord 'cmd-k cmd-t' shadows direct binding 'cmd-k' = open_action_menu",
      "chord 'tab x' shadows direct binding 'tab' = autocomplete | open_action_menu",
  };
  ASSERT_EQ(rows.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i]);
    EXPECT_EQ(row_of(rows[i]).id, "keys:doctor:" + std::to_string(i + 1));
    // The score falls by 0.001 per row, from 0.999, so that sorting by score keeps the text order.
    EXPECT_FLOAT_EQ(rows[i].score, 1.0f - (i + 1) * 0.001f);
    EXPECT_EQ(texts_of(rows[i]), std::vector<std::string>{want[i]});
    EXPECT_FALSE(std::get<w::Label>(row_of(rows[i]).widget.kind).bold);
    EXPECT_EQ(row_of(rows[i]).icon, domain::Icon::from_name("exclamation-triangle"));
  }
  EXPECT_TRUE(errors_of("keys").empty());
}

// ------------------------------------------------------------------ clock, theme, pin

TEST_F(ConfigPluginsTest, ClockShowsTheTimeAndDate) {
  start();
  EXPECT_EQ(registry_->refresh_ms("clock"), 1000u);
  // Words after the prefix are ignored; the answer is the same single row.
  for (const std::string text : {"time", "time anything at all"}) {
    SCOPED_TRACE(text);
    auto rows = query("clock", text);
    ASSERT_EQ(ids(rows), std::vector<std::string>{"clock:now"});
    const auto& r = row_of(rows[0]);
    EXPECT_FLOAT_EQ(rows[0].score, 0.9f);
    EXPECT_TRUE(r.keep_open);
    EXPECT_TRUE(r.actions.empty());
    EXPECT_EQ(r.icon, domain::Icon::from_name("clock"));
    const auto& cells = std::get<w::Row>(r.widget.kind).children;
    ASSERT_EQ(cells.size(), 2u);
    const auto& time = std::get<w::Label>(cells[0].kind);
    const auto& date = std::get<w::Label>(cells[1].kind);
    EXPECT_TRUE(time.bold);
    EXPECT_TRUE(date.muted);
    // The shown time keeps moving, so the format is checked and not the value. strptime returns
    // where it stopped, or null on a mismatch; stopping at the final zero means that the whole
    // text fits the pattern.
    std::tm tm{};
    const char* end = ::strptime(time.text.c_str(), "%H:%M:%S", &tm);
    EXPECT_TRUE(end && *end == '\0') << time.text;
    end = ::strptime(date.text.c_str(), "%A, %d %B %Y", &tm);
    EXPECT_TRUE(end && *end == '\0') << date.text;
  }
}

TEST_F(ConfigPluginsTest, ThemeListsAndSwitches) {
  put(base_ / "themes" / "ocean.toml", "[colors]\n");
  start();
  struct Want {
    std::string id;
    std::string icon;
    std::vector<std::string> texts;
    std::string action;
  };
  // The ASSERT inside returns from this lambda only, so the test goes on after a wrong row count.
  auto check = [&](const std::vector<RankedResult>& rows, const std::vector<Want>& want) {
    ASSERT_EQ(rows.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].id);
      EXPECT_EQ(row_of(rows[i]).id, want[i].id);
      EXPECT_EQ(row_of(rows[i]).icon, domain::Icon::from_name(want[i].icon));
      EXPECT_EQ(texts_of(rows[i]), want[i].texts);
      EXPECT_EQ(action_labels(rows[i]), std::vector<std::string>{want[i].action});
      EXPECT_TRUE(row_of(rows[i]).keep_open);
    }
  };
  check(query("theme", "theme"), {{"theme:dark", "moon", {"dark", "smoked glass · active"}, "Keep dark"},
                                  {"theme:light", "sun", {"light", "milky glass"}, "Switch to light"},
                                  {"theme:ocean", "swatch", {"ocean", "custom theme"}, "Switch to ocean"}});
  EXPECT_EQ(ids(query("theme", "theme li")), std::vector<std::string>{"theme:light"});
  // "glass" is part of the second label of both built-in themes but of no name, so this shows that
  // only names are searched.
  auto none = query("theme", "theme glass");
  ASSERT_EQ(ids(none), std::vector<std::string>{"empty"});
  EXPECT_EQ(texts_of(none[0]), std::vector<std::string>{"No theme matches 'glass'"});

  act(query("theme", "theme")[1], 0);
  EXPECT_EQ(config(), replaced(kConfig, "theme = \"dark\"", "theme = \"light\""));
  check(query("theme", "theme"), {{"theme:dark", "moon", {"dark", "smoked glass"}, "Switch to dark"},
                                  {"theme:light", "sun", {"light", "milky glass · active"}, "Keep light"},
                                  {"theme:ocean", "swatch", {"ocean", "custom theme"}, "Switch to ocean"}});
  EXPECT_TRUE(errors_of("theme").empty());
}

// Adds to the base fixture an installed plugin named currency, which the pins of single answers
// refer to.
class PinTest : public ConfigPluginsTest {
 protected:
  void SetUp() override {
    ConfigPluginsTest::SetUp();
    // Stands in for the currency plugin until the table carries it.
    bool builtin = std::ranges::any_of(BUILTIN_PLUGINS, [](const auto& p) { return p.name == "currency"; });
    // The base set-up has already written the table's plugins, so a user plugin is added only when
    // the table has no currency row.
    if (!builtin) {
      write_plugin(user_root(), "currency", "currency", "function tarvell.query() return {} end",
                   "trigger = { type = \"prefix\", value = \"currency\" }");
    }
  }

  // Every installed plugin in name order, as tarvell.plugins() lists them.
  std::vector<std::string> installed() {
    // Read from the loaded plugins, so it is to be called after start(). It keeps the expected
    // rows right when the table grows.
    std::vector<std::string> out = names();
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(PinTest, FreshConfigurationListsEveryPluginAndTheHint) {
  start();
  auto rows = query("pin", "pin");
  std::vector<std::string> want;
  for (const auto& n : installed()) want.push_back("pin:" + n);
  want.push_back("pin:hint");
  ASSERT_EQ(ids(rows), want);
  // Stops before the last row, which is the hint and is checked separately below.
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
    SCOPED_TRACE(want[i]);
    // Cuts off the four characters of "pin:".
    std::string name = want[i].substr(4);
    EXPECT_EQ(texts_of(rows[i]), std::vector<std::string>{name});
    EXPECT_EQ(row_of(rows[i]).icon, domain::Icon::from_name("puzzle-piece"));
    EXPECT_EQ(action_labels(rows[i]), std::vector<std::string>{"Pin " + name + " to home"});
  }
  const auto& hint = rows.back();
  EXPECT_FLOAT_EQ(hint.score, 0.01f);
  EXPECT_EQ(texts_of(hint), (std::vector<std::string>{"pin <plugin>:<query> pins one answer",
                                                      "or press Tab on any plugin result"}));
  EXPECT_TRUE(row_of(hint).actions.empty());
  EXPECT_EQ(row_of(hint).icon, domain::Icon::from_name("information-circle"));

  EXPECT_EQ(ids(query("pin", "pin clo")), std::vector<std::string>{"pin:clock"});
  // A query after the colon does not help when the plugin itself is unknown and not pinned.
  auto none = query("pin", "pin nosuch:thing");
  ASSERT_EQ(ids(none), std::vector<std::string>{"empty"});
  EXPECT_EQ(texts_of(none[0]), std::vector<std::string>{"No plugin matches 'nosuch:thing'"});

  // Pinning writes the list; the next query offers to unpin.
  act(query("pin", "pin clock")[0], 0);
  EXPECT_EQ(config(), replaced(kConfig, "show_recents = true\n", "show_recents = true\npinned = [\"clock\"]\n"));
  // The plugin also answers to "unpin", and the row keeps its id while its label, icon and action
  // change.
  auto pinned = query("pin", "unpin clock");
  ASSERT_EQ(ids(pinned), std::vector<std::string>{"pin:clock"});
  EXPECT_EQ(texts_of(pinned[0]), (std::vector<std::string>{"clock", "on the home view"}));
  EXPECT_EQ(action_labels(pinned[0]), std::vector<std::string>{"Unpin clock"});
  EXPECT_EQ(row_of(pinned[0]).icon, domain::Icon::from_name("pin"));
  EXPECT_TRUE(errors_of("pin").empty());
}

TEST_F(PinTest, PinsComeFirstEvenWhenTheirPluginIsGone) {
  put(config_path(), replaced(kConfig, "show_recents = true\n",
                              "show_recents = true\npinned = [\"gone:weather today\", \"clock\", 7, \"clock\", "
                              "\"currency:1 usd to mxn\"]\n"));
  start();
  auto rows = query("pin", "pin");
  // Pins keep the order of the file. The number 7 gives no row, and the repeated clock gives one.
  std::vector<std::string> want = {"pin:gone:weather today", "pin:clock", "pin:currency:1 usd to mxn"};
  for (const auto& n : installed()) {
    // clock is left out because it is already listed as a pin. currency stays, since only one of
    // its answers is pinned and not the plugin itself.
    if (n != "clock") want.push_back("pin:" + n);
  }
  want.push_back("pin:hint");
  ASSERT_EQ(ids(rows), want);
  EXPECT_EQ(texts_of(rows[0]), (std::vector<std::string>{"weather today", "not installed"}));
  EXPECT_EQ(action_labels(rows[0]), std::vector<std::string>{"Unpin gone:weather today"});
  EXPECT_EQ(texts_of(rows[1]), (std::vector<std::string>{"clock", "on the home view"}));
  EXPECT_EQ(texts_of(rows[2]), (std::vector<std::string>{"1 usd to mxn", "currency · re-runs on every summon"}));
  EXPECT_EQ(action_labels(rows[2]), std::vector<std::string>{"Unpin currency:1 usd to mxn"});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(row_of(rows[i]).icon, domain::Icon::from_name("pin"));

  // "unpin" is the same plugin under another word.
  EXPECT_EQ(ids(query("pin", "unpin clock")), ids(query("pin", "pin clock")));
  EXPECT_EQ(texts_of(query("pin", "unpin clock")[0]), texts_of(query("pin", "pin clock")[0]));

  // One answer of an installed plugin: only its row.
  for (const std::string text : {"pin currency:1 usd to mxn", "unpin  currency : 1 usd to mxn "}) {
    SCOPED_TRACE(text);
    auto one = query("pin", text);
    ASSERT_EQ(ids(one), std::vector<std::string>{"pin:currency:1 usd to mxn"});
    EXPECT_EQ(texts_of(one[0]), texts_of(rows[2]));
  }
  // An answer that is not pinned yet gets the same kind of row, with an action to pin it.
  auto fresh = query("pin", "pin currency:2 eur to usd");
  ASSERT_EQ(ids(fresh), std::vector<std::string>{"pin:currency:2 eur to usd"});
  EXPECT_EQ(texts_of(fresh[0]), (std::vector<std::string>{"2 eur to usd", "currency · re-runs on every summon"}));
  EXPECT_EQ(action_labels(fresh[0]), std::vector<std::string>{"Pin currency:2 eur to usd to home"});
  EXPECT_EQ(row_of(fresh[0]).icon, domain::Icon::from_name("puzzle-piece"));

  // Unpinning the gone one drops it and keeps the rest in order.
  act(query("pin", "pin")[0], 0);
  // Only the chosen entry leaves the file. The 7 and the second clock stay, although the list view
  // shows neither.
  EXPECT_EQ(config(), replaced(kConfig, "show_recents = true\n",
                               "show_recents = true\npinned = [\"clock\", 7, \"clock\", \"currency:1 usd to mxn\"]\n"));
  // Unpinning by name removes both copies of clock at once; the 7 is still kept.
  act(query("pin", "pin clock")[0], 0);
  EXPECT_EQ(config(), replaced(kConfig, "show_recents = true\n",
                               "show_recents = true\npinned = [7, \"currency:1 usd to mxn\"]\n"));
  EXPECT_EQ(writes_->take("config.toml"), 2);
  EXPECT_TRUE(errors_of("pin").empty());
}

// ------------------------------------------------------------------ all five

TEST_F(PinTest, NothingIsWrittenWithoutAnAction) {
  put(base_ / "themes" / "ocean.toml", "[colors]\n");
  start();
  // Covers views, filters, notices and confirmations of the five plugins, including commands that
  // would write if their action were run.
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"settings", "settings"}, {"settings", "settings theme"}, {"settings", "settings theme o"},
      {"settings", "settings paths"}, {"settings", "settings apps"}, {"settings", "settings types"},
      {"settings", "settings ignore"}, {"settings", "settings pinned"}, {"settings", "settings set home.count = 3"},
      {"settings", "settings types add .PDF"}, {"settings", "settings add ~/x"}, {"settings", "settings foo add x"},
      {"settings", "settings depth"}, {"keys", "keys"}, {"keys", "keys defaults"}, {"keys", "keys doctor"},
      {"keys", "keys set ctrl-r = cancel"}, {"keys", "keys set ctrl-r"}, {"keys", "keys unbind ctrl-k"},
      {"keys", "keys remove ctrl-r"}, {"clock", "time"}, {"theme", "theme"}, {"theme", "theme li"},
      {"pin", "pin"}, {"pin", "pin clock"}, {"pin", "unpin clock"}, {"pin", "pin currency:1 usd to mxn"},
  };
  for (const auto& [plugin, text] : queries) {
    SCOPED_TRACE(text);
    // An empty answer would make the checks below pass without having tested anything.
    EXPECT_FALSE(query(plugin, text).empty());
  }
  EXPECT_EQ(config(), kConfig);
  EXPECT_EQ(keys(), kKeys);
  // Equal texts alone would not reveal a write of the same bytes; the rename count does.
  EXPECT_EQ(writes_->take("config.toml"), 0);
  EXPECT_EQ(writes_->take("keys.toml"), 0);
  for (const std::string p : {"settings", "keys", "clock", "theme", "pin"}) {
    SCOPED_TRACE(p);
    // The first error is read only when the check fails, so indexing the list is fine when it is
    // empty.
    EXPECT_TRUE(errors_of(p).empty()) << errors_of(p)[0];
  }
}

}  // namespace
}  // namespace tarvell::plugins
