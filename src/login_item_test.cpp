/*
 * Checks that the autostart entry is written, recognised, replaced and removed as the setting
 * asks, and that unusual paths survive the trip through its Exec line. Most tests call reconcile
 * with a hand-made context whose config folder lies in a temporary tree, then compare the log
 * event with the file left on disk. Tables that reuse a tree wipe that folder before each row so
 * that no entry carries over. The Exec text is checked by a separate reader written here, by the
 * program's own status and by desktop-file-validate.
 */
#include "src/login_item.h"

#include <unistd.h>

#include "base/process.h"
#include "src/test_support.h"

namespace tarvell::shell::login_item {
namespace {

using testing::TempTree;

constexpr const char* kNoPath = "cannot find this program's path; skipping login-item sync";

// Reads an Exec value back into arguments, independently of the writer:
// desktop-string escapes first, then the quoting rules of Exec, "%%" last.
std::vector<std::string> read_exec(std::string_view value) {
  // The string escapes are undone over the whole value before it is split, because the quoting
  // rules apply to the result: \\" in the file must first become \" to be seen as an escaped
  // quote.
  std::string s;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char c = value[++i];
      s += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    } else {
      s += value[i];
    }
  }
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) break;
    std::string arg;
    if (s[i] == '"') {
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // Takes the character after a backslash literally, so an escaped quote does not end the
        // argument.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        arg += s[i];
      }
      // Steps over the closing quote; without this it would be read as the opening of another
      // argument.
      ++i;
    } else {
      for (; i < s.size() && s[i] != ' '; ++i) arg += s[i];
    }
    std::string unpercent;
    for (std::size_t j = 0; j < arg.size(); ++j) {
      unpercent += arg[j];
      // Skips the second of a pair, so 100%% gives 100%.
      if (arg[j] == '%' && j + 1 < arg.size() && arg[j + 1] == '%') ++j;
    }
    args.push_back(unpercent);
  }
  return args;
}

std::string exec_line_of(const std::string& entry) {
  // The leading newline ties the match to the start of a line, so a key such as TryExec is not
  // taken for it. The 6 below is the length of this search text, newline included.
  const auto at = entry.find("\nExec=");
  if (at == std::string::npos) return "";
  const auto end = entry.find('\n', at + 1);
  return entry.substr(at + 6, end - at - 6);
}

TEST(LoginItemTest, DecisionTable) {
  struct Row {
    bool want;
    Status status;
    Action action;
  };
  // Both wishes against all four states, so no combination is left to chance.
  const Row rows[] = {
      {true, Status::Enabled, Action::None},           {true, Status::NotRegistered, Action::Register},
      {true, Status::RequiresApproval, Action::Register}, {true, Status::NotFound, Action::Register},
      {false, Status::Enabled, Action::Unregister},    {false, Status::RequiresApproval, Action::Unregister},
      {false, Status::NotRegistered, Action::None},    {false, Status::NotFound, Action::None},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(status_name(row.status)) + (row.want ? " want" : " don't want"));
    EXPECT_EQ(decide(row.want, row.status), row.action);
  }
}

TEST(LoginItemTest, ReconcileBringsTheAutostartEntryInLine) {
  TempTree t;
  const std::filesystem::path exe = "/opt/Tarvell.app/Contents/MacOS/tarvell";
  // The config folder is given together with a home that does not exist, so an entry at the
  // expected place shows that the config folder comes first.
  const Context ctx{exe, Env{std::nullopt, t.path("cfg").string(), "/nonexistent-home", std::nullopt}};
  const auto entry = t.path("cfg/autostart/tarvell.desktop");
  const std::string ours = desktop_entry(exe).value();
  // Appended at the end, the key still falls in the [Desktop Entry] group, the only one in the
  // text.
  const std::string hidden = ours + "Hidden=true\n";
  // Has the right type and the same --autostart argument, so the program path alone makes it a
  // stranger.
  const std::string stranger = "[Desktop Entry]\nType=Application\nName=x\nExec=/usr/bin/other --autostart\n";
  struct Row {
    const char* name;
    bool want;
    std::optional<std::string> before;  // nothing: no entry
    const char* message;
    std::optional<std::string> current;  // the `current` field of "already in sync"
    std::optional<std::string> after;
  };
  const Row rows[] = {
      {"register a missing entry", true, std::nullopt, "registered as login item", std::nullopt, ours},
      {"ours and wanted", true, ours, "login item already in sync", "Enabled", ours},
      {"a hidden entry is stale", true, hidden, "registered as login item", std::nullopt, ours},
      {"another program's entry is stale", true, stranger, "registered as login item", std::nullopt, ours},
      {"unregister ours", false, ours, "unregistered login item", std::nullopt, std::nullopt},
      {"nothing to remove", false, std::nullopt, "login item already in sync", "NotRegistered", std::nullopt},
      {"a stale entry is not ours to remove", false, stranger, "login item already in sync", "NotFound", stranger},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows without an entry start without the autostart folder too, so registering also has to
    // create it.
    std::filesystem::remove_all(t.path("cfg"));
    if (row.before) t.file("cfg/autostart/tarvell.desktop", *row.before);
    log::Capture cap;
    reconcile(row.want, ctx);
    // Only this module's events: a worker thread of an earlier test may still
    // be logging its exit.
    std::vector<log::Event> events;
    for (auto& e : cap.events())
      if (e.target == "tarvell::login_item") events.push_back(std::move(e));
    // An assertion that stops the test, because the first event is read right after it.
    ASSERT_EQ(events.size(), 1u) << (events.empty() ? "" : events.front().message);
    EXPECT_EQ(events[0].message, row.message);
    if (row.current) EXPECT_EQ(testing::field(events[0], "current"), *row.current);
    if (row.after)
      EXPECT_EQ(testing::slurp(entry), *row.after);
    else
      EXPECT_FALSE(std::filesystem::exists(entry));
  }

  // Failures carry the system's text; a file where the folder must go.
  std::filesystem::remove_all(t.path("cfg"));
  // With a plain file in the folder's place, opening the entry fails with ENOTDIR rather than
  // ENOENT. The status is therefore NotFound, registering is tried, and creating the folder is the
  // step that fails.
  t.file("cfg/autostart", "");
  log::Capture cap;
  reconcile(true, ctx);
  auto failed = cap.find("could not register login item");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(testing::field(failed[0], "error").empty(), false);
}

TEST(LoginItemTest, AnyRunOfTheProgramTouchesTheEntry) {
  TempTree t;
  const Env env{std::nullopt, t.path("cfg").string(), std::nullopt, std::nullopt};
  struct Row {
    std::optional<std::filesystem::path> exe;
    const char* message;
  };
  char self[4096] = {};
  // readlink adds no terminating zero, so one byte of the zeroed buffer is held back to end the
  // string.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  // The paths need not exist: the program's path is only written into the entry and compared as
  // text.
  const Row rows[] = {
      {std::filesystem::path(self), "registered as login item"},  // this test program, in the build folder
      {"/usr/bin/tarvell", "registered as login item"},
      {"/opt/Tarvell.APP/Contents/MacOS/tarvell", "registered as login item"},
      {std::nullopt, kNoPath},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exe ? row.exe->string() : "<unknown>");
    std::filesystem::remove_all(t.path("cfg"));
    log::Capture cap;
    reconcile(true, Context{row.exe, env});
    auto events = cap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, row.message);
    EXPECT_EQ(events[0].level, row.message == kNoPath ? log::Level::Debug : log::Level::Info);
    // Reads the entry back with the same path, which must be recognised as this program's own.
    if (row.exe) EXPECT_EQ(status(t.path("cfg/autostart/tarvell.desktop"), *row.exe), Status::Enabled);
  }
  log::Capture cap;
  // The path is known here, so the call gets past the first check and stops at the missing folder
  // instead.
  reconcile(true, Context{"/opt/tarvell", Env{}});
  auto events = cap.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "no autostart folder ($XDG_CONFIG_HOME and $HOME unset); skipping login-item sync");
  EXPECT_EQ(autostart_dir(Env{std::nullopt, "relative", "/home/u", std::nullopt}),
            std::filesystem::path("/home/u/.config/autostart"));
}

TEST(LoginItemTest, ExecLineEscapesEveryPathSafely) {
  struct Row {
    std::string exe;
    std::optional<std::string> exec;  // nothing: refused
  };
  const Row rows[] = {
      {"/opt/Tarvell.app/tarvell", "/opt/Tarvell.app/tarvell --autostart"},
      {"/opt/My Apps/Tarvell.app/tarvell", "\"/opt/My Apps/Tarvell.app/tarvell\" --autostart"},
      {"/opt/a\"b.app/tarvell", "\"/opt/a\\\\\"b.app/tarvell\" --autostart"},
      {"/opt/it's.app/tarvell", "\"/opt/it's.app/tarvell\" --autostart"},
      {"/opt/back\\slash.app/tarvell", "\"/opt/back\\\\\\\\slash.app/tarvell\" --autostart"},
      {"/opt/$HOME.app/tarvell", "\"/opt/\\\\$HOME.app/tarvell\" --autostart"},
      {"/opt/`id`;rm.app/t", "\"/opt/\\\\`id\\\\`;rm.app/t\" --autostart"},
      {"/opt/100%.app/tarvell", "/opt/100%%.app/tarvell --autostart"},
      {"/opt/50% off & more.app/t", "\"/opt/50%% off & more.app/t\" --autostart"},
      {"/opt/a\nb.app/tarvell", std::nullopt},
      {"/opt/a\x7f" "b.app/tarvell", std::nullopt},
      {"/opt/\xff.app/tarvell", std::nullopt},
  };
  TempTree t;
  const Env env{std::nullopt, t.path("cfg").string(), std::nullopt, std::nullopt};
  const auto entry = t.path("cfg/autostart/tarvell.desktop");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.exe);
    std::filesystem::remove_all(t.path("cfg"));
    log::Capture cap;
    reconcile(true, Context{row.exe, env});
    // A refused path ends as one warning and no file, since the text is checked before anything is
    // written.
    if (!row.exec) {
      EXPECT_EQ(testing::count(cap, "could not register login item"), 1u);
      EXPECT_FALSE(std::filesystem::exists(entry));
      continue;
    }
    ASSERT_TRUE(cap.contains("registered as login item"));
    const std::string text = testing::slurp(entry);
    EXPECT_EQ(exec_line_of(text), *row.exec);
    // Exactly two arguments must come back, the path unchanged and then --autostart: nothing in a
    // path may split it or add an argument.
    EXPECT_EQ(read_exec(exec_line_of(text)), (std::vector<std::string>{row.exe, "--autostart"}));
    // The program's own reader has to agree as well, or the entry would be written again on every
    // call.
    EXPECT_EQ(status(entry, row.exe), Status::Enabled);

    auto child = process::spawn({.program = "desktop-file-validate",
                                 .args = {entry.string()},
                                 .search_path = true,
                                 .capture_stdout = true,
                                 .capture_stderr = true});
    // A machine without the validator fails the test instead of skipping this check.
    ASSERT_TRUE(child.has_value()) << "desktop-file-validate (desktop-file-utils) is needed: " << child.error();
    std::string out;
    char buf[4096];
    // The output is drained to its end before the wait, because a child blocked on a full pipe
    // would never exit.
    for (ssize_t n; (n = ::read(child->stdout_fd().get(), buf, sizeof buf)) > 0;) out.append(buf, n);
    // Both the exit status and the printed text are checked, with the output shown when either is
    // wrong.
    EXPECT_TRUE(child->wait().success()) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tarvell::shell::login_item
