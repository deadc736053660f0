#include "plugins/platform/pasteboard_qt.h"

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <gtest/gtest.h>

#include <thread>

#include "base/log.h"
#include "plugins/api_test_support.h"

namespace tarvell::plugins::platform {
namespace {

using testing::ApiMachine;
using testing::manifest;

// One application for the program, made on the main thread by the first
// test that needs it and kept to the end.
QGuiApplication& gui() {
  static int argc = 1;
  static char name[] = "pasteboard_qt_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  return *app;
}

// Runs `work` on a thread of its own while this (the GUI) thread serves its
// event loop, until the work is done.
void on_worker_while_serving(const std::function<void()>& work) {
  QEventLoop loop;
  std::thread worker([&] {
    work();
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec();
  worker.join();
}

// Declared first: it must run before any QGuiApplication exists.
TEST(QtPasteboard, WithoutAGuiCopyFailsAndGetIsNil) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  auto board = make_system_pasteboard();
  EXPECT_FALSE(board->copy("x"));
  EXPECT_EQ(board->get(), std::nullopt);
}

TEST(QtPasteboard, CopyFromAWorkerReadsBackByteForByte) {
  gui();
  auto board = make_system_pasteboard();
  const std::string texts[] = {"Grüße, 世界 🎉\nzweite Zeile\ttab", "", std::string("nul\0inside", 10)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::expected<void, std::string> copied;
    std::optional<std::string> read;
    on_worker_while_serving([&] {
      copied = board->copy(text);
      read = board->get();
    });
    EXPECT_TRUE(copied) << copied.error();
    EXPECT_EQ(read, text);
    // The GUI thread sees the same text on the CLIPBOARD selection.
    EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(), text);
  }
}

TEST(QtPasteboard, AnImageOnlyClipboardHasNoText) {
  gui();
  auto board = make_system_pasteboard();
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
  EXPECT_EQ(board->get(), std::nullopt);  // on the GUI thread, directly
  std::optional<std::string> read = "unset";
  on_worker_while_serving([&] { read = board->get(); });
  EXPECT_EQ(read, std::nullopt);
}

TEST(QtPasteboard, AGuiThreadThatDoesNotAnswerFailsTheCallInsteadOfHanging) {
  gui();
  QGuiApplication::clipboard()->setText("before", QClipboard::Clipboard);
  auto board = make_system_pasteboard(std::chrono::milliseconds(200));
  std::expected<void, std::string> copied;
  std::optional<std::string> read = "unset";
  // This thread blocks in join and serves no events meanwhile.
  std::thread([&] {
    copied = board->copy("late");
    read = board->get();
  }).join();
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "the GUI thread did not answer within 200 ms");
  EXPECT_EQ(read, std::nullopt);
  // The posted calls still reach the GUI thread later, and do nothing: the
  // copy that was reported as failed never lands.
  QCoreApplication::processEvents();
  EXPECT_EQ(QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(), "before");
}

TEST(QtPasteboard, PluginsCopyAndReadThroughTheirPermissions) {
  gui();
  HostEnv env;
  env.pasteboard = make_system_pasteboard();
  ApiMachine both(manifest("\"clipboard\""), env);
  EXPECT_EQ(both.eval("return tarvell.clipboard.copy('')"), "true");
  EXPECT_EQ(both.eval("local t = tarvell.clipboard.get() return type(t) .. ':' .. t"), "string:");
  EXPECT_EQ(both.eval("return tarvell.clipboard.copy(42)"), "true");
  EXPECT_EQ(both.eval("return tarvell.clipboard.get()"), "42");
  EXPECT_EQ(both.error_of("return tarvell.clipboard.copy({})"),
            "bad argument #1: error converting Lua table to string (expected string or number)");

  ApiMachine writer(manifest("\"clipboard:write\""), env);
  EXPECT_EQ(writer.eval("return tarvell.clipboard.copy('from writer')"), "true");
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "from writer");
  EXPECT_EQ(writer.error_of("return tarvell.clipboard.get()"),
            bindings::denial_message("demo", "tarvell.clipboard.get", "clipboard"));

  // An environment without a pasteboard behaves like a system without one.
  ApiMachine none(manifest("\"clipboard\""));
  log::Capture capture;
  EXPECT_EQ(none.eval("return tarvell.clipboard.copy('x')"), "false");
  auto warnings = capture.find("tarvell.clipboard.copy failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error")->value, "no pasteboard");
  EXPECT_EQ(none.eval("return tarvell.clipboard.get()"), "nil");
}

}  // namespace
}  // namespace tarvell::plugins::platform
