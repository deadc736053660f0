/*
 * Checks the desktop-entry code in two ways: parsing and Exec splitting work on literal text,
 * while the application lookup runs on small folder trees written for each test. The literals pass
 * through up to three levels of escaping, C++ first, then the file format, then lists or Exec
 * quoting, so a backslash has to be counted through each level. One test changes environment
 * variables of the whole process and puts them back at its end.
 */
#include "base/desktop_entry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

namespace tarvell::desktop {
namespace {

namespace fs = std::filesystem;

TEST(DesktopEntry, ParsesTheMainGroupWithLocalisedKeys) {
  // The text mixes in input that must be tolerated: a CRLF header, spaces around "=", a line that
  // is no key, and a second Name that must lose to the first.
  const char* text =
      "# comment\n"
      "[Desktop Entry]\r\n"
      "Type = Application\n"
      "Name=Files\n"
      "Name[de]=Dateien\n"
      "Name[de_CH]=Dateie\n"
      "Name[sr@latin]=Datoteke\n"
      "Comment=Line one\\nline\\stwo\\\\end\n"
      "Hidden=false\n"
      "NoDisplay=true\n"
      "not a key line\n"
      "Name=Second Files\n"
      "[Desktop Action new]\n"
      "Name=New Window\n"
      "Exec=other\n";
  auto e = parse(text, "de_DE.UTF-8");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->type(), "Application");
  EXPECT_EQ(e->value("Comment"), "Line one\nline two\\end");
  EXPECT_FALSE(e->hidden());
  EXPECT_TRUE(e->no_display());
  EXPECT_FALSE(e->value("Exec"));  // only from the main group

  struct Case {
    std::string locale;
    std::string name;
  };
  // Each locale lands on a different step of the fallback: "de_DE.UTF-8" has no key of its own and
  // drops to Name[de], "de_CH.UTF-8@euro" loses its modifier to reach Name[de_CH], and
  // "sr_RS@latin" loses its country to reach Name[sr@latin].
  const std::vector<Case> cases = {
      {"", "Files"},          {"de_DE.UTF-8", "Dateien"}, {"de_CH.UTF-8@euro", "Dateie"},
      {"de", "Dateien"},      {"sr_RS@latin", "Datoteke"}, {"fr_FR", "Files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // The locale can be swapped without parsing again, because every Name[...] key was kept and
    // the choice is made on access.
    e->locale = c.locale;
    EXPECT_EQ(e->name(), c.name);
  }

  auto lists = parse("[Desktop Entry]\nType=Application\nKeywords=a;b\\;c;;d\nOnlyShowIn=GNOME;\n");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->list("Keywords"), (std::vector<std::string>{"a", "b;c", "d"}));
  EXPECT_EQ(lists->list("OnlyShowIn"), (std::vector<std::string>{"GNOME"}));
  EXPECT_TRUE(lists->list("NotShowIn").empty());
  EXPECT_FALSE(parse("[Desktop Entry]\nType=Application\nName=Caf\xe9\n"));  // not UTF-8

  EXPECT_FALSE(parse("[Other]\nType=Application\n"));
  EXPECT_FALSE(parse("[Desktop Entry]\nName=x\n"));
}

TEST(KeyFile, EveryGroupIsKeptAsTheMainGroupIs) {
  // index.theme is a key file of many groups; each reads as a desktop entry's main group does.
  auto groups = parse_groups(
      "Stray=before any group\n"
      "[Icon Theme]\n"
      "Name=Hi\\sColor\n"
      "Directories=16x16/apps,scalable/apps\n"
      "Directories=ignored\n"
      "[16x16/apps]\r\n"
      " Size = 16 \n"
      "[broken\n"
      "Size=99\n"
      "[scalable/apps]\n"
      "Type=Scalable\n"
      "[16x16/apps]\n"
      "Size=32\n");
  ASSERT_TRUE(groups) << groups.error();
  // Size=99 is missing because "[broken" closes the group before it, and Size=32 because a
  // repeated header does not reopen its group.
  const KeyFileGroups want = {
      {"Icon Theme", {{"Name", "Hi Color"}, {"Directories", "16x16/apps,scalable/apps"}}},
      {"16x16/apps", {{"Size", "16"}}},
      {"scalable/apps", {{"Type", "Scalable"}}},
  };
  EXPECT_EQ(*groups, want);
  EXPECT_FALSE(parse_groups("[Icon Theme]\nName=Caf\xe9\n"));
  // Empty text is a success with no groups, not an error.
  EXPECT_EQ(parse_groups("")->size(), 0u);
}

TEST(DesktopEntry, ExecQuotingAndFieldCodes) {
  struct Case {
    std::string exec;
    std::vector<std::string> argv;
  };
  // The cases separate a code standing alone, which takes its argument away (%U, %i), from one
  // inside a word, which leaves the rest ("--file="). The quoted "" must survive as an empty
  // argument, and doubled spaces or tabs must not create one.
  const std::vector<Case> cases = {
      {"gedit %U", {"gedit"}},
      {"app --file=%f -x %i %c %k", {"app", "--file=", "-x"}},
      {"\"/opt/My App/run\" --flag", {"/opt/My App/run", "--flag"}},
      {R"(sh -c "echo \"a b\" \$HOME \`x\` \\")", {"sh", "-c", "echo \"a b\" $HOME `x` \\"}},
      {"app 100%% \"\" end", {"app", "100%", "", "end"}},
      {"  spaced\targs  ", {"spaced", "args"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exec);
    auto argv = exec_argv(c.exec);
    ASSERT_TRUE(argv) << argv.error();
    EXPECT_EQ(*argv, c.argv);
  }
  EXPECT_FALSE(exec_argv("app \"open"));
  // Removing the only argument leaves no command, which is an error just as empty text is.
  EXPECT_FALSE(exec_argv("%U"));
  EXPECT_FALSE(exec_argv(""));
  // The file level's \\ reaches the quoting level as one backslash.
  auto e = parse("[Desktop Entry]\nType=Application\nExec=echo \"a\\\\\"b\"\n");
  ASSERT_TRUE(e);
  // The file holds "a\\"b"; the file level turns that into "a\"b", and the quoting level into a"b.
  EXPECT_EQ(*exec_argv(*e->value("Exec")), (std::vector<std::string>{"echo", "a\"b"}));
}

class ApplicationLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvell-desktop-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    root = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path write(const std::string& rel, const std::string& body) {
    auto p = root / rel;
    fs::create_directories(p.parent_path());
    // The group header is added here, so bodies hold keys only. The stream is a temporary and
    // closes at the end of the statement, so the file is complete before any lookup.
    std::ofstream(p) << "[Desktop Entry]\n" << body;
    return p;
  }
  fs::path root;
};

TEST_F(ApplicationLookup, ByIdOrNameInOrderOfPrecedence) {
  const fs::path home = root / "home/applications", sys = root / "sys/applications";
  write("home/applications/editor.desktop", "Type=Application\nName=Home Editor\nExec=home-editor\n");
  write("sys/applications/editor.desktop", "Type=Application\nName=System Editor\nExec=sys-editor\n");
  write("sys/applications/gone.desktop", "Type=Application\nName=Gone\n");
  write("home/applications/gone.desktop", "Type=Application\nName=Gone\nHidden=true\n");
  write("sys/applications/org/vendor/viewer.desktop", "Type=Application\nName=Viewer\nName[de]=Betrachter\n");
  write("sys/applications/link.desktop", "Type=Link\nName=A Link\nURL=https://x\n");
  // This Name is spelled like a file id. The real viewer.desktop lies in org/vendor and has the id
  // "org-vendor-viewer.desktop", so asking for "viewer.desktop" can only match here, by Name.
  write("sys/applications/name-clash.desktop", "Type=Application\nName=viewer.DESKTOP\n");
  write("sys/applications/notes.txt", "Type=Application\nName=Notes\n");
  const std::vector<fs::path> dirs = {home, sys};

  struct Case {
    std::string app;
    std::string locale;
    // No value means that nothing may be found. An empty path below means the path is not
    // compared.
    std::optional<std::string> id;
    fs::path path = {};
  };
  const std::vector<Case> cases = {
      {"editor.desktop", "", "editor.desktop", home / "editor.desktop"},
      {"EDITOR.DESKTOP", "", "editor.desktop"},
      {"home editor", "", "editor.desktop"},
      {"System Editor", "", std::nullopt},  // shadowed by the home folder's entry
      {"Gone", "", std::nullopt},           // hidden in the home folder deletes it
      {"org-vendor-viewer.desktop", "", "org-vendor-viewer.desktop"},
      {"betrachter", "de_DE.UTF-8", "org-vendor-viewer.desktop"},
      {"Viewer", "de_DE.UTF-8", "org-vendor-viewer.desktop"},  // the plain Name counts too
      {"viewer.desktop", "", "name-clash.desktop"},            // a Name, not an id
      {"A Link", "", std::nullopt},
      {"Notes", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app);
    auto found = find_application(c.app, dirs, c.locale);
    // Stops the test on a mismatch, so *c.id is only read when it holds a value.
    ASSERT_EQ(found.has_value(), c.id.has_value());
    if (!found) continue;
    EXPECT_EQ(found->id, *c.id);
    if (!c.path.empty()) {
      EXPECT_EQ(found->path, c.path);
    }
  }
}

TEST_F(ApplicationLookup, FoldersComeFromTheXdgVariables) {
  struct Env {
    const char* name;
    std::optional<std::string> old;
  };
  // The old values are kept so that later tests in this process see the environment unchanged. The
  // checks in between are EXPECTs, which do not leave the function, so the restoring loop is
  // reached even when one fails.
  std::vector<Env> saved;
  for (const char* n : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "HOME"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
  }
  setenv("HOME", "/home/ann", 1);
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
  EXPECT_EQ(application_dirs(), (std::vector<fs::path>{"/home/ann/.local/share/applications",
                                                       "/usr/local/share/applications", "/usr/share/applications"}));
  setenv("XDG_DATA_HOME", "/data", 1);
  setenv("XDG_DATA_DIRS", "/a:relative::/b/", 1);
  // The relative and the empty entry are gone. The doubled slash in "/b//applications" does no
  // harm, since paths compare element by element and repeated separators do not count.
  EXPECT_EQ(application_dirs(), (std::vector<fs::path>{"/data/applications", "/a/applications", "/b//applications"}));
  for (const auto& e : saved) {
    if (e.old) {
      setenv(e.name, e.old->c_str(), 1);
    } else {
      unsetenv(e.name);
    }
  }
}

}  // namespace
}  // namespace tarvell::desktop
