/*
 * Covers the extension test, the recursion, plain directory reading and the path filter. Many
 * walks run the macOS scan over a real temporary tree, which also brings in its treatment of
 * packages, folders that count as one file. Where a test needs a listing that a disk would not
 * give, or plain reading itself, it calls scan_with with a lister of its own choice.
 */
#include "indexing/platform/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/log.h"
#include "base/testing/readdir_fault.h"
#include "indexing/platform/macos_apfs.h"
#include "indexing/platform/macos_files.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Makes results comparable: the root is a temporary folder, so it is cut off, and a directory
// lists its entries in no fixed order, so the paths are sorted.
std::vector<std::string> rel_paths(const domain::FilePaths& files, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(fs::path(f).lexically_relative(root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Scans from the tree's own root alone; tests that need other or several roots call
// macos_files::scan directly.
domain::FilePaths scan(const TempTree& t, unsigned depth, std::vector<std::string> exts,
                       std::vector<std::string> ignore = {}) {
  return macos_files::scan({t.root()}, depth, exts, ignore);
}

TEST(HasIndexedExtension, Table) {
  const std::vector<std::string> pdf_gz = {"pdf", "gz"};
  struct Case { const char* name; bool want; };
  // ".pdf" has its only dot in front and "pdf" has none, so neither has an extension. "name." has
  // an empty one, which equals neither entry, and in "archive.gz.tar" the "gz" does not count
  // because it is not last.
  for (auto c : {Case{"Notes.PDF", true}, Case{"a.pdf", true}, Case{".pdf", false}, Case{"pdf", false},
                 Case{"archive.tar.gz", true}, Case{"archive.gz.tar", false}, Case{"name.", false},
                 Case{"a.pdfx", false}, Case{"a.PdF", true}}) {
    EXPECT_EQ(walk::has_indexed_extension(c.name, pdf_gz), c.want) << c.name;
  }
  EXPECT_FALSE(walk::has_indexed_extension("a.pdf", {}));
  // Only the text after the last dot is compared.
  EXPECT_FALSE(walk::has_indexed_extension("a.tar.gz", {"tar.gz"}));
  // An empty extension entry matches a name ending in a dot.
  EXPECT_TRUE(walk::has_indexed_extension("name.", {""}));
  // Folding is ASCII only: a non-ASCII letter must match exactly.
  EXPECT_FALSE(walk::has_indexed_extension("a.\xC3\x89", {"\xC3\xA9"}));
}

// Depth 0 still takes the files in the root, and each further step opens one more level. The
// deepest file lies three folders down, so 10 finds all four.
TEST(FileWalk, DepthLimitsLevelsBelowTheRoot) {
  TempTree t;
  t.file("a.txt");
  t.file("d1/b.txt");
  t.file("d1/d2/c.txt");
  t.file("d1/d2/d3/e.txt");
  EXPECT_EQ(rel_paths(scan(t, 0, {"txt"}), t.root()), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(rel_paths(scan(t, 1, {"txt"}), t.root()), (std::vector<std::string>{"a.txt", "d1/b.txt"}));
  EXPECT_EQ(rel_paths(scan(t, 2, {"txt"}), t.root()),
            (std::vector<std::string>{"a.txt", "d1/b.txt", "d1/d2/c.txt"}));
  EXPECT_EQ(scan(t, 10, {"txt"}).size(), 4u);
}

// An ignored name applies at each level, so src/node_modules is left out as well. It is compared
// by exact case, unlike an extension, which is why Node_Modules is walked.
TEST(FileWalk, HiddenNamesAndIgnoredFolders) {
  TempTree t;
  t.file(".git/config.txt");
  t.file(".hidden.txt");
  t.file("node_modules/x.txt");
  t.file("Node_Modules/y.txt");
  t.file("src/z.txt");
  t.file("src/node_modules/w.txt");
  EXPECT_EQ(rel_paths(scan(t, 5, {"txt"}, {"node_modules"}), t.root()),
            (std::vector<std::string>{"Node_Modules/y.txt", "src/z.txt"}));
}

// Report.pages is a folder on disk but comes back as one file. The other packages vanish together
// with their contents: Info.plist is not found although "plist" is asked for, and neither is
// x.pages. In folder.pages.d the ending stands in the middle of the name, so it is an ordinary
// folder and is walked.
TEST(FileWalk, PackagesBecomeFilesOrVanish) {
  TempTree t;
  t.file("Report.pages/Index/Document.iwa");
  t.file("Tool.app/Contents/Info.plist");
  t.file("Photos.PhotosLibrary/x.pages");
  t.file(".app/inner.pages");
  t.file("plain.pages");  // a regular file with the ending
  t.file("folder.pages.d/in.pages");
  auto with_pages = scan(t, 5, {"pages", "plist"});
  EXPECT_EQ(rel_paths(with_pages, t.root()),
            (std::vector<std::string>{"Report.pages", "folder.pages.d/in.pages", "plain.pages"}));
  auto report = std::find_if(with_pages.begin(), with_pages.end(),
                             [](const auto& f) { return domain::IndexedFile::name_of(f) == "Report.pages"; });
  ASSERT_NE(report, with_pages.end());
  // Without the extension the package is dropped, and its contents are never walked.
  EXPECT_EQ(rel_paths(scan(t, 5, {"iwa", "plist"}), t.root()), (std::vector<std::string>{}));
}

TEST(FileWalk, PackageSuffixNeedsALongerName) {
  TempTree t;
  t.file(".key/a.txt");     // hidden anyway
  t.file("x.KEY/b.txt");    // a package (case-insensitive suffix), dropped
  t.file("key/c.txt");      // not a package
  EXPECT_EQ(rel_paths(scan(t, 5, {"txt"}), t.root()), (std::vector<std::string>{"key/c.txt"}));
}

TEST(FileWalk, NestedRootsYieldEveryFileOnce) {
  TempTree t;
  t.file("a.md");
  t.file("sub/b.md");
  // b.md can be reached three times, through the root twice and through sub once, and a.md twice;
  // each must still be returned once.
  auto files = macos_files::scan({t.root(), t.path("sub"), t.root()}, 5, {"md"}, {});
  EXPECT_EQ(rel_paths(files, t.root()), (std::vector<std::string>{"a.md", "sub/b.md"}));
}

// A link below the root is treated as a file, whatever it points to. So x.pdf and dangling.pdf are
// kept for their names, even though the target of the second does not exist, while linked has no
// extension and drops out. deep.pdf would appear only if that link were entered.
TEST(FileWalk, SymbolicLinksAreNeverEntered) {
  TempTree t;
  t.file("outside/deep.pdf");
  t.file("root/real.pdf");
  t.symlink(t.path("outside").string(), "root/linked");
  t.symlink(t.path("outside/deep.pdf").string(), "root/x.pdf");
  t.symlink(t.path("nowhere").string(), "root/dangling.pdf");
  auto files = macos_files::scan({t.path("root")}, 5, {"pdf"}, {});
  EXPECT_EQ(rel_paths(files, t.path("root")), (std::vector<std::string>{"dangling.pdf", "real.pdf", "x.pdf"}));
}

TEST(FileWalk, RootsThatAreMissingOrFilesGiveNothing) {
  TempTree t;
  t.file("a.txt");
  t.file("b.txt");
  // Roots that cannot be listed must not stop the ones after them. a.txt is counted because
  // t.root() holds it, not because it was given as a root itself.
  auto files = macos_files::scan({t.path("missing"), t.path("a.txt"), t.root()}, 3, {"txt"}, {});
  EXPECT_EQ(files.size(), 2u);
  // A root given through a symbolic link is followed (only links below a root are not).
  t.file("target/c.txt");
  t.symlink(t.path("target").string(), "via");
  EXPECT_EQ(macos_files::scan({t.path("via")}, 3, {"txt"}, {}).size(), 1u);
}

TEST(FileWalk, RecordsCarryPathAndName) {
  TempTree t;
  t.file("d/Notes.PDF");
  auto files = scan(t, 2, {"pdf"});
  ASSERT_EQ(files.size(), 1u);
  // The extension matched without regard to case, but the stored path keeps the spelling on disk.
  EXPECT_EQ(files[0], t.path("d/Notes.PDF").native());
  EXPECT_EQ(domain::IndexedFile::name_of(files[0]), "Notes.PDF");
}

// The cap is counted over all roots; a synthetic lister keeps this fast.
TEST(FileWalk, CapStopsAtFiftyThousandWithOneWarning) {
  // Both roots have to exist on disk because scan_with checks each one before it walks; what they
  // contain comes from the lister alone.
  TempTree t;
  t.dir("big");
  t.dir("later");
  std::map<std::string, int> listed;
  walk::Lister lister = [&](const fs::path& dir) {
    ++listed[dir.filename().string()];
    std::vector<walk::Entry> out;
    if (dir.filename() == "big") {
      // sub comes first, so its 30000 files are in the list before big adds its own. The cap is
      // met at the 20000th file of big, after the recursion has returned, which is why the warning
      // names big and not sub.
      out.push_back({"sub", true});
      for (int i = 0; i < 30000; ++i) out.push_back({"f" + std::to_string(i) + ".txt", false});
      // Stands after the files, so it would be listed only if the loop went on past the cap.
      out.push_back({"never", true});
    } else if (dir.filename() == "sub") {
      for (int i = 0; i < 30000; ++i) out.push_back({"g" + std::to_string(i) + ".txt", false});
    } else {
      out.push_back({"x.txt", false});
    }
    return out;
  };
  log::Capture cap;
  auto files = walk::scan_with({t.path("big"), t.path("later")}, 5, {"txt"}, {}, lister);
  EXPECT_EQ(files.size(), walk::kFileCap);
  auto warns = cap.find("file index cap reached; remaining files and roots are not indexed");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].target, "tarvell_indexing::platform::walk");
  ASSERT_NE(warns[0].field("cap"), nullptr);
  EXPECT_EQ(warns[0].field("cap")->value, "50000");
  ASSERT_NE(warns[0].field("dir"), nullptr);
  EXPECT_EQ(warns[0].field("dir")->value, t.path("big").string());
  // Counts calls of the lister and not results, which also catches a walk that reads on and merely
  // throws the files away.
  EXPECT_EQ(listed.count("later"), 0u);
  EXPECT_EQ(listed.count("never"), 0u);
}

TEST(FileWalk, DuplicateListingsCountOnce) {
  TempTree t;
  walk::Lister lister = [](const fs::path&) {
    // The repeated a.txt is stopped by the set of seen paths. The empty name passes the
    // hidden-name test, which looks at the first character only if there is one, and then fails
    // the extension test for want of a dot.
    return std::vector<walk::Entry>{{"a.txt", false}, {"a.txt", false}, {"", false}};
  };
  auto files = walk::scan_with({t.root()}, 0, {"txt"}, {}, lister);
  EXPECT_EQ(files.size(), 1u);
}

// The link ld points to a folder but must not be reported as one, or the walk would enter it and
// could leave the root. A missing path and a regular file both list as empty instead of failing.
TEST(ReadDirList, TypesDoNotFollowLinks) {
  TempTree t;
  t.dir("d");
  t.file("f");
  t.symlink(t.path("d").string(), "ld");
  auto entries = walk::read_dir_list(t.root());
  std::map<std::string, bool> got;
  for (auto& e : entries) got[e.name] = e.is_dir;
  EXPECT_EQ(got, (std::map<std::string, bool>{{"d", true}, {"f", false}, {"ld", false}}));
  EXPECT_TRUE(walk::read_dir_list(t.path("missing")).empty());
  EXPECT_TRUE(walk::read_dir_list(t.path("f")).empty());
}

TEST(ReadDirList, AnEntryTheSystemFailsToDeliverIsSkippedAndTheRestStillListed) {
  TempTree t;
  // Kept in sorted order, because the list is later compared directly with the sorted output of
  // rel_paths.
  std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt"};
  for (const auto& n : names) t.file(n);
  log::Capture capture;
  tarvell::testing::FailOneReaddir fault(t.root());
  // The walk over plain reading, the lister the platform falls back to when a
  // bulk listing fails.
  auto files = walk::scan_with({t.root()}, 0, {"txt"}, {}, walk::read_dir_list);
  // The test does not choose which entry is lost, as the reading order is up to the file system,
  // so it asks afterwards and strikes that name from the expected list.
  const std::string lost = fault.swallowed();
  ASSERT_FALSE(lost.empty());
  std::erase(names, lost);
  EXPECT_EQ(rel_paths(files, t.root()), names);
  auto skipped = capture.find("folder entry unreadable, skipping");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, log::Level::Debug);
  EXPECT_EQ(skipped[0].field("path")->value, t.root().string());
}

// Paths outside the roots, such as /elsewhere/x and /rx/a, pass, and so does a root itself, which
// has no components left to test. The last component is tested like the others, so /r/a/build is
// refused. /r/build/.git/x is blocked from both roots: by "build" from the first and by ".git"
// from the second.
TEST(PathIsWalkable, Table) {
  const std::vector<fs::path> one = {"/r"};
  const std::vector<fs::path> two = {"/r", "/r/build"};
  const std::vector<std::string> ig = {"build"};
  struct Case { const std::vector<fs::path>* roots; const char* path; bool want; };
  for (auto c : {Case{&one, "/r/a/b.txt", true}, Case{&one, "/r/.cache/x", false}, Case{&one, "/r/build/x", false},
                 Case{&one, "/r/Build/x", true}, Case{&one, "/elsewhere/x", true}, Case{&one, "/r", true},
                 Case{&one, "/r/", true}, Case{&one, "/rx/a", true}, Case{&one, "/r/a/.hidden", false},
                 Case{&one, "/r/a/build", false}, Case{&one, "/r//a", true}, Case{&two, "/r/build/x", true},
                 Case{&two, "/r/build/.git/x", false}}) {
    EXPECT_EQ(walk::path_is_walkable(*c.roots, ig, c.path), c.want) << c.path;
  }
  // Without roots nothing can be contained, so even a hidden name passes.
  EXPECT_TRUE(walk::path_is_walkable({}, ig, "/anything/.x"));
}

}  // namespace
}  // namespace tarvell::indexing::platform
