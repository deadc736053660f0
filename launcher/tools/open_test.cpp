/*
 * Runs the built open helper as a child process with PATH set to a temporary bin folder, where
 * scripts stand in for the desktop tools and record their arguments. A test lays out fakes and
 * desktop entries under one temporary root, runs the helper and compares logs, exit status and
 * standard error. Tools the helper waits for have logged by the time run returns, but applications
 * it detaches may not have, so those tests poll. Logs are appended to and hold several calls
 * unless a test removes them in between.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"

namespace {

namespace fs = std::filesystem;

// A file that does not exist reads as an empty string, which is how the tests see that a tool was
// never started.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fakes of xdg-open and gdbus on PATH that record their arguments, one per line.
class OpenToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvell-open-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer and returns that name.
    root = ::mkdtemp(tmpl.data());
    fs::create_directories(root / "bin");
    fake("xdg-open", 0);
    fake("gdbus", 0);
  }
  void TearDown() override { fs::remove_all(root); }
  // Writes or replaces a fake that appends its arguments to <name>.log and exits with `status`.
  // The interpreter has an absolute path because PATH holds no system folders. An empty argument
  // leaves a blank line, and so does a call without arguments.
  void fake(const std::string& name, int status) {
    auto p = root / "bin" / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (root / (name + ".log")).string() << "'\nexit "
                     << status << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string log(const std::string& name) { return slurp(root / (name + ".log")); }
  // Returns the helper's exit code, or -1 when it could not be run or ended without one, as after
  // a signal. Its standard error goes to `err`, which keeps the earlier text if the run itself
  // failed.
  int run(std::vector<std::string> args) {
    tarvell::process::SpawnOptions o;
    o.program = TARVELL_OPEN_TOOL;
    o.args = std::move(args);
    // Relative names given to the helper resolve here, so notes.txt is expected as
    // <root>/notes.txt.
    o.cwd = root;
    o.env = std::vector<std::string>{"PATH=" + (root / "bin").string(), "HOME=" + (root / "home").string(),
                                     "XDG_DATA_HOME=" + (root / "home/share").string(),
                                     "XDG_DATA_DIRS=" + (root / "share").string()};
    o.env->insert(o.env->end(), extra_env.begin(), extra_env.end());
    o.capture_stderr = true;
    auto out = tarvell::process::run(o);
    if (!out) return -1;
    err = out->err;
    return out->status.code.value_or(-1);
  }
  // An application entry in the system data folder.
  fs::path entry(const std::string& id, const std::string& body, const std::string& folder = "share") {
    // `folder` chooses the data folder: "share" is the one in XDG_DATA_DIRS and "home/share" is
    // XDG_DATA_HOME. Using an id again in the same folder overwrites that entry.
    auto p = root / folder / "applications" / id;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "[Desktop Entry]\nType=Application\n" << body;
    return p;
  }
  std::string err;
  fs::path root;
  // Variables that run adds after the fixed ones; they stay set for later runs until a test
  // replaces them.
  std::vector<std::string> extra_env;
};

TEST_F(OpenToolTest, OpenUsesXdgOpen) {
  EXPECT_EQ(run({"/some where/file 'x'.txt"}), 0);
  EXPECT_EQ(log("xdg-open"), "/some where/file 'x'.txt\n");
  EXPECT_EQ(log("gdbus"), "");
  // A relative name is made absolute, so it never reads as an option.
  EXPECT_EQ(run({"-v"}), 0);
  // The log still holds the first call, so both lines are expected.
  EXPECT_EQ(log("xdg-open"), "/some where/file 'x'.txt\n" + (root / "-v").string() + "\n");
}

TEST_F(OpenToolTest, RevealAsksTheFileManager) {
  EXPECT_EQ(run({"-R", "/data/My File,1'.txt"}), 0);
  // The comma and the quote arrive percent-encoded as %2C and %27; a bare quote would end the
  // quoted string inside the ShowItems argument. The last argument is empty, which accounts for
  // the blank line at the end.
  EXPECT_EQ(log("gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
            "--method\norg.freedesktop.FileManager1.ShowItems\n['file:///data/My%20File%2C1%27.txt']\n\n");
  EXPECT_EQ(log("xdg-open"), "");
}

TEST_F(OpenToolTest, RevealFallsBackToTheParentFolder) {
  // A failing gdbus call makes the helper open the parent folder instead, and its own status 1 is
  // dropped.
  fake("gdbus", 1);
  EXPECT_EQ(run({"-R", "/data/sub/file.txt"}), 0);
  EXPECT_EQ(log("xdg-open"), "/data/sub\n");
  // With both tools failing, the status is that of the last one tried, 4 and not 1.
  fake("xdg-open", 4);
  EXPECT_EQ(run({"-R", "/data/sub/file.txt"}), 4);
}

TEST_F(OpenToolTest, ExitStatusAndUsage) {
  fake("xdg-open", 3);
  EXPECT_EQ(run({"/x"}), 3);
  // These three are wrong command lines, answered with 2: no path, -R without a path, and two
  // arguments of which the first is not -R.
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"-R"}), 2);
  EXPECT_EQ(run({"a", "b"}), 2);
  // A tool that is not there must also end in a failure status; the test leaves the exact number
  // open.
  fs::remove(root / "bin" / "xdg-open");
  EXPECT_NE(run({"/x"}), 0);
}

// Waits for a file a detached child writes; a generous deadline, no fixed sleep.
std::string wait_for_log(const fs::path& p) {
  // The recorder scripts write END last, so text without it may be only part of the arguments.
  // After the deadline the partial text is returned, and the caller's comparison then shows what
  // is absent.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = slurp(p);
    if (!text.empty() && text.back() == '\n' && text.find("END\n") != std::string::npos) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return slurp(p);
}

TEST_F(OpenToolTest, AppByIdOrNameStartsThroughGio) {
  const fs::path editor = entry("org.example.Editor.desktop", "Name=Text Editor\nName[de]=Texteditor\nExec=editor %F\n");
  // The same id stands in the user's and the system's data folder, but only the user's copy says
  // Hidden=true. That one has to hide the other.
  entry("hidden.desktop", "Name=Hidden App\nExec=hidden\nHidden=true\n", "home/share");
  entry("hidden.desktop", "Name=Hidden App\nExec=hidden\n");
  fake("gio", 0);
  struct Case {
    std::vector<std::string> args;
    std::string gio;
  };
  // Ids and names match whatever their letter case, and an absolute path to the entry works too. A
  // relative target becomes absolute, so "-rf" reaches gio as <root>/-rf and cannot read as an
  // option, while a URL goes through unchanged.
  const std::vector<Case> cases = {
      {{"-a", "org.example.editor.desktop"}, "launch\n--\n" + editor.string() + "\n"},
      {{"-a", "TEXT EDITOR", "notes.txt"}, "launch\n--\n" + editor.string() + "\n" + (root / "notes.txt").string() + "\n"},
      {{"-n", "-a", "Text Editor", "https://example.com/-x"},
       "launch\n--\n" + editor.string() + "\nhttps://example.com/-x\n"},
      {{"-a", editor.string(), "-rf"}, "launch\n--\n" + editor.string() + "\n" + (root / "-rf").string() + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Each case is compared with its own call alone.
    fs::remove(root / "gio.log");
    EXPECT_EQ(run(c.args), 0) << err;
    EXPECT_EQ(log("gio"), c.gio);
  }
  // Hidden in the user's folder: deleted for the system folder too.
  fs::remove(root / "gio.log");
  EXPECT_EQ(run({"-a", "Hidden App"}), 1);
  EXPECT_EQ(err, "Unable to find application named 'Hidden App'\n");
  EXPECT_EQ(log("gio"), "");
}

TEST_F(OpenToolTest, ArgsRunTheExecCommandOneArgumentEach) {
  const fs::path recorder = root / "bin" / "record-args";
  // Each argument is put in brackets on its own line, so a split or joined word shows; END then
  // marks the record as complete.
  std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '"
                          << (root / "args.log").string() << "'\necho END >> '" << (root / "args.log").string()
                          << "'\n";
  ::chmod(recorder.c_str(), 0755);
  entry("browser.desktop", "Name=Browser\nExec=record-args --profile \"My Profile\" %U\n");
  fake("gio", 0);
  EXPECT_EQ(run({"-na", "Browser", "--args", "--new-window", "two words", "it's \"quoted\"", "$HOME"}), 0) << err;
  // The entry's own arguments come first, with "My Profile" kept as one word, and the given ones
  // follow. %U yields nothing because no file is passed, and $HOME stays literal because no shell
  // reads it.
  EXPECT_EQ(wait_for_log(root / "args.log"),
            "[--profile]\n[My Profile]\n[--new-window]\n[two words]\n[it's \"quoted\"]\n[$HOME]\nEND\n");
  EXPECT_EQ(log("gio"), "");
}

// Naming an application must never run an arbitrary program: a path is an
// application only as a desktop entry inside an applications folder or as a
// bundle folder.
TEST_F(OpenToolTest, ProgramsScriptsAndStrayEntriesAreNoApplications) {
  // Running any of the commands below would create this file.
  const fs::path pwned = root / "pwned";
  const std::string touch = "/usr/bin/touch " + pwned.string();
  const fs::path script = root / "bin" / "evil.sh";
  std::ofstream(script) << "#!/bin/sh\n" << touch << "\n";
  ::chmod(script.c_str(), 0755);
  fs::create_symlink("/bin/sh", root / "bin" / "sh-link");
  // The name ends in .desktop but lies outside an applications folder, so the extension alone must
  // not be enough.
  fs::create_symlink("/bin/sh", root / "bin" / "sh-link.desktop");
  fs::create_directories(root / "elsewhere");
  const fs::path stray = root / "elsewhere" / "evil.desktop";
  std::ofstream(stray) << "[Desktop Entry]\nType=Application\nName=Evil\nExec=" << touch << "\n";
  fs::create_symlink(stray, root / "bin" / "evil-link.desktop");
  // Starts with the applications folder but leaves it: the two ".." climb from share/applications
  // to the root, and the path ends at elsewhere/evil.desktop. A plain prefix check would accept
  // it.
  const fs::path via_dots = root / "share/applications/../../elsewhere/evil.desktop";
  entry("placeholder.desktop", "Name=Placeholder\nExec=true\n");  // the folder exists
  fake("gio", 0);
  const std::vector<std::string> apps = {"/bin/sh",
                                         script.string(),
                                         (root / "bin" / "sh-link").string(),
                                         (root / "bin" / "sh-link.desktop").string(),
                                         stray.string(),
                                         (root / "bin" / "evil-link.desktop").string(),
                                         via_dots.string(),
                                         root.string()};
  for (const std::string& app : apps) {
    // Each path is tried alone, with a target and with --args. The target matters because an
    // unknown name with a target falls back to the default handler, while a refused path must fail
    // even then.
    for (const auto& tail : std::vector<std::vector<std::string>>{
             {}, {(root / "notes.txt").string()}, {"--args", "-c", touch}}) {
      SCOPED_TRACE(app + " + " + std::to_string(tail.size()) + " more");
      // -na goes with --args, and -a with the other two forms.
      std::vector<std::string> args = {tail.empty() || tail[0] != "--args" ? "-a" : "-na", app};
      args.insert(args.end(), tail.begin(), tail.end());
      EXPECT_EQ(run(args), 1);
      EXPECT_EQ(err, "Unable to find application named '" + app + "'\n");
    }
  }
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_EQ(log("gio"), "");
  EXPECT_EQ(log("xdg-open"), "");
}

TEST_F(OpenToolTest, BundleFolderOpensLikeItsPath) {
  const fs::path bundle = root / "Apps" / "Viewer.app";
  fs::create_directories(bundle / "Contents");
  // A bundle is recognised by this file being there; the helper does not read its content.
  std::ofstream(bundle / "Contents" / "Info.plist") << "<plist/>";
  EXPECT_EQ(run({"-a", bundle.string()}), 0) << err;
  EXPECT_EQ(run({"-a", bundle.string(), "notes.txt"}), 0) << err;
  // Without a target the bundle's path goes to xdg-open; with one, only the target does.
  EXPECT_EQ(log("xdg-open"), bundle.string() + "\n" + (root / "notes.txt").string() + "\n");
  // It has no command line for arguments to reach.
  EXPECT_EQ(run({"-na", bundle.string(), "--args", "-x"}), 1);
  EXPECT_NE(err.find("takes no arguments"), std::string::npos) << err;
  // The same log as before shows that the refused call started nothing.
  EXPECT_EQ(log("xdg-open"), bundle.string() + "\n" + (root / "notes.txt").string() + "\n");
}

TEST_F(OpenToolTest, OpeningAnEntryRunsItsExecCommandWithoutAShell) {
  const fs::path recorder = root / "bin" / "record-args";
  const fs::path marker = root / "args.log";
  std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" << marker.string()
                          << "'\necho END >> '" << marker.string() << "'\n";
  ::chmod(recorder.c_str(), 0755);
  struct Case {
    std::string exec;  // as written in the file
    std::string args;  // what the program received
  };
  // A doubled backslash in the file becomes one when the value is read, and the quoting rules then
  // apply: back\\\\slash turns into back\\slash and then into back\slash. Single quotes are
  // ordinary characters here. Field codes standing alone vanish, even quoted, while --file=%f
  // keeps its prefix and %% gives one percent sign. In the last case the shell's operators arrive
  // as plain words.
  const std::vector<Case> cases = {
      {"record-args plain \"two words\"", "[plain]\n[two words]\n"},
      {recorder.string() + " --by-path", "[--by-path]\n"},
      {R"(record-args "say \\"hi\\"" "\\$HOME" "back\\\\slash" 'single')",
       "[say \"hi\"]\n[$HOME]\n[back\\slash]\n['single']\n"},
      {"record-args %f %U --file=%f 100%% %i %c %k", "[--file=]\n[100%]\n"},
      {"record-args \"%u\" x%%y", "[x%y]\n"},
      {"record-args ;touch pwned; $(touch pwned) `touch pwned` | cat && x >out", "[;touch]\n[pwned;]\n[$(touch]\n[pwned)]\n"
       "[`touch]\n[pwned`]\n[|]\n[cat]\n[&&]\n[x]\n[>out]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    // The END of the previous case would otherwise satisfy wait_for_log at once.
    fs::remove(marker);
    const fs::path e = entry("recorder.desktop", "Name=Recorder\nExec=" + c.exec + "\n");
    EXPECT_EQ(run({e.string()}), 0) << err;
    EXPECT_EQ(wait_for_log(marker), c.args + "END\n");
  }
  // The helper runs in the root folder, so a shell acting on the last case would have left these
  // files there.
  EXPECT_FALSE(fs::exists(root / "pwned"));
  EXPECT_FALSE(fs::exists(root / "out"));
  EXPECT_EQ(log("xdg-open"), "");
  EXPECT_EQ(log("gio"), "");
  // Revealing an entry shows the file, as for any file.
  fs::remove(marker);
  EXPECT_EQ(run({"-R", (root / "share/applications/recorder.desktop").string()}), 0);
  EXPECT_NE(log("gdbus").find("/share/applications/recorder.desktop']"), std::string::npos) << log("gdbus");
  EXPECT_FALSE(fs::exists(marker));

  // Not an application, or no file at all: the default handler; a broken
  // entry or Exec line: an error, and nothing starts.
  const fs::path link = entry("link.desktop", "");
  // Overwrites the text written by entry, which sets Type=Application.
  std::ofstream(link) << "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.com/\n";
  // A folder with this extension is not a regular file, so it is not read as an entry.
  fs::create_directories(root / "share/folder.desktop");
  EXPECT_EQ(run({link.string()}), 0);
  EXPECT_EQ(run({(root / "share/folder.desktop").string()}), 0);
  EXPECT_EQ(log("xdg-open"), link.string() + "\n" + (root / "share/folder.desktop").string() + "\n");
  fs::remove(marker);
  // The Exec line is parsed completely before anything starts, so record-args must not run with
  // the words before the open quote.
  EXPECT_EQ(run({entry("open-quote.desktop", "Name=Q\nExec=record-args \"open\n").string()}), 1);
  EXPECT_NE(err.find("unterminated quote"), std::string::npos) << err;
  EXPECT_EQ(run({entry("no-exec.desktop", "Name=No Exec\n").string()}), 1);
  EXPECT_NE(err.find("empty Exec command"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(OpenToolTest, UnknownAppFallsBackToTheTargetsHandler) {
  EXPECT_EQ(run({"-a", "No Such App"}), 1);
  EXPECT_EQ(err, "Unable to find application named 'No Such App'\n");
  EXPECT_EQ(run({"-na", "No Such App", "--args", "x"}), 1);
  EXPECT_EQ(log("xdg-open"), "");
  // With a target the unknown name is no error: the file goes to xdg-open, made absolute, and the
  // status is that tool's.
  EXPECT_EQ(run({"-a", "No Such App", "report.pdf"}), 0);
  EXPECT_EQ(log("xdg-open"), (root / "report.pdf").string() + "\n");
  // A command line without an application, or with more than one target, is a usage error and
  // gives 2, unlike the 1 for an unknown name.
  EXPECT_EQ(run({"-a"}), 2);
  EXPECT_EQ(run({"-a", "x", "y", "z"}), 2);
}

// A settings link goes to the desktop's settings application, whatever the
// application named; without one, one line says what to install.
TEST_F(OpenToolTest, SettingsLinksOpenTheDesktopsSettingsApplication) {
  const std::string camera = "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera";
  const std::string keyboard = "x-apple.systempreferences:com.apple.preference.keyboard";
  struct Case {
    const char* desktop;
    std::vector<std::string> installed;
    std::string link;
    std::string gnome, kde;  // what each recorded
  };
  // With both programs installed the current desktop decides, and "ubuntu:GNOME" is a list of
  // names in which GNOME counts. With one installed, that one is used even on another desktop, as
  // in the third case. A line holding only a newline is what the fake records when it gets no
  // arguments.
  const Case cases[] = {
      {"ubuntu:GNOME", {"gnome-control-center", "systemsettings"}, camera, "camera\n", ""},
      {"KDE", {"gnome-control-center", "systemsettings"}, keyboard, "", "kcm_keyboard\n"},
      {"KDE", {"gnome-control-center"}, keyboard, "keyboard\n", ""},
      {"XFCE", {"systemsettings"}, camera, "", "\n"},  // no module for it: the main page
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.desktop) + " " + c.link);
    // Clears the programs and logs of the case before, so that only what this case installs can be
    // found.
    for (const char* name : {"gnome-control-center", "systemsettings"}) {
      fs::remove(root / "bin" / name);
      fs::remove(root / (std::string(name) + ".log"));
    }
    for (const auto& name : c.installed) fake(name, 0);
    extra_env = {std::string("XDG_CURRENT_DESKTOP=") + c.desktop};
    EXPECT_EQ(run({"-a", "System Settings", c.link}), 0);
    // Started and left to run: wait for what it recorded.
    for (int i = 0; i < 400 && log("gnome-control-center") + log("systemsettings") == ""; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The wait ends at the first output or after 400 rounds of 25 ms, about 10 seconds, and in
    // that case the comparison fails on an empty log.
    EXPECT_EQ(log("gnome-control-center"), c.gnome);
    EXPECT_EQ(log("systemsettings"), c.kde);
    EXPECT_EQ(log("xdg-open"), "");
  }
  fs::remove(root / "bin/gnome-control-center");
  fs::remove(root / "bin/systemsettings");
  // With neither program on PATH the link fails with 1 and does not fall back to xdg-open,
  // although a target was given.
  EXPECT_EQ(run({"-a", "System Settings", camera}), 1);
  EXPECT_EQ(err,
            "no settings application found: install GNOME Settings (gnome-control-center) or KDE System Settings "
            "(systemsettings)\n");
}

}  // namespace
