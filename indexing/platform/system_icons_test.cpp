#include "indexing/platform/system_icons.h"

#include <gtest/gtest.h>

#include <QImage>
#include <atomic>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <fmt/format.h>
#include <thread>

#include "base/hash.h"
#include "base/log.h"
#include "indexing/testing/icns.h"
#include "indexing/testing/temp_tree.h"

namespace tarvell::indexing::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

// The three folders are really created, because a name alone cannot show that a path is a folder:
// folder.pdf has to give "folder", while a file path ending in .pdf gives "ext-pdf".
TEST(IconCacheKey, Table) {
  TempTree t;
  t.dir("Safari.app");
  t.dir("folder.pdf");
  t.dir("plain");
  // Forty letters, eight more than an extension may add to a key; the expected key keeps the first
  // 32.
  const std::string ext40(40, 'q');
  struct Case { fs::path path; std::string want; };
  // Application keys hash the whole path, so each path has a key of its own. Extension keys are
  // folded instead: "PDF" becomes "pdf", and a character other than an ASCII letter or digit
  // becomes one underscore, so the two-byte letters around the "t" in one case give "_t_" and not
  // "__t__". An extension that is not valid UTF-8 falls back to "file".
  const std::vector<Case> cases = {
      {t.path("Safari.app"), fmt::format("app-{:016x}", xxh3_64(t.path("Safari.app").native()))},
      {"/nowhere/Tool.EXE", fmt::format("app-{:016x}", xxh3_64("/nowhere/Tool.EXE"))},
      {"/x/setup.appref-ms", fmt::format("app-{:016x}", xxh3_64("/x/setup.appref-ms"))},
      {"SHELL:Desktop", fmt::format("app-{:016x}", xxh3_64("SHELL:Desktop"))},
      {t.path("plain"), "folder"},
      {t.path("folder.pdf"), "folder"},
      {"/Users/x/Report.PDF", "ext-pdf"},
      {"/tmp/a.pdf", "ext-pdf"},
      {"/tmp/archive.tar.gz", "ext-gz"},
      {"/tmp/.profile", "file"},
      {"/tmp/Makefile", "file"},
      {"/tmp/name.", "file"},
      {"/nowhere/..", "file"},
      {"/tmp/x.a+b", "ext-a_b"},
      {"/tmp/x." + ext40, "ext-" + std::string(32, 'q')},
      {"/tmp/x.\xc3\xa9t\xc3\xa9", "ext-_t_"},
      {"/tmp/x.\xff", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(icon_cache_key(c.path), c.want) << c.path;
}

// Draws a plain green square and counts how often it is asked. The counter is atomic because
// ManyThreadsAtOnce calls render_png from several threads; `fail` is a plain bool, so change it
// only while no other thread is drawing.
class CountingRenderer : public FileIconRenderer {
 public:
  std::optional<std::vector<std::uint8_t>> render_png(const fs::path&, int size) override {
    ++calls;
    EXPECT_EQ(size, 128);
    if (fail) return std::nullopt;
    auto s = testing::png_bytes(size, size, Qt::green);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }
  std::atomic<int> calls{0};
  bool fail = false;
};

TEST(SystemIconProvider, RendersOncePerKeyAndRemembersFailures) {
  TempTree t;
  auto renderer = std::make_shared<CountingRenderer>();
  // The cache folder and its parents do not exist yet, so the provider has to create the whole
  // chain before it can write.
  SystemIconProvider p(t.path("cache/icons/system"), renderer);
  auto a = p.icon_for_path("/tmp/a.pdf");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, t.path("cache/icons/system/ext-pdf.png"));
  EXPECT_TRUE(fs::is_regular_file(*a));
  EXPECT_EQ(p.icon_for_path("/Users/x/Report.PDF"), a);
  EXPECT_EQ(renderer->calls, 1);
  // No temporary file stays behind.
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(t.path("cache/icons/system"))) ++files;
  EXPECT_EQ(files, 1);

  renderer->fail = true;
  EXPECT_EQ(p.icon_for_path("/tmp/x.doc"), std::nullopt);
  EXPECT_EQ(p.icon_for_path("/tmp/y.doc"), std::nullopt);
  EXPECT_EQ(renderer->calls, 2);
  // A path that is not valid UTF-8 is never rendered.
  EXPECT_EQ(p.icon_for_path("/tmp/\xff.zip"), std::nullopt);
  EXPECT_EQ(renderer->calls, 2);
}

TEST(SystemIconProvider, ReusesAPngWrittenByAnEarlierRun) {
  TempTree t;
  // The content is not a PNG at all. A file under the key's name is enough for the provider, which
  // hands out its path without decoding it or drawing again.
  t.file("cache/folder.png", "png from before");
  t.dir("d");
  auto renderer = std::make_shared<CountingRenderer>();
  SystemIconProvider p(t.path("cache"), renderer);
  EXPECT_EQ(p.icon_for_path(t.path("d")), t.path("cache/folder.png"));
  EXPECT_EQ(renderer->calls, 0);
}

// A regular file sits where the parent folder should be, so "cache/system" cannot be created. The
// first path costs one draw that cannot be stored; the second has the same key, "ext-txt", and
// must get the remembered failure without a second draw.
TEST(SystemIconProvider, UnusableCacheFolderGivesNothing) {
  TempTree t;
  t.file("cache", "a file where the folder should be");
  auto renderer = std::make_shared<CountingRenderer>();
  SystemIconProvider p(t.path("cache/system"), renderer);
  EXPECT_EQ(p.icon_for_path("/tmp/a.txt"), std::nullopt);
  EXPECT_EQ(p.icon_for_path("/tmp/b.txt"), std::nullopt);
  EXPECT_EQ(renderer->calls, 1);
}

// Eight threads ask 20 times each, which makes 160 answers, but the names end in just five
// extensions, e0 to e4. Threads may meet at a key whose result is not remembered yet and each draw
// it, so the bound is one draw per thread and key, 5 x 8 = 40, and not 5.
TEST(SystemIconProvider, ManyThreadsAtOnce) {
  TempTree t;
  auto renderer = std::make_shared<CountingRenderer>();
  SystemIconProvider p(t.path("c"), renderer);
  std::vector<std::thread> threads;
  std::atomic<int> got{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j)
        if (p.icon_for_path(fmt::format("/tmp/f{}.e{}", i, j % 5))) ++got;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(got, 160);
  EXPECT_LE(renderer->calls, 5 * 8);
}

// A small icon theme of our own, so the test does not depend on the themes
// this machine happens to have.
class DesktopRendererTest : public ::testing::Test {
 protected:
  // Mine holds the text and folder icons and names hicolor as its parent; the PDF icon is in
  // hicolor alone, so finding it proves that the chain is followed. The sources measure 32, 256
  // and 64 (an SVG), so a result of 128 needs scaling up, scaling down and vector drawing.
  void SetUp() override {
    t.file("share/icons/Mine/index.theme",
           "[Icon Theme]\nName=Mine\nInherits=hicolor\nDirectories=32x32/mimetypes,scalable/places\n\n"
           "[32x32/mimetypes]\nSize=32\nType=Fixed\n\n[scalable/places]\nSize=64\nType=Scalable\n");
    t.file("share/icons/hicolor/index.theme",
           "[Icon Theme]\nName=Hicolor\nDirectories=256x256/mimetypes\n\n[256x256/mimetypes]\nSize=256\n");
    auto red = testing::png_bytes(32, 32, Qt::red);
    t.file("share/icons/Mine/32x32/mimetypes/text-plain.png", red);
    t.file("share/icons/hicolor/256x256/mimetypes/application-pdf.png", testing::png_bytes(256, 256, Qt::blue));
    t.file("share/icons/Mine/scalable/places/folder.svg",
           "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\">"
           "<rect width=\"64\" height=\"64\" fill=\"#00ff00\"/></svg>");
    // Made after the theme files are written, so it finds them whether it reads them now or at the
    // first lookup.
    renderer = make_desktop_icon_renderer({t.path("share")}, "Mine");
  }
  // Gives a null image both when nothing was rendered and when the bytes do not decode as PNG, so
  // a test must check isNull() before it reads a pixel.
  QImage render(const fs::path& p) {
    auto png = renderer->render_png(p, 128);
    if (!png) return {};
    QImage img;
    img.loadFromData(png->data(), static_cast<int>(png->size()), "PNG");
    return img;
  }
  TempTree t;
  std::shared_ptr<FileIconRenderer> renderer;
};

TEST_F(DesktopRendererTest, MimeTypeIconsFromTheThemeChain) {
  auto txt = render(t.file("docs/notes.txt", "hello"));
  ASSERT_FALSE(txt.isNull());
  EXPECT_EQ(txt.size(), QSize(128, 128));
  EXPECT_EQ(QColor(txt.pixel(64, 64)), QColor(Qt::red));
  auto pdf = render(t.file("docs/paper.pdf", "%PDF-1.4\n"));
  ASSERT_FALSE(pdf.isNull());
  EXPECT_EQ(QColor(pdf.pixel(64, 64)), QColor(Qt::blue));  // found in hicolor
  auto dir = render(t.dir("docs/sub"));
  ASSERT_FALSE(dir.isNull());
  EXPECT_EQ(QColor(dir.pixel(64, 64)), QColor(0, 255, 0));  // SVG drawn at 128
  // No icon for the type anywhere: nothing.
  EXPECT_TRUE(render(t.file("docs/x.tar", std::string(1024, '\0'))).isNull());
}

// Joins the provider to the real renderer and loads the file back from disk, so a returned path
// without a readable 128 x 128 image behind it fails.
TEST_F(DesktopRendererTest, ProviderWritesTheRenderedPng) {
  SystemIconProvider p(t.path("cache"), renderer);
  auto icon = p.icon_for_path(t.file("a.txt", "x"));
  ASSERT_TRUE(icon);
  EXPECT_EQ(QImage(QString::fromStdString(icon->string())).size(), QSize(128, 128));
}

// Each case puts something unusable where the index of the theme Bad belongs. Opening a FIFO
// without a writer can block, and /dev/zero never ends, so these two would hang a reader that did
// not look at the file type first. In each case the text icon must still come from hicolor.
TEST(DesktopRendererIndex, AnUnreadableIndexIsToldOnceAndTheChainGoesOnToHicolor) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file"},
      {"oversized",
       [](const fs::path& p) {
         // Creates the file, since resize_file needs an existing one. The new size is 5 x 1048576
         // = 5242880 bytes, above the limit of 4194304.
         std::ofstream{p};
         fs::resize_file(p, 5u << 20);  // sparse
       },
       "larger than 4194304 bytes"},
      {"not UTF-8", [](const fs::path& p) { std::ofstream(p) << "[Icon Theme]\nName=Caf\xe9\n"; }, "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree t;
    t.dir("share/icons/Bad");
    c.make(t.path("share/icons/Bad/index.theme"));
    t.file("share/icons/hicolor/index.theme", "[Icon Theme]\nDirectories=32x32/mimetypes\n[32x32/mimetypes]\nSize=32\n");
    t.file("share/icons/hicolor/32x32/mimetypes/text-plain.png", testing::png_bytes(32, 32, Qt::red));
    const fs::path txt = t.file("notes.txt", "hello");
    log::Capture capture;
    for (int scan = 0; scan < 2; ++scan) {  // a rescan builds a new renderer
      auto png = make_desktop_icon_renderer({t.path("share")}, "Bad")->render_png(txt, 32);
      ASSERT_TRUE(png);
      QImage img;
      img.loadFromData(png->data(), static_cast<int>(png->size()), "PNG");
      EXPECT_EQ(QColor(img.pixel(16, 16)), QColor(Qt::red));
    }
    // Two renderers met the same bad index but one warning is expected, so the memory of what was
    // told has to outlive a single renderer.
    auto told = capture.find("icon theme index could not be read");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].level, log::Level::Warn);
    EXPECT_EQ(told[0].field("path")->value, t.path("share/icons/Bad/index.theme").string());
    EXPECT_EQ(told[0].field("reason")->value, c.reason);
  }
}

}  // namespace
}  // namespace tarvell::indexing::platform
