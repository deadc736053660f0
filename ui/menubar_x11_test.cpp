// The tray's menu as a user sees it, a real QMenu on the Xvfb: its key
// equivalents read with Linux names ("Ctrl+Q"), never "Meta".
#include "ui/menubar.h"

#include "ui/platform/x11_test_support.h"

#include <QAction>
#include <QKeySequence>
#include <QMenu>

#include <gtest/gtest.h>

#include <filesystem>

namespace tarvell::ui::menubar {
namespace {

TEST(TrayMenuX11, KeyEquivalentsReadAsLinuxKeys) {
  auto [tx, rx] = async::unbounded_channel<MenuAction>();
  auto menu = build_menu({{"clock", "world", "World Clock"}}, true, tx);
  struct Case {
    std::string label;
    std::string shown;  // the key equivalent as the menu draws it
  };
  const Case cases[] = {
      {"Settings\u2026", "Ctrl+,"},
      {"World Clock", ""},
      {"Check for Updates\u2026", ""},
      {"Quit tarvell", "Ctrl+Q"},
  };
  std::vector<QAction*> items;
  for (QAction* a : menu->actions())
    if (!a->isSeparator()) items.push_back(a);
  ASSERT_EQ(items.size(), std::size(cases));
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(items[i]->text().toStdString(), cases[i].label);
    const std::string shown = items[i]->shortcut().toString(QKeySequence::NativeText).toStdString();
    EXPECT_EQ(shown, cases[i].shown);
    EXPECT_EQ(shown.find("Meta"), std::string::npos);
  }
  menu->popup(QPoint(40, 40));
  ASSERT_TRUE(x11_test::wait_until([&] { return menu->isVisible(); }));
  // The widget draws itself into the image, whatever the server shows.
  const QImage shot = menu->grab().toImage();
  ASSERT_FALSE(shot.isNull());
  ASSERT_TRUE(shot.save(QString::fromStdString((std::filesystem::current_path() / "tray_menu.png").string())));
  menu->hide();
}

}  // namespace
}  // namespace tarvell::ui::menubar
