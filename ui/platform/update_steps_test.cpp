/*
 * Exercises the update steps that need no server: choosing and parsing feed items, loading the
 * framework's settings, base64 and signature checks, unpacking, and the arithmetic and wording of
 * deadlines. Apart from the set-id test, the tests walk a table of rows, and SCOPED_TRACE puts the
 * current row into a failure message. Keys, archives and temp folders come from the support
 * header, so the steps run on real signatures and real tar.gz bytes. Tests that touch the disk
 * work below a TempDir that goes away with the test.
 */
#include "ui/platform/update_steps.h"

#include "ui/platform/update_test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarvell::ui::update_fw {
namespace {

namespace fs = std::filesystem;
using namespace update_testing;

// Fills in the version and leaves the rest at its defaults, so the choice between items can rest
// on the version alone.
AppcastItem item_of(std::string version) {
  AppcastItem i;
  i.version = std::move(version);
  return i;
}

TEST(UpdateFeedTest, NewestOfferIsNewerAndNotSkipped) {
  struct Row {
    const char* name;
    std::vector<std::string> versions;
    const char* running;
    std::optional<std::string> skipped;
    std::optional<std::string> want;
  };
  const Row rows[] = {
      {"newest of several", {"0.9.0", "1.2.0", "1.10.0", "0.7.0"}, "0.8.0", std::nullopt, "1.10.0"},
      {"numbers, not text", {"0.10.0", "0.9.9"}, "0.8.0", std::nullopt, "0.10.0"},
      {"equal is not newer", {"0.8.0", "0.8"}, "0.8.0", std::nullopt, std::nullopt},
      {"a longer version is newer", {"0.8.0.1"}, "0.8.0", std::nullopt, "0.8.0.1"},
      {"older only", {"0.1.0"}, "0.8.0", std::nullopt, std::nullopt},
      {"skipped one passed over", {"1.2.0", "1.1.0"}, "0.8.0", "1.2.0", "1.1.0"},
      {"skipped only", {"1.2.0"}, "0.8.0", "1.2.0", std::nullopt},
      {"a newer one than the skipped", {"1.3.0"}, "0.8.0", "1.2.0", "1.3.0"},
      {"running version not numeric", {"1.2.0"}, "0.8.0-dev", std::nullopt, std::nullopt},
      {"empty feed", {}, "0.8.0", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<AppcastItem> items;
    for (const auto& v : row.versions) items.push_back(item_of(v));
    auto got = newest_offer(items, row.running, row.skipped);
    // Reduces the offered item to its version, so that "no offer" and "this version" compare in
    // one step.
    EXPECT_EQ(got ? std::optional(got->version) : std::nullopt, row.want);
  }
  // Empty parts, signs, spaces and letters are refused, and so is a number too large for 64 bits:
  // the last text has twenty nines, above the maximum of 18446744073709551615, and must not wrap
  // to a small version.
  for (const char* bad : {"", "1..2", "1.a", "-1", "1.2-beta", " 1", "1.", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_version(bad));
  }
}

TEST(UpdateFeedTest, ParsesItemsAndRefusesBadFeeds) {
  // The first item leaves out "display_version" and "full_release_notes_url" and the second leaves
  // out the signature, to show which fields are optional and what stands in for them.
  const std::string good = R"({"items": [{
      "version": "1.2.0", "description": "Faster",
      "release_notes_url": "https://x/notes", "info_url": "not an address",
      "archive": {"url": "https://x/u.tar.gz", "length": 123, "ed25519": "c2ln"}},
    {"version": "1.1.0", "display_version": "1.1 beta", "archive": {"url": "u", "length": 0}}]})";
  auto items = parse_feed(good);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 2u);
  const AppcastItem& a = (*items)[0];
  EXPECT_EQ(a.display_version_string->bytes(), "1.2.0");  // the version stands in for a display version
  EXPECT_EQ(a.item_description->bytes(), "Faster");
  EXPECT_EQ(a.full_release_notes_url, nullptr);
  EXPECT_EQ(a.release_notes_url->absolute_string()->bytes(), "https://x/notes");
  EXPECT_EQ(a.info_url, nullptr);  // no scheme: no address
  EXPECT_EQ(a.archive_url, "https://x/u.tar.gz");
  EXPECT_EQ(a.archive_length, 123u);
  EXPECT_EQ(a.archive_signature, "c2ln");
  EXPECT_EQ((*items)[1].display_version_string->bytes(), "1.1 beta");
  // A missing signature is not a parse error; it stays visible as an empty optional, distinct from
  // an empty text. The length of 0 in the same item is accepted too.
  EXPECT_EQ((*items)[1].archive_signature, std::nullopt);

  struct Row {
    const char* feed;
    const char* error;
  };
  // The rows go from the outside in: the JSON itself, the list, an item, its version, its archive,
  // then single fields. One bad item refuses the whole feed rather than being passed over.
  const Row rows[] = {
      {"{", "the update feed is not valid JSON"},
      {"[]", "the update feed has no \"items\" list"},
      {R"({"items": {}})", "the update feed has no \"items\" list"},
      {R"({"items": [1]})", "the update feed is not valid: an item is not an object"},
      {R"({"items": [{"archive": {"url": "u", "length": 1}}]})", "the update feed is not valid: an item has no valid \"version\""},
      {R"({"items": [{"version": "v1", "archive": {"url": "u", "length": 1}}]})", "the update feed is not valid: an item has no valid \"version\""},
      {R"({"items": [{"version": "1"}]})", "the update feed is not valid: an item has no \"archive\""},
      {R"({"items": [{"version": "1", "archive": {"length": 1}}]})", "the update feed is not valid: an archive has no \"url\""},
      {R"({"items": [{"version": "1", "archive": {"url": "u", "length": -1}}]})", "the update feed is not valid: an archive has no whole \"length\""},
      {R"({"items": [{"version": "1", "description": 5, "archive": {"url": "u", "length": 1}}]})", "the update feed is not valid: \"description\" is not a text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.feed);
    auto got = parse_feed(row.feed);
    ASSERT_FALSE(got);
    // Compared in full, unlike the settings and unpacking errors below, so a change of wording in
    // the parser has to be made here as well.
    EXPECT_EQ(got.error(), row.error);
  }
}

TEST(UpdateFeedTest, SettingsOfTheFramework) {
  TempDir tmp;
  const std::string key = Keys().public_b64();
  struct Row {
    const char* name;
    std::optional<std::string> file;  // none: no settings file
    std::string why;                  // empty: loads
  };
  // Two rows reach the same key error by different ways: "%%%%" has a valid length but characters
  // outside the base64 alphabet, while the next key decodes but is not the size of an Ed25519 key.
  // The ftp and file rows keep a valid key, so the address is what fails.
  const Row rows[] = {
      {"good", "feed_url = \"https://x/feed.json\"\npublic_ed_key = \"" + key + "\"\n", ""},
      {"missing", std::nullopt, "No such file or directory"},
      {"not TOML", "feed_url = ", "Error"},
      {"no key", "feed_url = \"https://x/feed.json\"\n", "public_ed_key is missing"},
      {"key not base64", "feed_url = \"https://x/f\"\npublic_ed_key = \"%%%%\"\n", "public_ed_key is not a base64 Ed25519 key"},
      {"key too short", "feed_url = \"https://x/f\"\npublic_ed_key = \"c2hvcnQ=\"\n", "public_ed_key is not a base64 Ed25519 key"},
      {"no feed", "public_ed_key = \"" + key + "\"\n", "feed_url is missing"},
      {"ftp feed", "feed_url = \"ftp://x/feed.json\"\npublic_ed_key = \"" + key + "\"\n", "feed_url is not an http or https address"},
      {"file feed", "feed_url = \"file:///tmp/feed.json\"\npublic_ed_key = \"" + key + "\"\n", "feed_url is not an http or https address"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A folder of its own for each row, so that the "missing" row cannot pick up the settings
    // written by the row before it.
    const fs::path framework = tmp / std::to_string(n++);
    fs::create_directories(framework);
    if (row.file) write_file(framework / kSettingsFile, *row.file);
    auto bundle = Bundle::with_path(framework);
    // An existing folder is enough to get a bundle, even with no settings in it; problems with the
    // settings come out of load() and load_error().
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->load(), row.why.empty());
    if (row.why.empty()) {
      EXPECT_EQ(bundle->settings()->feed_url, "https://x/feed.json");
      EXPECT_EQ(bundle->settings()->releases_page, std::nullopt);
    } else {
      // Searches for a part of the message, since the text around it may carry details from the
      // system or the TOML parser.
      EXPECT_NE(bundle->load_error().find(row.why), std::string::npos) << bundle->load_error();
    }
  }
  // A folder that does not exist gives no bundle at all, so here there is nothing to call load()
  // on.
  EXPECT_FALSE(Bundle::with_path(tmp / "absent"));
}

TEST(UpdateVerifyTest, Base64AndSignatures) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  };
  // The first rows cover both padding lengths and none. The refused ones have missing or short
  // padding, a single character before the padding (6 bits, less than a byte), data after the
  // padding, a space, and a character outside the alphabet.
  const Row rows[] = {
      {"", ""},         {"Zg==", "f"},     {"Zm8=", "fo"},  {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
      {"Zg", std::nullopt}, {"Zg=", std::nullopt}, {"Z===", std::nullopt}, {"Zg==Zm9v", std::nullopt},
      {"Zm 9", std::nullopt}, {"Zm9*", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(base64_decode(row.in), row.out);
  }

  Keys keys, other;
  const std::string data = "the archive bytes";
  const std::string signature = keys.sign_b64(data);
  // The result points into the string it is given, so it is called with named strings that outlive
  // the check.
  auto bytes = [](const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); };
  std::string tampered = data;
  // Flips the lowest bit of the fourth byte, turning the space after "the" into "!". One changed
  // bit must be enough to fail the signature.
  tampered[3] ^= 1;
  EXPECT_TRUE(verify_signature(bytes(data), keys.public_b64(), signature));
  EXPECT_FALSE(verify_signature(bytes(tampered), keys.public_b64(), signature));
  EXPECT_FALSE(verify_signature(bytes(data), other.public_b64(), signature));
  EXPECT_FALSE(verify_signature(bytes(data), keys.public_b64(), other.sign_b64(data)));
  EXPECT_FALSE(verify_signature(bytes(data), keys.public_b64(), "not base64"));
  // Valid base64 of the wrong size: 5 bytes, where an Ed25519 signature has 64.
  EXPECT_FALSE(verify_signature(bytes(data), keys.public_b64(), base64("short")));
  // Empty data can be signed like other data, and a span with a null pointer must not be taken for
  // an error.
  EXPECT_TRUE(verify_signature({}, keys.public_b64(), keys.sign_b64("")));
}

TEST(UpdateUnpackTest, OnlyOneSafeBundle) {
  TempDir tmp;
  // The escape target, a sibling of the staging folders. From inside one of them
  // "Tarvell.app/../../outside/evil" leads exactly here, so a file that slips out shows up in this
  // folder.
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  const std::string program = "#!/bin/sh\n";
  auto good = [&] { return bundle_entries("1.2.0", program); };
  // Puts the extra entries after a complete good bundle, so the refusal has to come in the middle
  // of unpacking and not just on the first entry.
  auto with = [&](std::vector<TarEntry> extra) {
    auto entries = good();
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // These exist as tar headers and not as nodes on disk, so the test needs no special rights to
  // make them.
  TarEntry device{"Tarvell.app/Contents/null", TarEntry::Kind::CharDevice};
  TarEntry fifo{"Tarvell.app/Contents/pipe", TarEntry::Kind::Fifo};
  struct Row {
    const char* name;
    std::vector<TarEntry> entries;
    std::string error;  // empty: unpacks
  };
  // Which error is expected shows which check must catch the entry. Absolute names fail the
  // folder-name check, because the part before their first "/" is empty. The dot-dot and link rows
  // begin with "Tarvell.app", pass that check, and are stopped by libarchive's secure extraction.
  // ".app" alone fails for having no name before the suffix.
  const Row rows[] = {
      {"good", good(), ""},
      {"with ./ and a link inside", with({symlink("./Tarvell.app/Contents/current", "MacOS")}), ""},
      {"dot-dot", with({file("Tarvell.app/../../outside/evil", "x")}), "cannot be unpacked"},
      {"absolute", with({file((outside / "evil").string(), "x")}), "one .app folder"},
      {"absolute in the bundle", with({file("/Tarvell.app/Contents/evil", "x")}), "one .app folder"},
      {"through a link", with({symlink("Tarvell.app/Contents/out", outside.string()), file("Tarvell.app/Contents/out/evil", "x")}),
       "cannot be unpacked"},
      {"two bundles", with({dir("Other.app/")}), "one .app folder, not Other.app/"},
      {"not a bundle", {file("README", "x")}, "one .app folder, not README"},
      {"just .app", {file(".app/Contents/MacOS/tarvell", "x")}, "one .app folder"},
      {"device file", with({device}), "which is not a file, folder or link"},
      {"fifo", with({fifo}), "which is not a file, folder or link"},
      {"no executable", {dir("Tarvell.app/"), file("Tarvell.app/Contents/MacOS/other", "x", 0755)},
       "the update has no Contents/MacOS/tarvell"},
      {"executable is a link", {dir("Tarvell.app/"), symlink("Tarvell.app/Contents/MacOS/tarvell", "/bin/sh")},
       "the update has no Contents/MacOS/tarvell"},
      {"empty", {}, "the update archive is empty"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // unpack_bundle expects an empty folder, and leftovers of an earlier row could supply the
    // executable that a later row is meant to lack.
    const fs::path staging = tmp / ("staging" + std::to_string(n++));
    fs::create_directories(staging);
    const std::string archive = make_tar_gz(row.entries);
    auto got = unpack_bundle(std::as_bytes(std::span(archive.data(), archive.size())), staging, "tarvell");
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, staging / "Tarvell.app");
      EXPECT_EQ(read_all(*got / "Contents/version.txt"), "1.2.0");
      // Looks at the owner's execute bit alone, since the bits for group and others depend on the
      // umask of the test run.
      EXPECT_EQ(fs::status(*got / "Contents/MacOS/tarvell").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(row.error), std::string::npos) << got.error();
    }
    // Checked after the rows that unpack as well as after those that fail: an error is not enough
    // if the file was written first.
    EXPECT_TRUE(fs::is_empty(outside)) << "something was written outside the staging folder";
  }

  // Not a gzip stream at all.
  const fs::path staging = tmp / "garbage";
  fs::create_directories(staging);
  const std::string garbage = "definitely not an archive";
  auto got = unpack_bundle(std::as_bytes(std::span(garbage.data(), garbage.size())), staging, "tarvell");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().find("cannot be read"), std::string::npos) << got.error();
}

TEST(UpdateUnpackTest, SetIdBitsAreCleared) {
  TempDir tmp;
  auto entries = bundle_entries("1.2.0", "#!/bin/sh\n");
  // 06755 is set-user-ID and set-group-ID on top of 0755, so both bits have something to lose.
  entries.push_back(file("Tarvell.app/Contents/MacOS/setuid", "x", 06755));
  const std::string archive = make_tar_gz(entries);
  auto got = unpack_bundle(std::as_bytes(std::span(archive.data(), archive.size())), tmp.path(), "tarvell");
  ASSERT_TRUE(got) << got.error();
  struct stat st {};
  ASSERT_EQ(::stat((*got / "Contents/MacOS/setuid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  // The ordinary mode must survive the clearing, or the unpacked program could not be started.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

TEST(UpdateTransferTest, DeadlinesGrowWithTheArchive) {
  using std::chrono::milliseconds;
  const TransferLimits standard;
  struct Case {
    const char* name;
    TransferLimits limits;
    std::uint64_t length;
    milliseconds want;
  };
  // The expected time is the allowance plus the length divided by the floor in bytes per second.
  // With 64 KiB a second, 32 KiB adds 500 ms, and 512 MiB adds 8192 s. The largest length divided
  // by 2^40 is just under 16777216 s, so the result ends in 999 ms; multiplying the length by 1000
  // first would overflow. The last row caps the transfer part at 365 days and still adds its 5 ms.
  const Case cases[] = {
      {"empty archive: the allowance", standard, 0, milliseconds(60'000)},
      {"one second at the floor", standard, 64 * 1024, milliseconds(61'000)},
      {"part of a second", standard, 32 * 1024, milliseconds(60'500)},
      {"the largest archive", standard, 512ull << 20, milliseconds(60'000 + 8192'000)},
      {"no floor counts as one byte a second", {milliseconds(1), 0, milliseconds(0)}, 3, milliseconds(3000)},
      {"no overflow at the largest length", {milliseconds(1), 1ull << 40, milliseconds(0)}, UINT64_MAX,
       milliseconds(16'777'215'999)},
      {"held at a year", {milliseconds(1), 1, milliseconds(5)}, UINT64_MAX, milliseconds(5 + 365ll * 24 * 3600 * 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.limits.archive(c.length), c.want);
  }
  EXPECT_EQ(standard.feed, milliseconds(30'000));
}

TEST(UpdateTransferTest, DeadlineTexts) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds deadline;
    const char* want;
  };
  // Seconds are shown in tenths and rounded up: 1001 ms becomes 1.1 and 250 ms becomes 0.3, so the
  // text does not name less time than was allowed. Whole seconds lose the decimal.
  const Case cases[] = {
      {milliseconds(30'000), "the update server took longer than 30 s to send the update feed"},
      {milliseconds(1500), "the update server took longer than 1.5 s to send the update feed"},
      {milliseconds(1001), "the update server took longer than 1.1 s to send the update feed"},
      {milliseconds(250), "the update server took longer than 0.3 s to send the update feed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(deadline_error(c.deadline, "the update feed"), c.want);
  }
}

}  // namespace
}  // namespace tarvell::ui::update_fw
