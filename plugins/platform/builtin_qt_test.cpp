// Built-in plugins against Qt: the calculator's Enter through the Qt
// pasteboard adapter (offscreen platform), and the showcase's demo image
// decoded by Qt's own PNG reader.
#include <QClipboard>
#include <QColor>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <gtest/gtest.h>

#include "plugins/host_test_support.h"
#include "plugins/platform/pasteboard_qt.h"
#include "plugins/result_source.h"

namespace tarvell::plugins {
namespace {

using namespace testing;

// The program's one application (another test file may have made it).
QGuiApplication& app() {
  // Qt allows one application object at a time, so an instance that exists is reused; the cast
  // gives null when there is none, and one is then made.
  if (auto* existing = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return *existing;
  // QGuiApplication keeps a reference to argc and uses argv for its whole life, so both are
  // static. The object is never deleted and stays for later tests.
  static int argc = 1;
  static char name[] = "builtin_qt_test";
  static char* argv[] = {name, nullptr};
  return *new QGuiApplication(argc, argv);
}

class BuiltinQtTest : public HostFixture {
 protected:
  // env_ gets the Qt pasteboard before load() runs, and source_ comes last because it is built
  // from registry_.
  void SetUp() override {
    app();
    HostFixture::SetUp();
    env_.pasteboard = platform::make_system_pasteboard();
    write_builtin_plugins(bundled_root());
    load();
    source_.emplace(registry_);
  }
  // source_ was built from registry_, so it goes before the base fixture's teardown.
  void TearDown() override {
    source_.reset();
    HostFixture::TearDown();
  }

  // Keeps the rows of one plugin, since others may answer the same text. std::get throws if a
  // result is not a PluginRow, which fails the test.
  std::vector<domain::RankedResult> query(const std::string& plugin, const std::string& text) {
    std::vector<domain::RankedResult> out;
    for (auto& batch : run_source(runtime_, *source_, text)) {
      for (auto& r : batch.results) {
        if (std::get<domain::PluginRow>(r.item).plugin == plugin) out.push_back(std::move(r));
      }
    }
    return out;
  }

  async::Runtime runtime_{2};
  std::optional<PluginResultSource> source_;
};

TEST_F(BuiltinQtTest, CalculatorEnterCopiesThePlainResult) {
  // A known old text shows that the "3.5" awaited below comes from this activation.
  QGuiApplication::clipboard()->setText("before");
  auto rows = query("calculator", "(3 + 4) / 2");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = std::get<domain::PluginRow>(rows[0].item);
  ASSERT_FALSE(row.actions.empty());
  const auto* enter = std::get_if<domain::invocation::Callback>(&row.actions[0].invocation.kind);
  ASSERT_NE(enter, nullptr);
  registry_->activate("calculator", enter->key, domain::activation::None{});
  // The worker's copy is posted to this (the GUI) thread: serve it while waiting.
  EXPECT_TRUE(eventually([] {
    QCoreApplication::processEvents();
    return QGuiApplication::clipboard()->text() == "3.5";
  })) << QGuiApplication::clipboard()->text().toStdString();
  EXPECT_TRUE(errors_of("calculator").empty());
}

TEST_F(BuiltinQtTest, ShowcaseImageIsTheFourStripePng) {
  auto rows = query("showcase", "showcase image");
  ASSERT_EQ(rows.size(), 1u);
  const auto& cells = std::get<domain::widget::Row>(std::get<domain::PluginRow>(rows[0].item).widget.kind).children;
  ASSERT_EQ(cells.size(), 2u);
  const auto* image = std::get_if<domain::widget::Image>(&cells[1].kind);
  ASSERT_NE(image, nullptr);
  const auto* bytes = std::get_if<domain::ImageBytes>(&image->image);
  // The variant must hold ImageBytes, and that handle must not be null, before its data is read.
  ASSERT_TRUE(bytes && *bytes);
  QImage decoded = QImage::fromData(reinterpret_cast<const uchar*>((*bytes)->data()),
                                    static_cast<int>((*bytes)->size()), "PNG");
  ASSERT_FALSE(decoded.isNull());
  EXPECT_EQ(decoded.width(), 96);
  EXPECT_EQ(decoded.height(), 20);
  const char* stripes[] = {"#ef4444", "#22c55e", "#3b82f6", "#fbbf24"};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(stripes[i]);
    // A stripe is 24 pixels wide (96 / 4), and its four corners are sampled: stripe 1 covers x 24
    // to 47, so a border off by one pixel gives a wrong colour.
    for (int x : {i * 24, i * 24 + 23}) {
      for (int y : {0, 19}) {
        EXPECT_EQ(decoded.pixelColor(x, y).name().toStdString(), stripes[i]) << x << "," << y;
      }
    }
  }
}

}  // namespace
}  // namespace tarvell::plugins
