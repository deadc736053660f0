// Fonts and the framework action the root module registers.
#include "ui/tarvell.h"

#include "base/log.h"
#include "gui/app.h"
#include "ui/quick_look.h"

#include <QFontInfo>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace tarvell::ui {
namespace {

// QFontInfo reports the family the request resolves to, so a row whose two names differ proves a
// substitution: "Lilex" has to come out as "JetBrains Mono".
TEST(EmbeddedFontsTest, AddedFacesResolveUnderTheirNamesAndTheSpecNames) {
  auto fonts = embedded_fonts();
  ASSERT_EQ(fonts.size(), 3u) << "the build found no font files";
  // The capture opens before the install, so a warning logged during the call is seen by the check
  // below.
  log::Capture cap;
  ASSERT_TRUE(install_fonts(fonts));
  EXPECT_FALSE(cap.contains("adding the fonts to the text system failed"));
  struct Case {
    const char* asked;
    const char* resolved;
  };
  for (auto c : {Case{"Inter", "Inter"}, Case{"JetBrains Mono", "JetBrains Mono"}, Case{"IBM Plex Sans", "Inter"},
                 Case{"IBM Plex Sans SmBld", "Inter"}, Case{"Lilex", "JetBrains Mono"}}) {
    SCOPED_TRACE(c.asked);
    EXPECT_EQ(QFontInfo(QFont(QString::fromUtf8(c.asked))).family().toStdString(), c.resolved);
  }
}

// Bytes that are no font make the install return false and log one event whose error field names
// the file. Text asked for in a substituted family must still get a real width afterwards.
TEST(EmbeddedFontsTest, AFailedAddLogsAndTextStillShapes) {
  std::vector<gui::FontData> broken = {{"broken.otf", QByteArray("not a font")}};
  log::Capture cap;
  EXPECT_FALSE(install_fonts(broken));
  auto ev = cap.find("adding the fonts to the text system failed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].field("error")->value.find("broken.otf"), std::string::npos);
  QTextLayout layout(QStringLiteral("still shapes"), QFont(QStringLiteral("IBM Plex Sans")));
  layout.beginLayout();
  QTextLine line = layout.createLine();
  layout.endLayout();
  EXPECT_GT(line.naturalTextWidth(), 10);
}

TEST(TogglePreviewTest, RegisteredWithEveryApp) {
  EXPECT_EQ(quick_look::TogglePreview::name(), "tarvell::TogglePreview");
  gui::App app;
  EXPECT_TRUE(app.has_action("tarvell::TogglePreview"));
  // The argument plays no part in the result: building from 42 equals a default-constructed
  // action.
  EXPECT_EQ(quick_look::TogglePreview::build(42), quick_look::TogglePreview{});
}

}  // namespace
}  // namespace tarvell::ui
