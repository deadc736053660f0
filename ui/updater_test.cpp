/*
 * Checks the updater at three levels: which alerts one transition yields, what a sequence of
 * reported events sends, and which executables get an updater at all. The first level calls
 * `announce` with plain states and needs no updater. The second reports events to an `Updater`
 * directly, without the driver or its Session, and drains the receiver after each step. The last
 * builds bundles in a temporary folder and also covers the process-wide instance, which outlives a
 * single test.
 */
#include "ui/updater.h"

#include "base/log.h"
#include "ui/platform/update_test_support.h"
#include "ui/updater_macos.h"

#include <gtest/gtest.h>

namespace tarvell::ui {
namespace {

namespace us = domain::update_state;
namespace ue = domain::update_event;
namespace alert = domain::alert;
using domain::AlertKind;
using update_testing::describe;

TEST(AnnounceTest, Table) {
  const domain::UpdateState idle = us::Idle{};
  const domain::UpdateState asked = us::Checking{true};
  // Differs from `asked` only in the flag that says whether the user asked; that flag decides
  // whether the check shows as a task.
  const domain::UpdateState background = us::Checking{false};
  const domain::UpdateState offer = us::Available{"1.2.0", "Faster", "https://x/n", false};
  // The same offer with its notes unfolded, so that this flag alone makes the difference in the
  // toggle rows.
  const domain::UpdateState offer_open = us::Available{"1.2.0", "Faster", "https://x/n", true};
  const domain::UpdateState started = us::Downloading{"1.2.0", std::nullopt};
  const domain::UpdateState half = us::Downloading{"1.2.0", 0.5f};
  // Same fraction as `half` but another version, which has to be announced as a new task.
  const domain::UpdateState other_half = us::Downloading{"1.3.0", 0.5f};
  const domain::UpdateState ready = us::Ready{"1.2.0"};
  const std::optional<domain::Notice> none;
  // A notice travels beside the new state: idle after a check does not itself say whether nothing
  // was found or the check failed.
  const std::optional<domain::Notice> newest = domain::Notice{domain::notice::UpToDate{}};
  const std::optional<domain::Notice> failed = domain::Notice{domain::notice::Failed{"offline"}};
  const AlertKind checking_started = alert::TaskStarted{"Checking for updates"};
  const AlertKind downloading_started = alert::TaskStarted{"Downloading tarvell 1.2.0"};

  struct Row {
    const char* name;
    domain::UpdateState previous, next;
    std::optional<domain::Notice> notice;
    std::vector<AlertKind> want;
  };
  // Within a row the order counts: task alerts first, then the refresh, then the message of the
  // notice. `TaskDone` appears only where the previous state had a task, so a failing offer gives
  // none. Progress within a download sends no refresh, but an equal fraction is announced again.
  const Row rows[] = {
      {"idle stays idle", idle, idle, none, {}},
      {"asked check starts", idle, asked, none, {checking_started, alert::Refresh{}}},
      {"background check has no task", idle, background, none, {alert::Refresh{}}},
      {"same check again", asked, asked, none, {}},
      {"asked check finds nothing", asked, idle, newest,
       {alert::TaskDone{}, alert::Refresh{}, alert::Info{"tarvell 0.8.0 is the newest version"}}},
      {"check finds an update", asked, offer, none, {alert::TaskDone{}, alert::Refresh{}}},
      {"same offer again", offer, offer, none, {}},
      {"notes toggled", offer, offer_open, none, {alert::Refresh{}}},
      {"download starts", offer, started, none, {downloading_started, alert::Refresh{}}},
      {"first progress", started, half, none, {alert::TaskProgress{0.5f}}},
      {"same progress again", half, half, none, {alert::TaskProgress{0.5f}}},
      {"another version's download keeps its rows", half, other_half, none,
       {alert::TaskStarted{"Downloading tarvell 1.3.0"}, alert::TaskProgress{0.5f}}},
      {"download ready", half, ready, none, {alert::TaskDone{}, alert::Refresh{}}},
      {"same ready again", ready, ready, none, {}},
      {"ready for another version", ready, us::Ready{"1.3.0"}, none, {alert::Refresh{}}},
      {"asked check fails", asked, idle, failed, {alert::TaskDone{}, alert::Refresh{}, alert::Error{"offline"}}},
      {"download fails", half, idle, failed, {alert::TaskDone{}, alert::Refresh{}, alert::Error{"offline"}}},
      {"offer fails", offer, idle, failed, {alert::Refresh{}, alert::Error{"offline"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The version passed here is the running one; it appears only in the text for "newest
    // version", while downloads name the offered version.
    auto got = updater::announce(row.previous, row.next, row.notice, "0.8.0");
    EXPECT_EQ(got, row.want) << "got " << describe(got) << ", want " << describe(row.want);
  }
}

// The sequences the launcher relies on, through the updater's own report
// path: step, announce, send.
TEST(UpdaterTest, SequencesGiveTheirAlerts) {
  // The event takes the notes address before the highlights, the other way round from the
  // `Available` state.
  const domain::UpdateEvent found = ue::Found{"1.2.0", "https://x/notes", "Faster"};
  const AlertKind downloading = alert::TaskStarted{"Downloading tarvell 1.2.0"};
  struct Step {
    domain::UpdateEvent event;
    std::vector<AlertKind> want;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
  };
  // An offer that arrives without an asked check gives only a refresh, as there is no task to end.
  // Repeated fractions come through twice because `report` does not thin them out; the driver does
  // that before it calls.
  const Row rows[] = {
      {"asked check finds nothing",
       {{ue::Checking{true}, {alert::TaskStarted{"Checking for updates"}, alert::Refresh{}}},
        {ue::NotFound{}, {alert::TaskDone{}, alert::Refresh{}, alert::Info{"tarvell 0.8.0 is the newest version"}}}}},
      {"check finds 1.2.0, install, progress, ready",
       {{ue::Checking{true}, {alert::TaskStarted{"Checking for updates"}, alert::Refresh{}}},
        {found, {alert::TaskDone{}, alert::Refresh{}}},
        {ue::DownloadStarted{}, {downloading, alert::Refresh{}}},
        {ue::Progress{0.25f}, {alert::TaskProgress{0.25f}}},
        {ue::Progress{1.0f}, {alert::TaskProgress{1.0f}}},
        {ue::ReadyToInstall{}, {alert::TaskDone{}, alert::Refresh{}}}}},
      {"notes toggled", {{found, {alert::Refresh{}}}, {ue::ToggleNotes{}, {alert::Refresh{}}}}},
      {"same fraction twice",
       {{found, {alert::Refresh{}}},
        {ue::DownloadStarted{}, {downloading, alert::Refresh{}}},
        {ue::Progress{0.5f}, {alert::TaskProgress{0.5f}}},
        {ue::Progress{0.5f}, {alert::TaskProgress{0.5f}}}}},
      {"failure after an asked check",
       {{ue::Checking{true}, {alert::TaskStarted{"Checking for updates"}, alert::Refresh{}}},
        {ue::Failed{"the update server could not be reached"},
         {alert::TaskDone{}, alert::Refresh{}, alert::Error{"the update server could not be reached"}}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own sender and updater, so it starts from idle with no alerts left over.
    domain::AlertSender alerts(64);
    // Subscribed before the first report, so the receiver is there for every step's alerts.
    domain::AlertReceiver rx = alerts.subscribe();
    Updater updater(alerts, "0.8.0", "/x", "/y", false);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      SCOPED_TRACE(i);
      updater.report(row.steps[i].event);
      // Drained after every event, which ties each alert to the step that caused it rather than to
      // the row as a whole.
      auto got = update_testing::drain(rx);
      EXPECT_EQ(got, row.steps[i].want) << "got " << describe(got) << ", want " << describe(row.steps[i].want);
    }
  }
}

TEST(UpdaterTest, ReportLogsKindChangesAndResetsProgress) {
  domain::AlertSender alerts(64);
  Updater updater(alerts, "0.8.0", "/x", "/y", false);
  // These two events bring the updater into a download before the capture begins, so their own log
  // lines are not counted.
  updater.report(ue::Found{"1.2.0", "https://x/notes", std::nullopt});
  updater.report(ue::DownloadStarted{});
  // Plants an old value, so the check at the end can tell a reset from a number that was never
  // touched.
  updater.with_last_progress([](float& last) { last = 0.7f; });
  log::Capture capture;
  updater.report(ue::Progress{0.8f});  // same kind: no line
  updater.report(ue::Dismissed{});
  updater.report(ue::Found{"1.2.0", "https://x/notes", std::nullopt});
  updater.report(ue::DownloadStarted{});
  std::vector<std::string> lines;
  for (const auto& e : capture.find("update state")) lines.push_back(e.field("next")->value);
  // Four events after the capture began but three lines, as progress from 0.7 to 0.8 of one
  // download does not change the kind of state. Each line carries the whole new state in its debug
  // form.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Idle",
                       R"(Available { version: "1.2.0", highlights: None, notes_url: "https://x/notes", expanded: false })",
                       R"(Downloading { version: "1.2.0", fraction: None })"}));
  // Were 0.7 still there, the driver would hold back the second download's progress until about
  // 0.71.
  EXPECT_EQ(updater.with_last_progress([](float& last) { return last; }), 0.0f);
  // The fraction is empty again: the 0.8 of the dismissed download must not carry over to the new
  // one.
  EXPECT_EQ(updater.state(), domain::UpdateState(us::Downloading{"1.2.0", std::nullopt}));
}

TEST(UpdaterTest, ForExecutableNeedsABundleWithTheFramework) {
  update_testing::TempDir tmp;
  update_testing::InstalledBundle installed(tmp.path(), "https://example.test/feed.json", "key");
  // A bundle whose name is only an extension, and a framework elsewhere.
  update_testing::write_file(tmp / ".app/Contents/MacOS/x", "");
  // The framework folder exists here, so only the empty name before ".app" can be the reason for
  // refusing this bundle.
  std::filesystem::create_directories(tmp / ".app/Contents/Frameworks/Sparkle.framework");

  struct Row {
    const char* name;
    std::filesystem::path executable;
    bool updater;
    bool info_line;
  };
  // The first path has the right shape and lacks only the framework, which earns the info line.
  // The next three fail on the shape of the path and must stay silent, so a program run from a
  // build folder logs nothing about updates.
  const Row rows[] = {
      {"bundle without the framework", "/Applications/X.app/Contents/MacOS/x", false, true},
      {"build folder", "/work/build/test/src/tarvell", false, false},
      {"not in MacOS", tmp / "Tarvell.app/Contents/bin/tarvell", false, false},
      {"name that is only an extension", tmp / ".app/Contents/MacOS/x", false, false},
      {"proper bundle", installed.executable, true, false},
  };
  domain::AlertSender alerts(16);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so a line from the row before cannot satisfy this one.
    log::Capture capture;
    auto updater = Updater::for_executable(row.executable, alerts, "0.8.0", true);
    EXPECT_EQ(updater != nullptr, row.updater);
    auto info = capture.find("no update framework in the bundle; updates are off");
    // Stops the test on a wrong count, because the first entry is read right below.
    ASSERT_EQ(info.size(), row.info_line ? 1u : 0u);
    if (row.info_line) {
      EXPECT_EQ(info[0].level, log::Level::Info);
      EXPECT_EQ(info[0].field("path")->value, "/Applications/X.app/Contents/Frameworks/Sparkle.framework");
    }
    if (updater) {
      EXPECT_EQ(updater->framework(), installed.framework);
      EXPECT_EQ(updater->current_version(), "0.8.0");
      EXPECT_EQ(updater->state(), domain::UpdateState(us::Idle{}));
    }
  }

  // This test program runs from the build folder: no updater, silently.
  log::Capture capture;
  EXPECT_EQ(Updater::for_this_build(alerts, "0.8.0", true), nullptr);
  // Compares all events and not just the info line: no message of any kind is expected.
  EXPECT_TRUE(capture.events().empty());

  // The first updater made stays the process-wide one.
  auto before = updater::instance();
  auto first = Updater::for_executable(installed.executable, alerts, "0.8.0", true);
  auto second = Updater::for_executable(installed.executable, alerts, "0.8.0", true);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(updater::instance(), before ? before : first);
  // Holds in both cases, since `first` was created before `second` and would have taken a free
  // place.
  EXPECT_NE(updater::instance(), second);
}

}  // namespace
}  // namespace tarvell::ui
