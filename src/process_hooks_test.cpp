/*
 * Runs the process hooks' decisions on tables of inputs, then the hooks that change the whole
 * process. The table tests call functions that return a text, a flag or a report, so their rows
 * need no clean-up. The tests that replace Qt's message handler or set TARVELL_LOG put the default
 * back before they end. The broken-pipe test changes signal handling, so it does that in a child
 * process.
 */
#include "src/process_hooks.h"

#include <QtGlobal>
#include <gtest/gtest.h>

#include "base/log.h"

#include <cerrno>
#include <cstdlib>

#include <unistd.h>

namespace tarvell::shell {
namespace {

TEST(MissingDisplay, OnlyWhenQtWouldUseXcbWithoutAReachableServer) {
  struct Row {
    const char* platform;
    const char* display;
    bool refused;
  };
  // Only the ":65001" row gets as far as a connection attempt: an unset or empty display is
  // refused before it, and a platform other than xcb is accepted before the display is looked at.
  // "xcb:nograb" is cut at the colon and counts as xcb.
  const Row rows[] = {
      {nullptr, nullptr, true},
      {"", "", true},
      {"xcb", nullptr, true},
      {"xcb:nograb", "", true},
      {nullptr, ":65001", true},  // no server there
      {"offscreen", nullptr, false},
      {"minimal", "", false},
      {"wayland", nullptr, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.platform ? row.platform : "(unset)") + " / " + (row.display ? row.display : "(unset)"));
    auto line = missing_display(row.platform, row.display);
    EXPECT_EQ(line.has_value(), row.refused);
    if (!line) continue;
    // main adds the line end itself when it prints this.
    EXPECT_EQ(line->find('\n'), std::string::npos);
    EXPECT_NE(line->find("X display"), std::string::npos);
    EXPECT_NE(line->find("xvfb-run -a ./scripts/run.sh"), std::string::npos);
  }
}

TEST(MissingPlatform, OneLineThatNamesThePlatformAsked) {
  struct Row {
    const char* platform;
    const char* named;
  };
  // The list is cut at the first semicolon, then at the first colon: "wayland-egl;xcb" gives
  // "wayland-egl". The quotes in the expected text keep a longer name from passing for a shorter
  // one.
  const Row rows[] = {
      {"wayland", "\"wayland\""},
      {"wayland-egl;xcb", "\"wayland-egl\""},
      {"eglfs:size=800x600", "\"eglfs\""},
      {nullptr, "\"xcb\""},
      {"", "\"xcb\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.platform ? row.platform : "(unset)");
    const std::string line = missing_platform(row.platform);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_NE(line.find(row.named), std::string::npos) << line;
    EXPECT_NE(line.find("QT_QPA_PLATFORM"), std::string::npos) << line;
  }
}

TEST(DisplayLost, OnlyQtsWarningThatTheXConnectionBroke) {
  struct Row {
    const char* text;
    bool lost;
  };
  // Only the start of the text is compared, so what follows "broke" may differ.
  const Row rows[] = {
      {"The X11 connection broke (error 1). Did the X11 server die?", true},
      {"The X11 connection broke: I/O error (code 1)", true},
      {"QXcbConnection: XCB error: 3 (BadWindow)", false},
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(is_display_lost_warning(row.text), row.lost);
  }
}

TEST(PanicHook, PayloadTextAndLocation) {
  const Bug bug("index slot taken twice");
  // Must stay directly below the Bug: its default argument records the line of the constructor
  // call.
  const int line = __LINE__ - 1;
  struct Row {
    const char* name;
    std::exception_ptr payload;
    std::string text;
    std::string location;
  };
  // The number ends in the catch-all and the null pointer returns before the rethrow, so both keep
  // the initial texts.
  const Row rows[] = {
      {"our bug", std::make_exception_ptr(bug), "index slot taken twice",
       std::string(__FILE__) + ":" + std::to_string(line) + ":" + std::to_string(bug.where().column())},
      {"standard exception", std::make_exception_ptr(std::runtime_error("no room")), "no room", "unknown"},
      {"text", std::make_exception_ptr(std::string("plain words")), "plain words", "unknown"},
      {"number", std::make_exception_ptr(7), "<non-string panic payload>", "unknown"},
      {"none", nullptr, "<non-string panic payload>", "unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = describe_panic(row.payload);
    EXPECT_EQ(r.text, row.text);
    EXPECT_EQ(r.location, row.location);
  }
}

TEST(QtMessages, GoToTheLogUnderTheTargetQt) {
  route_qt_messages();
  log::Capture cap;
  qWarning("platform said %d", 3);
  // Done before the assertions, since a failed ASSERT leaves the test at once.
  qInstallMessageHandler(nullptr);
  auto events = cap.find("platform said 3");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "qt");
  EXPECT_EQ(events[0].level, log::Level::Warn);
}

TEST(LogFilter, AnInvalidFilterGivesTheDefaultWithoutAMessage) {
  struct Row {
    const char* value;  // nothing: unset
    bool other_info;    // info of a library's target shown
    bool own_debug;
  };
  const Row rows[] = {
      {nullptr, false, false},
      {"tarvell=[[nonsense", false, false},
      {"=", false, false},
      {"", false, false},
      {"debug", true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value ? row.value : "(unset)");
    if (row.value)
      ::setenv("TARVELL_LOG", row.value, 1);
    else
      ::unsetenv("TARVELL_LOG");
    // Capturing starts before init, so that a complaint about the filter would be seen.
    log::Capture cap;
    log::init();
    EXPECT_TRUE(cap.events().empty());
    EXPECT_TRUE(log::enabled(log::Level::Info, "tarvell::startup"));
    EXPECT_TRUE(log::enabled(log::Level::Warn, "qt"));
    EXPECT_EQ(log::enabled(log::Level::Info, "qt"), row.other_info);
    EXPECT_EQ(log::enabled(log::Level::Debug, "tarvell::startup"), row.own_debug);
  }
  ::unsetenv("TARVELL_LOG");
  // Reads the now unset variable, so later tests don't inherit the last row's debug level.
  log::init();
}

// The X server or a child dies under a write: the write fails, the process
// lives on to run its ordered shutdown.
TEST(QuitSignals, AWriteToAPeerThatWentAwayFailsInsteadOfEndingTheProcess) {
  // This style starts the test binary afresh for the child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With SIGPIPE at its default the write would kill the child, which is no exit with code 0. Code
  // 2 means no pipe, 1 a write that did not fail with EPIPE.
  EXPECT_EXIT(
      {
        route_quit_signals();
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::close(fds[0]);
        const bool failed = ::write(fds[1], "x", 1) < 0 && errno == EPIPE;
        std::_Exit(failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarvell::shell
