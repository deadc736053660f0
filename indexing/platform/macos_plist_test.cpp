/*
 * Checks parse_bundle against stored XML and binary fixtures and against small bundles written
 * into a temporary tree. The failure tests separate a missing plist from one that is present but
 * malformed, too large or not a regular file. The table tests then pin the rules for each field,
 * mainly what happens when a key is absent, empty or of the wrong type. Each table row uses its
 * own bundle name, so rows sharing a tree do not disturb one another.
 */
#include "indexing/platform/macos_plist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing::platform::macos_plist {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

const fs::path kData = TARVELL_INDEXING_TESTDATA;

// Adds the plist header and the top-level dictionary, so a case supplies only its key and value
// pairs; an empty body gives an empty dictionary.
std::string xml(std::string_view body) {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\"><dict>") +
         std::string(body) + "</dict></plist>\n";
}

// Returns the bundle folder rather than the plist path, since that is what parse_bundle takes.
fs::path bundle(const TempTree& t, std::string_view name, std::string_view plist) {
  t.file(std::string(name) + "/Contents/Info.plist", plist);
  return t.path(name);
}

// Both encodings must come out through the same lookups. Comparing an optional field with a plain
// value also fails when the field is empty, so no separate check is needed.
TEST(ParseBundle, XmlAndBinaryFixtures) {
  auto x = parse_bundle(kData / "bundles/XmlApp.app");
  ASSERT_TRUE(x) << x.error().display();
  EXPECT_EQ(x->display_name, "Xml App");
  EXPECT_EQ(x->bundle_id, "com.example.xml");
  EXPECT_EQ(x->icon_path, kData / "bundles/XmlApp.app/Contents/Resources/AppIcon.icns");
  EXPECT_EQ(x->version, "1.2.3");

  auto b = parse_bundle(kData / "bundles/BinApp.app");
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(b->display_name, "Binary App");
  EXPECT_EQ(b->bundle_id, "com.example.bin");
  EXPECT_EQ(b->icon_path, kData / "bundles/BinApp.app/Contents/Resources/Icon.icns");
  EXPECT_EQ(b->version, "42");
}

TEST(ParseBundle, MissingAndMalformed) {
  TempTree t;
  // The folder has no Contents, so the stat in parse_bundle fails and the error is the not-found
  // kind.
  t.dir("Foo.app");
  auto missing = parse_bundle(t.path("Foo.app"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());
  EXPECT_EQ(missing.error().display(), "plist not found at " + t.path("Foo.app/Contents/Info.plist").string());

  // Three ways to end up without a parsed tree: text that is no property list, an empty file, for
  // which the parser is not called, and XML cut off inside the dictionary.
  for (std::string_view junk : {std::string_view("not a plist at all"), std::string_view(""),
                                std::string_view("<?xml version=\"1.0\"?><plist><dict><key>a</key>")}) {
    auto b = bundle(t, "Bad.app", junk);
    auto r = parse_bundle(b);
    ASSERT_FALSE(r) << junk;
    EXPECT_FALSE(r.error().is_not_found());
    EXPECT_FALSE(r.error().display().empty());
  }
  // The Info.plist is a folder: present but unreadable.
  t.dir("Dir.app/Contents/Info.plist");
  auto dir = parse_bundle(t.path("Dir.app"));
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().is_not_found());
}

TEST(ParseBundle, SizeCap) {
  TempTree t;
  // The string value alone is kMaxPlistBytes long, so the markup around it pushes the file over
  // the cap.
  std::string big = xml("<key>CFBundleName</key><string>" + std::string(kMaxPlistBytes, 'a') + "</string>");
  auto r = parse_bundle(bundle(t, "Big.app", big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "property list larger than 4 MiB");
}

// An Info.plist that others control may be anything: none of these blocks.
TEST(ParseBundle, SpecialFilesAreUnreadableWithoutBlocking) {
  TempTree t;
  t.dir("Fifo.app/Contents");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here.
  ASSERT_EQ(::mkfifo(t.path("Fifo.app/Contents/Info.plist").c_str(), 0600), 0);
  t.dir("Zero.app/Contents");
  // stat follows the link, so the plist counts as present, and reading /dev/zero would never reach
  // an end.
  fs::create_symlink("/dev/zero", t.path("Zero.app/Contents/Info.plist"));
  for (const char* name : {"Fifo.app", "Zero.app"}) {
    SCOPED_TRACE(name);
    auto r = parse_bundle(t.path(name));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "not a regular file");
  }
}

TEST(ParseBundle, DisplayNameRules) {
  TempTree t;
  // An empty CFBundleDisplayName still wins over CFBundleName. An integer there hides CFBundleName
  // too but yields no string, so "Num" comes from the folder name. Only the last suffix is cut,
  // giving "a.b" for "a.b.app", and ".app" stays whole because its only dot comes first.
  struct Case { const char* bundle; std::string body; std::string want; };
  const std::vector<Case> cases = {
      {"Empty.app", "<key>CFBundleDisplayName</key><string></string><key>CFBundleName</key><string>X</string>", ""},
      {"Num.app", "<key>CFBundleDisplayName</key><integer>3</integer><key>CFBundleName</key><string>Foo</string>",
       "Num"},
      {"My Tool.app", "", "My Tool"},
      {"Name.app", "<key>CFBundleName</key><string>From Name</string>", "From Name"},
      {"a.b.app", "", "a.b"},
      {".app", "", ".app"},
  };
  for (const auto& c : cases) {
    auto r = parse_bundle(bundle(t, c.bundle, xml(c.body)));
    ASSERT_TRUE(r) << c.bundle;
    EXPECT_EQ(r->display_name, c.want) << c.bundle;
  }
  // A top level that is not a dictionary: every key is absent.
  auto arr = parse_bundle(bundle(t, "Arr.app", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array>"
                                              "<string>x</string></array></plist>"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->display_name, "Arr");
  EXPECT_EQ(arr->bundle_id, std::nullopt);
  // A stem that is not valid UTF-8 gives "Unknown".
  auto bad = parse_bundle(bundle(t, "\xff\xfe.app", xml("")));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->display_name, "Unknown");
}

TEST(ParseBundle, IdentifierIconAndVersion) {
  TempTree t;
  struct Case {
    const char* name;
    std::string body;
    // nullopt stands for a key that is absent or not a string; an empty string stands for a key
    // that is present but empty, as in the first row.
    std::optional<std::string> id;
    std::optional<std::string> icon;  // relative to Contents/Resources
    std::optional<std::string> version;
  };
  // ".icns" is appended unless the name already ends in it in any letter case: "AppIcon.ICNS"
  // stays, "AppIcon.png" becomes "AppIcon.png.icns". In F.app an integer short version hides the
  // usable CFBundleVersion, so no version results.
  const std::vector<Case> cases = {
      {"A.app", "<key>CFBundleIdentifier</key><string></string><key>CFBundleIconFile</key><string>AppIcon</string>",
       "", "AppIcon.icns", std::nullopt},
      {"B.app", "<key>CFBundleIconFile</key><string>AppIcon.ICNS</string>", std::nullopt, "AppIcon.ICNS",
       std::nullopt},
      {"C.app", "<key>CFBundleIconFile</key><string>AppIcon.png</string>", std::nullopt, "AppIcon.png.icns",
       std::nullopt},
      {"D.app", "<key>CFBundleIconFile</key><string>.icns</string>", std::nullopt, ".icns.icns", std::nullopt},
      {"E.app", "<key>CFBundleIconFile</key><integer>1</integer><key>CFBundleIdentifier</key><integer>1</integer>",
       std::nullopt, std::nullopt, std::nullopt},
      {"F.app", "<key>CFBundleShortVersionString</key><integer>2</integer><key>CFBundleVersion</key><string>9</string>",
       std::nullopt, std::nullopt, std::nullopt},
      {"G.app", "<key>CFBundleVersion</key><string>9</string>", std::nullopt, std::nullopt, "9"},
      {"H.app", "<key>CFBundleIconFile</key><string>sub/Icon</string>", std::nullopt, "sub/Icon.icns", std::nullopt},
      // An icon name must not leave the bundle's Resources folder.
      {"I.app", "<key>CFBundleIconFile</key><string>/etc/passwd</string>", std::nullopt, std::nullopt, std::nullopt},
      {"J.app", "<key>CFBundleIconFile</key><string>../../../../secret.icns</string>", std::nullopt, std::nullopt,
       std::nullopt},
      {"K.app", "<key>CFBundleIconFile</key><string>a/../b</string>", std::nullopt, std::nullopt, std::nullopt},
      {"L.app", "<key>CFBundleIconFile</key><string>..</string>", std::nullopt, std::nullopt, std::nullopt},
      {"M.app", "<key>CFBundleIconFile</key><string>..icon</string>", std::nullopt, "..icon.icns", std::nullopt},
  };
  for (const auto& c : cases) {
    auto b = bundle(t, c.name, xml(c.body));
    auto r = parse_bundle(b);
    // Holds for the refused icon names as well: they cost the bundle its icon, not the whole
    // parse.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->bundle_id, c.id) << c.name;
    std::optional<fs::path> icon;
    // No icon file is ever created in these bundles, so a match also shows that the path is built
    // without looking at the disk.
    if (c.icon) icon = b / "Contents" / "Resources" / *c.icon;
    EXPECT_EQ(r->icon_path, icon) << c.name;
    EXPECT_EQ(r->version, c.version) << c.name;
  }
}

}  // namespace
}  // namespace tarvell::indexing::platform::macos_plist
