/*
 * Drives the update driver by hand, as the framework would, and checks what reaches a real
 * `Updater`, its alerts and the Session. The fixture gives each test a fresh Session, a subscribed
 * alert receiver and an app that records addresses instead of opening them. Most checks follow one
 * path: call a driver method, perhaps make a choice on the updater, then compare the state, the
 * drained alerts or the values a reply was called with. The last test covers the two text
 * conversions and needs no Session.
 */
#include "ui/updater_macos.h"

#include "base/log.h"
#include "gui/app.h"
#include "ui/platform/update_test_support.h"
#include "ui/updater.h"

#include <gtest/gtest.h>

namespace tarvell::ui::updater_macos {
namespace {

namespace fw = update_fw;
namespace us = domain::update_state;
namespace ue = domain::update_event;
namespace alert = domain::alert;
using update_testing::describe;
using update_testing::drain;

// A driver over a real Updater, with the Session of this thread.
class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    gui::App::Options options;
    // Records the address, so a test can see what would have been opened without starting a
    // browser.
    options.open_url = [this](const std::string& url) { opened.push_back(url); };
    app = std::make_unique<gui::App>(std::move(options));
  }
  void SetUp() override {
    // The Session belongs to the thread and outlives a test, so replies, addresses and counts from
    // the previous one must be cleared first.
    session() = Session{};
    session().updater = updater;
    session().app = app.get();
  }
  // Drops the Session's raw pointer to `app` and its share of the updater before the fixture's
  // members are destroyed.
  void TearDown() override { session() = Session{}; }

  // An item as the feed would give it, with only the named fields.
  static fw::AppcastItemPtr item(const char* display_version, const char* description = nullptr,
                                 const char* full_notes = nullptr, const char* notes = nullptr,
                                 const char* info = nullptr) {
    // A null argument leaves its field without usable text, which the driver treats like a field
    // the feed did not give.
    auto i = std::make_shared<fw::AppcastItem>();
    i->display_version_string = fw::String::with_utf8(display_version);
    i->item_description = fw::String::with_utf8(description);
    i->full_release_notes_url = fw::Url::with_string(fw::String::with_utf8(full_notes));
    i->release_notes_url = fw::Url::with_string(fw::String::with_utf8(notes));
    i->info_url = fw::Url::with_string(fw::String::with_utf8(info));
    return i;
  }

  // A reply that records what it was called with and whether it still lives.
  struct Probe {
    // Shared with the reply, so calls made through copies held in the Session are visible here.
    std::shared_ptr<std::vector<int>> calls = std::make_shared<std::vector<int>>();
    // Only its use count matters: each living copy of the reply holds one more reference.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    fw::Reply reply() {
      return [calls = calls, alive = alive](fw::UserUpdateChoice c) { calls->push_back(static_cast<int>(c)); };
    }
    // A count of 1 means that only the probe is left, so every copy of the reply has been
    // destroyed. This also holds before `reply` is first called.
    bool released() const { return alive.use_count() == 1; }
  };

  domain::AlertSender alerts{4096};
  domain::AlertReceiver rx = alerts.subscribe();
  // Built directly rather than through `for_executable`, so the two paths need not exist and no
  // process-wide updater is made.
  std::shared_ptr<Updater> updater = std::make_shared<Updater>(alerts, "0.8.0", "/x", "/y", true);
  TarvellUpdateDriver driver;
  std::vector<std::string> opened;
  // Declared after `opened` and so destroyed before it; the app's hook writes into that list.
  std::unique_ptr<gui::App> app;
};

TEST_F(DriverTest, ReadsTheAppcastItem) {
  struct Row {
    const char* name;
    fw::AppcastItemPtr item;
    domain::UpdateState want;
  };
  const char* fallback = "https://example.test/releases/tag/v1.2.0";
  // Stands for the page read from the framework's settings; the rows without an address must build
  // theirs on it rather than on `kReleasesPage`.
  session().releases_page = "https://example.test/releases";
  // The highlights end in U+3000, so trimming has to know white space beyond ASCII. "caf\xc3"
  // stops in the middle of a character and must end in one replacement character, also when the
  // text goes into an address.
  const Row rows[] = {
      {"no display version", item(nullptr), us::Available{"?", std::nullopt, "https://example.test/releases/tag/v?", false}},
      {"version only", item("1.2.0"), us::Available{"1.2.0", std::nullopt, fallback, false}},
      {"highlights trimmed", item("1.2.0", " \n Faster search\u3000\n"),
       us::Available{"1.2.0", "Faster search", fallback, false}},
      {"white space only", item("1.2.0", " \n\t \n"), us::Available{"1.2.0", std::nullopt, fallback, false}},
      {"invalid UTF-8 replaced", item("1.2\xff", "caf\xc3"),
       us::Available{"1.2\uFFFD", "caf\uFFFD", "https://example.test/releases/tag/v1.2\uFFFD", false}},
      {"full notes win", item("1.2.0", nullptr, "https://x/full", "https://x/notes", "https://x/info"),
       us::Available{"1.2.0", std::nullopt, "https://x/full", false}},
      {"then release notes", item("1.2.0", nullptr, nullptr, "https://x/notes", "https://x/info"),
       us::Available{"1.2.0", std::nullopt, "https://x/notes", false}},
      {"then info", item("1.2.0", nullptr, nullptr, nullptr, "https://x/info"),
       us::Available{"1.2.0", std::nullopt, "https://x/info", false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    driver.show_update_found(row.item, fw::UserUpdateState{}, [](fw::UserUpdateChoice) {});
    EXPECT_EQ(updater->state(), row.want) << domain::debug_form(updater->state());
    // The Session keeps the same address as the state, because choosing the notes later opens it.
    EXPECT_EQ(session().notes_url, std::get<us::Available>(row.want).notes_url);
  }
}

TEST_F(DriverTest, ProgressOfAMillionBytes) {
  // A download starts from an offer, which gives the version named in the task. The empty reply is
  // enough, as no choice is made here.
  driver.show_update_found(item("1.2.0"), fw::UserUpdateState{}, {});
  driver.show_download_initiated({});
  driver.show_download_did_receive_expected_content_length(1'000'000);
  // Discards the alerts of the offer and the start, so the loop sees progress alone.
  drain(rx);
  std::vector<std::uint64_t> at;  // bytes received when a progress alert came
  float last = 0;
  // Each call adds a tenth of a percent, so about ten calls are needed for one alert.
  for (std::uint64_t received = 1000; received <= 1'000'000; received += 1000) {
    driver.show_download_did_receive_data_of_length(1000);
    for (const auto& kind : drain(rx)) {
      ASSERT_TRUE(std::holds_alternative<alert::TaskProgress>(kind)) << describe(kind);
      at.push_back(received);
      last = std::get<alert::TaskProgress>(kind).fraction;
    }
  }
  // Fewer than 100, because float rounding sometimes puts a step of 10,000 bytes just under the
  // threshold and the alert then comes 1,000 bytes later.
  EXPECT_EQ(at.size(), 94u);
  ASSERT_GE(at.size(), 8u);
  // After 50,000 bytes the next alert comes at 61,000: in float, 0.06 minus 0.05 is slightly below
  // 0.01, so 60,000 is held back.
  EXPECT_EQ(std::vector<std::uint64_t>(at.begin(), at.begin() + 8),
            (std::vector<std::uint64_t>{10'000, 20'000, 30'000, 40'000, 50'000, 61'000, 71'000, 82'000}));
  EXPECT_EQ(at.back(), 1'000'000u);
  EXPECT_EQ(last, 1.0f);

  // Without an expected length: the download starts and reports no progress.
  driver.dismiss_update_installation();
  driver.show_update_found(item("1.2.0"), fw::UserUpdateState{}, {});
  drain(rx);
  driver.show_download_initiated({});
  EXPECT_EQ(drain(rx), (std::vector<domain::AlertKind>{alert::TaskStarted{"Downloading tarvell 1.2.0"}, alert::Refresh{}}));
  // The new download set the expected length back to 0, so these 100,000 bytes are counted but
  // give no fraction.
  for (int i = 0; i < 100; ++i) driver.show_download_did_receive_data_of_length(1000);
  EXPECT_EQ(drain(rx), std::vector<domain::AlertKind>{});
  // A length that would overflow the count is held at the largest value.
  driver.show_download_did_receive_data_of_length(UINT64_MAX);
  EXPECT_EQ(session().received, UINT64_MAX);
}

TEST_F(DriverTest, RepliesAreKeptReplacedAndDropped) {
  using domain::UpdateChoice;
  // "later" with nothing pending does nothing.
  updater->choose(UpdateChoice::Later);
  updater->choose(UpdateChoice::Relaunch);
  EXPECT_TRUE(drain(rx).empty());

  Probe first, second, ready;
  driver.show_update_found(item("1.2.0"), fw::UserUpdateState{}, first.reply());
  EXPECT_FALSE(first.released());
  driver.show_update_found(item("1.3.0"), fw::UserUpdateState{}, second.reply());
  // The second offer took the slot, which must destroy the first reply without answering for the
  // user.
  EXPECT_TRUE(first.released());
  EXPECT_TRUE(first.calls->empty());

  updater->choose(UpdateChoice::Install);
  updater->choose(UpdateChoice::Install);  // the reply is gone after its answer
  EXPECT_EQ(*second.calls, std::vector<int>{1});
  EXPECT_TRUE(second.released());

  // Each choice's value, once.
  struct Row {
    UpdateChoice choice;
    int want;
  };
  // Each choice needs its own offer, since answering uses up the kept reply.
  for (Row row : {Row{UpdateChoice::Skip, 0}, Row{UpdateChoice::Later, 2}, Row{UpdateChoice::Install, 1}}) {
    Probe p;
    driver.show_update_found(item("1.2.0"), fw::UserUpdateState{}, p.reply());
    updater->choose(row.choice);
    EXPECT_EQ(*p.calls, std::vector<int>{row.want});
  }
  // This reply waits in a slot of its own, so the answers to the offers above did not touch it.
  driver.show_ready_to_install_and_relaunch(ready.reply());
  updater->choose(UpdateChoice::Relaunch);
  EXPECT_EQ(*ready.calls, std::vector<int>{1});

  // A dismissal drops both kinds uncalled; a later "install" does nothing.
  Probe found, waiting;
  driver.show_update_found(item("1.2.0"), fw::UserUpdateState{}, found.reply());
  driver.show_ready_to_install_and_relaunch(waiting.reply());
  driver.dismiss_update_installation();
  EXPECT_TRUE(found.released() && waiting.released());
  EXPECT_EQ(updater->state(), domain::UpdateState(us::Idle{}));
  // Both slots are empty now, so neither choice may reach the dropped replies.
  updater->choose(UpdateChoice::Install);
  updater->choose(UpdateChoice::Relaunch);
  EXPECT_TRUE(found.calls->empty() && waiting.calls->empty());
}

TEST_F(DriverTest, ErrorsAcknowledgementsAndPermission) {
  int acks = 0;
  driver.show_user_initiated_update_check({});
  driver.show_updater_error(fw::Error::with_text("disk full"), [&] { ++acks; });
  auto got = drain(rx);
  ASSERT_FALSE(got.empty());
  // The error comes last, after the alerts that end the check, so only the final one is compared.
  EXPECT_EQ(got.back(), domain::AlertKind(alert::Error{"disk full"}));

  driver.show_user_initiated_update_check({});
  // An error object without text: the driver has to fall back to its fixed message.
  driver.show_updater_error(std::make_shared<fw::Error>(nullptr), [&] { ++acks; });
  got = drain(rx);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), domain::AlertKind(alert::Error{"the update failed"}));

  driver.show_user_initiated_update_check({});
  driver.show_update_not_found(nullptr, [&] { ++acks; });
  driver.show_update_installed_and_relaunched(true, [&] { ++acks; });
  // Two errors, one check without a result and one finished installation, each acknowledged once.
  EXPECT_EQ(acks, 4);
  got = drain(rx);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), domain::AlertKind(alert::Info{"tarvell 0.8.0 is the newest version"}));

  // The methods the framework never calls report nothing.
  driver.show_update_release_notes({});
  driver.show_update_release_notes_failed_to_download(nullptr);
  driver.show_download_did_start_extracting_update();
  driver.show_extraction_received_progress(0.5);
  driver.show_installing_update(false, {});
  EXPECT_TRUE(drain(rx).empty());

  // Empty until the reply runs, so a request left unanswered fails the test instead of passing
  // with default values.
  std::optional<fw::UpdatePermissionResponse> answer;
  driver.show_update_permission_request({}, [&](fw::UpdatePermissionResponse r) { answer = r; });
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->automatic_update_checks);  // the updater's auto_check
  EXPECT_FALSE(answer->send_system_profile);

  // Without an Updater in the Session, events are dropped.
  session().updater = nullptr;
  driver.show_user_initiated_update_check({});
  EXPECT_EQ(updater->state(), domain::UpdateState(us::Idle{}));
}

TEST_F(DriverTest, NotesOpenOnlyWebAddresses) {
  struct Row {
    const char* name;
    const char* full_notes;  // null: none was found yet
    std::vector<std::string> opened;
  };
  const Row rows[] = {
      {"nothing found yet: the releases page", nullptr, {kReleasesPage}},
      {"https", "https://x/notes", {"https://x/notes"}},
      {"http", "HTTP://x/notes", {"HTTP://x/notes"}},
      {"file", "file:///etc/passwd", {}},
      {"smb", "smb://server/share", {}},
      {"custom scheme", "x-tarvell-evil:run", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    opened.clear();
    // Clears the previous row's address, or a row without notes would open that one.
    session().notes_url.reset();
    if (row.full_notes) driver.show_update_found(item("1.2.0", nullptr, row.full_notes), {}, {});
    log::Capture capture;
    updater->choose(domain::UpdateChoice::Notes);
    EXPECT_EQ(opened, row.opened);
    // The log line and an opened address exclude each other, so a refusal is never silent and an
    // opening never logs one.
    EXPECT_EQ(capture.contains("release notes address is not http or https; not opened"), row.opened.empty());
  }

  // "highlights" toggles the kept offer's notes.
  driver.show_update_found(item("1.2.0", "Faster"), {}, {});
  drain(rx);
  updater->choose(domain::UpdateChoice::Highlights);
  EXPECT_EQ(updater->state(), domain::UpdateState(us::Available{"1.2.0", "Faster", kReleasesPage + std::string("/tag/v1.2.0"), true}));
  EXPECT_EQ(drain(rx), std::vector<domain::AlertKind>{alert::Refresh{}});
}

TEST(TextConversionTest, NulBytesAndInvalidUtf8) {
  struct Row {
    std::string_view in;
    std::string out;
  };
  // The first row gives its length because a view made from a plain literal would end at the first
  // NUL. Two stray bytes give two replacement characters, while a character cut off after two of
  // its three bytes gives one.
  const Row rows[] = {
      {std::string_view("a\0b\0", 4), "ab"},
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"bad \xff\xfe end", "bad \uFFFD\uFFFD end"},
      {"cut \xe2\x82", "cut \uFFFD"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    EXPECT_EQ(string_of(nsstring(row.in)), row.out);
  }
  EXPECT_EQ(string_of(static_cast<const fw::Object*>(nullptr)), std::nullopt);
  EXPECT_EQ(string_of(std::make_shared<fw::Error>(nullptr)), std::nullopt);  // an object without text
}

}  // namespace
}  // namespace tarvell::ui::updater_macos
