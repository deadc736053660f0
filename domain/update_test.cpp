/*
 * Runs `step` over a table of start states, event sequences and expected results, and compares
 * `debug_form` with literal texts. A table row feeds its events in order, handing the state from
 * one step to the next, and then checks the end state and the notice of the last step. The checks
 * rely on the defaulted `==` of the state and notice types, so a difference in a single field
 * fails the row. The `show` overloads only turn states and notices into text for the failure
 * messages.
 */
#include "domain/update.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarvell::domain {
namespace {

namespace us = update_state;
namespace ue = update_event;

std::string show(const UpdateState& s) { return debug_form(s); }

// Includes the message of a failure, so that two `Failed` notices with different texts can be told
// apart in the test output.
std::string show(const std::optional<Notice>& n) {
  if (!n) return "none";
  if (std::holds_alternative<notice::UpToDate>(*n)) return "UpToDate";
  return "Failed(" + std::get<notice::Failed>(*n).message + ")";
}

// The rows are grouped by event, and each group starts from all five kinds of state, including
// those that must ignore the event. A new state or event needs rows of its own to keep that
// coverage.
TEST(UpdateStepTest, Table) {
  const UpdateState idle = us::Idle{};
  // The flag decides whether the outcome of a check is announced: `NotFound` gives `UpToDate` from
  // `asked` but no notice from `background`, and `Failed` follows the same split.
  const UpdateState asked = us::Checking{true};
  const UpdateState background = us::Checking{false};
  const UpdateState avail = us::Available{"1.2.0", "Faster", "https://x/notes", false};
  const UpdateState avail_open = us::Available{"1.2.0", "Faster", "https://x/notes", true};
  // Without highlights there is nothing to expand, so `ToggleNotes` must leave this state as it
  // is.
  const UpdateState avail_plain = us::Available{"1.2.0", std::nullopt, "https://x/notes", false};
  const UpdateState half = us::Downloading{"1.2.0", 0.5f};
  // An absent fraction differs from 0. `DownloadStarted` on `half` must drop the old 0.5 and give
  // this state, not a download at 0.
  const UpdateState started = us::Downloading{"1.2.0", std::nullopt};
  const UpdateState ready = us::Ready{"1.2.0"};
  // The field order differs from `Available`: here the notes URL comes before the highlights.
  // Swapping the two would still compile, since both accept a string.
  const UpdateEvent found = ue::Found{"2.0.0", "https://y/notes", "New"};
  // Nothing of the earlier state survives a `Found`: starting from `avail_open`, the version
  // changes from 1.2.0 to 2.0.0 and `expanded` falls back to false.
  const UpdateState found_state = us::Available{"2.0.0", "New", "https://y/notes", false};
  const std::optional<Notice> none;
  const std::optional<Notice> up_to_date = Notice{notice::UpToDate{}};
  const std::optional<Notice> timeout = Notice{notice::Failed{"timeout"}};
  // NaN and both infinities must become 0, so +inf does not count as a full download although 1.7
  // is cut to 1. A NaN kept in the state would also make it unequal to itself.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The version is fixed at 1.2.0 because `avail`, `half` and `ready` all carry it, and a progress
  // report has no version of its own.
  auto dl = [](float f) { return UpdateState{us::Downloading{"1.2.0", f}}; };

  struct Row {
    const char* name;
    UpdateState start;
    std::vector<UpdateEvent> events;
    UpdateState end;
    std::optional<Notice> notice;  // of the last step
  };
  // Rows with several events check what is carried between steps. In "asked then background check
  // is silent" the second `Checking` clears the flag, so `NotFound` gives no notice. In "session"
  // the final 2.0.0 can only come from `found`.
  const std::vector<Row> rows = {
      // Checking
      {"idle checks", idle, {ue::Checking{true}}, asked, none},
      {"checking takes the newest asked flag", asked, {ue::Checking{false}}, background, none},
      {"background becomes asked", background, {ue::Checking{true}}, asked, none},
      {"available ignores a check", avail, {ue::Checking{true}}, avail, none},
      {"downloading ignores a check", half, {ue::Checking{false}}, half, none},
      {"ready ignores a check", ready, {ue::Checking{true}}, ready, none},
      // Found
      {"idle finds", idle, {found}, found_state, none},
      {"checking finds", asked, {found}, found_state, none},
      {"found replaces an expanded offer", avail_open, {found}, found_state, none},
      {"found during download", half, {found}, found_state, none},
      {"found when ready", ready, {found}, found_state, none},
      {"found without highlights", idle, {ue::Found{"3.0", "u", std::nullopt}},
       us::Available{"3.0", std::nullopt, "u", false}, none},
      // NotFound
      {"asked check finds nothing", asked, {ue::NotFound{}}, idle, up_to_date},
      {"background check finds nothing", background, {ue::NotFound{}}, idle, none},
      {"idle not found", idle, {ue::NotFound{}}, idle, none},
      {"available not found", avail, {ue::NotFound{}}, idle, none},
      {"downloading not found", half, {ue::NotFound{}}, idle, none},
      {"ready not found", ready, {ue::NotFound{}}, idle, none},
      {"whole asked check", idle, {ue::Checking{true}, ue::NotFound{}}, idle, up_to_date},
      {"whole background check", idle, {ue::Checking{false}, ue::NotFound{}}, idle, none},
      {"asked then background check is silent", idle,
       {ue::Checking{true}, ue::Checking{false}, ue::NotFound{}}, idle, none},
      // ToggleNotes
      {"toggle expands", avail, {ue::ToggleNotes{}}, avail_open, none},
      {"toggle collapses", avail_open, {ue::ToggleNotes{}}, avail, none},
      {"toggle twice", avail, {ue::ToggleNotes{}, ue::ToggleNotes{}}, avail, none},
      {"toggle without highlights", avail_plain, {ue::ToggleNotes{}}, avail_plain, none},
      {"toggle idle", idle, {ue::ToggleNotes{}}, idle, none},
      {"toggle checking", asked, {ue::ToggleNotes{}}, asked, none},
      {"toggle downloading", half, {ue::ToggleNotes{}}, half, none},
      {"toggle ready", ready, {ue::ToggleNotes{}}, ready, none},
      // DownloadStarted
      {"download from available", avail_open, {ue::DownloadStarted{}}, started, none},
      {"download restarts", half, {ue::DownloadStarted{}}, started, none},
      {"download from ready", ready, {ue::DownloadStarted{}}, started, none},
      {"download idle", idle, {ue::DownloadStarted{}}, idle, none},
      {"download checking", background, {ue::DownloadStarted{}}, background, none},
      // Progress
      {"progress", half, {ue::Progress{0.75f}}, dl(0.75f), none},
      {"progress above one", half, {ue::Progress{1.7f}}, dl(1.0f), none},
      {"progress below zero", half, {ue::Progress{-0.2f}}, dl(0.0f), none},
      {"progress nan", half, {ue::Progress{nan}}, dl(0.0f), none},
      {"progress +inf", half, {ue::Progress{inf}}, dl(0.0f), none},
      {"progress -inf", half, {ue::Progress{-inf}}, dl(0.0f), none},
      {"progress from available", avail, {ue::Progress{0.1f}}, dl(0.1f), none},
      {"progress from ready", ready, {ue::Progress{0.1f}}, dl(0.1f), none},
      {"progress idle", idle, {ue::Progress{0.5f}}, idle, none},
      {"progress checking", asked, {ue::Progress{0.5f}}, asked, none},
      // ReadyToInstall
      {"ready from download", half, {ue::ReadyToInstall{}}, ready, none},
      {"ready from available", avail, {ue::ReadyToInstall{}}, ready, none},
      {"ready again", ready, {ue::ReadyToInstall{}}, ready, none},
      {"ready idle", idle, {ue::ReadyToInstall{}}, idle, none},
      {"ready checking", background, {ue::ReadyToInstall{}}, background, none},
      // Dismissed
      {"dismiss idle", idle, {ue::Dismissed{}}, idle, none},
      {"dismiss checking", asked, {ue::Dismissed{}}, idle, none},
      {"dismiss available", avail, {ue::Dismissed{}}, idle, none},
      {"dismiss downloading", half, {ue::Dismissed{}}, idle, none},
      {"dismiss ready", ready, {ue::Dismissed{}}, idle, none},
      // Failed
      {"asked check fails", asked, {ue::Failed{"timeout"}}, idle, timeout},
      {"background check fails silently", background, {ue::Failed{"timeout"}}, idle, none},
      {"download fails", half, {ue::Failed{"timeout"}}, idle, timeout},
      {"offer fails", avail, {ue::Failed{"timeout"}}, idle, timeout},
      {"install fails", ready, {ue::Failed{"timeout"}}, idle, timeout},
      {"idle failure is silent", idle, {ue::Failed{"timeout"}}, idle, none},
      // A whole session
      {"session", idle,
       {ue::Checking{true}, found, ue::ToggleNotes{}, ue::DownloadStarted{}, ue::Progress{0.4f},
        ue::ReadyToInstall{}},
       us::Ready{"2.0.0"}, none},
  };

  for (const Row& row : rows) {
    UpdateState state = row.start;
    std::optional<Notice> last;
    // `step` takes its arguments by value, so `state` can be both its input and the target of the
    // assignment. `last` is overwritten on every pass, so a notice from an earlier event of the
    // row is not checked.
    for (const UpdateEvent& e : row.events) std::tie(state, last) = step(state, e);
    EXPECT_EQ(state, row.end) << row.name << ": got " << show(state) << ", want " << show(row.end);
    EXPECT_EQ(last, row.notice) << row.name << ": got " << show(last) << ", want "
                                << show(row.notice);
  }
}

TEST(UpdateStateTest, DebugForm) {
  struct Row {
    UpdateState state;
    const char* want;
  };
  const Row rows[] = {
      {us::Idle{}, "Idle"},
      {us::Checking{true}, "Checking { asked: true }"},
      {us::Checking{false}, "Checking { asked: false }"},
      {us::Available{"1.2.0", "Faster \"search\"\n", "https://x/notes", true},
       R"(Available { version: "1.2.0", highlights: Some("Faster \"search\"\n"), notes_url: "https://x/notes", expanded: true })"},
      {us::Available{"1.2.0", std::nullopt, "u", false},
       R"(Available { version: "1.2.0", highlights: None, notes_url: "u", expanded: false })"},
      {us::Downloading{"1.2.0", std::nullopt}, R"(Downloading { version: "1.2.0", fraction: None })"},
      {us::Downloading{"1.2.0", 1.0f}, R"(Downloading { version: "1.2.0", fraction: Some(1.0) })"},
      {us::Downloading{"1.2.0", 0.1f}, R"(Downloading { version: "1.2.0", fraction: Some(0.1) })"},
      {us::Ready{"a\\b\x01"}, R"(Ready { version: "a\\b\u{1}" })"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(debug_form(row.state), row.want);
  }
}

}  // namespace
}  // namespace tarvell::domain
