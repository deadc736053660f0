/*
 * Checks the entry search on containers built in memory, then runs the built converter as a child
 * process on real files. The first part covers the choice of image and the refusal of damaged
 * lengths; the second covers output sizes and exit codes.
 */
#include "indexing/tools/icns_png.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <QImage>
#include <cstdlib>
#include <fstream>

#include "base/process.h"
#include "indexing/testing/icns.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing::tools {
namespace {

using testing::TempTree;

// The span points into the string, so the string has to outlive it and whatever is read through
// it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(LargestPngEntry, PicksTheLargestPngAndSkipsOtherEntries) {
  const auto small = testing::png_bytes(16, 16, Qt::red);
  const auto big = testing::png_bytes(64, 32, Qt::blue);
  const auto same = testing::png_bytes(32, 64, Qt::green);
  // The areas are 256, 2048 and 2048 pixels. The two large images tie, so their order here decides
  // the result, and the is32 entry has no PNG signature and is passed over.
  const auto file = testing::icns({{"ic04", small}, {"is32", std::string(100, 'x')}, {"ic07", big}, {"ic08", same}});
  auto e = largest_png_entry(bytes(file));
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->width, 64u);
  EXPECT_EQ(e->height, 32u);  // first of equal areas
  EXPECT_EQ(file.substr(e->offset, e->size), big);
}

TEST(LargestPngEntry, RejectsDamagedContainers) {
  const auto png = testing::png_bytes(8, 8, Qt::red);
  auto good = testing::icns({{"ic07", png}});
  struct Case { const char* what; std::string data; };
  std::vector<Case> cases = {
      {"empty", ""},
      {"wrong magic", "icnx" + good.substr(4)},
      {"total beyond file", good.substr(0, good.size() - 1)},
      {"no png", testing::icns({{"is32", std::string(40, 'a')}})},
      {"no entries", testing::icns({})},
  };
  auto bad_len = good;
  // Byte 12 is the top byte of the first entry's length: 8 bytes of container header, then 4 of
  // type. With 0x7f there the length is at least 0x7f000000.
  bad_len[8 + 4] = 0x7f;  // entry length far beyond the container
  cases.push_back({"entry past end", bad_len});
  auto short_len = good;
  // Bytes 12 to 15 together now read as 4, less than the 8 bytes of the entry header itself.
  short_len[8 + 7] = 4;  // entry length below its own header
  short_len[8 + 6] = 0;
  short_len[8 + 5] = 0;
  short_len[8 + 4] = 0;
  cases.push_back({"entry shorter than header", short_len});
  for (const auto& c : cases) EXPECT_FALSE(largest_png_entry(bytes(c.data))) << c.what;
}

// Gives the tool's exit code, or -1 when it could not be started or ended without a code, which
// can't be mistaken for the tool's own 0, 1 or 2.
int run_tool(std::vector<std::string> args) {
  process::SpawnOptions o;
  o.program = TARVELL_SIPS_TOOL;
  o.args = std::move(args);
  auto child = process::spawn(o);
  if (!child) return -1;
  auto st = child->wait();
  return st.code.value_or(-1);
}

TEST(SipsTool, ConvertsAndReportsFailures) {
  TempTree t;
  auto icns = t.file("a.icns", testing::icns({{"ic09", testing::png_bytes(512, 256, Qt::red)}}));
  auto out = t.path("out.png");
  EXPECT_EQ(run_tool({"-s", "format", "png", "-Z", "128", icns.string(), "--out", out.string()}), 0);
  QImage img(QString::fromStdString(out.string()));
  // 512 by 256 fitted into a square of 128 is divided by 4 on both sides.
  EXPECT_EQ(img.size(), QSize(128, 64));
  // Small images are not enlarged.
  auto tiny = t.file("t.icns", testing::icns({{"ic07", testing::png_bytes(20, 10, Qt::red)}}));
  EXPECT_EQ(run_tool({"-s", "format", "png", "-Z", "128", tiny.string(), "--out", out.string()}), 0);
  EXPECT_EQ(QImage(QString::fromStdString(out.string())).size(), QSize(20, 10));

  auto junk = t.file("junk.icns", "not an icon");
  EXPECT_EQ(run_tool({"-s", "format", "png", "-Z", "128", junk.string(), "--out", t.path("j.png").string()}), 1);
  // The container is refused before anything is written, so no output file appears.
  EXPECT_FALSE(std::filesystem::exists(t.path("j.png")));
  EXPECT_EQ(run_tool({"-s", "format", "png", "-Z", "128", t.path("missing").string(), "--out", out.string()}), 1);
  // The input is good here; saving fails because the parent folder doesn't exist.
  EXPECT_EQ(run_tool({"-s", "format", "png", "-Z", "128", icns.string(), "--out", t.path("no/dir/x.png").string()}), 1);
  // Wrong arguments are told apart from bad files by code 2, and are found before any file is
  // opened.
  EXPECT_EQ(run_tool({"-s", "format", "jpeg", "-Z", "128", icns.string(), "--out", out.string()}), 2);
  EXPECT_EQ(run_tool({icns.string()}), 2);
}

}  // namespace
}  // namespace tarvell::indexing::tools
