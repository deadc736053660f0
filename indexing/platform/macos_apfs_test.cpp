/*
 * Tests the two record parsers on hand-built buffers, then the directory listing and the bundle
 * search on temporary trees. The parser tests start from a well-formed record, overwrite one field
 * at its byte offset and expect a failure. The listing is compared with the plain reader and
 * watched for leaked descriptors, and the search is checked for its depth limit and for what it
 * leaves unopened.
 */
#include "indexing/platform/macos_apfs.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "indexing/platform/macos_files.h"
#include "indexing/platform/walk.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing::platform::macos_apfs {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// Builds bulk-attribute records the way the kernel lays them out.
struct BulkBuf {
  // Records lie back to back, so the end of this vector is where the next one starts.
  std::vector<std::byte> bytes;

  // Overwrites bytes in place and never grows the buffer, so the field must lie inside a record
  // already added.
  template <class T>
  void put(std::size_t at, T v) { std::memcpy(bytes.data() + at, &v, sizeof v); }

  // Appends one record; returns its offset.
  std::size_t record(std::string_view name, std::uint32_t type, std::uint32_t attrs = kAttrCmnName | kAttrCmnObjType,
                     std::size_t pad = 0) {
    const std::size_t at = bytes.size();
    // Fixed part, name, NUL and padding, rounded up to a multiple of 8. "abcdef" needs 36 + 6 + 1
    // = 43 bytes and gets 48.
    std::size_t len = 36 + name.size() + 1 + pad;
    len = (len + 7) & ~std::size_t{7};
    // New bytes are zero, which supplies the NUL after the name, since the copy below leaves it
    // out.
    bytes.resize(at + len);
    put<std::uint32_t>(at, static_cast<std::uint32_t>(len));
    put<std::uint32_t>(at + 4, attrs);
    put<std::int32_t>(at + 24, 12);  // name data right after the object type
    put<std::uint32_t>(at + 28, static_cast<std::uint32_t>(name.size() + 1));
    put<std::uint32_t>(at + 32, type);
    std::memcpy(bytes.data() + at + 36, name.data(), name.size());
    // The offset lets a test damage one chosen record later.
    return at;
  }
  std::span<const std::byte> span() const { return bytes; }
};

// On failure the entries parsed so far are discarded with the local vector; a test that wants them
// must call the parser directly.
std::expected<std::vector<Entry>, IoError> parse(const BulkBuf& b, std::size_t count) {
  std::vector<Entry> out;
  auto r = parse_bulk_records(b.span(), count, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

TEST(BulkRecords, ParsesNamesAndTypesInOrder) {
  BulkBuf b;
  b.record("Documents", kObjTypeDir);
  b.record("notes.txt", 1);
  b.record("bad\xff" "name", 5);
  auto got = parse(b, 3);
  ASSERT_TRUE(got) << got.error().display();
  // Any type other than kObjTypeDir counts as not a folder, here 1 and 5. The invalid byte 0xFF
  // becomes the three bytes of U+FFFD.
  EXPECT_EQ(*got, (std::vector<Entry>{{"Documents", true}, {"notes.txt", false}, {"bad\xEF\xBF\xBDname", false}}));
  // Fewer records than the buffer holds: only those are read.
  EXPECT_EQ(parse(b, 1)->size(), 1u);
  EXPECT_TRUE(parse(b, 0)->empty());
}

// An empty name has length 1, its NUL alone. It passes the bounds checks and is dropped without
// stopping the records after it.
TEST(BulkRecords, EmptyNameIsSkipped) {
  BulkBuf b;
  b.record("", 1);
  b.record("x", 1);
  EXPECT_EQ(*parse(b, 2), (std::vector<Entry>{{"x", false}}));
}

TEST(BulkRecords, NameMayStartInsideTheHeader) {
  BulkBuf b;
  auto at = b.record("abc", 1);
  // Offset -21 is the length field's high byte (zero for a short record):
  // a legal, empty name, which is skipped.
  b.put<std::int32_t>(at + 24, -21);
  // The name is then the single byte at 24 - 21 = 3, which also serves as its NUL.
  b.put<std::uint32_t>(at + 28, 1);
  auto got = parse(b, 1);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_TRUE(got->empty());
}

TEST(BulkRecords, MalformedRecordsFailWithTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(BulkBuf&)> damage;
    std::size_t count;
    const char* text;
  };
  // Offsets 0, 4, 24 and 28 are the record length, attributes, name offset and name length. The
  // record is 48 bytes long, so a name length of 200 ends at 24 + 12 + 200 = 236, past its end. A
  // length of 2 ends on the 'b' of "abcdef" instead of a NUL. The values 35 and -25 each miss
  // their limit by one, and the extreme values would wrap in 32-bit arithmetic.
  const std::vector<Case> cases = {
      {"count beyond the buffer", [](BulkBuf&) {}, 2, "getattrlistbulk entry header outside the buffer"},
      {"length past the end", [](BulkBuf& b) { b.put<std::uint32_t>(0, 4096); }, 1,
       "getattrlistbulk entry runs past the buffer"},
      {"length below 36", [](BulkBuf& b) { b.put<std::uint32_t>(0, 35); }, 1,
       "getattrlistbulk entry shorter than its header"},
      {"zero length", [](BulkBuf& b) { b.put<std::uint32_t>(0, 0); }, 1,
       "getattrlistbulk entry shorter than its header"},
      {"no name attribute", [](BulkBuf& b) { b.put<std::uint32_t>(4, kAttrCmnObjType); }, 1,
       "getattrlistbulk entry missing ATTR_CMN_NAME/ATTR_CMN_OBJTYPE"},
      {"no type attribute", [](BulkBuf& b) { b.put<std::uint32_t>(4, kAttrCmnName); }, 1,
       "getattrlistbulk entry missing ATTR_CMN_NAME/ATTR_CMN_OBJTYPE"},
      {"name before the record", [](BulkBuf& b) { b.put<std::int32_t>(24, -25); }, 1,
       "getattrlistbulk name offset outside entry"},
      {"very negative offset", [](BulkBuf& b) { b.put<std::int32_t>(24, INT32_MIN); }, 1,
       "getattrlistbulk name offset outside entry"},
      {"name past the record", [](BulkBuf& b) { b.put<std::uint32_t>(28, 200); }, 1,
       "getattrlistbulk name outside entry"},
      {"huge name length", [](BulkBuf& b) { b.put<std::uint32_t>(28, UINT32_MAX); }, 1,
       "getattrlistbulk name outside entry"},
      {"huge name offset", [](BulkBuf& b) { b.put<std::int32_t>(24, INT32_MAX); }, 1,
       "getattrlistbulk name outside entry"},
      {"zero name length", [](BulkBuf& b) { b.put<std::uint32_t>(28, 0); }, 1,
       "getattrlistbulk name outside entry"},
      {"no terminating NUL", [](BulkBuf& b) { b.put<std::uint32_t>(28, 2); }, 1,
       "getattrlistbulk name outside entry"},
  };
  for (const auto& c : cases) {
    BulkBuf b;
    b.record("abcdef", 1);
    c.damage(b);
    auto got = parse(b, c.count);
    // Must be an ASSERT, because the next lines read error(), which is valid only on failure.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, IoError::Kind::InvalidData) << c.what;
    EXPECT_EQ(got.error().display(), c.text) << c.what;
  }
}

TEST(BulkRecords, LaterMalformedRecordFailsTheWholeBuffer) {
  BulkBuf b;
  b.record("ok", 1);
  auto second = b.record("bad", 1);
  // Clears both attribute bits of the second record, leaving the first one valid, so the parser
  // fails after it has already accepted an entry.
  b.put<std::uint32_t>(second + 4, 0);
  std::vector<Entry> out;
  auto r = parse_bulk_records(b.span(), 2, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "getattrlistbulk entry missing ATTR_CMN_NAME/ATTR_CMN_OBJTYPE");
}

// linux_dirent64 records as getdents64 fills them.
struct DirentBuf {
  // The fixed part is 19 bytes: inode and offset of 8 bytes each, the record length at 16 and the
  // type at 18. The name follows at 19.
  std::vector<std::byte> bytes;
  std::size_t add(std::string_view name, unsigned char type) {
    const std::size_t at = bytes.size();
    // Rounded up to a multiple of 8: "name" takes 19 + 4 + 1 = 24 bytes exactly.
    std::size_t len = (19 + name.size() + 1 + 7) & ~std::size_t{7};
    bytes.resize(at + len);
    std::uint16_t reclen = static_cast<std::uint16_t>(len);
    std::memcpy(bytes.data() + at + 16, &reclen, 2);
    bytes[at + 18] = std::byte{type};
    std::memcpy(bytes.data() + at + 19, name.data(), name.size());
    return at;
  }
};

TEST(DirentRecords, ParsesAndValidates) {
  DirentBuf d;
  d.add(".", DT_DIR);
  d.add("..", DT_DIR);
  d.add("sub", DT_DIR);
  d.add("link", DT_LNK);
  d.add("f.txt", DT_REG);
  std::vector<Entry> out;
  ASSERT_TRUE(parse_dirent64_records(d.bytes, d.bytes.size(), out));
  // DT_LNK is not a folder, so a link is listed with is_dir false, whatever it points to.
  EXPECT_EQ(out, (std::vector<Entry>{{"sub", true}, {"link", false}, {"f.txt", false}}));

  // cut is the length passed to the parser, with 0 meaning the whole buffer. A cut of 10 ends
  // inside the 19-byte fixed part.
  struct Case { const char* what; std::function<void(DirentBuf&)> damage; std::size_t cut; };
  const std::vector<Case> cases = {
      {"zero reclen", [](DirentBuf& b) { std::memset(b.bytes.data() + 16, 0, 2); }, 0},
      {"reclen past the end", [](DirentBuf& b) { std::uint16_t v = 4000; std::memcpy(b.bytes.data() + 16, &v, 2); }, 0},
      {"truncated header", [](DirentBuf&) {}, 10},
      {"name without NUL", [](DirentBuf& b) { std::memset(b.bytes.data() + 19, 'x', b.bytes.size() - 19); }, 0},
      {"unknown type", [](DirentBuf& b) { b.bytes[18] = std::byte{DT_UNKNOWN}; }, 0},
  };
  // The undamaged record is 24 bytes long, so a length of 4000 runs past it, and filling bytes 19
  // to 23 with 'x' leaves no NUL.
  for (const auto& c : cases) {
    DirentBuf b;
    b.add("name", DT_REG);
    c.damage(b);
    std::vector<Entry> o;
    auto r = parse_dirent64_records(b.bytes, c.cut ? c.cut : b.bytes.size(), o);
    EXPECT_FALSE(r) << c.what;
    // EXPECT_FALSE does not stop the test, so error() is read only when there is one.
    if (!r) {
      EXPECT_EQ(r.error().kind, IoError::Kind::InvalidData) << c.what;
    }
  }
}

// The count includes the descriptor the iteration itself opens. That adds the same amount to each
// call, so two counts can still be compared.
int open_fd_count() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(BulkList, ListsLikeThePlainReader) {
  TempTree t;
  t.dir("sub");
  t.file("a.txt");
  t.file("b\xff.txt");
  t.symlink(t.path("sub").string(), "link");
  // Each record takes at least 48 bytes, so 3000 of them need 144,000 or more, over twice
  // kBulkBufSize.
  for (int i = 0; i < 3000; ++i) t.file("many/file-with-a-longish-name-" + std::to_string(i));  // several buffers
  auto bulk = bulk_list(t.root());
  ASSERT_TRUE(bulk) << bulk.error().display();
  // Maps make the comparison independent of the order in which the two readers deliver names.
  std::map<std::string, bool> a, b;
  for (auto& e : *bulk) a[e.name] = e.is_dir;
  for (auto& e : walk::read_dir_list(t.root())) b[e.name] = e.is_dir;
  EXPECT_EQ(a, b);
  // The five are sub, a.txt, the file with the invalid byte, link and many. Without this count,
  // two empty listings would pass as equal.
  EXPECT_EQ(a.size(), 5u);
  EXPECT_EQ(bulk_list(t.path("many"))->size(), 3000u);
}

TEST(BulkList, ErrorsAndNoLeakedDescriptors) {
  TempTree t;
  t.file("f");
  // Taken before the failing calls, so the final comparison covers the error paths as well as the
  // successful listings.
  const int before = open_fd_count();
  auto missing = bulk_list(t.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::Os);
  EXPECT_EQ(missing.error().os_errno, ENOENT);
  auto file = bulk_list(t.path("f"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().os_errno, ENOTDIR);
  // The explicit length 6 keeps the NUL and the 'x' after it; without it the string would end at
  // "/tmp".
  auto nul = bulk_list(fs::path(std::string("/tmp\0x", 6)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().kind, IoError::Kind::InvalidInput);
  EXPECT_EQ(nul.error().display(), "path contains an interior NUL");
  // Repeated so that even one descriptor lost per call would show clearly in the count.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(bulk_list(t.root()));
  EXPECT_EQ(open_fd_count(), before);
}

// The root is listed with depth 4, a with 3, b with 2, c with 1 and d with 0. Deep.app is found in
// d, but e is not entered, so TooDeep.app is missed.
TEST(BundleWalk, FindsBundlesDownToDepthFour) {
  TempTree t;
  t.file("Top.app/Contents/Info.plist");
  t.file("Top.app/Contents/Nested.app/x");  // inside a bundle: never entered
  t.dir("a/b/c/d/Deep.app");
  t.dir("a/b/c/d/e/TooDeep.app");
  t.dir(".hidden/Hidden.APP");
  t.dir(".app");
  t.file("file.app");  // a file with the ending is listed too
  t.dir("app");        // shorter than the ending
  t.dir("outside/Linked.app");
  t.symlink(t.path("outside").string(), "link");  // never entered
  std::vector<fs::path> out;
  walk(t.root(), 4, out);
  std::vector<std::string> rel;
  for (auto& p : out) rel.push_back(fs::relative(p, t.root()).string());
  // Sorted because the walk follows listing order. Bytes decide, so '.' comes before 'T' and 'T'
  // before 'a'.
  std::sort(rel.begin(), rel.end());
  // Linked.app appears once, through its real folder: the link to that folder is not listed as a
  // directory.
  EXPECT_EQ(rel, (std::vector<std::string>{".app", ".hidden/Hidden.APP", "Top.app", "a/b/c/d/Deep.app", "file.app",
                                           "outside/Linked.app"}));
  std::vector<fs::path> none;
  // A root that cannot be listed adds nothing and raises no error.
  walk(t.path("missing"), 4, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tarvell::indexing::platform::macos_apfs
