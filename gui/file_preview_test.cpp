// The layer's file previewer: what it makes of real files in a temporary
// folder (FIFOs and folders included), and its window on the offscreen
// platform with real key events.
#include "gui/file_preview.h"

#include "gui/test_support.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tarvell::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = PreviewContent::Kind;

// Each test gets its own fixture and so its own temporary folder; the files in it are real, so
// inspection goes through the file system.
class FilePreviewTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) { return tmp.write(name, bytes); }
  fs::path png(const std::string& name) {
    auto bytes = testing::png(8, 8, Qt::red);
    return write(name, std::string(bytes->begin(), bytes->end()));
  }
  // Declared before dir, which refers into it, because members are initialised in declaration
  // order.
  testing::TempDir tmp{"tarvell-preview"};
  const fs::path& dir = tmp.path;
};

TEST_F(FilePreviewTest, WhatEachKindOfFileShows) {
  // Nothing ever writes to this FIFO, so opening it for reading in the usual blocking way would
  // hang the test instead of failing it. The .txt ending checks that the name alone does not
  // decide.
  ASSERT_EQ(::mkfifo((dir / "x.txt").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  // A multi-byte character cut by the 64 KiB head is dropped, not replaced.
  std::string long_text = std::string(kPreviewTextCap - 1, 'a') + "\xC3\xA9tail";
  // An empty description means that the MIME description is not checked.
  struct Case {
    const char* what;
    fs::path path;
    Kind kind;
    std::string text;         // Text only
    std::string description;  // Card: a part of the MIME description
    bool has_size;
  };
  // The files are written while this table is built. data.bin gives its length, 5, because a bare
  // literal would end at the NUL.
  const Case cases[] = {
      {"plain text", write("notes.md", "hello\r\nworld\n"), Kind::Text, "hello\nworld\n", "", true},
      {"invalid UTF-8 shows replaced", write("bad.txt", "caf\xE9!"), Kind::Text, "caf\xEF\xBF\xBD!", "", true},
      {"a cut character at the end of the head", write("long.txt", long_text), Kind::Text,
       std::string(kPreviewTextCap - 1, 'a'), "", true},
      {"a NUL byte in the head is no text", write("data.bin", std::string("ab\0cd", 5)), Kind::Card, "", "", true},
      {"an image by its bytes", png("red.png"), Kind::Image, "", "", true},
      {"text named like an image is text", write("fake.png", "not a picture"), Kind::Text, "not a picture", "",
       true},
      {"a folder shows its card without a size", dir / "folder", Kind::Card, "", "folder", false},
      {"a FIFO named x.txt shows its card and is never opened", dir / "x.txt", Kind::Card, "", "pipe", false},
      {"a missing file shows its name", dir / "gone.txt", Kind::Card, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PreviewContent got = inspect_for_preview(c.path);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.name, c.path.filename().string());
    if (c.kind == Kind::Text) EXPECT_EQ(got.text, c.text);
    if (!c.description.empty()) {
      // Both sides are put in lower case, so "Folder" matches "folder".
      EXPECT_NE(QString::fromStdString(got.mime_description).toLower().indexOf(QString::fromStdString(c.description).toLower()), -1)
          << got.mime_description;
    }
    EXPECT_EQ(got.size.has_value(), c.has_size);
    // The folder and the FIFO have a modification time although they have no size; only the
    // missing file lacks both.
    EXPECT_EQ(got.modified.has_value(), c.path.filename() != "gone.txt");
  }
  // The table checks only that a size is present. Here its value is checked: all five bytes count,
  // the NUL included.
  EXPECT_EQ(inspect_for_preview(dir / "data.bin").size, 5u);
}

class PreviewWindowTest : public FilePreviewTest {
 protected:
  PreviewWindowTest() : h(false) {}
  // The owner is shown and activated first, so that the tests can watch the keyboard leave it and
  // come back.
  void SetUp() override {
    owner = h.qt({300, 200}, [](Window&) { return div().size_full(); });
    owner->show();
    owner->activate();
    preview = std::make_shared<PreviewWindow>(h.app, *owner);
    owner->set_file_preview(preview);
  }
  bool until(const std::function<bool()>& pred) { return testing::process_until(h.app, pred); }
  // Sends the press straight to the preview's native window, whatever has the platform's focus, so
  // it takes the path of a real key through the host. A preview must have been asked for before,
  // since window() is null until then.
  void key(int k, Qt::KeyboardModifiers m, bool repeat = false) {
    QKeyEvent e(QEvent::KeyPress, k, m, QString(), repeat);
    QCoreApplication::sendEvent(preview->window()->host()->native_window(), &e);
    h.app.run_until_idle();
  }

  // Members are destroyed in reverse order, so the harness, whose app both windows use, goes last.
  testing::Harness h;
  std::unique_ptr<Window> owner;
  std::shared_ptr<PreviewWindow> preview;
};

TEST_F(PreviewWindowTest, ShowsTheFileTakesTheKeyboardAndClosesOnlyOnAClosingKey) {
  EXPECT_TRUE(owner->can_preview());
  ASSERT_TRUE(until([&] { return owner->is_active(); }));
  // The binding has to exist before the preview is asked for: "close" is the action passed to
  // preview_file, and its keys are the closing keys.
  h.app.bind_keys(std::vector<KeyBinding>{{"ctrl-space", "close", std::nullopt}});
  owner->preview_file(write("readme.txt", "hello"), "close");
  // Both conditions are needed, because the content comes from another thread and may arrive
  // before or after the keyboard.
  ASSERT_TRUE(until([&] { return preview->is_key() && preview->content(); }));
  EXPECT_TRUE(preview->exists());
  EXPECT_FALSE(owner->is_active());
  EXPECT_EQ(preview->content()->kind, Kind::Text);
  // Kept for the second preview below, where its changed title shows that the same native window
  // is used again.
  QWindow* q = preview->window()->host()->native_window();
  EXPECT_EQ(q->title(), "readme.txt");
  EXPECT_FALSE(q->flags() & Qt::FramelessWindowHint) << "decorated, so the window manager can close it";
  EXPECT_LE(q->width(), 640);
  EXPECT_LE(q->height(), 480);
  EXPECT_TRUE(q->screen()->availableGeometry().contains(q->geometry()));

  key(Qt::Key_Space, Qt::ControlModifier, /*repeat=*/true);
  EXPECT_TRUE(preview->exists()) << "a repeated closing key does not close";
  // Each of these presses shares one half of ctrl-space, the key or the modifier, so a match on
  // only one half would close the preview.
  key(Qt::Key_Space, Qt::NoModifier);
  key(Qt::Key_Y, Qt::ControlModifier);
  EXPECT_TRUE(preview->exists()) << "other keys do not close";
  key(Qt::Key_Space, Qt::ControlModifier);
  EXPECT_FALSE(preview->exists());
  EXPECT_TRUE(until([&] { return owner->is_active(); })) << "the keyboard goes back to the window that asked";
  EXPECT_FALSE(preview->is_key());

  // Reused for the next file; a FIFO shows its card without blocking.
  ASSERT_EQ(::mkfifo((dir / "x.txt").c_str(), 0600), 0);
  owner->preview_file(dir / "x.txt", "close");
  // The content has to be waited for again, and it must be that of the new file: the next line
  // expects a card, not the earlier text.
  ASSERT_TRUE(until([&] { return preview->content() && preview->is_key(); }));
  EXPECT_EQ(preview->content()->kind, Kind::Card);
  EXPECT_EQ(q->title(), "x.txt");
  preview->close();
  EXPECT_FALSE(preview->exists());
}

// No key is bound in this test, so "unbound" yields no closing keys. Escape is tried as well, to
// show that it has no built-in closing role.
TEST_F(PreviewWindowTest, WithoutClosingKeysNoKeyCloses) {
  owner->preview_file(write("a.txt", "a"), "unbound");
  ASSERT_TRUE(until([&] { return preview->is_key(); }));
  key(Qt::Key_Escape, Qt::NoModifier);
  key(Qt::Key_Space, Qt::ControlModifier);
  EXPECT_TRUE(preview->exists());
}

}  // namespace
}  // namespace tarvell::gui
